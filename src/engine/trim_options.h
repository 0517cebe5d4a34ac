// What a user can tell the detection besides the threshold: a margin to keep, the size of
// specks to ignore, the background colour, the sides to trim. Each default is the plain
// detection: corners' average, every side, nothing kept or ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace velmora {

// The sides of the picture, as it is shown (upright), that a trim may move; a side left out
// keeps the image's edge.
struct TrimSides {
    bool top = true;
    bool right = true;
    bool bottom = true;
    bool left = true;
    bool operator==(const TrimSides&) const = default;
};

// The same sides in the stored pixels of an image that is shown turned by the Exif
// `orientation` (2..8; any other value leaves them as they are).
TrimSides stored_sides(const TrimSides& shown, int orientation);

// "top,right,bottom,left" and any subset in any order, spaces around names allowed; an empty
// list trims nothing. Throws std::invalid_argument naming the word it does not know.
TrimSides parse_trim_sides(const std::string& text);
// The list in the fixed order top, right, bottom, left ("" when none).
std::string trim_sides_text(const TrimSides& sides);

struct RgbColor {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    bool operator==(const RgbColor&) const = default;
};

// BT.601 luma of the colour, rounded: what grey images are compared with.
int luma_of(const RgbColor& colour);

// "corners" gives nullopt (the corners' average); "#RRGGBB" (hex digits in either case) the
// colour. Throws std::invalid_argument for anything else.
std::optional<RgbColor> parse_background(const std::string& text);
// "corners" or "#rrggbb" in lower case.
std::string background_text(const std::optional<RgbColor>& colour);

// Largest speck size the detection accepts: each differing pixel a scan meets costs a fill of
// up to this many pixels.
inline constexpr int kMaxSpeckSize = 10000;

// Everything one detection takes. A default-constructed value detects as the plain corners
// rule with bg_threshold 30.
struct DetectionOptions {
    double threshold = 30;
    // Why the stored threshold cannot be used (no number); detection then throws
    // std::invalid_argument with it, after the background colour has been found.
    std::string threshold_problem;
    int margin = 0;      // pixels kept around the content on each side, clamped to the image
    int speck_size = 0;  // 8-connected groups of at most this many differing pixels are no content
    std::optional<RgbColor> background;  // nullopt: the average of the four corners
    TrimSides sides;                     // as shown; mapped through the image's orientation
    // With output_format "keep", whose outputs keep their alpha: when all four corners are
    // fully transparent, a pixel is content when its alpha exceeds the threshold, whatever its
    // colour and whatever `background` says; otherwise palette images are measured by their
    // palette colours (as RGB), and grey + alpha images by their grey channel.
    bool transparency = false;
    bool operator==(const DetectionOptions&) const = default;
};

}  // namespace velmora
