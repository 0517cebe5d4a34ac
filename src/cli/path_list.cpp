// Streaming reader of path lists.
#include "cli/path_list.h"

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <sys/types.h>

namespace velmora {
namespace {

// getdelim's buffer, grown to the longest entry and freed however the reading ends.
struct LineBuffer {
    char* data = nullptr;
    std::size_t capacity = 0;
    LineBuffer() = default;
    LineBuffer(const LineBuffer&) = delete;
    LineBuffer& operator=(const LineBuffer&) = delete;
    ~LineBuffer() { std::free(data); }
};

}  // namespace

void read_path_list(std::FILE* in, char separator,
                    const std::function<void(std::string)>& on_path) {
    LineBuffer line;
    for (;;) {
        const ssize_t n = ::getdelim(&line.data, &line.capacity, separator, in);
        if (n < 0) break;
        std::size_t length = static_cast<std::size_t>(n);
        if (length > 0 && line.data[length - 1] == separator) --length;
        if (length > 0) on_path(std::string(line.data, length));
    }
    if (std::ferror(in))
        throw std::system_error(errno ? errno : EIO, std::generic_category(),
                                "cannot read the path list");
}

}  // namespace velmora
