// Runs coalesced and spaced on the context's thread.
#include "window/throttled_call.h"

#include <algorithm>
#include <utility>

namespace velmora {

ThrottledCall::ThrottledCall(QObject& context, std::chrono::milliseconds interval,
                             std::function<void()> run)
    : _context(context), _interval(interval), _run(std::move(run)) {
    _timer.setSingleShot(true);
    QObject::connect(&_timer, &QTimer::timeout, &_context, [this] { run_turn(); });
}

ThrottledCall::~ThrottledCall() {
    for (ThrottledCall* follower : _followers) follower->_leader = nullptr;
    if (_leader) std::erase(_leader->_followers, this);
}

void ThrottledCall::follow(ThrottledCall& turns) {
    _leader = &turns;
    turns._followers.push_back(this);
}

void ThrottledCall::request() {
    {
        std::lock_guard lock(_mutex);
        if (_asked) return;  // the run on its way covers this ask too
        _asked = true;
    }
    if (_leader)
        _leader->ask_turn();
    else
        ask_turn();
}

void ThrottledCall::ask_turn() {
    {
        std::lock_guard lock(_mutex);
        if (std::exchange(_turn_pending, true)) return;
    }
    QMetaObject::invokeMethod(&_context, [this] { schedule(); }, Qt::QueuedConnection);
}

void ThrottledCall::schedule() {
    {
        std::lock_guard lock(_mutex);
        if (!_turn_pending) return;  // run_now() came first
    }
    const auto since_last = std::chrono::steady_clock::now() - _last_run;
    if (since_last >= _interval) {
        run_turn();
        return;
    }
    if (!_timer.isActive())
        _timer.start(std::chrono::duration_cast<std::chrono::milliseconds>(_interval - since_last) +
                     std::chrono::milliseconds(1));
}

bool ThrottledCall::take_ask() {
    std::lock_guard lock(_mutex);
    return std::exchange(_asked, false);  // asks from here on need a run of their own
}

void ThrottledCall::run_turn() {
    {
        std::lock_guard lock(_mutex);
        _turn_pending = false;
    }
    _timer.stop();
    _last_run = std::chrono::steady_clock::now();
    if (take_ask()) _run();
    for (ThrottledCall* follower : _followers)
        if (follower->take_ask()) follower->_run();
}

void ThrottledCall::run_now() {
    if (_leader) {  // a turn of its own, which the leader's next turn then finds done
        take_ask();
        _run();
        return;
    }
    {
        std::lock_guard lock(_mutex);
        _asked = true;
    }
    run_turn();
}

}  // namespace velmora
