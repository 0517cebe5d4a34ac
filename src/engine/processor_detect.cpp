// Margin detection: the background is the average of the four corners; the content box is
// bounded on each side by the first row or column holding a pixel that differs from it by
// more than bg_threshold in any compared channel. With transparency measured ("keep"), four
// fully transparent corners make the alpha alone decide.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <type_traits>
#include <vector>

#include "engine/processor.h"
#include "engine/settings.h"

namespace velmora {
namespace {

// The sample type a pixel test reads.
template <typename Test>
struct SampleOf;

// The row scans of a pixel test whose pixels are `stride` samples apart: the test itself
// (Test::is_bg) says which pixel is background.
template <typename Test, typename T>
struct StridedScan {
    int stride;  // samples per pixel

    // First content pixel with x in [from, to), or -1.
    int first_content(const T* row, int from, int to) const {
        for (int x = from; x < to; ++x)
            if (!test().is_bg(row + static_cast<std::ptrdiff_t>(x) * stride)) return x;
        return -1;
    }

    // Last content pixel with x in [from, to), or -1.
    int last_content(const T* row, int from, int to) const {
        for (int x = to - 1; x >= from; --x)
            if (!test().is_bg(row + static_cast<std::ptrdiff_t>(x) * stride)) return x;
        return -1;
    }

private:
    const Test& test() const { return static_cast<const Test&>(*this); }
};

// Background test for one pixel: lo[c] <= sample <= hi[c] for the first N channels, which is
// |sample - bg| <= t. Integer samples compare against integer bounds.
template <typename T, int N>
struct BackgroundTest : StridedScan<BackgroundTest<T, N>, T> {
    using Bound = std::conditional_t<std::is_floating_point_v<T>, double, std::int64_t>;
    Bound lo[N];
    Bound hi[N];

    BackgroundTest(const BackgroundColor& bg, double t, const Image& img)
        : StridedScan<BackgroundTest<T, N>, T>{img.channels()} {
        for (int c = 0; c < N; ++c) {
            if constexpr (std::is_floating_point_v<T>) {
                lo[c] = bg.values[c] - t;
                hi[c] = bg.values[c] + t;
            } else {
                // Clamped far outside any sample range so the conversion cannot overflow.
                lo[c] = static_cast<Bound>(std::fmax(std::ceil(bg.values[c] - t), -1e12));
                hi[c] = static_cast<Bound>(std::fmin(std::floor(bg.values[c] + t), 1e12));
            }
        }
    }

    bool is_bg(const T* px) const {
        for (int c = 0; c < N; ++c) {
            const Bound v = static_cast<Bound>(px[c]);
            if (!(v >= lo[c] && v <= hi[c])) return false;  // NaN samples are content
        }
        return true;
    }

};

// Behind transparent corners: a pixel is content when its alpha sample exceeds the
// threshold, whatever colour it holds.
template <typename T>
struct AlphaTest : StridedScan<AlphaTest<T>, T> {
    std::int64_t most;  // the largest alpha that is background
    int alpha_at;

    AlphaTest(double t, const Image& img)
        : StridedScan<AlphaTest<T>, T>{img.channels()},
          most(static_cast<std::int64_t>(std::fmax(std::fmin(std::floor(t), 1e12), -1e12))),
          alpha_at(img.channels() - 1) {}

