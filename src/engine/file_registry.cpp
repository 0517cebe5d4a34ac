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

std::vector<std::uint64_t> ids_of(const std::vector<RegisteredFile>& entries) {
    std::vector<std::uint64_t> ids;
    ids.reserve(entries.size());
    for (const RegisteredFile& entry : entries) ids.push_back(entry.id);
    return ids;
}

}  // namespace

void FileRegistry::add_file(const std::string& path) {
    std::lock_guard lock(_mutex);
    append_locked({path});
}

std::size_t FileRegistry::add_folder(const std::string& folder_path) {
    // List first, so that a folder failing half-way appends nothing.
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(utf8_path(folder_path))) {
        const std::string name = entry.path().filename().string();
        if (!has_extension(name, {".jpg", ".jpeg"})) continue;
        if (carries_output_marker(folder_path) || carries_output_marker(name)) continue;
        found.push_back((utf8_path(folder_path) / entry.path().filename()).string());
    }
    const std::size_t count = found.size();
    std::lock_guard lock(_mutex);
    append_locked(std::move(found));
    return count;
}

void FileRegistry::append_locked(std::vector<std::string> paths) {
    if (paths.empty()) return;
    const std::size_t first = _entries.size();
    _entries.reserve(first + paths.size());
    for (std::string& path : paths) _entries.push_back({_next_id++, std::move(path)});
    if (!_observer) return;
    notify_locked({std::vector<RegisteredFile>(_entries.begin() + static_cast<std::ptrdiff_t>(first), _entries.end()), {}});
}

void FileRegistry::remove(const std::vector<std::uint64_t>& ids) {
    std::vector<std::uint64_t> wanted = ids;
    std::sort(wanted.begin(), wanted.end());
    std::lock_guard lock(_mutex);
    // One pass over the list, which is in id order like `wanted`.
    std::vector<std::uint64_t> removed;
    std::erase_if(_entries, [&](const RegisteredFile& entry) {
        if (!std::binary_search(wanted.begin(), wanted.end(), entry.id)) return false;
        removed.push_back(entry.id);
        return true;
    });
    if (!removed.empty()) notify_locked({{}, std::move(removed)});
}

void FileRegistry::clear() {
    std::lock_guard lock(_mutex);
    if (_entries.empty()) return;
    const std::vector<std::uint64_t> removed = ids_of(_entries);
    _entries.clear();
    notify_locked({{}, removed});
}

std::vector<std::string> FileRegistry::files() const {
    std::lock_guard lock(_mutex);
    std::vector<std::string> paths;
    paths.reserve(_entries.size());
    for (const RegisteredFile& entry : _entries) paths.push_back(entry.path);
    return paths;
}

std::vector<RegisteredFile> FileRegistry::entries() const {
    std::lock_guard lock(_mutex);
    return _entries;
}

std::vector<std::string> FileRegistry::take_files() {
    std::lock_guard lock(_mutex);
    const std::vector<std::uint64_t> removed = _observer ? ids_of(_entries) : std::vector<std::uint64_t>();
    std::vector<std::string> paths;
    paths.reserve(_entries.size());
    for (RegisteredFile& entry : _entries) paths.push_back(std::move(entry.path));
    _entries.clear();
    if (!removed.empty()) notify_locked({{}, removed});
    return paths;
}

bool FileRegistry::empty() const {
    std::lock_guard lock(_mutex);
    return _entries.empty();
}

void FileRegistry::set_observer(Observer observer) {
    std::lock_guard lock(_mutex);
    _observer = std::move(observer);
    if (!_entries.empty()) notify_locked({_entries, {}});
}

void FileRegistry::notify_locked(const RegistryChange& change) const {
    if (_observer) _observer(change);
}

}  // namespace velmora
