// Output locations: the EDITED folder on the desktop or beside the source.
#include "engine/save_manager.h"

#include <cstdlib>
#include <filesystem>
#include <pwd.h>
#include <unistd.h>
#include <vector>

#include "engine/settings.h"

namespace fs = std::filesystem;

namespace velmora {

std::string output_file_name(const std::string& source) {
    const std::string name = fs::path(source).filename().string();
    // The last dot starts the extension unless only dots stand before it (".profile").
    const std::size_t dot = name.rfind('.');
    const bool has_extension =
        dot != std::string::npos && name.find_first_not_of('.') < dot;
    return (has_extension ? name.substr(0, dot) : name) + ".jpg";
}

std::string home_directory() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir)
        return found->pw_dir;
    return fs::current_path().string();
}

std::string SaveManager::get_save_path(const std::string& source) {
    const fs::path output = output_path(source);
    fs::create_directories(output.parent_path());  // an existing folder is fine, also when racing
    return output.string();
}

std::string SaveManager::output_path(const std::string& source) const {
    std::string folder = current_folder();
    if (folder.empty()) folder = fs::path(source).parent_path().string();

    const fs::path output_folder = _settings.save_mode.text() == "desktop"
                                       ? fs::path(home_directory()) / "Desktop" / "EDITED"
                                       : fs::path(folder) / "EDITED";
    return (output_folder / output_file_name(source)).string();
}

void SaveManager::set_folder(const std::string& folder) {
    std::lock_guard lock(_mutex);
    _current_folder = folder;
}

void SaveManager::reset() {
    std::lock_guard lock(_mutex);
    _current_folder.clear();
}

std::string SaveManager::current_folder() const {
    std::lock_guard lock(_mutex);
    return _current_folder;
}

}  // namespace velmora
