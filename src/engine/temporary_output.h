// jpegtran's temporary output: a name in the temporary folder that one job holds for itself.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "engine/file_names.h"
#include "engine/platform/files.h"

namespace velmora {

// Claims a fresh name in `folder` (ClaimedFile: opened without following a link planted at
// the name, and locked, so no other job of this process or of another one using the same
// folder writes to it while it is held). Names come from `next_name`, by default the
// program's short random ones; a name that is taken, or where a link, a folder or a FIFO
// stands, is left as it is and the next one is tried. The empty placeholder goes when the
// claim ends; whatever was written to it stays unless remove() is called.
class TemporaryOutput {
public:
    using NameSource = std::function<std::string()>;

    // Throws std::system_error when no name can be created there, std::runtime_error when
    // every name tried was taken.
    explicit TemporaryOutput(const std::string& folder,
                             const NameSource& next_name = temporary_jpegtran_name);

    const std::string& path() const { return _path; }
    bool has_content() const { return _file->has_content(); }
    void remove() { _file->remove(); }

private:
    std::string _path;
    std::unique_ptr<ClaimedFile> _file;
};

}  // namespace velmora
