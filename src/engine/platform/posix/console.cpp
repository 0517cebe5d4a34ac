// The standard streams on POSIX: bytes pass as they are.
#include "engine/platform/console.h"

#include <algorithm>
#include <cstdlib>
#include <sys/types.h>
#include <unistd.h>

namespace velmora {

void prepare_standard_streams() {}

std::vector<std::string> program_arguments(int argc, char** argv) {
    return std::vector<std::string>(argv + std::min(argc, 1), argv + argc);
}

bool is_terminal(std::FILE* stream) { return ::isatty(::fileno(stream)) == 1; }

bool write_text(std::FILE* stream, std::string_view text) {
    return std::fwrite(text.data(), 1, text.size(), stream) == text.size() &&
           std::fflush(stream) == 0;
}

}  // namespace velmora
