// The program, its processors and its user's folders on Windows.
#include "engine/platform/system.h"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <bit>
#include <filesystem>
#include <vector>

#include "engine/platform/win32/wide_text.h"

namespace fs = std::filesystem;

namespace velmora {
namespace {

// An environment variable as UTF-8; "" when it is unset or empty.
std::string environment_variable(const wchar_t* name) {
    std::vector<wchar_t> value(256);
    for (;;) {
        const DWORD length = ::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
        if (length == 0) return "";
        if (length < value.size()) return win32::to_utf8(std::wstring_view(value.data(), length));
        value.resize(length);
    }
}

// A folder the shell knows, or "" when it will not say.
std::string known_folder(REFKNOWNFOLDERID id) {
    wchar_t* path = nullptr;
    std::string folder;
    if (::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path) == S_OK && path)
        folder = win32::to_utf8(path);
    ::CoTaskMemFree(path);  // also after a failure, which may leave memory behind
    return folder;
}

bool is_absolute(const std::string& folder) {
    return !folder.empty() && fs::path(win32::to_wide(folder)).is_absolute();
}

}  // namespace

std::string executable_path() {
    std::vector<wchar_t> path(MAX_PATH);
    for (;;) {
        const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) return "";
        // A path that filled the buffer may have been cut off: ask again with more room.
        if (length < path.size()) return win32::to_utf8(std::wstring_view(path.data(), length));
        if (path.size() >= 32768) return "";
        path.resize(path.size() * 2);
    }
}

std::string_view executable_suffix() { return ".exe"; }

unsigned logical_processor_count() {
    // The affinity mask names the processors of one group; a process that may run in several
    // groups (machines with more than 64 logical processors) may use all their processors.
    // Wine does not answer the group question: the affinity mask below still holds there.
    USHORT groups[2] = {};
    USHORT group_count = 2;
    if (::GetProcessGroupAffinity(::GetCurrentProcess(), &group_count, groups) && group_count > 1) {
        const DWORD all = ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
        return all > 0 ? all : 1;
    }
    DWORD_PTR process_mask = 0, system_mask = 0;
    if (::GetProcessAffinityMask(::GetCurrentProcess(), &process_mask, &system_mask) &&
        process_mask != 0)
        return static_cast<unsigned>(std::popcount(static_cast<unsigned long long>(process_mask)));
    const DWORD active = ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    return active > 0 ? active : 1;
}

std::string home_directory() {
    if (std::string profile = environment_variable(L"USERPROFILE"); !profile.empty()) return profile;
    if (std::string profile = known_folder(FOLDERID_Profile); !profile.empty()) return profile;
    return fs::current_path().string();
}

std::string desktop_directory() {
    if (std::string desktop = known_folder(FOLDERID_Desktop); !desktop.empty()) return desktop;
    return (fs::path(win32::to_wide(home_directory())) / L"Desktop").string();
}

std::string user_temp_folder() {
    std::string base = environment_variable(L"LOCALAPPDATA");
    if (!is_absolute(base)) base = known_folder(FOLDERID_LocalAppData);
    if (!is_absolute(base))
        base = (fs::path(win32::to_wide(home_directory())) / L"AppData" / L"Local").string();
    return (fs::path(win32::to_wide(base)) / L"Velmora" / L"temp").string();
}

std::string user_settings_folder() {
    std::string base = environment_variable(L"APPDATA");
    if (!is_absolute(base)) base = known_folder(FOLDERID_RoamingAppData);
    if (!is_absolute(base))
        base = (fs::path(win32::to_wide(home_directory())) / L"AppData" / L"Roaming").string();
    return (fs::path(win32::to_wide(base)) / L"Velmora").string();
}

bool user_prefers_japanese() {
    return PRIMARYLANGID(::GetUserDefaultUILanguage()) == LANG_JAPANESE;
}

}  // namespace velmora
