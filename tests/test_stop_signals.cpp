// The stop-signal watch of the platform layer on POSIX: the first SIGINT or SIGTERM reaches the
// watch's thread once, with the status the program ends with; the handlers before the watch
// are back when it ends.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <string>

#include "engine/platform/stop_signals.h"

namespace velmora {
namespace {

std::atomic<int> g_earlier_handler_calls{0};
extern "C" void earlier_handler(int) { ++g_earlier_handler_calls; }

TEST(StopSignalWatch, TheFirstSignalReachesTheWatchOnceWithItsStatusAndNameAndTheOldHandlerComesBack) {
    const struct {
        int signal;
        int status;
        const char* name;
    } cases[] = {{SIGINT, 130, "SIGINT"}, {SIGTERM, 143, "SIGTERM"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        struct sigaction earlier {}, before {};
        earlier.sa_handler = earlier_handler;
        sigemptyset(&earlier.sa_mask);
        ASSERT_EQ(::sigaction(c.signal, &earlier, &before), 0);
        g_earlier_handler_calls = 0;
        {
            std::promise<StopRequest> handed;
            std::atomic<int> calls{0};
            const StopSignalWatch watch([&](const StopRequest& request) {
                if (calls++ == 0) handed.set_value(request);
            });
            EXPECT_FALSE(watch.received());
            ASSERT_EQ(::raise(c.signal), 0);
            const StopRequest request = handed.get_future().get();
            EXPECT_EQ(request.exit_status, c.status);
            EXPECT_EQ(request.name, c.name);
            ASSERT_TRUE(watch.received());
            EXPECT_EQ(watch.received()->exit_status, c.status);
            EXPECT_EQ(watch.received()->name, c.name);
        }
        EXPECT_EQ(g_earlier_handler_calls, 0);
        ASSERT_EQ(::raise(c.signal), 0);
        EXPECT_EQ(g_earlier_handler_calls, 1);
        ::sigaction(c.signal, &before, nullptr);
    }
}

TEST(StopSignalWatch, OneWatchAtATimeAndANewOneStartsWithNothingReceived) {
    std::promise<void> handed;
    {
        const StopSignalWatch watch([&](const StopRequest&) { handed.set_value(); });
        EXPECT_THROW(StopSignalWatch([](const StopRequest&) {}), std::logic_error);
        ASSERT_EQ(::raise(SIGTERM), 0);
        handed.get_future().wait();
    }
    const StopSignalWatch next([](const StopRequest&) {});
    EXPECT_FALSE(next.received());
}

// A user who presses Ctrl+C again, or a system that sends SIGTERM after SIGINT, is not kept
// waiting for the files in flight.
TEST(StopSignalWatchDeathTest, ASecondRequestEndsTheProgramAtOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const StopSignalWatch watch([](const StopRequest&) {});
            ::raise(SIGTERM);
            ::raise(SIGINT);
            std::_Exit(0);
        },
        ::testing::KilledBySignal(SIGINT), "");
}

}  // namespace
}  // namespace velmora
