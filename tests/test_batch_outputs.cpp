// The outputs of one batch: saves of one path pass one at a time, saves of other paths never
// wait for them.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "engine/batch_outputs.h"
#include "test_support.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

// A save that is stuck (on Windows: a rename refused while a viewer holds the target) until
// the test lets it go.
struct StuckSave {
    std::promise<void> entered;
    std::promise<void> release;
    std::thread thread;

    StuckSave(BatchOutputs& outputs, const std::string& path) {
        std::future<void> released = release.get_future();
        thread = std::thread([&outputs, path, this, released = std::move(released)]() mutable {
            outputs.record(path, [&](bool) {
                entered.set_value();
                released.wait();
            });
        });
        entered.get_future().wait();
    }
    ~StuckSave() { let_go(); }
    void let_go() {
        if (!thread.joinable()) return;
        release.set_value();
        thread.join();
    }
};

TEST(BatchOutputs, ASaveThatIsHeldUpStallsNoSaveOfAnotherPath) {
    test::TempDir dir;
    BatchOutputs outputs;
    const BatchOutputs::Batch batch(outputs);
    StuckSave stuck(outputs, dir.file("held.jpg"));

    // Ran under the held save's lock before, this waited for it for good.
    auto other = std::async(std::launch::async, [&] {
        bool before = true;
        outputs.record(dir.file("other.jpg"), [&](bool saved_before) { before = saved_before; });
        return before;
    });
    const bool passed_by = other.wait_for(20s) == std::future_status::ready;
    stuck.let_go();
    EXPECT_TRUE(passed_by) << "the other path's save waited for the held one";
    EXPECT_FALSE(other.get());
}

TEST(BatchOutputs, ASecondSaveOfOnePathUnderAnotherSpellingWaitsForTheFirstAndIsTold) {
    test::TempDir dir;
    BatchOutputs outputs;
    const BatchOutputs::Batch batch(outputs);
    std::atomic<bool> first_done{false};
    std::atomic<bool> second_started{false};
    std::promise<void> release;
    std::promise<void> entered;
    std::thread first([&] {
        outputs.record(dir.file("a.jpg"), [&](bool) {
            entered.set_value();
            release.get_future().wait();
            first_done = true;
        });
    });
    entered.get_future().wait();

    bool second_saw_first_done = false;
    bool second_told = false;
    std::thread second([&] {
        second_started = true;
        outputs.record(dir.file("sub/../a.jpg"), [&](bool saved_before) {
            second_saw_first_done = first_done;
            second_told = saved_before;
        });
    });
    while (!second_started) std::this_thread::yield();
    // Gives a second save that would not wait the time to run into the first; one that waits
    // passes however long this is.
    std::this_thread::sleep_for(50ms);
    release.set_value();
    first.join();
    second.join();
    EXPECT_TRUE(second_saw_first_done);
    EXPECT_TRUE(second_told);
}

TEST(KeyedLocks, HoldersOfOneKeyPassOneAtATimeAcrossManyThreads) {
    KeyedLocks locks;
    constexpr int kKeys = 3;
    std::array<std::atomic<int>, kKeys> inside{};
    std::array<int, kKeys> passes{};  // changed only under the key's lock: TSan checks that
    std::atomic<int> overlaps{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                const int key = (i + t) % kKeys;
                const KeyedLocks::Held held(locks, "key " + std::to_string(key));
                if (inside[key].fetch_add(1) != 0) ++overlaps;
                ++passes[key];
                inside[key].fetch_sub(1);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(overlaps, 0);
    EXPECT_EQ(passes[0] + passes[1] + passes[2], 8 * 2000);
}

}  // namespace
}  // namespace velmora