    bool is_bg(const T* px) const { return std::int64_t{px[alpha_at]} <= most; }

};

template <typename T>
const T* typed_row(const Image& img, int y) {
    return reinterpret_cast<const T*>(img.row(y));
}

// The colour an index shows: its entry, or opaque black (how the PNG output pads a table too
// short for the indices used) for an index the table lacks.
PaletteEntry palette_entry(const std::vector<PaletteEntry>& palette, std::size_t index) {
    return index < palette.size() ? palette[index] : PaletteEntry{0, 0, 0, 255};
}

// Which of a palette image's indices are background.
using IndexTable = std::array<bool, 256>;

// An index is background when its palette colour lies within the threshold of `colour` in
// each of r, g and b (count 3). Indices without an entry are content.
IndexTable colour_table(const std::vector<PaletteEntry>& palette, const BackgroundColor& colour,
                        double t) {
    const BackgroundTest<std::uint8_t, 3> test(colour, t, Image(1, 1, Layout::RGB));
    IndexTable background{};
    for (std::size_t i = 0; i < palette.size() && i < background.size(); ++i) {
        const std::uint8_t rgb[3] = {palette[i].r, palette[i].g, palette[i].b};
        background[i] = test.is_bg(rgb);
    }
    return background;
}

// An index is background when its entry's alpha does not exceed the threshold.
IndexTable alpha_table(const std::vector<PaletteEntry>& palette, double t) {
    IndexTable background{};
    for (std::size_t i = 0; i < background.size(); ++i)
        background[i] = palette_entry(palette, i).a <= t;
    return background;
}

// A palette image measured through a table of its indices.
template <int Stride>
struct PaletteIndexTest {
    using Sample = std::uint8_t;
    IndexTable background;

    explicit PaletteIndexTest(const IndexTable& table) : background(table) {}

    bool is_bg(const std::uint8_t* px) const { return background[*px]; }

    int first_content(const std::uint8_t* row, int from, int to) const {
        for (int x = from; x < to; ++x)
            if (!background[row[x * Stride]]) return x;
        return -1;
    }

    int last_content(const std::uint8_t* row, int from, int to) const {
        for (int x = to - 1; x >= from; --x)
            if (!background[row[x * Stride]]) return x;
        return -1;
    }
};

template <typename T, int N>
struct SampleOf<BackgroundTest<T, N>> {
    using type = T;
};
template <typename T>
struct SampleOf<AlphaTest<T>> {
    using type = T;
};
template <int Stride>
struct SampleOf<PaletteIndexTest<Stride>> {
    using type = std::uint8_t;
};

// One bit for each pixel of an image, all clear at first.
class PixelMarks {
public:
    PixelMarks(int width, int height)
        : _words((static_cast<std::size_t>(width) * static_cast<std::size_t>(height) + 63) / 64) {}

    bool test(std::int64_t pixel) const { return (_words[word(pixel)] >> bit(pixel)) & 1; }
    void set(std::int64_t pixel) { _words[word(pixel)] |= std::uint64_t{1} << bit(pixel); }
    void clear(std::int64_t pixel) { _words[word(pixel)] &= ~(std::uint64_t{1} << bit(pixel)); }

private:
    static std::size_t word(std::int64_t pixel) { return static_cast<std::size_t>(pixel >> 6); }
    static int bit(std::int64_t pixel) { return static_cast<int>(pixel & 63); }
    std::vector<std::uint64_t> _words;
};

// Grows the 8-connected group of the pixels `member(x, y)` takes in from the unmarked member
// (x, y), marking each pixel it adds, until the group is whole or holds more than `limit`.
// `group` receives the pixels found (y * width + x); true when that is the whole group and
// it holds at most `limit`. Each pixel found is marked once and looked at with its eight
// neighbours, so the cost follows the pixels found, whatever the group's shape.
template <typename Member>
bool group_holds_at_most(const Image& img, int x, int y, int limit, const Member& member,
                         PixelMarks& marks, std::vector<std::int64_t>& group) {
    const int w = img.width(), h = img.height();
    const std::int64_t start = std::int64_t{y} * w + x;
    group.assign(1, start);
    marks.set(start);
    for (std::size_t next = 0; next < group.size(); ++next) {
        const int gx = static_cast<int>(group[next] % w);
        const int gy = static_cast<int>(group[next] / w);
        for (int ny = std::max(gy - 1, 0); ny <= std::min(gy + 1, h - 1); ++ny) {
            for (int nx = std::max(gx - 1, 0); nx <= std::min(gx + 1, w - 1); ++nx) {
                const std::int64_t k = std::int64_t{ny} * w + nx;
                if (marks.test(k) || !member(nx, ny)) continue;
                marks.set(k);
                group.push_back(k);
                if (static_cast<int>(group.size()) > limit) return false;
            }
        }
    }
    return true;
}

// A pixel's place in the image.
struct Pixel {
    int x = 0;
    int y = 0;
};

// Tells specks from content: a differing pixel is content when its 8-connected group of
// differing pixels holds more than `limit` pixels. The fill from a pixel stops as soon as it
// has found limit + 1 of them, so its cost follows the limit, not the image. A speck's pixels
// stay marked, one bit each, so no fill meets them again; the pixels of a fill that found
// content are cleared again.
template <typename Test>
class SpeckFilter {
public:
    using T = typename SampleOf<Test>::type;

