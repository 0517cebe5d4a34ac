// The newest job first, the older waiting ones never.
#include "window/latest_job_thread.h"

#include <utility>

namespace velmora {

LatestJobThread::LatestJobThread() : _thread([this] { run(); }) {}

LatestJobThread::~LatestJobThread() {
    {
        std::lock_guard lock(_mutex);
        _stopping = true;
        _waiting = nullptr;
    }
    _wake.notify_one();
    _thread.join();
}

void LatestJobThread::post(std::function<void()> job) {
    {
        std::lock_guard lock(_mutex);
        _waiting = std::move(job);  // an older job that has not started is dropped here
    }
    _wake.notify_one();
}

void LatestJobThread::run() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(_mutex);
            _wake.wait(lock, [this] { return _stopping || _waiting; });
            if (_stopping) return;
            job = std::exchange(_waiting, nullptr);
        }
        job();
    }
}

}  // namespace velmora
