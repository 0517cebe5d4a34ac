// The image type: layouts, pixel access, crops, conversion for display.
#include "engine/image.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

namespace velmora {
namespace {

struct LayoutInfo {
    int channels;
    SampleType sample;
    std::string_view name;
    std::string_view name_ja;  // as descriptions for the user name it
};

const LayoutInfo& info(Layout layout) {
    static constexpr LayoutInfo table[] = {
        {1, SampleType::U8, "bilevel", "白黒 2 値"},
        {1, SampleType::U8, "grey", "グレー"},
        {2, SampleType::U8, "grey+alpha", "透明度付きグレー"},
        {1, SampleType::U8, "palette", "パレット形式"},
        {2, SampleType::U8, "palette+alpha", "透明度付きパレット形式"},
        {1, SampleType::U16, "16-bit grey", "16 ビットグレー"},
        {1, SampleType::I32, "32-bit integer", "32 ビット整数"},
        {1, SampleType::F32, "float", "浮動小数点"},
        {3, SampleType::U8, "RGB", "RGB"},
        {4, SampleType::U8, "RGBA", "透明度付き RGB"},
        {4, SampleType::U8, "CMYK", "CMYK"},
        {3, SampleType::U8, "YCbCr", "YCbCr"},
        {3, SampleType::U16, "16-bit RGB", "16 ビット RGB"},
        {2, SampleType::U16, "16-bit grey+alpha", "16 ビットの透明度付きグレー"},
        {4, SampleType::U16, "16-bit RGBA", "16 ビットの透明度付き RGB"},
    };
    static_assert(std::size(table) == static_cast<std::size_t>(kLastLayout) + 1);
    return table[static_cast<int>(layout)];
}

std::uint8_t clamp_to_byte(double v) {
    if (!(v > 0)) return 0;  // also NaN
    if (v >= 255) return 255;
    return static_cast<std::uint8_t>(std::lround(v));
}

}  // namespace

int channel_count(Layout layout) { return info(layout).channels; }
SampleType sample_type(Layout layout) { return info(layout).sample; }
std::string_view layout_name(Layout layout) { return info(layout).name; }
std::string_view layout_name_ja(Layout layout) { return info(layout).name_ja; }

bool takes_colour_key(Layout layout) {
    switch (layout) {
        case Layout::Bilevel:
        case Layout::Grey:
        case Layout::Grey16:
        case Layout::RGB:
        case Layout::RGB16: return true;
        default: return false;
    }
}

std::string layout_name_ja_of(Layout layout) {
    const std::string_view name = layout_name_ja(layout);
    const bool latin_end = static_cast<unsigned char>(name.back()) < 0x80;
    return std::string(name) + (latin_end ? " の" : "の");
}

std::size_t sample_size(SampleType type) {
    switch (type) {
        case SampleType::U8: return 1;
        case SampleType::U16: return 2;
        case SampleType::I32:
        case SampleType::F32: return 4;
    }
    return 1;
}

void check_image_size(std::int64_t width, std::int64_t height) {
    if (width < 1 || height < 1)
        throw ImageError("画像の大きさが不正です: " + std::to_string(width) + "x" +
                         std::to_string(height));
    if (static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > kMaxPixels)
        throw ImageError("画像が大きすぎます: " + std::to_string(width) + "x" +
                         std::to_string(height) + " は上限の " + std::to_string(kMaxPixels) +
                         " ピクセルを超えています");
}

namespace {

std::size_t row_bytes_of(int width, Layout layout) {
    return static_cast<std::size_t>(width) * static_cast<std::size_t>(channel_count(layout)) *
           sample_size(sample_type(layout));
}

}  // namespace

Image::Image(int width, int height, Layout layout)
    : _width(width), _height(height), _layout(layout) {
    check_image_size(width, height);
    _row_bytes = row_bytes_of(width, layout);
    _data.resize_zeroed(_row_bytes * static_cast<std::size_t>(height));
}

Image Image::uninitialised(int width, int height, Layout layout, ByteBuffer spare) {
    Image img = sized_over(width, height, layout, std::move(spare));
    img._data.resize_uninitialised(img._row_bytes * static_cast<std::size_t>(height));
    return img;
}

Image Image::zeroed(int width, int height, Layout layout, ByteBuffer spare) {
    Image img = sized_over(width, height, layout, std::move(spare));
    img._data.resize_zeroed(img._row_bytes * static_cast<std::size_t>(height));
    return img;
}

Image Image::sized_over(int width, int height, Layout layout, ByteBuffer memory) {
    check_image_size(width, height);
    Image img;
    img._width = width;
    img._height = height;
    img._layout = layout;
    img._row_bytes = row_bytes_of(width, layout);
    img._data = std::move(memory);
    return img;
}

Image Image::from_samples(int width, int height, Layout layout,
                          std::vector<std::uint8_t>&& samples) {
    return from_samples(width, height, layout, ByteBuffer(std::span<const std::uint8_t>(samples)));
}

Image Image::from_samples(int width, int height, Layout layout, ByteBuffer&& samples) {
    check_image_size(width, height);
    if (samples.size() != row_bytes_of(width, layout) * static_cast<std::size_t>(height))
        throw ImageError("サンプル数が " + std::to_string(width) + "x" + std::to_string(height) + " の" +
                         layout_name_ja_of(layout) + "画像に合いません");
    return sized_over(width, height, layout, std::move(samples));
}

ByteBuffer Image::take_buffer() && {
    _width = _height = 0;
    _row_bytes = 0;
    return std::move(_data);
}

double Image::sample(int x, int y, int channel) const {
    const std::size_t index = static_cast<std::size_t>(x) * channels() + channel;
    const std::uint8_t* r = row(y);
    switch (sample_type(_layout)) {
        case SampleType::U8: return r[index];
        case SampleType::U16: {
            std::uint16_t v;
            std::memcpy(&v, r + index * 2, 2);
            return v;
        }
        case SampleType::I32: {
            std::int32_t v;
            std::memcpy(&v, r + index * 4, 4);
            return v;
        }
        case SampleType::F32: {
            float v;
            std::memcpy(&v, r + index * 4, 4);
            return v;
        }
    }
    return 0;
}

void Image::set_sample(int x, int y, int channel, double value) {
    const std::size_t index = static_cast<std::size_t>(x) * channels() + channel;
    std::uint8_t* r = row(y);
    switch (sample_type(_layout)) {
        case SampleType::U8: r[index] = static_cast<std::uint8_t>(value); break;
        case SampleType::U16: {
            const auto v = static_cast<std::uint16_t>(value);
            std::memcpy(r + index * 2, &v, 2);
            break;
        }
        case SampleType::I32: {
            const auto v = static_cast<std::int32_t>(value);
            std::memcpy(r + index * 4, &v, 4);
            break;
        }
        case SampleType::F32: {
            const auto v = static_cast<float>(value);
            std::memcpy(r + index * 4, &v, 4);
            break;
        }
    }
}

Image Image::crop(const TrimBox& box) && {
    const bool inside = box.left >= 0 && box.top >= 0 && box.right <= _width &&
                        box.bottom <= _height && box.left < box.right && box.top < box.bottom;
    if (!inside) return static_cast<const Image&>(*this).crop(box);
    const std::size_t pixel_bytes = _row_bytes / static_cast<std::size_t>(_width);
    const std::size_t new_row_bytes = static_cast<std::size_t>(box.width()) * pixel_bytes;
    // Each row moves to an address at or before its own, so going down is safe.
    for (int y = box.top; y < box.bottom; ++y)
        std::memmove(_data.data() + static_cast<std::size_t>(y - box.top) * new_row_bytes,
                     row(y) + static_cast<std::size_t>(box.left) * pixel_bytes, new_row_bytes);
    _data.shrink(new_row_bytes * static_cast<std::size_t>(box.height()));
    _width = box.width();
    _height = box.height();
    _row_bytes = new_row_bytes;
    return std::move(*this);
}

Image Image::crop(const TrimBox& box) const& {
    const bool inside = box.left >= 0 && box.top >= 0 && box.right <= _width &&
                        box.bottom <= _height;
    // Only pixels outside the source need the zero fill; inside, the copy writes them all.
    Image out = inside ? uninitialised(box.width(), box.height(), _layout)
                       : Image(box.width(), box.height(), _layout);
    out.palette = palette;
    out.colour_key = colour_key;
    out.comments = comments;
    out.display = display;
    // Copy the part of each row that overlaps the source; the rest stays zero.
    const int x0 = std::max(box.left, 0), x1 = std::min(box.right, _width);
    const int y0 = std::max(box.top, 0), y1 = std::min(box.bottom, _height);
    if (x0 >= x1 || y0 >= y1) return out;
    const std::size_t pixel_bytes = _row_bytes / static_cast<std::size_t>(_width);
    const std::size_t span = static_cast<std::size_t>(x1 - x0) * pixel_bytes;
    for (int y = y0; y < y1; ++y) {
        std::memcpy(out.row(y - box.top) + static_cast<std::size_t>(x0 - box.left) * pixel_bytes,
                    row(y) + static_cast<std::size_t>(x0) * pixel_bytes, span);
    }
    return out;
}

Image image_from_pixel_values(int width, int height, Layout layout,
                              const std::vector<double>& values) {
    Image img(width, height, layout);
    const int ch = img.channels();
    const std::size_t expected = static_cast<std::size_t>(width) * height * ch;
    if (values.size() != expected)
        throw ImageError("画素値の数が合いません（" + std::to_string(expected) + " 個のところ " +
                         std::to_string(values.size()) + " 個）");
    std::size_t i = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < ch; ++c) img.set_sample(x, y, c, values[i++]);
    return img;
}

