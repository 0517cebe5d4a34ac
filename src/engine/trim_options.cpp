// Parsing and mapping of the detection options.
#include "engine/trim_options.h"

#include <array>
#include <cctype>
#include <stdexcept>

namespace velmora {
namespace {

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower >= 'a' && lower <= 'f') return lower - 'a' + 10;
    return -1;
}

}  // namespace

TrimSides stored_sides(const TrimSides& shown, int orientation) {
    // For each orientation: the shown side that lies on the stored top, right, bottom, left.
    enum Side { T, R, B, L };
    static constexpr std::array<std::array<Side, 4>, 9> kShownOnStored = {{
        {T, R, B, L},  // unused
        {T, R, B, L},  // 1: as stored
        {T, L, B, R},  // 2: mirrored left to right
        {B, L, T, R},  // 3: turned half round
        {B, R, T, L},  // 4: mirrored top to bottom
        {L, B, R, T},  // 5: mirrored along the main diagonal
        {R, B, L, T},  // 6: a quarter turn clockwise
        {R, T, L, B},  // 7: mirrored along the other diagonal
        {L, T, R, B},  // 8: a quarter turn anticlockwise
    }};
    const auto& map = kShownOnStored[orientation >= 1 && orientation <= 8 ? orientation : 1];
    const bool flags[4] = {shown.top, shown.right, shown.bottom, shown.left};
    return {flags[map[0]], flags[map[1]], flags[map[2]], flags[map[3]]};
}

TrimSides parse_trim_sides(const std::string& text) {
    TrimSides sides{false, false, false, false};
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        const std::string word = trimmed(text.substr(start, comma - start));
        if (word == "top") sides.top = true;
        else if (word == "right") sides.right = true;
        else if (word == "bottom") sides.bottom = true;
        else if (word == "left") sides.left = true;
        else if (!text.empty())  // "" alone is the empty list
            throw std::invalid_argument("unknown side '" + word +
                                        "' (top, right, bottom, left, comma-separated)");
        start = comma + 1;
    }
    return sides;
}

std::string trim_sides_text(const TrimSides& sides) {
    std::string text;
    const std::pair<bool, const char*> names[] = {
        {sides.top, "top"}, {sides.right, "right"}, {sides.bottom, "bottom"}, {sides.left, "left"}};
    for (const auto& [on, name] : names) {
        if (!on) continue;
        if (!text.empty()) text += ',';
        text += name;
    }
    return text;
}

int luma_of(const RgbColor& c) { return (299 * c.r + 587 * c.g + 114 * c.b + 500) / 1000; }

std::optional<RgbColor> parse_background(const std::string& text) {
    if (text == "corners") return std::nullopt;
    const auto fail = [&text] {
        return std::invalid_argument("background must be corners or #RRGGBB, not '" + text + "'");
    };
    if (text.size() != 7 || text[0] != '#') throw fail();
    int values[3];
    for (int i = 0; i < 3; ++i) {
        const int high = hex_digit(text[1 + 2 * i]), low = hex_digit(text[2 + 2 * i]);
        if (high < 0 || low < 0) throw fail();
        values[i] = high * 16 + low;
    }
    return RgbColor{static_cast<std::uint8_t>(values[0]), static_cast<std::uint8_t>(values[1]),
                    static_cast<std::uint8_t>(values[2])};
}

std::string background_text(const std::optional<RgbColor>& colour) {
    if (!colour) return "corners";
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text = "#";
    for (const std::uint8_t v : {colour->r, colour->g, colour->b}) {
        text += kDigits[v >> 4];
        text += kDigits[v & 0x0F];
    }
    return text;
}

}  // namespace velmora
