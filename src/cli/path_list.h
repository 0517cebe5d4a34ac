// Path lists for --files-from: one path a line, or NUL-separated for names holding newlines.
#pragma once

#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>

namespace velmora {

// A list whose text is not what a path list may hold; the message names the problem and the
// line (or, NUL-separated, the entry) where it was found.
struct PathListError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Hands every path of `in` to `on_path` as it is read, so a list of millions of names is
// never held here beyond the one being read. Entries end at `separator` ('\n' or '\0'); the
// last one needs none; empty entries are skipped; nothing else is trimmed.
//
// The text is UTF-8, or UTF-16 (little- or big-endian) when it starts with that byte-order
// mark, as Windows tools write lists; a UTF-8 byte-order mark is skipped. A "\r\n" line
// break is taken whole in lists from Windows: on Windows, and wherever a list carries a
// byte-order mark. Anything that is no such text (bytes that are not UTF-8, a NUL byte in a
// line, half a UTF-16 character) throws PathListError when it is reached, after the entries
// before it were handed over. One exception: NUL-separated lists pass their bytes unchecked
// where file names are bytes (POSIX), so `find -print0` lists of any name work.
// Throws std::system_error on a read error, likewise after what was read before it.
void read_path_list(std::FILE* in, char separator,
                    const std::function<void(std::string)>& on_path);

}  // namespace velmora
