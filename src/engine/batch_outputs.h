// The output paths one batch has saved, so that a second save to one of them is told.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <unordered_set>

namespace velmora {

// Two sources of one base name ("scan.jpg" and "scan.tif", or one name in two folders in
// desktop mode) map to one output path: the later save replaces the earlier one, and the log
// should say so. Paths are compared as the file system compares names (path_identity).
class BatchOutputs {
public:
    // Paths are counted while a batch runs: from begin() to end(). A file processed on its
    // own is no batch and is never told as overwriting.
    void begin();
    void end();

    // Calls `put_in_place(saved_before)` and then counts `path` as saved. Saves pass here one
    // at a time, so the save of a batch that is logged last is the one that stands. A
    // `put_in_place` that throws leaves the path as it was. Safe from any thread.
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
    std::mutex _mutex;
    bool _counting = false;
    std::unordered_set<std::string> _saved;
};

}  // namespace velmora
