// A function run on a QObject's thread at most once per interval, however often and from
// whichever thread it is asked for.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>

#include <QObject>
#include <QTimer>

namespace velmora {

// Asks that arrive while a run is pending join it, and a run follows the previous one by at
// least the interval, so a flood of asks from worker threads costs the event loop a bounded
// number of runs a second while the last ask is still served within the interval.
// Construct it on the context's thread; the context must outlive it.
class ThrottledCall {
public:
    ThrottledCall(QObject& context, std::chrono::milliseconds interval, std::function<void()> run);
    ThrottledCall(const ThrottledCall&) = delete;
    ThrottledCall& operator=(const ThrottledCall&) = delete;

    // Any thread.
    void request();
    // The context's thread: runs at once, taking any pending run with it.
    void run_now();

private:
    void schedule();  // the context's thread, for a posted request

    QObject& _context;
    const std::chrono::milliseconds _interval;
    const std::function<void()> _run;
    std::mutex _mutex;  // guards _pending
    bool _pending = false;
    // The context's thread only.
    QTimer _timer;
    std::chrono::steady_clock::time_point _last_run{};
};

}  // namespace velmora
