// A small pool of worker threads that runs jobs in submission order.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace velmora {

// What wait() throws for a job that was dropped without running.
class JobDropped : public std::runtime_error {
public:
    JobDropped() : std::runtime_error("job dropped after an earlier job failed") {}
};

// At most `max_threads` threads running jobs in the order they were submitted. A thread is
// started for each submitted job until the limit is reached, so a short list never starts
// more threads than it has jobs.
//
// When a job throws, every job that has not started yet is dropped at once, and so is every
// job submitted afterwards; jobs already running finish normally. Because jobs start in
// submission order, a caller that waits in submission order meets the failed job before any
// dropped one.
//
// The destructor drops the jobs not yet started and waits for the running ones.
class WorkerPool {
public:
    using Ticket = std::size_t;

    // Throws std::invalid_argument for a limit of zero.
    explicit WorkerPool(std::size_t max_threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Throws std::system_error when a needed thread cannot be started; the job is then not
    // queued.
    Ticket submit(std::function<void()> job);

    // Blocks until the job has run. Rethrows the job's exception, or throws JobDropped.
    void wait(Ticket ticket);

    // Threads started so far; never more than the limit.
    std::size_t thread_count() const;

private:
    enum class Status { Queued, Running, Done, Failed, Dropped };
    // The exception stays here, owned by the pool, and waiters rethrow copies: it is made on
    // a worker and released on the pool's owner, both under the mutex.
    struct JobState {
        Status status = Status::Queued;
        std::exception_ptr error;
    };
    using QueuedJob = std::pair<Ticket, std::function<void()>>;

    void worker_loop();
    void finish(Ticket ticket, std::exception_ptr error);
    // Marks every queued job dropped and hands the queue over; its functions are to be
    // destroyed outside the lock.
    std::deque<QueuedJob> drop_queued_locked();

    const std::size_t _max_threads;
    mutable std::mutex _mutex;
    std::condition_variable _job_ready;
    std::condition_variable _job_finished;
    std::deque<QueuedJob> _queue;
    std::vector<JobState> _states;  // by ticket
    bool _failed = false;    // a job threw: nothing new starts
    bool _stopping = false;  // the destructor runs
    std::vector<std::thread> _threads;
};

}  // namespace velmora