    SpeckFilter(const Image& img, const Test& test, int limit)
        : _img(img), _test(test), _limit(limit), _stride(img.channels()) {}

    // `known`, when given, is a content pixel found before: a pixel that a path of differing
    // pixels joins to it, along its row and then up or down the column next to it, is content
    // without a fill.
    bool is_content(int x, int y, const std::optional<Pixel>& known = std::nullopt) {
        if (!_specks) _specks.emplace(_img.width(), _img.height());  // only once a scan needs it
        if (_specks->test(std::int64_t{y} * _img.width() + x)) return false;
        if (known && joins(x, y, *known)) return true;
        const auto differing = [this](int nx, int ny) { return differs(nx, ny); };
        if (group_holds_at_most(_img, x, y, _limit, differing, *_specks, _group)) return false;
        for (const std::int64_t k : _group) _specks->clear(k);
        return true;
    }

private:
    bool differs(int x, int y) const {
        return !_test.is_bg(typed_row<T>(_img, y) + static_cast<std::ptrdiff_t>(x) * _stride);
    }

    // Whether differing pixels lead from (x, y) along its row to the column of `known` (next
    // to it, on a row next to its own), and along that column to a pixel next to it. The walk
    // stops at the first background pixel and is never longer than the way there, which for
    // a side scan is how far its side moved and how many rows it went down since.
    bool joins(int x, int y, const Pixel& known) const {
        const int step_x = known.x > x ? 1 : -1;
        const int reach = std::abs(known.y - y) <= 1 ? 1 : 0;
        int cx = x;
        for (; std::abs(cx - known.x) > reach; cx += step_x)
            if (!differs(cx + step_x, y)) return false;
        const int step_y = known.y > y ? 1 : -1;
        for (int cy = y; std::abs(cy - known.y) > 1; cy += step_y)
            if (!differs(cx, cy + step_y)) return false;
        return true;
    }

    const Image& _img;
    const Test& _test;
    const int _limit;
    const int _stride;
    std::optional<PixelMarks> _specks;  // set: the pixel belongs to a speck
    std::vector<std::int64_t> _group;   // the last fill's pixels
};

// First and last content pixel of a row segment: the test's plain loop, with each hit asked
// of the speck filter when there is one. `found`, when given, is a content pixel found before
// (see SpeckFilter::is_content) and receives the one found now.
template <typename Test>
class RowScanner {
public:
    using T = typename SampleOf<Test>::type;

    RowScanner(const Image& img, const Test& test, SpeckFilter<Test>* specks)
        : _img(img), _test(test), _specks(specks) {}

    int first_content(int y, int from, int to, std::optional<Pixel>* found = nullptr) const {
        const T* row = typed_row<T>(_img, y);
        for (;;) {
            const int x = _test.first_content(row, from, to);
            if (x < 0 || !_specks) return x;
            if (_specks->is_content(x, y, found ? *found : std::nullopt)) return remember(x, y, found);
            from = x + 1;
        }
    }

    int last_content(int y, int from, int to, std::optional<Pixel>* found = nullptr) const {
        const T* row = typed_row<T>(_img, y);
        for (;;) {
            const int x = _test.last_content(row, from, to);
            if (x < 0 || !_specks) return x;
            if (_specks->is_content(x, y, found ? *found : std::nullopt)) return remember(x, y, found);
            to = x;
        }
    }

private:
    static int remember(int x, int y, std::optional<Pixel>* found) {
        if (found) *found = Pixel{x, y};
        return x;
    }

