// Claiming a temporary output name.
#include "engine/temporary_output.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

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

int remove_abandoned_temporaries(const std::string& folder) {
    std::vector<std::string> candidates;
    std::error_code ec;
    for (std::filesystem::directory_iterator entry(utf8_path(folder), ec), end; !ec && entry != end;
         entry.increment(ec)) {
        if (is_temporary_jpegtran_name(entry->path().filename().string()))
            candidates.push_back(entry->path().string());
    }
    int removed = 0;
    for (const std::string& path : candidates) {
        try {
            // Claimed means no job holds it: taken over, emptied and deleted while held, so no
            // job can claim it in between. A link or folder at the name is not ours and stays.
            ClaimedFile claim(path);
            if (claim.status() != ClaimedFile::Status::Claimed) continue;
            claim.remove();
            ++removed;
        } catch (const std::system_error&) {
            // Gone meanwhile, or not ours to open: nothing to clear.
        }
    }
    return removed;
}

}  // namespace velmora
