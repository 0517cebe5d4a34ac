// Margin detection: the background is the average of the four corners; the content box is
// bounded on each side by the first row or column holding a pixel that differs from it by
// more than bg_threshold in any compared channel.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <optional>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "engine/processor.h"
#include "engine/settings.h"

namespace velmora {
namespace {

// The sample type a pixel test reads.
template <typename Test>
struct SampleOf;

// How a pixel is found fully transparent, which makes it background whatever its colour.
enum class Clear {
    Never,    // no transparency, or corners that are not all transparent
    Channel,  // an alpha sample of 0 at `alpha_at`
    Palette,  // an index whose palette entry has alpha 0
};

// Background test for one pixel: fully transparent (when C says how), or lo[c] <= sample <=
// hi[c] for the first N channels, which is |sample - bg| <= t. Integer samples compare
// against integer bounds.
template <typename T, int N, Clear C = Clear::Never>
struct BackgroundTest {
    using Bound = std::conditional_t<std::is_floating_point_v<T>, double, std::int64_t>;
    Bound lo[N];
    Bound hi[N];
    int stride;  // samples per pixel
    int alpha_at = 0;
    std::array<bool, 256> clear_index{};

    BackgroundTest(const BackgroundColor& bg, double t, const Image& img)
        : stride(img.channels()), alpha_at(img.channels() - 1) {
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
        if constexpr (C == Clear::Palette) {
            for (std::size_t i = 0; i < img.palette.size() && i < clear_index.size(); ++i)
                clear_index[i] = img.palette[i].a == 0;
        }
    }

    bool is_bg(const T* px) const {
        if constexpr (C == Clear::Channel) {
            if (px[alpha_at] == 0) return true;
        } else if constexpr (C == Clear::Palette) {
            if (clear_index[static_cast<std::uint8_t>(px[0])]) return true;
        }
        for (int c = 0; c < N; ++c) {
            const Bound v = static_cast<Bound>(px[c]);
            if (!(v >= lo[c] && v <= hi[c])) return false;  // NaN samples are content
        }
        return true;
    }

    // First content pixel with x in [from, to), or -1.
    int first_content(const T* row, int from, int to) const {
        for (int x = from; x < to; ++x)
            if (!is_bg(row + static_cast<std::ptrdiff_t>(x) * stride)) return x;
        return -1;
    }

    // Last content pixel with x in [from, to), or -1.
    int last_content(const T* row, int from, int to) const {
        for (int x = to - 1; x >= from; --x)
            if (!is_bg(row + static_cast<std::ptrdiff_t>(x) * stride)) return x;
        return -1;
    }
};

template <typename T>
const T* typed_row(const Image& img, int y) {
    return reinterpret_cast<const T*>(img.row(y));
}

// A palette image against a colour: an index is background when its palette colour lies
// within the threshold of the colour in each of r, g and b. Indices without an entry are
// content.
template <int Stride>
struct PaletteColourTest {
    using Sample = std::uint8_t;
    std::array<bool, 256> background{};

    PaletteColourTest(const std::vector<PaletteEntry>& palette, const RgbColor& colour, double t) {
        const BackgroundColor bg{3, {double(colour.r), double(colour.g), double(colour.b)}};
        const BackgroundTest<std::uint8_t, 3> test(bg, t, Image(1, 1, Layout::RGB));
        for (std::size_t i = 0; i < palette.size() && i < background.size(); ++i) {
            const std::uint8_t rgb[3] = {palette[i].r, palette[i].g, palette[i].b};
            background[i] = test.is_bg(rgb);
        }
    }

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

template <typename T, int N, Clear C>
struct SampleOf<BackgroundTest<T, N, C>> {
    using type = T;
};
template <int Stride>
struct SampleOf<PaletteColourTest<Stride>> {
    using type = std::uint8_t;
};

// Tells specks from content: a differing pixel is content when its 8-connected group of
// differing pixels holds more than `limit` pixels. The fill from a pixel stops as soon as it
// has found limit + 1 of them, so its cost follows the limit, not the image; groups found
// either way are remembered, and a pixel of one is never filled from again.
template <typename Test>
class SpeckFilter {
public:
    using T = typename SampleOf<Test>::type;

