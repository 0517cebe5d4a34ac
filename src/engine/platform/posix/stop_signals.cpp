// Stop requests on POSIX: SIGINT and SIGTERM, told to a thread through a pipe.
#include "engine/platform/stop_signals.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace velmora {
namespace {

constexpr std::array<int, 2> kStopSignals = {SIGINT, SIGTERM};

// What the signal handler reaches. A handler gets no argument of its own, so this is the one
// place it can look: the number of the first signal (0 while none came) and the pipe's end
// to write it into. Both live as long as the process: a handler running on another thread
// may still be writing while a watch ends, and must never meet a closed or reused descriptor.
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler may touch lock-free atomics only");
std::atomic<int> g_first_signal{0};
std::atomic<bool> g_watching{false};
int g_pipe_read = -1;
int g_pipe_write = -1;

// Runs in whatever thread the signal interrupted: only async-signal-safe calls.
extern "C" void on_stop_signal(int number) {
    const int saved_errno = errno;
    int none = 0;
    if (g_first_signal.compare_exchange_strong(none, number)) {
        const unsigned char byte = static_cast<unsigned char>(number);
        [[maybe_unused]] const ssize_t written = ::write(g_pipe_write, &byte, 1);
    } else {
        // A second request: the program ends as it would have without the watch.
        ::signal(number, SIG_DFL);
        ::raise(number);
    }
    errno = saved_errno;
}

[[noreturn]] void throw_errno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// The pipe, made once for the process. The writing end never blocks the handler (a full
// pipe only drops a byte nobody needs); the reading end is polled.
void open_pipe_once() {
    static std::once_flag made;
    std::call_once(made, [] {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) throw_errno("pipe2");
        g_pipe_read = ends[0];
        g_pipe_write = ends[1];
    });
}

// Bytes a signal wrote after the last watch had ended: none of this watch's.
void drain_pipe() {
    unsigned char bytes[64];
    while (::read(g_pipe_read, bytes, sizeof bytes) > 0) {
    }
}

// Waits for the next byte: a signal's number, or 0 when the watch ends.
unsigned char next_byte() {
    for (;;) {
        pollfd ready{g_pipe_read, POLLIN, 0};
        if (::poll(&ready, 1, -1) < 0 && errno != EINTR) throw_errno("poll");
        unsigned char byte = 0;
        if (::read(g_pipe_read, &byte, 1) == 1) return byte;
    }
}

std::string signal_name(int number) { return number == SIGINT ? "SIGINT" : "SIGTERM"; }

}  // namespace

struct StopSignalWatch::Watcher {
    Handler on_stop;
    std::array<struct sigaction, kStopSignals.size()> previous{};
    std::thread thread;

    void watch() {
        for (;;) {
            const unsigned char byte = next_byte();
            if (byte == 0) return;
            on_stop(StopRequest{128 + byte, signal_name(byte)});
        }
    }
};

StopSignalWatch::StopSignalWatch(Handler on_stop) : _watcher(std::make_unique<Watcher>()) {
    if (g_watching.exchange(true)) throw std::logic_error("停止の合図を待つのは一度に一つだけです");
    try {
        open_pipe_once();
        drain_pipe();
        g_first_signal = 0;
        _watcher->on_stop = std::move(on_stop);
        _watcher->thread = std::thread([watcher = _watcher.get()] {
            try {
                watcher->watch();
            } catch (const std::exception&) {
                // poll() failing for good leaves requests recorded, only not handed on.
            }
        });
    } catch (...) {
        g_watching = false;
        throw;
    }
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    // Reads and writes that a signal interrupts go on: the batch's threads must not see EINTR.
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < kStopSignals.size(); ++i)
        ::sigaction(kStopSignals[i], &action, &_watcher->previous[i]);
}

StopSignalWatch::~StopSignalWatch() {
    for (std::size_t i = 0; i < kStopSignals.size(); ++i)
        ::sigaction(kStopSignals[i], &_watcher->previous[i], nullptr);
    // The thread's own end mark; a blocking write, so it is never lost in a full pipe.
    const unsigned char end = 0;
    while (::write(g_pipe_write, &end, 1) != 1) {
        pollfd room{g_pipe_write, POLLOUT, 0};
        ::poll(&room, 1, -1);
    }
    _watcher->thread.join();
    g_watching = false;
}

std::optional<StopRequest> StopSignalWatch::received() const {
    const int number = g_first_signal;
    if (number == 0) return std::nullopt;
    return StopRequest{128 + number, signal_name(number)};
}

}  // namespace velmora
