// The row under the log: how far the running batch is, its last file, its failures, and the
// button that cancels it.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>

#include <QWidget>

#include "engine/platform/taskbar.h"
#include "engine/processor.h"
#include "window/throttled_call.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace velmora {

// Fills from the engine's per-file results, never from the log. file_ended() may be called
// from any thread: it records the result and asks the row's thread to show it, once for
// however many results arrive meanwhile and at most every kShowInterval, so a large batch
// costs the event loop little.
class ProgressRow : public QWidget {
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds kShowInterval{100};

    explicit ProgressRow(QWidget* parent = nullptr);

    // UI thread: a batch of `total` files starts; the cancel button becomes usable.
    void begin(std::size_t total);
    // Any thread: one file of the running batch ended. Files the batch never started
    // (NotRun) do not count as ended.
    void file_ended(const FileReport& report);
    // UI thread: the batch is over; the row keeps its end state until the next begin().
    void end();
    // UI thread: the batch was asked to stop. The row goes on counting the files in flight;
    // the taskbar button shows no more progress.
    void cancelled();

    // UI thread, before a batch: the row shows its state in `turns`' turns (the log's), so
    // that lines and counts are painted together rather than each in a pass of its own.
    void show_in_step_with(ThrottledCall& turns) { _show.follow(turns); }

    // UI thread: where the batch's progress is shown besides the row (the taskbar button),
    // from the next begin() on. The row does not own it.
    void set_taskbar(TaskbarProgress* taskbar) { _taskbar = taskbar; }

    QPushButton* cancel_button() const { return _cancel; }

private:
    struct State {
        std::size_t total = 0;
        std::size_t ended = 0;
        std::size_t failed = 0;
        std::string last_path;
    };
    void show_state();
    void stop_taskbar();
    void show_failed(std::size_t failed);

    QProgressBar* _bar = nullptr;
    QLabel* _last_file = nullptr;
    QLabel* _failed = nullptr;
    QPushButton* _cancel = nullptr;
    TaskbarProgress* _taskbar = nullptr;
    bool _taskbar_shows = false;  // between begin() and end() or cancelled()

    std::mutex _mutex;  // guards _state
    State _state;
    ThrottledCall _show{*this, kShowInterval, [this] { show_state(); }};
};

}  // namespace velmora
