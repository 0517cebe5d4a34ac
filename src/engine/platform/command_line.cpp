// The Windows command line of an argument vector. Plain string work, built on every platform
// so that its rules are tested natively as well as through a real child under Windows.
#include "engine/platform/child_process.h"

namespace velmora {
namespace {

bool needs_quotes(const std::string& argument) {
    return argument.empty() || argument.find_first_of(" \t\n\v\"") != std::string::npos;
}

// The C runtime's rules: 2n backslashes before a quote give n backslashes and the quote ends
// or starts quoting; 2n + 1 give n backslashes and a literal quote; backslashes before
// anything else are taken as they are.
void append_quoted(std::string& line, const std::string& argument) {
    if (!needs_quotes(argument)) {
        line += argument;
        return;
    }
    line += '"';
    std::size_t backslashes = 0;
    for (const char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            line.append(2 * backslashes + 1, '\\');
        } else {
            line.append(backslashes, '\\');
        }
        backslashes = 0;
        line += c;
    }
    line.append(2 * backslashes, '\\');  // they stand before the closing quote
    line += '"';
}

}  // namespace

std::string windows_command_line(const std::vector<std::string>& argv) {
    std::string line;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        if (i == 0) {
            line += '"' + argv[0] + '"';
            continue;
        }
        line += ' ';
        append_quoted(line, argv[i]);
    }
    return line;
}

}  // namespace velmora
