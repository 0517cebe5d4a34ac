// A batch's saved output paths.
#include "engine/batch_outputs.h"

#include "engine/platform/files.h"

namespace velmora {

void BatchOutputs::begin() {
    const std::lock_guard lock(_mutex);
    _saved.clear();
    _counting = true;
}

void BatchOutputs::end() {
    const std::lock_guard lock(_mutex);
    _saved.clear();
    _counting = false;
}

void BatchOutputs::record(const std::string& path,
                          const std::function<void(bool saved_before)>& put_in_place) {
    std::string identity = path_identity(path);
    const std::lock_guard lock(_mutex);
    put_in_place(_counting && _saved.contains(identity));
    if (_counting) _saved.insert(std::move(identity));
}

}  // namespace velmora
