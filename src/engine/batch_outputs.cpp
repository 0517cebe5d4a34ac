// A batch's saved output paths.
#include "engine/batch_outputs.h"

#include "engine/platform/files.h"

namespace velmora {

void BatchOutputs::clear() {
    const std::lock_guard lock(_mutex);
    _saved.clear();
}

void BatchOutputs::record(const std::string& path,
                          const std::function<void(bool saved_before)>& put_in_place) {
    std::string identity = path_identity(path);
    const std::lock_guard lock(_mutex);
    put_in_place(_saved.contains(identity));
    _saved.insert(std::move(identity));
}

}  // namespace velmora
