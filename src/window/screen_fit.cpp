// Sizing and placing windows inside their screen's available area.
#include "window/screen_fit.h"

#include <utility>

#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>

namespace velmora {
namespace {

QRect available_area(const QWidget& window) {
    const QScreen* screen = window.screen();
    if (!screen) screen = QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect();
}

QMargins frame_of(const QWidget& window) {
    const QWindow* handle = window.windowHandle();
    return handle ? handle->frameMargins() : QMargins();
}

// Passes the layout requests of the widget it watches on; the widget handles them as ever.
class LayoutWatcher : public QObject {
public:
    LayoutWatcher(QObject& owner, std::function<void()> refit)
        : QObject(&owner), _refit(std::move(refit)) {}

    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::LayoutRequest) _refit();
        return false;
    }

private:
    std::function<void()> _refit;
};

// Watches a native window for the events that follow a change of its frame: the window
// manager's reparenting moves or exposes it, a change of state restores a frame.
class FrameWatcher : public QObject {
public:
    FrameWatcher(QWidget& window, std::function<void()> refit)
        : QObject(&window), _window(window), _frame(frame_of(window)), _refit(std::move(refit)) {}

    bool eventFilter(QObject*, QEvent* event) override {
        switch (event->type()) {
        case QEvent::Expose:
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::WindowStateChange:
            check_frame();
            break;
        default:
            break;
        }
        return false;
    }

private:
    void check_frame() {
        const QMargins frame = frame_of(_window);
        if (frame == _frame) return;
        _frame = frame;
        const QWindow* handle = _window.windowHandle();
        const Qt::WindowStates state = handle ? handle->windowStates() : Qt::WindowNoState;
        if (state & (Qt::WindowMaximized | Qt::WindowFullScreen | Qt::WindowMinimized)) return;
        if (available_area(_window).contains(_window.frameGeometry())) return;
        _refit();
    }

    QWidget& _window;
    QMargins _frame;
    std::function<void()> _refit;
};

}  // namespace

QScrollArea* add_scrolling_contents(QWidget& window, QWidget* contents) {
    auto* area = new QScrollArea;
    area->setObjectName("contents_scroll_area");
    area->setFrameShape(QFrame::NoFrame);
    area->setWidgetResizable(true);  // the contents fill the window wherever they fit
    area->setWidget(contents);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(area);
    return area;
}

QSize room_on_screen(const QWidget& window) {
    return available_area(window).marginsRemoved(frame_of(window)).size();
}

int scroll_bar_width(const QScrollArea& area) {
    return area.verticalScrollBar()->sizeHint().width();
}

void place_inside_screen(QWidget& window, QPoint centre) {
    // The area of the screen the centre lies on: a window placed over another on a second
    // screen stays there.
    const QScreen* target = QGuiApplication::screenAt(centre);
    const QRect area = target ? target->availableGeometry() : available_area(window);
    QRect frame(QPoint(), window.size().grownBy(frame_of(window)));
    frame.moveCenter(centre);
    // Right and bottom first: a window larger than the area keeps its top-left corner, where
    // its title bar is, inside it.
    if (frame.right() > area.right()) frame.moveRight(area.right());
    if (frame.bottom() > area.bottom()) frame.moveBottom(area.bottom());
    if (frame.left() < area.left()) frame.moveLeft(area.left());
    if (frame.top() < area.top()) frame.moveTop(area.top());
    window.move(frame.topLeft());  // a window's position is that of its frame
}

void on_frame_change(QWidget& window, std::function<void()> refit) {
    if (QWindow* handle = window.windowHandle()) handle->installEventFilter(new FrameWatcher(window, std::move(refit)));
}

void on_layout_change(QWidget& contents, QObject& owner, std::function<void()> refit) {
    contents.installEventFilter(new LayoutWatcher(owner, std::move(refit)));
}

}  // namespace velmora
