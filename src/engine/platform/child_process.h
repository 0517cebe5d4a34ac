// Running a helper program (jpegtran) and waiting for its exit status.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// Runs argv[0] directly with the given arguments (no shell, no search path), without a
// console window, standard input, output and error connected to the null device, and waits
// for it. Returns the exit status, or on POSIX 128 + signal number when it was killed. A
// terminal's Ctrl+C and a closed console do not reach the child (on POSIX it runs in a
// process group of its own; on Windows it has no console), so a stopping program can let it
// end its work.
// Throws std::system_error when it cannot be started. `environment` (NAME=VALUE entries) is
// the child's whole environment when given, else it inherits this program's.
int run_child_process(const std::vector<std::string>& argv,
                      const std::vector<std::string>* environment = nullptr);

// This program's environment with glibc's malloc told to use transparent huge pages
// (glibc.malloc.hugetlb=1 added to GLIBC_TUNABLES, whose other settings stay). For a child
// that allocates large blocks, as jpegtran does for a whole image's coefficients: it then
// takes a page fault per 2 MiB instead of per 4 KiB, and writes the same bytes. Where the
// kernel grants no huge pages, or glibc knows no such tunable, nothing changes. On Windows,
// which has no such setting, it is this program's environment as it is.
std::vector<std::string> environment_with_huge_pages();

// The one command-line string Windows hands a program, built so that the C runtime's parser
// gives back exactly `argv`: arguments with spaces, tabs, quotes or nothing in them are
// quoted, a quote inside is escaped with a backslash, and backslashes are doubled where they
// stand before a quote (the closing one included). argv[0], the program, is quoted whole: the
// runtime reads it up to the next quote without escapes, and a Windows path holds no quote.
std::string windows_command_line(const std::vector<std::string>& argv);

}  // namespace velmora
