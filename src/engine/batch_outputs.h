// The output paths one batch has saved, so that a second save to one of them is told.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace velmora {

// A lock for each key: holders of one key pass one at a time, holders of different keys never
// wait for each other. A key's lock lives only while someone holds it or waits for it, so a
// batch of a million outputs keeps no million locks. Safe from any thread.
class KeyedLocks {
public:
    // Holds the lock of one key from construction to destruction.
    class Held {
    public:
        Held(KeyedLocks& locks, std::string key);
        ~Held();
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;

    private:
        KeyedLocks& _locks;
        std::string _key;
    };

private:
    // How many hold or wait for each key's lock; the holder is among them.
    struct Key {
        bool held = false;
        int users = 0;
    };

    std::mutex _mutex;
    std::condition_variable _released;
    std::unordered_map<std::string, Key> _keys;
};

// Two sources of one base name ("scan.jpg" and "scan.tif", or one name in two folders in
// desktop mode) map to one output path: the later save replaces the earlier one, and the log
// should say so. Paths are compared as the file system compares names (path_identity).
class BatchOutputs {
public:
    // Paths are counted while a batch runs: from begin() to end(). A file processed on its
    // own is no batch and is never told as overwriting.
    void begin();
    void end();

    // Calls `put_in_place(saved_before)` and then counts `path` as saved. Saves of one path
    // pass here one at a time, so the save of a batch that is logged last is the one that
    // stands; saves of other paths go on meanwhile (a rename that Windows keeps refusing while
    // a viewer holds its target stalls only the saves of that target). A `put_in_place` that
    // throws leaves the path as it was. Safe from any thread.
    void record(const std::string& path, const std::function<void(bool saved_before)>& put_in_place);

    // begin() for one scope: end() however the batch ends.
    class Batch {
    public:
        explicit Batch(BatchOutputs& outputs) : _outputs(outputs) { _outputs.begin(); }
        ~Batch() { _outputs.end(); }
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;

    private:
        BatchOutputs& _outputs;
    };

private:
    bool saved_before(const std::string& identity);
    void count(std::string identity);

    KeyedLocks _paths;  // one save of a path at a time
    std::mutex _mutex;  // guards the two below, held only to read or change them
    bool _counting = false;
    std::unordered_set<std::string> _saved;
};

}  // namespace velmora