namespace {

void rgb_from_pixel(const Image& img, int x, int y, std::uint8_t* out) {
    switch (img.layout()) {
        case Layout::Palette:
        case Layout::PaletteAlpha: {
            const auto index = static_cast<std::size_t>(img.sample(x, y, 0));
            const PaletteEntry e = index < img.palette.size()
                                       ? img.palette[index]
                                       : PaletteEntry{static_cast<std::uint8_t>(index),
                                                      static_cast<std::uint8_t>(index),
                                                      static_cast<std::uint8_t>(index), 255};
            out[0] = e.r, out[1] = e.g, out[2] = e.b;
            return;
        }
        case Layout::RGB:
        case Layout::RGBA:
            for (int c = 0; c < 3; ++c) out[c] = static_cast<std::uint8_t>(img.sample(x, y, c));
            return;
        case Layout::CMYK: {
            const double k = img.sample(x, y, 3);
            for (int c = 0; c < 3; ++c)
                out[c] = clamp_to_byte((255 - img.sample(x, y, c)) * (255 - k) / 255.0);
            return;
        }
        case Layout::YCbCr: {
            const double Y = img.sample(x, y, 0), cb = img.sample(x, y, 1) - 128,
                         cr = img.sample(x, y, 2) - 128;
            out[0] = clamp_to_byte(Y + 1.402 * cr);
            out[1] = clamp_to_byte(Y - 0.344136 * cb - 0.714136 * cr);
            out[2] = clamp_to_byte(Y + 1.772 * cb);
            return;
        }
        case Layout::Grey16:
        case Layout::GreyAlpha16: out[0] = out[1] = out[2] = clamp_to_byte(img.sample(x, y, 0) / 257.0); return;
        case Layout::RGB16:
        case Layout::RGBA16:
            for (int c = 0; c < 3; ++c) out[c] = clamp_to_byte(img.sample(x, y, c) / 257.0);
            return;
        default: out[0] = out[1] = out[2] = clamp_to_byte(img.sample(x, y, 0)); return;
    }
}

}  // namespace

