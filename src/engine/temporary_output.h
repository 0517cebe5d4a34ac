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

// Deletes what ended runs left in `folder` under the names of jpegtran's temporaries
// (temporary_jpegtran_name): a run that was killed, or a rejected output kept for
// inspection. A temporary whose claim is free belongs to no running job; those held by jobs
// of this process or another stay, as does anything else in the folder. Returns how many
// went; a folder that cannot be listed gives 0.
int remove_abandoned_temporaries(const std::string& folder);

}  // namespace velmora
