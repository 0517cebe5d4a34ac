// Memory a batch worker carries from one file to the next.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "engine/byte_buffer.h"

namespace velmora {

// The large blocks one file needs: the source's bytes, the decoded pixels, the encoded
// output. Kept for the next file, they grow only for a larger one, so after its first file a
// worker touches no fresh memory for them.
struct WorkerBuffers {
    ByteBuffer source;
    ByteBuffer pixels;
    ByteBuffer output;
};

// The buffer sets of one batch. A job takes a set when it starts and gives it back when it
// ends; with at most N jobs running there are at most N sets, each going from file to file.
// Every set is freed with the shelf, when the batch ends. Safe to use from any thread.
class BufferShelf {
public:
    // A set on loan to one job; back on the shelf when the lease ends.
    class Lease {
    public:
        Lease(BufferShelf& shelf, std::unique_ptr<WorkerBuffers> buffers)
            : _shelf(shelf), _buffers(std::move(buffers)) {}
        ~Lease() { _shelf.give_back(std::move(_buffers)); }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        WorkerBuffers& operator*() { return *_buffers; }

    private:
        BufferShelf& _shelf;
        std::unique_ptr<WorkerBuffers> _buffers;
    };

    // The set given back last (its memory is the most likely to be resident still), or a new
    // empty one.
    Lease take() {
        std::unique_ptr<WorkerBuffers> buffers;
        {
            std::lock_guard lock(_mutex);
            if (!_free.empty()) {
                buffers = std::move(_free.back());
                _free.pop_back();
            }
        }
        if (!buffers) buffers = std::make_unique<WorkerBuffers>();
        return Lease(*this, std::move(buffers));
    }

private:
    void give_back(std::unique_ptr<WorkerBuffers> buffers) {
        std::lock_guard lock(_mutex);
        _free.push_back(std::move(buffers));
    }

    std::mutex _mutex;
    std::vector<std::unique_ptr<WorkerBuffers>> _free;
};

}  // namespace velmora
