// Lines and the progress line on the standard streams.
#include "cli/console.h"

#include <cmath>
#include <cstdio>

#include "engine/platform/console.h"

namespace velmora {
namespace {

std::string clock_text(long long seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60,
                  seconds % 60);
    return text;
}

}  // namespace

Console::Console(bool show_progress)
    : _progress_on(show_progress), _progress_on_terminal(show_progress && is_terminal(stderr)) {}

bool Console::write_line(std::FILE* stream, std::string_view line) {
    std::lock_guard lock(_mutex);
    const bool taken_away = take_progress_away(stream);
    const bool written = write_text(stream, std::string(line) + '\n');
    if (taken_away) draw_progress();
    return written;
}

void Console::show_progress(const std::string& text) {
    if (!_progress_on) return;
    std::lock_guard lock(_mutex);
    _progress = text;
    draw_progress();
    _progress_drawn = true;
}

void Console::finish_progress() {
    if (!_progress_on) return;
    std::lock_guard lock(_mutex);
    if (!_progress_drawn) return;
    std::fputc('\n', stderr);
    std::fflush(stderr);
    _progress_drawn = false;
}

bool Console::take_progress_away(std::FILE* stream) {
    if (!_progress_drawn) return false;
    if (_progress_on_terminal && is_terminal(stream)) {
        std::fputs("\r\033[K", stderr);  // the line below is written where it stood
        std::fflush(stderr);
        return true;
    }
    if (stream == stderr) {
        std::fputc('\n', stderr);  // into a pipe: the log line must not continue it
        return true;
    }
    return false;
}

void Console::draw_progress() {
    // "\033[K" takes away what a longer line left.
    write_text(stderr, "\r" + _progress + (_progress_on_terminal ? "\033[K" : ""));
}

std::string progress_text(std::size_t ended, std::size_t total, std::size_t failed,
                          double elapsed_seconds) {
    const double rate = elapsed_seconds > 0 ? static_cast<double>(ended) / elapsed_seconds : 0;
    char rate_text[32];
    std::snprintf(rate_text, sizeof rate_text, "%.1f", rate);
    const std::string left =
        ended == 0 || rate <= 0
            ? "--:--:--"
            : clock_text(std::llround(static_cast<double>(total - ended) / rate));
    return "[進捗] " + std::to_string(ended) + "/" + std::to_string(total) + " 枚  失敗 " +
           std::to_string(failed) + " 枚  " + rate_text + " 枚/秒  残り " + left;
}

ProgressMeter::ProgressMeter(Console& console, std::size_t total)
    : _console(console), _total(total) {
    draw(true);
}

void ProgressMeter::file_ended(bool failed) {
    if (failed) ++_failed;
    const std::size_t ended = ++_ended;
    draw(ended == _total);
}

void ProgressMeter::finish() {
    bool behind = false;
    {
        std::lock_guard lock(_draw_mutex);
        behind = _drawn_ended != _ended;
    }
    if (behind) draw(true);
    _console.finish_progress();
}

void ProgressMeter::draw(bool force) {
    std::lock_guard lock(_draw_mutex);
    const Clock::time_point now = Clock::now();
    if (!force && now - _last_draw < std::chrono::milliseconds(100)) return;
    _last_draw = now;
    _drawn_ended = _ended;
    const double elapsed = std::chrono::duration<double>(now - _start).count();
    _console.show_progress(progress_text(_drawn_ended, _total, _failed, elapsed));
}

}  // namespace velmora
