// Output locations: the EDITED folder on the desktop or beside the source.
#include "engine/save_manager.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <pwd.h>
#include <unistd.h>
#include <string_view>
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

namespace {

// The folder one XDG_DESKTOP_DIR line names, or nullopt when `line` is no such line. The
// file's own form is XDG_DESKTOP_DIR="$HOME/..." or XDG_DESKTOP_DIR="/..."; as the shell
// that xdg-user-dir sources it with, a value may also go unquoted, and a backslash takes the
// next character as it is.
std::optional<std::string> desktop_in_line(std::string_view line, const std::string& home) {
    const auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    const auto skip_blanks = [&] {
        while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
    };
    skip_blanks();
    constexpr std::string_view key = "XDG_DESKTOP_DIR=";
    if (!line.starts_with(key)) return std::nullopt;
    line.remove_prefix(key.size());
    const bool quoted = line.starts_with('"');
    if (quoted) line.remove_prefix(1);

    std::string folder;
    if (line.starts_with("$HOME") &&
        (line.size() == 5 || line[5] == '/' || line[5] == '"' || is_blank(line[5]))) {
        folder = home;
        line.remove_prefix(5);
    } else if (!line.starts_with('/')) {
        return std::nullopt;  // a relative or empty value names no folder
    }
    std::size_t i = 0;
    for (; i < line.size(); ++i) {
        if (quoted ? line[i] == '"' : is_blank(line[i])) break;
        if (line[i] == '\\' && i + 1 < line.size()) ++i;
        folder += line[i];
    }
    if (quoted && i == line.size()) return std::nullopt;  // no closing quote
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder;
}

std::string user_dirs_file() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    const fs::path base = config && fs::path(config).is_absolute()
                              ? fs::path(config)
                              : fs::path(home_directory()) / ".config";
    return (base / "user-dirs.dirs").string();
}

}  // namespace

std::string desktop_directory() {
    const std::string home = home_directory();
    std::optional<std::string> desktop;
    std::ifstream file(user_dirs_file());
    for (std::string line; std::getline(file, line);)
        if (auto folder = desktop_in_line(line, home)) desktop = std::move(folder);  // last wins
    return desktop.value_or((fs::path(home) / "Desktop").string());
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
                                       ? fs::path(desktop_directory()) / "EDITED"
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
