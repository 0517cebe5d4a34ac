// The main window's log area as the engine's LogSink.
#pragma once

#include <chrono>
#include <mutex>
#include <string_view>
#include <vector>

#include <QString>

#include "engine/log_sink.h"
#include "window/throttled_call.h"

class QPlainTextEdit;

namespace velmora {

// The log area as the engine's LogSink. Every line, from whichever thread, joins one queue
// that the area's thread empties, so lines appear whole and in the order they arrived. Lines
// from other threads are gathered and shown together, at most every kShowInterval, so a large
// batch neither floods the event loop nor takes the cores from the workers; a line appended
// on the area's thread is shown at once, after those still queued.
// The owner must outlive every thread that appends (AppUI joins its batch thread first).
class WindowLog final : public LogSink {
public:
    static constexpr std::chrono::milliseconds kShowInterval{100};

    explicit WindowLog(QPlainTextEdit& area);
    void append(std::string_view line) override;
    // The area's thread: shows every line queued so far.
    void flush() { _show.run_now(); }
    // The turns in which the lines of other threads are shown: what a batch changes beside
    // them (its progress) can join them, so that the window paints both at once.
    ThrottledCall& turns() { return _show; }

private:
    void show_pending();

    QPlainTextEdit& _area;
    std::mutex _mutex;  // guards _pending
    std::vector<QString> _pending;
    ThrottledCall _show;
};

}  // namespace velmora
