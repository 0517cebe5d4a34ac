// The worker pool: limits, order, failures and drops.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "engine/worker_pool.h"

namespace velmora {
namespace {

// A one-way signal between threads. wait() gives up after a minute so that a broken pool
// fails the test instead of hanging it; no correct run comes near that.
class Gate {
public:
    // The flag is set under the mutex but notify_all runs after the lock is released, so a woken
    // waiter does not block on it; the flag stays set, so a wait() that starts later returns at
    // once.
    void open() {
        {
            std::lock_guard lock(_mutex);
            _open = true;
        }
        _changed.notify_all();
    }
    // Returns true once open() has been called, or false when the minute runs out; the predicate
    // also covers spurious wakeups.
    bool wait() {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, std::chrono::minutes(1), [this] { return _open; });
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    bool _open = false;
};

TEST(WorkerPool, RunsEveryJobExactlyOnce) {
    // One counter per job, each touched only by its own job, so a job run twice or not at all
    // leaves a count other than 1.
    std::array<std::atomic<int>, 200> runs{};
    {
        WorkerPool pool(4);
        std::vector<WorkerPool::Ticket> tickets;
        for (auto& r : runs) tickets.push_back(pool.submit([&r] { ++r; }));
        for (auto t : tickets) pool.wait(t);
        for (const auto& r : runs) EXPECT_EQ(r, 1);  // already done when waited for
    }
    // Checked again after the pool's destruction: tearing the pool down must run no job a second
    // time.
    for (const auto& r : runs) EXPECT_EQ(r, 1);
}

TEST(WorkerPool, StartsAThreadPerJobUpToTheLimit) {
    std::mutex mutex;
    std::set<std::thread::id> seen;
    auto record = [&] {
        std::lock_guard lock(mutex);
        seen.insert(std::this_thread::get_id());
    };
    WorkerPool pool(3);
    std::vector<WorkerPool::Ticket> tickets;
    tickets.push_back(pool.submit(record));
    tickets.push_back(pool.submit(record));
    // Two submissions under a limit of three have started exactly two threads, one per job.
    EXPECT_EQ(pool.thread_count(), 2u);
    for (int i = 0; i < 50; ++i) tickets.push_back(pool.submit(record));
    EXPECT_EQ(pool.thread_count(), 3u);
    for (auto t : tickets) pool.wait(t);
    std::lock_guard lock(mutex);
    EXPECT_LE(seen.size(), 3u);
    // No job ran on the test's own thread, so submit never runs a job inline.
    EXPECT_EQ(seen.count(std::this_thread::get_id()), 0u);
}

TEST(WorkerPool, RunsAsManyJobsAtOnceAsItHasThreads) {
    constexpr int kThreads = 3;
    std::mutex mutex;
    std::condition_variable arrived;
    int present = 0;
    std::atomic<int> all_met{0};
    // Each job blocks until all kThreads jobs have arrived, which can only happen if they all run
    // at once; otherwise each wait times out after a minute and all_met stays below kThreads.
    auto meet = [&] {
        std::unique_lock lock(mutex);
        ++present;
        arrived.notify_all();
        if (arrived.wait_for(lock, std::chrono::minutes(1), [&] { return present == kThreads; }))
            ++all_met;
    };
    WorkerPool pool(kThreads);
    std::vector<WorkerPool::Ticket> tickets;
    for (int i = 0; i < kThreads; ++i) tickets.push_back(pool.submit(meet));
    for (auto t : tickets) pool.wait(t);
    EXPECT_EQ(all_met, kThreads);
}

TEST(WorkerPool, AFailedJobDropsTheWaitingOnesAndReportsItsException) {
    Gate release;
    std::atomic<int> later_runs{0};
    WorkerPool pool(1);
    // The only thread is held inside this job until release opens, so the five later jobs are
    // still queued when it throws.
    const auto failing = pool.submit([&] {
        release.wait();
        throw std::runtime_error("boom");
    });
    std::vector<WorkerPool::Ticket> waiting;
    for (int i = 0; i < 5; ++i) waiting.push_back(pool.submit([&] { ++later_runs; }));
    release.open();

    try {
        pool.wait(failing);
        ADD_FAILURE() << "the job's exception was not rethrown";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "boom");
    }
    // Every wait on a failed ticket rethrows its exception, not just the first.
    EXPECT_THROW(pool.wait(failing), std::runtime_error);  // again on every wait
    for (auto t : waiting) EXPECT_THROW(pool.wait(t), JobDropped);
    // After a failure the pool also drops jobs submitted later, without running them.
    const auto after = pool.submit([&] { ++later_runs; });
    EXPECT_THROW(pool.wait(after), JobDropped);
    EXPECT_EQ(later_runs, 0);
}

TEST(WorkerPool, ARunningJobFinishesNormallyWhenAnotherFails) {
    Gate second_started, let_second_finish;
    std::atomic<bool> second_finished{false};
    std::atomic<int> later_runs{0};
    {
        WorkerPool pool(2);
        // This job throws only after the second job has started, so that job is running rather
        // than queued when the failure comes.
        const auto failing = pool.submit([&] {
            second_started.wait();
            throw std::logic_error("first failed");
        });
        const auto running = pool.submit([&] {
            second_started.open();
            let_second_finish.wait();
            second_finished = true;
        });
        std::vector<WorkerPool::Ticket> waiting;
        for (int i = 0; i < 4; ++i) waiting.push_back(pool.submit([&] { ++later_runs; }));

        // The failure is observed while the second job is still blocked, before it is allowed to
        // finish.
        EXPECT_THROW(pool.wait(failing), std::logic_error);
        let_second_finish.open();
        EXPECT_NO_THROW(pool.wait(running));
        for (auto t : waiting) EXPECT_THROW(pool.wait(t), JobDropped);
    }
    EXPECT_TRUE(second_finished);
    EXPECT_EQ(later_runs, 0);
}

TEST(WorkerPool, DestructionDropsWaitingJobsAndWaitsForRunningOnes) {
    Gate first_started, queue_dropped;
    std::atomic<bool> first_finished{false};
    std::atomic<bool> second_ran{false};
    {
        WorkerPool pool(1);
        pool.submit([&] {
            first_started.open();
            queue_dropped.wait();
            first_finished = true;
        });
        // The second job's only owner is the queue: when the pool drops it, the capture goes
        // and lets the first job end. A pool that ran it instead would wait for the gate's
        // minute and then run it.
        std::shared_ptr<void> opens_when_dropped(nullptr, [&](void*) { queue_dropped.open(); });
        pool.submit([&second_ran, token = std::move(opens_when_dropped)] { second_ran = true; });
        // The first job must already be running before the pool is destroyed, so the second is the
        // only job still waiting in the queue.
        ASSERT_TRUE(first_started.wait());
    }
    EXPECT_TRUE(first_finished);
    EXPECT_FALSE(second_ran);
}

TEST(WorkerPool, RefusesALimitOfZero) {
    // A limit of zero is rejected with std::invalid_argument.
    EXPECT_THROW(WorkerPool(0), std::invalid_argument);
}

}  // namespace
}  // namespace velmora
