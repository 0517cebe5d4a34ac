// A function run on a QObject's thread at most once per interval, however often and from
// whichever thread it is asked for.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

#include <QObject>
#include <QTimer>

namespace velmora {

// Asks that arrive while a run is pending join it, and a run follows the previous one by at
// least the interval, so a flood of asks from worker threads costs the event loop a bounded
// number of runs a second while the last ask is still served within the interval.
// Calls can share turns (follow()): one that follows another runs in that one's turns, when
// it was asked, so the widgets both change are painted in one pass instead of one each.
// Construct it on the context's thread; the context must outlive it.
class ThrottledCall {
public:
    ThrottledCall(QObject& context, std::chrono::milliseconds interval, std::function<void()> run);
    ~ThrottledCall();
    ThrottledCall(const ThrottledCall&) = delete;
    ThrottledCall& operator=(const ThrottledCall&) = delete;

    // Any thread.
    void request();
    // The context's thread: runs at once, taking any pending run with it (the runs of the
    // calls that follow this one's turns too).
    void run_now();

    // The context's thread, before the first request: from now on this call runs in `turns`'
    // turns, when asked for (its own interval no longer counts). `turns`, on the same thread,
    // follows no other; should it go first, this call takes turns of its own again.
    void follow(ThrottledCall& turns);

private:
    void ask_turn();     // any thread, on the leading call
    void schedule();     // the context's thread, for a posted request
    void run_turn();     // the context's thread: every run asked for, this call's first
    bool take_ask();     // any thread: whether this call's run was asked for, clearing it

    QObject& _context;
    const std::chrono::milliseconds _interval;
    const std::function<void()> _run;
    std::mutex _mutex;  // guards _asked and _turn_pending
    bool _asked = false;
    bool _turn_pending = false;  // a turn is posted or timed
    // The context's thread only.
    QTimer _timer;
    std::chrono::steady_clock::time_point _last_run{};
    ThrottledCall* _leader = nullptr;         // whose turns this call joins; null: its own
    std::vector<ThrottledCall*> _followers;  // the calls that join this one's turns
};

}  // namespace velmora
