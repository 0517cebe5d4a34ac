// The standard streams on Windows: binary bytes into pipes and files, UTF-16 into consoles.
#include "engine/platform/console.h"

#include <windows.h>
#include <shellapi.h>

#include <cstdlib>
#include <fcntl.h>
#include <io.h>

#include "engine/platform/win32/wide_text.h"

namespace velmora {
namespace {

HANDLE handle_of(std::FILE* stream) {
    return reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stream)));
}

bool is_console(HANDLE handle) {
    DWORD mode = 0;
    return handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode);
}

}  // namespace

void prepare_standard_streams() {
    for (std::FILE* stream : {stdin, stdout, stderr}) ::_setmode(::_fileno(stream), _O_BINARY);
    // The progress line clears what a longer one left with "\033[K": the console must take
    // such sequences, which it does when asked (Windows 10 and later).
    const HANDLE errors = handle_of(stderr);
    DWORD mode = 0;
    if (is_console(errors) && ::GetConsoleMode(errors, &mode))
        ::SetConsoleMode(errors, mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

std::vector<std::string> program_arguments(int argc, char** argv) {
    int count = 0;
    wchar_t** arguments = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (!arguments) return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
    std::vector<std::string> result;
    for (int i = 1; i < count; ++i) result.push_back(win32::to_utf8(arguments[i]));
    ::LocalFree(arguments);
    return result;
}

bool is_terminal(std::FILE* stream) { return is_console(handle_of(stream)); }

bool write_text(std::FILE* stream, std::string_view text) {
    const HANDLE handle = handle_of(stream);
    if (!is_console(handle))
        return std::fwrite(text.data(), 1, text.size(), stream) == text.size() &&
               std::fflush(stream) == 0;
    // A console shows UTF-16 as it is, whatever its code page; what the stream still holds
    // goes first.
    if (std::fflush(stream) != 0) return false;
    const std::wstring wide = win32::to_wide(text);
    for (std::size_t done = 0; done < wide.size();) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(wide.size() - done, 8192));
        if (!::WriteConsoleW(handle, wide.data() + done, chunk, &written, nullptr) || written == 0)
            return false;
        done += written;
    }
    return true;
}

}  // namespace velmora
