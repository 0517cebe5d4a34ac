// A batch's saved output paths.
#include "engine/batch_outputs.h"

#include "engine/platform/files.h"

namespace velmora {

KeyedLocks::Held::Held(KeyedLocks& locks, std::string key) : _locks(locks), _key(std::move(key)) {
    std::unique_lock lock(_locks._mutex);
    Key& entry = _locks._keys[_key];  // references into the map stay valid while it grows
    ++entry.users;
    _locks._released.wait(lock, [&] { return !entry.held; });
    entry.held = true;
}

KeyedLocks::Held::~Held() {
    {
        const std::lock_guard lock(_locks._mutex);
        const auto entry = _locks._keys.find(_key);
        entry->second.held = false;
        if (--entry->second.users == 0) _locks._keys.erase(entry);
    }
    // Waiters of every key share one condition: few saves wait at all, and each checks its own.
    _locks._released.notify_all();
}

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
    const KeyedLocks::Held one_save_of_this_path(_paths, identity);
    put_in_place(saved_before(identity));
    count(std::move(identity));
}

bool BatchOutputs::saved_before(const std::string& identity) {
    const std::lock_guard lock(_mutex);
    return _counting && _saved.contains(identity);
}

void BatchOutputs::count(std::string identity) {
    const std::lock_guard lock(_mutex);
    if (_counting) _saved.insert(std::move(identity));
}

}  // namespace velmora
