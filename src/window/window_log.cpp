// The log area: lines from every thread, shown whole and in order.
#include "window/window_log.h"

#include <QPlainTextEdit>
#include <QScrollBar>
#include <QThread>

namespace velmora {

WindowLog::WindowLog(QPlainTextEdit& area)
    : _area(area), _show(area, kShowInterval, [this] { show_pending(); }) {}

void WindowLog::append(std::string_view line) {
    QString text = QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size()));
    {
        std::lock_guard lock(_mutex);
        _pending.push_back(std::move(text));
    }
    if (QThread::currentThread() == _area.thread())
        flush();  // the lines queued before it go first
    else
        _show.request();
}

void WindowLog::show_pending() {
    std::vector<QString> lines;
    {
        std::lock_guard lock(_mutex);
        lines.swap(_pending);
    }
    if (lines.empty()) return;
    qsizetype length = 0;
    for (const QString& line : lines) length += line.size() + 1;
    QString text;
    text.reserve(length);  // a batch's turn brings hundreds of lines: one allocation for all
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) text += QLatin1Char('\n');
        text += lines[i];
    }
    // One paragraph per line; one layout and one scroll for all of them.
    _area.appendPlainText(text);
    _area.verticalScrollBar()->setValue(_area.verticalScrollBar()->maximum());
}

}  // namespace velmora