    const Image& _img;
    const Test& _test;
    SpeckFilter<Test>* _specks;
};

// The rows outside [top, bottom) are background throughout, so the side scans only need the
// rows in between, and each row only the part that can still widen the box. The result is
// the one four full scans give.
template <typename Test>
TrimBox scan_box(const Image& img, const Test& test, int speck_size) {
    std::optional<SpeckFilter<Test>> specks;
    if (speck_size > 0) specks.emplace(img, test, speck_size);
    const RowScanner<Test> scan(img, test, specks ? &*specks : nullptr);
    const int w = img.width(), h = img.height();

    int top = -1;
    std::optional<Pixel> top_hit;
    for (int y = 0; y < h && top < 0; ++y)
        if (scan.first_content(y, 0, w, &top_hit) >= 0) top = y;
    if (top < 0) return {0, 0, w, h};  // background throughout

    int bottom = top + 1;
    for (int y = h - 1; y > top; --y)
        if (scan.first_content(y, 0, w) >= 0) {
            bottom = y + 1;
            break;
        }

    // Each side's newest content pixel: where the side moves out row after row along one
    // shape (a disc, a slanted edge), a later row's hit joins it along its row and column,
    // and the speck filter need not fill the same content again for every row.
    int left = w, right = 0;
    std::optional<Pixel> left_hit = top_hit, right_hit = top_hit;
    for (int y = top; y < bottom && (left > 0 || right < w); ++y) {
        if (const int x = scan.first_content(y, 0, left, &left_hit); x >= 0) left = x;
        if (const int x = scan.last_content(y, right, w, &right_hit); x >= 0) right = x + 1;
    }
    return {left, top, right, bottom};
}

template <typename T, int N>
TrimBox scan_box(const Image& img, const BackgroundColor& bg, double t, int speck_size) {
    return scan_box(img, BackgroundTest<T, N>(bg, t, img), speck_size);
}

// A palette image (with or without an alpha channel beside the index) through `table`.
TrimBox scan_indices(const Image& img, const IndexTable& table, int speck_size) {
    return img.channels() == 2 ? scan_box(img, PaletteIndexTest<2>(table), speck_size)
                               : scan_box(img, PaletteIndexTest<1>(table), speck_size);
}

// The colour's value in the image's own terms where the layout allows one: luma for grey
// layouts (black or white for bilevel), the colour itself for RGB ones, 16-bit layouts
// scaled. None for palette layouts (compared by their colours) and for those whose samples
// are no such colour (CMYK, YCbCr, 32-bit and float), which keep the corners.
std::optional<BackgroundColor> given_background(const Image& img, const RgbColor& c) {
    const double luma = luma_of(c);
    switch (img.layout()) {
        case Layout::Bilevel: return BackgroundColor{1, {luma >= 128 ? 255.0 : 0.0}};
        case Layout::Grey:
        case Layout::GreyAlpha: return BackgroundColor{1, {luma}};
        case Layout::Grey16:
        case Layout::GreyAlpha16: return BackgroundColor{1, {luma * 257}};
        case Layout::RGB:
        case Layout::RGBA: return BackgroundColor{3, {double(c.r), double(c.g), double(c.b)}};
        case Layout::RGB16:
        case Layout::RGBA16: return BackgroundColor{3, {c.r * 257.0, c.g * 257.0, c.b * 257.0}};
        default: return std::nullopt;
    }
}

bool is_palette(Layout layout) { return layout == Layout::Palette || layout == Layout::PaletteAlpha; }

// The box grown by `margin` on every side and clamped to the image; the sides not to be
// trimmed put back on the image's edges.
TrimBox widened(TrimBox box, const DetectionOptions& options, const Image& img) {
    const TrimSides sides = stored_sides(options.sides, img.display.orientation);
    const std::int64_t m = std::max(options.margin, 0);
    const int w = img.width(), h = img.height();
    box.left = sides.left ? static_cast<int>(std::max<std::int64_t>(box.left - m, 0)) : 0;
    box.top = sides.top ? static_cast<int>(std::max<std::int64_t>(box.top - m, 0)) : 0;
    box.right = sides.right ? static_cast<int>(std::min<std::int64_t>(box.right + m, w)) : w;
    box.bottom = sides.bottom ? static_cast<int>(std::min<std::int64_t>(box.bottom + m, h)) : h;
    return box;
}

// Where a layout keeps its transparency.
enum class Clear {
    Never,    // no transparency
    Channel,  // an alpha sample, the last of the pixel's
    Palette,  // the alpha of the index's palette entry
};

Clear transparency_of(Layout layout) {
    switch (layout) {
        case Layout::RGBA:
        case Layout::GreyAlpha:
        case Layout::PaletteAlpha:
        case Layout::RGBA16:
        case Layout::GreyAlpha16: return Clear::Channel;
        case Layout::Palette: return Clear::Palette;
        default: return Clear::Never;
    }
}

bool is_clear(const Image& img, int x, int y) {
    switch (transparency_of(img.layout())) {
        case Clear::Channel: return img.sample(x, y, img.channels() - 1) == 0;
        case Clear::Palette: {
            const auto index = static_cast<std::size_t>(img.sample(x, y, 0));
            return index < img.palette.size() && img.palette[index].a == 0;
        }
        case Clear::Never: break;
    }
    return false;
}

using Corner = std::array<int, 2>;
using Corners = std::vector<Corner>;

Corners corners_of(const Image& img) {
    const int w = img.width(), h = img.height();
    return {{0, 0}, {w - 1, 0}, {0, h - 1}, {w - 1, h - 1}};
}

bool all_clear(const Image& img, const Corners& corners) {
    return std::all_of(corners.begin(), corners.end(),
                       [&](const Corner& corner) { return is_clear(img, corner[0], corner[1]); });
}

// Whether all four corners are fully transparent: what shows is then the content.
bool all_corners_clear(const Image& img) { return all_clear(img, corners_of(img)); }

// With "keep" a palette image is measured by the colours its indices show: the corners'
// average is taken over their palette colours, as RGB.
BackgroundColor palette_corners_colour(const Image& img, const Corners& corners) {
    BackgroundColor bg;
    bg.count = 3;
    std::array<double, 3> sums{};
    for (const auto& corner : corners) {
        const PaletteEntry e =
            palette_entry(img.palette, static_cast<std::size_t>(img.sample(corner[0], corner[1], 0)));
        sums[0] += e.r;
        sums[1] += e.g;
        sums[2] += e.b;
    }
    for (int c = 0; c < 3; ++c) bg.values[c] = std::floor(sums[c] / static_cast<double>(corners.size()));
    bg.transparent = all_clear(img, corners);
    return bg;
}

// Behind transparent corners, the pixels whose alpha exceeds `t` are the content.
TrimBox scan_by_alpha(const Image& img, double t, int speck_size) {
    switch (transparency_of(img.layout())) {
        case Clear::Channel:
            if (sample_type(img.layout()) == SampleType::U16)
                return scan_box(img, AlphaTest<std::uint16_t>(t, img), speck_size);
            return scan_box(img, AlphaTest<std::uint8_t>(t, img), speck_size);
        case Clear::Palette: return scan_indices(img, alpha_table(img.palette, t), speck_size);
        case Clear::Never: break;
    }
    throw ImageError(layout_name_ja_of(img.layout()) + "画像には透明度がありません");
}

// How many values the background of `img` has under `options`: palette images with "keep"
// are measured by their RGB colours.
int background_count(const Image& img, const DetectionOptions& options) {
    if (options.transparency && is_palette(img.layout())) return 3;
    return img.channels() >= 3 ? 3 : 1;
}

// A pixel's colour as the corners' speck test compares it: a palette pixel's entry (and its
// alpha sample where the layout has one), any other pixel's samples. Returns the count.
int colour_at(const Image& img, int x, int y, std::array<double, 4>& colour) {
    const int channels = img.channels();
    if (is_palette(img.layout())) {
        const auto index = static_cast<std::size_t>(img.sample(x, y, 0));
        if (index < img.palette.size()) {
            const PaletteEntry& entry = img.palette[index];
            colour = {double(entry.r), double(entry.g), double(entry.b),
                      channels == 2 ? img.sample(x, y, 1) : double(entry.a)};
            return 4;
        }
    }
    for (int c = 0; c < channels; ++c) colour[c] = img.sample(x, y, c);
    return channels;
}

// Whether the corner pixel (x, y) is a speck of at most `limit` pixels: its group, the
// 8-connected pixels within `t` of its colour in every channel (with `transparency`, of a
// fully transparent corner the fully transparent pixels, whatever colour they hide), holds
// at most `limit` pixels. Leaves `marks` clear.
bool corner_is_speck(const Image& img, int x, int y, double t, int limit, bool transparency,
                     PixelMarks& marks, std::vector<std::int64_t>& group) {
    std::array<double, 4> own{};
    const int count = colour_at(img, x, y, own);
    const bool clear = transparency && is_clear(img, x, y);
    const auto alike = [&](int nx, int ny) {
        if (clear) return is_clear(img, nx, ny);
        std::array<double, 4> other{};
        colour_at(img, nx, ny, other);
        for (int c = 0; c < count; ++c)
            if (!(std::fabs(other[c] - own[c]) <= t)) return false;  // NaN is alike nothing
        return true;
    };
    const bool speck = group_holds_at_most(img, x, y, limit, alike, marks, group);
    for (const std::int64_t k : group) marks.clear(k);
    return speck;
}

// The corners the background is averaged from: with a speck size, those that are no speck
// of at most that many pixels; all four when each is one, or without a speck size.
Corners background_corners(const Image& img, const DetectionOptions& options) {
    const int w = img.width(), h = img.height();
    Corners corners = corners_of(img);
    const int limit = std::clamp(options.speck_size, 0, kMaxSpeckSize);
    if (limit == 0 || !options.threshold_problem.empty()) return corners;
    PixelMarks marks(w, h);
    std::vector<std::int64_t> group;
    Corners kept;
    for (const auto& corner : corners)
        if (!corner_is_speck(img, corner[0], corner[1], options.threshold, limit,
                             options.transparency, marks, group))
            kept.push_back(corner);
    return kept.empty() ? corners : kept;
}

}  // namespace

DetectionOptions Processor::detect_options() const {
    DetectionOptions options = detection_options_from(_settings);
    if (!options.threshold_problem.empty()) throw std::invalid_argument(options.threshold_problem);
    return options;
}

BackgroundColor Processor::detect_background_color(const Image& img) const {
    DetectionOptions options;
    options.transparency = _settings.keeps_source_format();
    return detect_background_color(img, options);
}

BackgroundColor Processor::detect_background_color(const Image& img,
                                                   const DetectionOptions& options) const {
    const int channels = img.channels();
    if (channels == 2 && !options.transparency)
        throw ImageError(layout_name_ja_of(img.layout()) +
                         "画像は背景色を求められません（チャンネルが 3 つでなく 2 つです）");
    const Corners corners = background_corners(img, options);
    if (options.transparency && is_palette(img.layout())) return palette_corners_colour(img, corners);
    BackgroundColor bg;
    // Two channels (grey or index with alpha) are compared by the first, as one value.
    bg.count = channels >= 3 ? 3 : 1;
    for (int c = 0; c < bg.count; ++c) {
        double sum = 0;
        for (const auto& corner : corners) sum += img.sample(corner[0], corner[1], c);
        bg.values[c] = std::floor(sum / static_cast<double>(corners.size()));
    }
    if (options.transparency) bg.transparent = all_clear(img, corners);
    return bg;
}

TrimBox Processor::detect_trim_box(const Image& img, const BackgroundColor& bg_color) const {
    return detect_trim_box(img, bg_color, detect_options());
}

TrimBox Processor::detect_trim_box(const Image& img, const BackgroundColor& bg_color,
                                   double t) const {
    DetectionOptions options;
    options.threshold = t;
    return detect_trim_box(img, bg_color, options);
}

TrimBox Processor::detect_trim_box(const Image& img, const BackgroundColor& bg_color,
                                   const DetectionOptions& options) const {
    const int channels = img.channels();
    if ((channels == 2 && !options.transparency) || bg_color.count != background_count(img, options))
        throw ImageError("背景色が" + layout_name_ja_of(img.layout()) + "画像に合いません");
    return scan_with_background(img, bg_color, options.threshold, 0);
}

TrimBox Processor::scan_with_background(const Image& img, const BackgroundColor& bg_color,
                                        double t, int speck_size) {
    if (bg_color.transparent) return scan_by_alpha(img, t, speck_size);
    if (bg_color.count == 3) {
        if (is_palette(img.layout()))
            return scan_indices(img, colour_table(img.palette, bg_color, t), speck_size);
        if (sample_type(img.layout()) == SampleType::U16)
            return scan_box<std::uint16_t, 3>(img, bg_color, t, speck_size);
        return scan_box<std::uint8_t, 3>(img, bg_color, t, speck_size);
    }
    switch (sample_type(img.layout())) {
        case SampleType::U8: return scan_box<std::uint8_t, 1>(img, bg_color, t, speck_size);
        case SampleType::U16: return scan_box<std::uint16_t, 1>(img, bg_color, t, speck_size);
        case SampleType::I32: return scan_box<std::int32_t, 1>(img, bg_color, t, speck_size);
        case SampleType::F32: return scan_box<float, 1>(img, bg_color, t, speck_size);
    }
    throw ImageError("対応していない画素形式です");
}

TrimBox Processor::detect_content_box(const Image& img, const DetectionOptions& options) const {
    const int speck_size = std::clamp(options.speck_size, 0, kMaxSpeckSize);
    std::optional<TrimBox> box;
    if (measured_by_alpha(img, options)) {  // whatever background colour was asked for
        if (!options.threshold_problem.empty()) throw std::invalid_argument(options.threshold_problem);
        box = scan_by_alpha(img, options.threshold, speck_size);
    } else if (options.background && is_palette(img.layout())) {
        if (!options.threshold_problem.empty()) throw std::invalid_argument(options.threshold_problem);
        const RgbColor& c = *options.background;
        const BackgroundColor colour{3, {double(c.r), double(c.g), double(c.b)}};
        box = scan_indices(img, colour_table(img.palette, colour, options.threshold), speck_size);
    } else if (const auto given = options.background ? given_background(img, *options.background)
                                                     : std::nullopt) {
        if (!options.threshold_problem.empty()) throw std::invalid_argument(options.threshold_problem);
        box = scan_with_background(img, *given, options.threshold, speck_size);
    } else {
        // The background first, as always: a two-channel image fails there before a threshold
        // that is no number does.
        const BackgroundColor corners = detect_background_color(img, options);
        if (!options.threshold_problem.empty()) throw std::invalid_argument(options.threshold_problem);
        box = scan_with_background(img, corners, options.threshold, speck_size);
    }
    return widened(*box, options, img);
}

TrimBox Processor::measure(const Image& img) const {
    return detect_content_box(img, detection_options_from(_settings));
}

bool measured_by_alpha(const Image& img, const DetectionOptions& options) {
    return options.transparency && all_corners_clear(img);
}

DetectionOptions detection_options_from(const Settings& settings) {
    DetectionOptions options;
    try {
        options.threshold = settings.bg_threshold.to_number("bg_threshold");
    } catch (const std::invalid_argument& e) {
        options.threshold_problem = e.what();
    }
    // The file's values were checked as they were read, so they convert; whatever a caller
    // assigned that does not keeps its default.
    const auto count = [](const SettingValue& value, const char* key) {
        try {
            return static_cast<int>(std::clamp<long long>(value.to_integer(key), 0, 1'000'000));
        } catch (const std::exception&) {
            return 0;
        }
    };
    options.margin = count(settings.margin, "margin");
    options.speck_size = std::min(count(settings.speck_size, "speck_size"), kMaxSpeckSize);
    try {
        options.background = parse_background(settings.background.text());
    } catch (const std::exception&) {
    }
    try {
        options.sides = parse_trim_sides(settings.trim_sides.text());
    } catch (const std::exception&) {
    }
    options.transparency = settings.keeps_source_format();
    return options;
}

Image Processor::trim_general(const Image& img, TrimBox* measured) const {
    const TrimBox box = measure(img);
    if (measured) *measured = box;
    return img.crop(box);
}

Image Processor::trim_general(Image&& img, TrimBox* measured) const {
    const TrimBox box = measure(img);
    if (measured) *measured = box;
    return std::move(img).crop(box);
}

}  // namespace velmora