    SpeckFilter(const Image& img, const Test& test, int limit)
        : _img(img), _test(test), _limit(limit), _stride(img.channels()) {}

    bool is_content(int x, int y) {
        const std::int64_t start = key(x, y);
        if (_content.contains(start)) return true;
        if (_specks.contains(start)) return false;
        _group.assign(1, start);
        for (std::size_t next = 0; next < _group.size(); ++next) {
            const int gx = static_cast<int>(_group[next] % _img.width());
            const int gy = static_cast<int>(_group[next] / _img.width());
            for (int ny = std::max(gy - 1, 0); ny <= std::min(gy + 1, _img.height() - 1); ++ny) {
                const T* row = typed_row<T>(_img, ny);
                for (int nx = std::max(gx - 1, 0); nx <= std::min(gx + 1, _img.width() - 1); ++nx) {
                    if (_test.is_bg(row + static_cast<std::ptrdiff_t>(nx) * _stride)) continue;
                    const std::int64_t k = key(nx, ny);
                    if (in_group(k)) continue;
                    _group.push_back(k);
                    if (static_cast<int>(_group.size()) > _limit) return remember(_content, true);
                }
            }
        }
        return remember(_specks, false);
    }

private:
    std::int64_t key(int x, int y) const { return std::int64_t{y} * _img.width() + x; }

    bool in_group(std::int64_t k) const {
        if (_group.size() <= kLinearSearch) return std::find(_group.begin(), _group.end(), k) != _group.end();
        if (_group_set.size() < _group.size()) _group_set.insert(_group.begin(), _group.end());
        return _group_set.contains(k);
    }

    bool remember(std::unordered_set<std::int64_t>& into, bool answer) {
        into.insert(_group.begin(), _group.end());
        _group_set.clear();
        return answer;
    }

    static constexpr std::size_t kLinearSearch = 32;
    const Image& _img;
    const Test& _test;
    const int _limit;
    const int _stride;
    std::vector<std::int64_t> _group;
    mutable std::unordered_set<std::int64_t> _group_set;  // the group, once it is too long to search
    std::unordered_set<std::int64_t> _content;
    std::unordered_set<std::int64_t> _specks;
};

// First and last content pixel of a row segment: the test's plain loop, with each hit asked
// of the speck filter when there is one.
template <typename Test>
class RowScanner {
public:
    using T = typename SampleOf<Test>::type;

    RowScanner(const Image& img, const Test& test, SpeckFilter<Test>* specks)
        : _img(img), _test(test), _specks(specks) {}

    int first_content(int y, int from, int to) const {
        const T* row = typed_row<T>(_img, y);
        for (;;) {
            const int x = _test.first_content(row, from, to);
            if (x < 0 || !_specks || _specks->is_content(x, y)) return x;
            from = x + 1;
        }
    }

    int last_content(int y, int from, int to) const {
        const T* row = typed_row<T>(_img, y);
        for (;;) {
            const int x = _test.last_content(row, from, to);
            if (x < 0 || !_specks || _specks->is_content(x, y)) return x;
            to = x;
        }
    }

private:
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
    for (int y = 0; y < h && top < 0; ++y)
        if (scan.first_content(y, 0, w) >= 0) top = y;
    if (top < 0) return {0, 0, w, h};  // background throughout

    int bottom = top + 1;
    for (int y = h - 1; y > top; --y)
        if (scan.first_content(y, 0, w) >= 0) {
            bottom = y + 1;
            break;
        }

