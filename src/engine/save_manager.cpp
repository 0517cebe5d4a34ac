// Output locations: the EDITED folder on the desktop or beside the source.
#include "engine/save_manager.h"

#include <filesystem>

#include "engine/platform/files.h"
#include "engine/platform/system.h"
#include "engine/settings.h"

namespace fs = std::filesystem;

namespace velmora {

std::string output_file_name(const std::string& source, std::string_view extension) {
    const std::string name = utf8_path(source).filename().string();
    // The last dot starts the extension unless only dots stand before it (".profile").
    const std::size_t dot = name.rfind('.');
    const bool has_extension =
        dot != std::string::npos && name.find_first_not_of('.') < dot;
    return (has_extension ? name.substr(0, dot) : name) + std::string(extension);
}

// Builds the path with output_path and then creates its folder, so two calls for the same source
// return the same path.
std::string SaveManager::get_save_path(const std::string& source, OutputFormat format) {
    const fs::path output = utf8_path(output_path(source, format));
    fs::create_directories(output.parent_path());  // an existing folder is fine, also when racing
    return output.string();
}

std::string SaveManager::output_path(const std::string& source, OutputFormat format) const {
    std::string folder = current_folder();
    // With no registered folder, the output goes beside the source, e.g. "/pics/a.png" gives
    // "/pics/EDITED/a.jpg".
    if (folder.empty()) folder = utf8_path(source).parent_path().string();

    // Any save_mode other than "desktop" means the folder chosen above.
    const fs::path output_folder = _settings.save_mode.text() == "desktop"
                                       ? utf8_path(desktop_directory()) / "EDITED"
                                       : utf8_path(folder) / "EDITED";
    return (output_folder / utf8_path(output_file_name(source, output_extension(format)))).string();
}

void SaveManager::set_folder(const std::string& folder) {
    std::lock_guard lock(_mutex);
    _current_folder = folder;
    // Counts every call, even one that sets the same folder again, so a batch can tell that a
    // registration came after it started.
    ++_registrations;
}

void SaveManager::reset() {
    std::lock_guard lock(_mutex);
    // The counter is left alone, so a reset never looks like a new registration.
    _current_folder.clear();
}

std::string SaveManager::current_folder() const {
    std::lock_guard lock(_mutex);
    return _current_folder;
}

SaveManager::Folder SaveManager::folder() const {
    std::lock_guard lock(_mutex);
    return {_current_folder, _registrations};
}

void SaveManager::reset_unless_registered_since(const Folder& start) {
    std::lock_guard lock(_mutex);
    // E.g. a start taken at 3 followed by one set_folder leaves 4, so the folder is kept.
    if (_registrations == start.registrations) _current_folder.clear();
}

}  // namespace velmora
