// Windows that fit their screen: sized and placed inside its available area, frame included,
// with their contents scrolling where even their smallest layout does not fit.
#pragma once

#include <functional>

#include <QPoint>
#include <QSize>

class QObject;
class QScrollArea;
class QWidget;

namespace velmora {

// Puts `contents` into a frameless scroll area that fills `window`. Its bars show only while
// the window is smaller than the contents' minimum size, so with any font every control can
// be reached; otherwise the contents fill the window as its own layout would.
QScrollArea* add_scrolling_contents(QWidget& window, QWidget* contents);

// The largest client size `window` can have on its screen: the available area (without task
// bars and docks) less the window's frame. The frame is known once the native window exists,
// so call this from the first showEvent; before that, a frame of none is assumed.
QSize room_on_screen(const QWidget& window);

// The width a vertical scroll bar takes in `area`.
int scroll_bar_width(const QScrollArea& area);

// Moves `window`, frame included, to be centred on `centre` as far as the available area of
// the screen under `centre` (else the window's own) allows: where the window is larger than
// the area, its top-left corner stays inside.
void place_inside_screen(QWidget& window, QPoint centre);

// Calls `refit` when the frame around `window` changes and its frame then leaves the screen's
// available area, unless the window is maximised, full-screen or minimised. On X11 the window
// manager puts its frame (title bar, borders) around a window only after it was first shown,
// so a size and place computed then assumed no frame. Call from the first showEvent, when the
// native window exists; lasts as long as the window.
void on_frame_change(QWidget& window, std::function<void()> refit);

// Calls `refit` on each change of `contents`' layout (a longer text, a control shown or
// hidden), for as long as `owner` lives, so a window can follow what its contents need.
void on_layout_change(QWidget& contents, QObject& owner, std::function<void()> refit);

}  // namespace velmora
