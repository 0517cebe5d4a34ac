// velmora-trim's standard output and standard error: the log, the report and the progress
// line meet here.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "engine/log_sink.h"

namespace velmora {

// Every write is one whole line. The progress line lives on standard error; on a terminal it
// is rewritten in place with "\r", taken away before another line goes to the terminal and
// drawn again after it. Into a pipe it is written the same way, and a line of the log that
// goes to standard error too starts on a line of its own. Safe from any thread.
class Console {
public:
    explicit Console(bool show_progress);

    // Writes `line` and a line break to `stream` and flushes it; false when that failed.
    bool write_line(std::FILE* stream, std::string_view line);
    // Replaces the progress line (nothing when progress is off).
    void show_progress(const std::string& text);
    // Ends the progress line with a line break; it stays as the last word.
    void finish_progress();

private:
    // True when the line had to make room and is to be drawn again.
    bool take_progress_away(std::FILE* stream);
    void draw_progress();

    std::mutex _mutex;
    const bool _progress_on;
    const bool _progress_on_terminal;
    std::string _progress;
    bool _progress_drawn = false;  // the line is on standard error, not yet ended
};

// The log as lines through the console; with no stream (--quiet) the lines go nowhere.
class ConsoleLogSink : public LogSink {
public:
    ConsoleLogSink(Console& console, std::FILE* stream) : _console(console), _stream(stream) {}
    void append(std::string_view line) override {
        if (_stream) _console.write_line(_stream, line);
    }

private:
    Console& _console;
    std::FILE* _stream;
};

// "[進捗] 12/100 枚  失敗 1 枚  3.5 枚/秒  残り 0:00:25": files ended of all, failed, the rate
// so far and the time left at that rate ("残り --:--:--" before the first file ends).
std::string progress_text(std::size_t ended, std::size_t total, std::size_t failed,
                          double elapsed_seconds);

// Counts files as they end and keeps the console's progress line up to date, redrawing at
// most ten times a second (and always for the last file). Safe from several workers at once.
class ProgressMeter {
public:
    ProgressMeter(Console& console, std::size_t total);

    void file_ended(bool failed);
    // Draws the final state and ends the line.
    void finish();

private:
    using Clock = std::chrono::steady_clock;
    void draw(bool force);

    Console& _console;
    const std::size_t _total;
    const Clock::time_point _start = Clock::now();
    std::atomic<std::size_t> _ended{0};
    std::atomic<std::size_t> _failed{0};
    std::mutex _draw_mutex;
    Clock::time_point _last_draw{};
    std::size_t _drawn_ended = 0;  // the count the line shows
};

}  // namespace velmora
