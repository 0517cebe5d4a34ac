// Runs coalesced and spaced on the context's thread.
#include "window/throttled_call.h"

#include <utility>

namespace velmora {

ThrottledCall::ThrottledCall(QObject& context, std::chrono::milliseconds interval,
                             std::function<void()> run)
    : _context(context), _interval(interval), _run(std::move(run)) {
    _timer.setSingleShot(true);
    QObject::connect(&_timer, &QTimer::timeout, &_context, [this] { run_now(); });
}

void ThrottledCall::request() {
    std::lock_guard lock(_mutex);
    if (_pending) return;  // the run on its way covers this ask too
    _pending = true;
    QMetaObject::invokeMethod(&_context, [this] { schedule(); }, Qt::QueuedConnection);
}

void ThrottledCall::schedule() {
    {
        std::lock_guard lock(_mutex);
        if (!_pending) return;  // run_now() came first
    }
    const auto since_last = std::chrono::steady_clock::now() - _last_run;
    if (since_last >= _interval) {
        run_now();
        return;
    }
    if (!_timer.isActive())
        _timer.start(std::chrono::duration_cast<std::chrono::milliseconds>(_interval - since_last) +
                     std::chrono::milliseconds(1));
}

void ThrottledCall::run_now() {
    {
        std::lock_guard lock(_mutex);
        _pending = false;  // asks from here on need a run of their own
    }
    _timer.stop();
    _last_run = std::chrono::steady_clock::now();
    _run();
}

}  // namespace velmora
