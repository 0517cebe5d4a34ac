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

// Moves `window`, frame included, to be centred on `centre` as far as its screen's available
// area allows: where the window is larger than the area, its top-left corner stays inside.
void place_inside_screen(QWidget& window, QPoint centre);

// Calls `refit` on each change of `contents`' layout (a longer text, a control shown or
// hidden), for as long as `owner` lives, so a window can follow what its contents need.
void on_layout_change(QWidget& contents, QObject& owner, std::function<void()> refit);

}  // namespace velmora
