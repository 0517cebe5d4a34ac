// Path lists for --files-from: one path a line, or NUL-separated for names holding newlines.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

namespace velmora {

// Hands every path of `in` to `on_path` as it is read, so a list of millions of names is
// never held here beyond the one being read. Entries end at `separator` ('\n' or '\0'; on
// Windows a "\r\n" line break is taken whole); the last one needs none; empty entries are
// skipped; nothing else is trimmed. Throws
// std::system_error on a read error, after handing over what was read before it.
void read_path_list(std::FILE* in, char separator,
                    const std::function<void(std::string)>& on_path);

}  // namespace velmora