Image to_display_rgb(const Image& image) {
    Image out = Image::uninitialised(image.width(), image.height(), Layout::RGB);
    for (int y = 0; y < image.height(); ++y) {
        std::uint8_t* dst = out.row(y);
        for (int x = 0; x < image.width(); ++x) rgb_from_pixel(image, x, y, dst + 3 * x);
    }
    return out;
}

namespace {

// Where the displayed pixel (x, y) is stored, for an image stored w x h. Orientations 5 to 8
// swap the sides: the displayed picture is h wide and w high.
std::pair<int, int> stored_position(int orientation, int x, int y, int w, int h) {
    switch (orientation) {
        case 2: return {w - 1 - x, y};
        case 3: return {w - 1 - x, h - 1 - y};
        case 4: return {x, h - 1 - y};
        case 5: return {y, x};
        case 6: return {y, h - 1 - x};
        case 7: return {w - 1 - y, h - 1 - x};
        case 8: return {w - 1 - y, x};
        default: return {x, y};
    }
}

}  // namespace

TrimBox stored_box_of_displayed(const TrimBox& displayed, int width, int height, int orientation) {
    if (orientation < 2 || orientation > 8) return displayed;
    // The map is affine, so two opposite corners give the whole box.
    const auto [ax, ay] = stored_position(orientation, displayed.left, displayed.top, width, height);
    const auto [bx, by] =
        stored_position(orientation, displayed.right - 1, displayed.bottom - 1, width, height);
    return {std::min(ax, bx), std::min(ay, by), std::max(ax, bx) + 1, std::max(ay, by) + 1};
}

Image oriented_for_display(const Image& image, int orientation) {
    if (orientation < 2 || orientation > 8 || image.empty()) {
        Image same = image;
        same.display.orientation = 1;
        return same;
    }
    const int w = image.width(), h = image.height();
    const bool swapped = orientation >= 5;
    Image out = Image::uninitialised(swapped ? h : w, swapped ? w : h, image.layout());
    out.palette = image.palette;
    out.colour_key = image.colour_key;
    out.comments = image.comments;
    out.display = image.display;
    out.display.orientation = 1;
    const std::size_t pixel_bytes = image.row_bytes() / static_cast<std::size_t>(w);
    for (int y = 0; y < out.height(); ++y) {
        std::uint8_t* dst = out.row(y);
        for (int x = 0; x < out.width(); ++x) {
            const auto [sx, sy] = stored_position(orientation, x, y, w, h);
            std::memcpy(dst + static_cast<std::size_t>(x) * pixel_bytes,
                        image.row(sy) + static_cast<std::size_t>(sx) * pixel_bytes, pixel_bytes);
        }
    }
    return out;
}

}  // namespace velmora
