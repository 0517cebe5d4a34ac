// The program, its processors and its user's folders on POSIX.
#include "engine/platform/system.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <pwd.h>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace velmora {

std::string executable_path() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : exe.string();
}

std::string_view executable_suffix() { return ""; }

unsigned logical_processor_count() { return std::max(1u, std::thread::hardware_concurrency()); }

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

// $XDG_CONFIG_HOME where it is an absolute path, else ~/.config, as the XDG rules say.
fs::path config_home() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    return config && fs::path(config).is_absolute() ? fs::path(config)
                                                    : fs::path(home_directory()) / ".config";
}

std::string user_dirs_file() { return (config_home() / "user-dirs.dirs").string(); }

}  // namespace

std::string desktop_directory() {
    const std::string home = home_directory();
    std::optional<std::string> desktop;
    std::ifstream file(user_dirs_file());
    for (std::string line; std::getline(file, line);)
        if (auto folder = desktop_in_line(line, home)) desktop = std::move(folder);  // last wins
    return desktop.value_or((fs::path(home) / "Desktop").string());
}


std::string user_temp_folder() {
    const char* cache = std::getenv("XDG_CACHE_HOME");
    const fs::path base = cache && fs::path(cache).is_absolute()
                              ? fs::path(cache)
                              : fs::path(home_directory()) / ".cache";
    return (base / "velmora" / "temp").string();
}

std::string user_settings_folder() { return (config_home() / "velmora").string(); }

bool user_prefers_japanese() {
    // The first of these that is set and not empty decides, as for the C library's messages.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (!value || !*value) continue;
        const std::string_view locale(value);
        return locale == "ja" || locale.starts_with("ja_") || locale.starts_with("ja.") ||
               locale.starts_with("ja@");
    }
    return false;
}

}  // namespace velmora
