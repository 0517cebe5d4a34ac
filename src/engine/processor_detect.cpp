// Margin detection: the background is the average of the four corners; the content box is
// bounded on each side by the first row or column holding a pixel that differs from it by
// more than bg_threshold in any compared channel.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <type_traits>

#include "engine/processor.h"
#include "engine/settings.h"

namespace velmora {
namespace {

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

// The rows outside [top, bottom) are background throughout, so the side scans only need the
// rows in between, and each row only the part that can still widen the box. The result is
// the one four full scans give.
template <typename T, int N, Clear C = Clear::Never>
TrimBox scan_box(const Image& img, const BackgroundColor& bg, double t) {
    const BackgroundTest<T, N, C> test(bg, t, img);
    const int w = img.width(), h = img.height();

    int top = -1;
    for (int y = 0; y < h && top < 0; ++y)
        if (test.first_content(typed_row<T>(img, y), 0, w) >= 0) top = y;
    if (top < 0) return {0, 0, w, h};  // background throughout

    int bottom = top + 1;
    for (int y = h - 1; y > top; --y)
        if (test.first_content(typed_row<T>(img, y), 0, w) >= 0) {
            bottom = y + 1;
            break;
        }

    int left = w, right = 0;
    for (int y = top; y < bottom && (left > 0 || right < w); ++y) {
        const T* row = typed_row<T>(img, y);
        if (const int x = test.first_content(row, 0, left); x >= 0) left = x;
        if (const int x = test.last_content(row, right, w); x >= 0) right = x + 1;
    }
    return {left, top, right, bottom};
}

// Where a layout keeps its transparency; Never for layouts without it.
Clear transparency_of(Layout layout) {
    switch (layout) {
        case Layout::RGBA:
        case Layout::GreyAlpha:
        case Layout::PaletteAlpha: return Clear::Channel;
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
TrimBox scan_u8_box(const Image& img, const BackgroundColor& bg, double t) {
    if (!bg.transparent) return scan_box<std::uint8_t, N>(img, bg, t);
    if (transparency_of(img.layout()) == Clear::Palette)
        return scan_box<std::uint8_t, N, Clear::Palette>(img, bg, t);
    return scan_box<std::uint8_t, N, Clear::Channel>(img, bg, t);
}

}  // namespace

DetectOptions Processor::detect_options() const {
    DetectOptions options;
    options.threshold = _settings.bg_threshold.to_number("bg_threshold");
    options.transparency = _settings.keeps_source_format();
    return options;
}

BackgroundColor Processor::detect_background_color(const Image& img) const {
    DetectOptions options;
    options.transparency = _settings.keeps_source_format();
    return detect_background_color(img, options);
}

BackgroundColor Processor::detect_background_color(const Image& img,
                                                   const DetectOptions& options) const {
    const int channels = img.channels();
    if (channels == 2 && !options.transparency)
        throw ImageError("cannot detect the background of a " +
                         std::string(layout_name(img.layout())) +
                         " image: it has two channels, not three");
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
    DetectOptions options;
    options.threshold = t;
    return detect_trim_box(img, bg_color, options);
}

TrimBox Processor::detect_trim_box(const Image& img, const BackgroundColor& bg_color,
                                   const DetectOptions& options) const {
    const double t = options.threshold;
    const int channels = img.channels();
    if ((channels == 2 && !options.transparency) || bg_color.count != (channels >= 3 ? 3 : 1))
        throw ImageError("background colour does not fit a " +
                         std::string(layout_name(img.layout())) + " image");
    if (channels >= 3) {
        if (sample_type(img.layout()) == SampleType::U16)
            return scan_box<std::uint16_t, 3>(img, bg_color, t);
        return scan_u8_box<3>(img, bg_color, t);
    }
    switch (sample_type(img.layout())) {
        case SampleType::U8: return scan_u8_box<1>(img, bg_color, t);
        case SampleType::U16: return scan_box<std::uint16_t, 1>(img, bg_color, t);
        case SampleType::I32: return scan_box<std::int32_t, 1>(img, bg_color, t);
        case SampleType::F32: return scan_box<float, 1>(img, bg_color, t);
    }
    throw ImageError("unsupported layout");
}

TrimBox Processor::measure(const Image& img) const {
    // The background first, as always: a two-channel image fails there before a threshold
    // that is no number does.
    DetectOptions options;
    options.transparency = _settings.keeps_source_format();
    const BackgroundColor bg = detect_background_color(img, options);
    options.threshold = _settings.bg_threshold.to_number("bg_threshold");
    return detect_trim_box(img, bg, options);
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
