// Requests from outside to stop the program: SIGINT and SIGTERM on POSIX; Ctrl+C, Ctrl+Break,
// the console window closed, the user logging off and the system shutting down on Windows.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velmora {

// One stop request as it arrived.
struct StopRequest {
    // What the program ends with, as a shell reports a program that such a signal ended: 130
    // for an interruption (SIGINT, Ctrl+C, Ctrl+Break), 143 for a termination (SIGTERM, the
    // console closed, a logoff or shutdown).
    int exit_status = 0;
    std::string name;  // "SIGINT", "SIGTERM", "Ctrl+C"... for the log
};

// While it lives, the first stop request is remembered and handed to `on_stop`, once, on a
// thread of the watch's own: the system's handler itself only records it (a signal handler
// may do little else), so `on_stop` may take locks, log and ask a batch to stop. A second
// request ends the program at once, as it would without a watch. One watch at a time in a
// process; the system's own handling is back when it ends.
//
// On Windows, a closed console, a logoff or a shutdown ends the process as soon as the
// handler returns: the handler returns never, so the program has the few seconds the system
// grants to end by itself, with its own exit status.
class StopSignalWatch {
public:
    using Handler = std::function<void(const StopRequest&)>;

    // Throws std::system_error when the watch cannot be set up (no pipe, no thread),
    // std::logic_error when another watch lives.
    explicit StopSignalWatch(Handler on_stop);
    ~StopSignalWatch();
    StopSignalWatch(const StopSignalWatch&) = delete;
    StopSignalWatch& operator=(const StopSignalWatch&) = delete;

    // The first request since the watch began, if any came.
    std::optional<StopRequest> received() const;

private:
    struct Watcher;  // the platform's handler set-up and the thread that calls on_stop
    std::unique_ptr<Watcher> _watcher;
};

}  // namespace velmora
