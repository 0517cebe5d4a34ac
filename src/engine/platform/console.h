// The standard streams: terminals and text on them.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// Prepares the standard streams for a command-line program: bytes pass unchanged (Windows'
// C runtime would otherwise turn "\n" into "\r\n" and stop reading at Ctrl-Z), and a console
// on standard error takes the progress line's cursor controls. Nothing to do on POSIX.
void prepare_standard_streams();

// The program's arguments after its name, as UTF-8. On Windows they are taken from the
// UTF-16 command line, so names outside the user's code page arrive whole.
std::vector<std::string> program_arguments(int argc, char** argv);

// True when `stream` is a terminal (on Windows, a console; the NUL device is none).
bool is_terminal(std::FILE* stream);

// Writes `text` (UTF-8) to `stream` and flushes it; false when that failed. A Windows console
// gets it as UTF-16 through WriteConsoleW, so Japanese shows whatever its code page; a pipe or
// a file gets the UTF-8 bytes unchanged.
bool write_text(std::FILE* stream, std::string_view text);

}  // namespace velmora
