// Claiming a temporary output name.
#include "engine/temporary_output.h"

#include <stdexcept>

namespace velmora {

TemporaryOutput::TemporaryOutput(const std::string& folder, const NameSource& next_name) {
    // Random names are practically never taken; the bound only ends a folder that refuses
    // every name (or a name source that keeps repeating itself).
    constexpr int kAttempts = 100;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const std::string path = (utf8_path(folder) / utf8_path(next_name())).string();
        _file.reset();  // the last attempt's file goes before the next is opened
        _file = std::make_unique<ClaimedFile>(path);
        if (_file->status() == ClaimedFile::Status::Claimed) {
            _path = path;
            return;
        }
        // NotOurs and InUse stay as they are; Vanished was deleted by its holder meanwhile:
        // either way another name serves as well.
    }
    throw std::runtime_error("一時ファイルに使える名前が " + folder + " にありません");
}

}  // namespace velmora
