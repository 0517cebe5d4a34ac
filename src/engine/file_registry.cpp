// The registered source list and folder registration.
#include "engine/file_registry.h"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "engine/file_names.h"
#include "engine/platform/files.h"

namespace velmora {
namespace {

bool carries_output_marker(const std::string& text) {
    return text.find("EDITED") != std::string::npos;
}

}  // namespace

void FileRegistry::add_file(const std::string& path) {
    std::lock_guard lock(_mutex);
    _files.push_back(path);
}

void FileRegistry::add_folder(const std::string& folder_path) {
    // List first, so that a folder failing half-way appends nothing.
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(utf8_path(folder_path))) {
        const std::string name = entry.path().filename().string();
        if (!has_extension(name, {".jpg", ".jpeg"})) continue;
        if (carries_output_marker(folder_path) || carries_output_marker(name)) continue;
        found.push_back((utf8_path(folder_path) / entry.path().filename()).string());
    }
    std::lock_guard lock(_mutex);
    _files.insert(_files.end(), found.begin(), found.end());
}

void FileRegistry::clear() {
    std::lock_guard lock(_mutex);
    _files.clear();
}

std::vector<std::string> FileRegistry::files() const {
    std::lock_guard lock(_mutex);
    return _files;
}

std::vector<std::string> FileRegistry::take_files() {
    std::lock_guard lock(_mutex);
    return std::exchange(_files, {});
}

void FileRegistry::remove_first(std::size_t count) {
    std::lock_guard lock(_mutex);
    _files.erase(_files.begin(), _files.begin() + static_cast<std::ptrdiff_t>(std::min(count, _files.size())));
}

void FileRegistry::replace_first(std::size_t count, const std::vector<std::string>& kept) {
    std::lock_guard lock(_mutex);
    const auto end = _files.begin() + static_cast<std::ptrdiff_t>(std::min(count, _files.size()));
    _files.insert(_files.erase(_files.begin(), end), kept.begin(), kept.end());
}

bool FileRegistry::empty() const {
    std::lock_guard lock(_mutex);
    return _files.empty();
}

}  // namespace velmora
