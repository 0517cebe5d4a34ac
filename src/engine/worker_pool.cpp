// The batch's worker threads.
#include "engine/worker_pool.h"

namespace velmora {

WorkerPool::WorkerPool(std::size_t max_threads) : _max_threads(max_threads) {
    if (max_threads == 0) throw std::invalid_argument("WorkerPool needs at least one thread");
}

WorkerPool::~WorkerPool() {
    {
        std::deque<QueuedJob> dropped;  // destroyed after the lock is released
        std::lock_guard lock(_mutex);
        _stopping = true;
        dropped = drop_queued_locked();
    }
    _job_ready.notify_all();
    for (auto& t : _threads) t.join();
}

WorkerPool::Ticket WorkerPool::submit(std::function<void()> job) {
    std::unique_lock lock(_mutex);
    const Ticket ticket = _states.size();
    if (_failed) {
        _states.push_back({Status::Dropped, nullptr});
        lock.unlock();  // `job` is destroyed outside the lock
        return ticket;
    }
    // Start the thread before queueing, so a job is never queued without one to run it.
    if (_threads.size() < _max_threads) _threads.emplace_back(&WorkerPool::worker_loop, this);
    _states.push_back({});
    _queue.emplace_back(ticket, std::move(job));
    lock.unlock();
    _job_ready.notify_one();
    return ticket;
}

void WorkerPool::wait(Ticket ticket) {
    std::exception_ptr error;
    {
        std::unique_lock lock(_mutex);
        _job_finished.wait(lock, [&] {
            const Status s = _states.at(ticket).status;
            return s != Status::Queued && s != Status::Running;
        });
        const JobState& state = _states[ticket];
        if (state.status == Status::Dropped) throw JobDropped();
        error = state.error;
    }
    if (error) std::rethrow_exception(error);
}

std::size_t WorkerPool::thread_count() const {
    std::lock_guard lock(_mutex);
    return _threads.size();
}

void WorkerPool::worker_loop() {
    for (;;) {
        QueuedJob job;
        {
            std::unique_lock lock(_mutex);
            _job_ready.wait(lock, [this] { return _stopping || !_queue.empty(); });
            if (_queue.empty()) return;  // stopping, nothing left
            job = std::move(_queue.front());
            _queue.pop_front();
            _states[job.first].status = Status::Running;
        }
        std::exception_ptr error;
        try {
            job.second();
        } catch (...) {
            error = std::current_exception();
        }
        finish(job.first, std::move(error));
    }
}

void WorkerPool::finish(Ticket ticket, std::exception_ptr error) {
    std::deque<QueuedJob> dropped;  // destroyed after the lock is released
    {
        std::lock_guard lock(_mutex);
        JobState& state = _states[ticket];
        state.status = error ? Status::Failed : Status::Done;
        state.error = std::move(error);
        // Dropped in the same step, so that no waiting job can start once the failure shows.
        if (state.error) {
            _failed = true;
            dropped = drop_queued_locked();
        }
    }
    _job_finished.notify_all();
}

std::deque<WorkerPool::QueuedJob> WorkerPool::drop_queued_locked() {
    for (const auto& [ticket, work] : _queue) _states[ticket].status = Status::Dropped;
    return std::exchange(_queue, {});
}

}  // namespace velmora