    int left = w, right = 0;
    for (int y = top; y < bottom && (left > 0 || right < w); ++y) {
        if (const int x = scan.first_content(y, 0, left); x >= 0) left = x;
        if (const int x = scan.last_content(y, right, w); x >= 0) right = x + 1;
    }
    return {left, top, right, bottom};
}

template <typename T, int N, Clear C = Clear::Never>
TrimBox scan_box(const Image& img, const BackgroundColor& bg, double t, int speck_size) {
    return scan_box(img, BackgroundTest<T, N, C>(bg, t, img), speck_size);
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


// Where a layout keeps its transparency; Never for layouts without it.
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

template <int N>
TrimBox scan_u8_box(const Image& img, const BackgroundColor& bg, double t, int speck_size) {
    if (!bg.transparent) return scan_box<std::uint8_t, N>(img, bg, t, speck_size);
    if (transparency_of(img.layout()) == Clear::Palette)
        return scan_box<std::uint8_t, N, Clear::Palette>(img, bg, t, speck_size);
    return scan_box<std::uint8_t, N, Clear::Channel>(img, bg, t, speck_size);
}

// 16-bit samples, with an alpha channel for RGBA and grey + alpha.
template <int N>
TrimBox scan_u16_box(const Image& img, const BackgroundColor& bg, double t, int speck_size) {
    if (!bg.transparent) return scan_box<std::uint16_t, N>(img, bg, t, speck_size);
    return scan_box<std::uint16_t, N, Clear::Channel>(img, bg, t, speck_size);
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
    const int w = img.width(), h = img.height();
    const int corners[4][2] = {{0, 0}, {w - 1, 0}, {0, h - 1}, {w - 1, h - 1}};
    BackgroundColor bg;
    // Two channels (grey or index with alpha) are compared by the first, as one value.
    bg.count = channels >= 3 ? 3 : 1;
    for (int c = 0; c < bg.count; ++c) {
        double sum = 0;
        for (const auto& corner : corners) sum += img.sample(corner[0], corner[1], c);
        bg.values[c] = std::floor(sum / 4);
    }
    if (options.transparency) {
        bg.transparent = std::all_of(std::begin(corners), std::end(corners), [&](const auto& corner) {
            return is_clear(img, corner[0], corner[1]);
        });
    }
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
    if ((channels == 2 && !options.transparency) || bg_color.count != (channels >= 3 ? 3 : 1))
        throw ImageError("背景色が" + layout_name_ja_of(img.layout()) + "画像に合いません");
    return scan_with_background(img, bg_color, options.threshold, 0);
}

TrimBox Processor::scan_with_background(const Image& img, const BackgroundColor& bg_color,
                                        double t, int speck_size) {
    if (bg_color.count == 3) {
        if (sample_type(img.layout()) == SampleType::U16)
            return scan_u16_box<3>(img, bg_color, t, speck_size);
        return scan_u8_box<3>(img, bg_color, t, speck_size);
    }
    switch (sample_type(img.layout())) {
        case SampleType::U8: return scan_u8_box<1>(img, bg_color, t, speck_size);
        case SampleType::U16: return scan_u16_box<1>(img, bg_color, t, speck_size);
        case SampleType::I32: return scan_box<std::int32_t, 1>(img, bg_color, t, speck_size);
        case SampleType::F32: return scan_box<float, 1>(img, bg_color, t, speck_size);
    }
    throw ImageError("対応していない画素形式です");
}

TrimBox Processor::detect_content_box(const Image& img, const DetectionOptions& options) const {
    const int speck_size = std::clamp(options.speck_size, 0, kMaxSpeckSize);
    std::optional<TrimBox> box;
    if (options.background && is_palette(img.layout())) {
        if (!options.threshold_problem.empty()) throw std::invalid_argument(options.threshold_problem);
        box = img.channels() == 2
                  ? scan_box(img, PaletteColourTest<2>(img.palette, *options.background, options.threshold), speck_size)
                  : scan_box(img, PaletteColourTest<1>(img.palette, *options.background, options.threshold), speck_size);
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
