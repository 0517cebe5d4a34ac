// The batch progress row: a bar with its count, the last file, the failures, cancel.
#include "window/progress_row.h"

#include <algorithm>
#include <filesystem>

#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include "engine/platform/files.h"

namespace velmora {
namespace {

bool is_failure(FileOutcome outcome) {
    return outcome == FileOutcome::ReadFailed || outcome == FileOutcome::Failed;
}

// The widest count the bar has to show without cutting it.
constexpr const char* kWidestCount = "処理済み 00000 / 00000 枚";

}  // namespace

ProgressRow::ProgressRow(QWidget* parent) : QWidget(parent) {
    setObjectName("progress_row");
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);

    _bar = new QProgressBar;
    _bar->setObjectName("progress_bar");
    _bar->setTextVisible(true);
    _bar->setAlignment(Qt::AlignCenter);
    _bar->setFixedWidth(_bar->fontMetrics().horizontalAdvance(QString::fromUtf8(kWidestCount)) + 16);

    _last_file = new QLabel;
    _last_file->setObjectName("progress_file");
    // Long names must not widen the window: the label takes what is left and cuts the rest.
    _last_file->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);

    _failed = new QLabel;
    _failed->setObjectName("progress_failed");

    _cancel = new QPushButton(QString::fromUtf8("中止"));
    _cancel->setObjectName("cancel_button");
    _cancel->setEnabled(false);
    // The bar as high as the button beside it; the button keeps the height its text needs.
    _bar->setMinimumHeight(_cancel->minimumSizeHint().height());

    layout->addWidget(_bar);
    layout->addWidget(_last_file, 1);
    layout->addWidget(_failed);
    layout->addWidget(_cancel);
    show_state();
}

void ProgressRow::begin(std::size_t total) {
    {
        std::lock_guard lock(_mutex);
        _state = State{total, 0, 0, {}};
    }
    _taskbar_shows = _taskbar != nullptr;
    _show.run_now();
    _cancel->setEnabled(true);
}

void ProgressRow::file_ended(const FileReport& report) {
    if (report.outcome == FileOutcome::NotRun) return;
    {
        std::lock_guard lock(_mutex);
        ++_state.ended;
        if (is_failure(report.outcome)) ++_state.failed;
        _state.last_path = report.path;
    }
    _show.request();
}

void ProgressRow::end() {
    _show.run_now();  // results still on their way show the same state: they were counted
    _cancel->setEnabled(false);
    stop_taskbar();
}

void ProgressRow::cancelled() { stop_taskbar(); }

void ProgressRow::stop_taskbar() {
    if (_taskbar_shows) _taskbar->clear();
    _taskbar_shows = false;
}

void ProgressRow::show_state() {
    State state;
    {
        std::lock_guard lock(_mutex);
        state = _state;
    }
    // The bar's value last: QProgressBar paints at once when it moves, and that one pass then
    // takes every change made before it (the log's lines of the same turn too); a change
    // after it would cost a pass of its own.
    _bar->setFormat(QString::fromUtf8("処理済み %1 / %2 枚").arg(state.ended).arg(state.total));
    const QString name = QFile::decodeName(
        utf8_path(state.last_path).filename().string().c_str());
    _last_file->setText(name);
    _last_file->setToolTip(QFile::decodeName(state.last_path.c_str()));
    show_failed(state.failed);
    // A range of 0 would turn the bar into a busy indicator.
    _bar->setRange(0, std::max<int>(1, static_cast<int>(state.total)));
    _bar->setValue(static_cast<int>(state.ended));
    if (_taskbar_shows) _taskbar->show(state.ended, state.total, state.failed > 0);
}

void ProgressRow::show_failed(std::size_t failed) {
    _failed->setText(QString::fromUtf8("失敗 %1 枚").arg(failed));
    // Failures in red and bold, so that they are not missed among the counts. A style sheet
    // costs a restyle, so it is set only when it changes.
    const bool styled = failed > 0;
    if (styled == !_failed->styleSheet().isEmpty()) return;
    _failed->setStyleSheet(styled ? "color: #c00000; font-weight: bold;" : "");
}

}  // namespace velmora
