// Streaming reader of path lists.
#include "cli/path_list.h"

#include <cerrno>
#include <system_error>

#include "engine/platform/console.h"

namespace velmora {

void read_path_list(std::FILE* in, char separator,
                    const std::function<void(std::string)>& on_path) {
    EntryReader reader(in, separator);
    std::string entry;
    while (reader.next(entry))
        if (!entry.empty()) on_path(entry);
    if (std::ferror(in))
        throw std::system_error(errno ? errno : EIO, std::generic_category(),
                                "cannot read the path list");
}

}  // namespace velmora
