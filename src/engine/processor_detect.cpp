// Margin detection: the background is the average of the four corners; the content box is
// bounded on each side by the first row or column holding a pixel that differs from it by
// more than bg_threshold in any compared channel.
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "engine/processor.h"
#include "engine/settings.h"

namespace velmora {
namespace {

// Background test for one pixel: lo[c] <= sample <= hi[c] for the first N channels, which
// is |sample - bg| <= t. Integer samples compare against integer bounds.
template <typename T, int N>
struct BackgroundTest {
    using Bound = std::conditional_t<std::is_floating_point_v<T>, double, std::int64_t>;
    Bound lo[N];
    Bound hi[N];
    int stride;  // samples per pixel

    BackgroundTest(const BackgroundColor& bg, double t, int samples_per_pixel)
        : stride(samples_per_pixel) {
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
template <typename T, int N>
TrimBox scan_box(const Image& img, const BackgroundColor& bg, double t) {
    const BackgroundTest<T, N> test(bg, t, img.channels());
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

}  // namespace

BackgroundColor Processor::detect_background_color(const Image& img) const {
    const int channels = img.channels();
    if (channels == 2)
        throw ImageError(layout_name_ja_of(img.layout()) +
                         "画像は背景色を求められません（チャンネルが 3 つでなく 2 つです）");
    const int w = img.width(), h = img.height();
    const int corners[4][2] = {{0, 0}, {w - 1, 0}, {0, h - 1}, {w - 1, h - 1}};
    BackgroundColor bg;
    bg.count = channels >= 3 ? 3 : 1;
    for (int c = 0; c < bg.count; ++c) {
        double sum = 0;
        for (const auto& corner : corners) sum += img.sample(corner[0], corner[1], c);
        bg.values[c] = std::floor(sum / 4);
    }
    return bg;
}

TrimBox Processor::detect_trim_box(const Image& img, const BackgroundColor& bg_color) const {
    return detect_trim_box(img, bg_color, _settings.bg_threshold.to_number("bg_threshold"));
}

TrimBox Processor::detect_trim_box(const Image& img, const BackgroundColor& bg_color,
                                   double t) const {
    const int channels = img.channels();
    if (channels == 2 || bg_color.count != (channels >= 3 ? 3 : 1))
        throw ImageError("背景色が" + layout_name_ja_of(img.layout()) + "画像に合いません");
    if (channels >= 3) {
        if (sample_type(img.layout()) == SampleType::U16)
            return scan_box<std::uint16_t, 3>(img, bg_color, t);
        return scan_box<std::uint8_t, 3>(img, bg_color, t);
    }
    switch (sample_type(img.layout())) {
        case SampleType::U8: return scan_box<std::uint8_t, 1>(img, bg_color, t);
        case SampleType::U16: return scan_box<std::uint16_t, 1>(img, bg_color, t);
        case SampleType::I32: return scan_box<std::int32_t, 1>(img, bg_color, t);
        case SampleType::F32: return scan_box<float, 1>(img, bg_color, t);
    }
    throw ImageError("対応していない画素形式です");
}

Image Processor::trim_general(const Image& img, TrimBox* measured) const {
    const TrimBox box = detect_trim_box(img, detect_background_color(img));
    if (measured) *measured = box;
    return img.crop(box);
}

Image Processor::trim_general(Image&& img, TrimBox* measured) const {
    const TrimBox box = detect_trim_box(img, detect_background_color(img));
    if (measured) *measured = box;
    return std::move(img).crop(box);
}

}  // namespace velmora
