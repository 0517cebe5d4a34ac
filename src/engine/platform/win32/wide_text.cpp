// UTF-8 and UTF-16, and the system's own error texts.
#include "engine/platform/win32/wide_text.h"

namespace velmora::win32 {
namespace {

class Win32Category : public std::error_category {
public:
    const char* name() const noexcept override { return "win32"; }
    std::string message(int code) const override {
        wchar_t* text = nullptr;
        const DWORD length = ::FormatMessageW(
            FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                FORMAT_MESSAGE_IGNORE_INSERTS,
            nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
        if (length == 0 || !text) return "error " + std::to_string(static_cast<DWORD>(code));
        std::wstring message(text, length);
        ::LocalFree(text);
        // The system ends its texts with a line break (and often a full stop before it).
        while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' ||
                                    message.back() == L' ' || message.back() == L'.'))
            message.pop_back();
        return to_utf8(message);
    }
};

}  // namespace

std::wstring to_wide(std::string_view text) {
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    const int length = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), length);
    return wide;
}

std::string to_utf8(std::wstring_view text) {
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    const int length =
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(length), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, utf8.data(), length, nullptr, nullptr);
    return utf8;
}

const std::error_category& win32_category() {
    static const Win32Category category;
    return category;
}

std::system_error error(DWORD code, const std::string& what) {
    return std::system_error(static_cast<int>(code), win32_category(), what);
}

std::system_error last_error(const std::string& what) { return error(::GetLastError(), what); }

BY_HANDLE_FILE_INFORMATION file_information(HANDLE file, const std::string& path) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file, &info)) throw last_error(path);
    return info;
}

}  // namespace velmora::win32
