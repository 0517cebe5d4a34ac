// What every Win32 file of the platform layer shares: UTF-8 <-> UTF-16, the system's error
// texts, and handles that close themselves.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <system_error>

namespace velmora::win32 {

// UTF-8 (what the program keeps) to UTF-16 (what the system takes); invalid bytes become
// U+FFFD.
std::wstring to_wide(std::string_view text);
// And back; an unpaired surrogate becomes U+FFFD.
std::string to_utf8(std::wstring_view text);

// Win32 error codes, described by the system itself (FormatMessageW) in UTF-8.
const std::error_category& win32_category();

// A std::system_error for GetLastError(), or for `error`.
std::system_error last_error(const std::string& what);
std::system_error error(DWORD code, const std::string& what);

// A kernel handle closed when it goes; INVALID_HANDLE_VALUE and null both mean none.
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE handle) : _handle(handle) {}
    ~Handle() { reset(); }
    Handle(Handle&& other) noexcept : _handle(other.release()) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            reset();
            _handle = other.release();
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    bool valid() const { return _handle != nullptr && _handle != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return _handle; }
    HANDLE release() {
        HANDLE handle = _handle;
        _handle = nullptr;
        return handle;
    }
    void reset() {
        if (valid()) ::CloseHandle(_handle);
        _handle = nullptr;
    }

private:
    HANDLE _handle = nullptr;
};

// Attributes and identity of an open file.
BY_HANDLE_FILE_INFORMATION file_information(HANDLE file, const std::string& path);

}  // namespace velmora::win32
