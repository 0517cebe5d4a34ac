// The content rectangle a crop keeps.
#pragma once

namespace velmora {

// A rectangle in pixels: left/top are the first kept column/row, right/bottom lie one past
// the last, so the kept size is (right - left) x (bottom - top).
struct TrimBox {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;

    int width() const { return right - left; }
    int height() const { return bottom - top; }
    bool operator==(const TrimBox&) const = default;
};

}  // namespace velmora
