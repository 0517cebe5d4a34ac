// Stop requests on Windows: the console's control events (SetConsoleCtrlHandler), told to a
// thread through an event.
#include "engine/platform/stop_signals.h"

#include <windows.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "engine/platform/win32/wide_text.h"

namespace velmora {
namespace {

// What the control handler reaches (it gets no argument of its own): the first event, plus
// one (0 while none came), and the event that wakes the watch's thread. They live as long as
// the process, since the system runs the handler on a thread of its own that may still be
// running when a watch ends.
std::atomic<DWORD> g_first_event{0};
std::atomic<bool> g_watching{false};
std::atomic<bool> g_watch_ends{false};
HANDLE g_wake = nullptr;

bool is_interruption(DWORD event) { return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT; }

bool is_termination(DWORD event) {
    return event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
}

BOOL WINAPI on_console_event(DWORD event) {
    if (!is_interruption(event) && !is_termination(event)) return FALSE;
    DWORD none = 0;
    // A second request goes on to the system's handler, which ends the program at once.
    if (!g_first_event.compare_exchange_strong(none, event + 1)) return FALSE;
    ::SetEvent(g_wake);
    // The system ends the process as soon as this returns from a termination: the program is
    // to end first, by itself (or when the system's grace time is up).
    if (is_termination(event)) ::Sleep(INFINITE);
    return TRUE;
}

StopRequest request_for(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT: return {130, "Ctrl+C"};
        case CTRL_BREAK_EVENT: return {130, "Ctrl+Break"};
        case CTRL_CLOSE_EVENT: return {143, "コンソールのクローズ"};
        case CTRL_LOGOFF_EVENT: return {143, "ログオフ"};
        default: return {143, "シャットダウン"};
    }
}

void make_wake_event_once() {
    static const bool made = [] {
        g_wake = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);  // resets itself when waited
        return g_wake != nullptr;
    }();
    if (!made) throw win32::last_error("CreateEventW");
}

}  // namespace

struct StopSignalWatch::Watcher {
    Handler on_stop;
    std::thread thread;

    void watch() {
        for (;;) {
            ::WaitForSingleObject(g_wake, INFINITE);
            if (g_watch_ends) return;
            if (const DWORD first = g_first_event; first != 0) {
                on_stop(request_for(first - 1));
                return;  // later requests go to the system's handler
            }
        }
    }
};

StopSignalWatch::StopSignalWatch(Handler on_stop) : _watcher(std::make_unique<Watcher>()) {
    if (g_watching.exchange(true)) throw std::logic_error("停止の合図を待つのは一度に一つだけです");
    try {
        make_wake_event_once();
        ::ResetEvent(g_wake);
        g_first_event = 0;
        g_watch_ends = false;
        _watcher->on_stop = std::move(on_stop);
        _watcher->thread = std::thread([watcher = _watcher.get()] { watcher->watch(); });
        // Refused, it leaves a program that gets no console events anyway (the window, which
        // has no console): nothing to watch then, and nothing to fail.
        ::SetConsoleCtrlHandler(on_console_event, TRUE);
    } catch (...) {
        g_watching = false;
        throw;
    }
}

StopSignalWatch::~StopSignalWatch() {
    ::SetConsoleCtrlHandler(on_console_event, FALSE);
    g_watch_ends = true;
    ::SetEvent(g_wake);
    _watcher->thread.join();
    g_watching = false;
}

std::optional<StopRequest> StopSignalWatch::received() const {
    const DWORD first = g_first_event;
    if (first == 0) return std::nullopt;
    return request_for(first - 1);
}

}  // namespace velmora
