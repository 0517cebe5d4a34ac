// Our image type: a pixel raster that keeps the layout its file had.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/byte_buffer.h"
#include "engine/trim_box.h"

namespace velmora {

// Pixel layouts an image keeps from its file. Nothing converts between them on the way
// through the pipeline: detection reads samples through the layout, the encoder writes it.
enum class Layout {
    Bilevel,       // 1 x u8, stored as 0 or 255
    Grey,          // 1 x u8
    GreyAlpha,     // 2 x u8
    Palette,       // 1 x u8 palette index
    PaletteAlpha,  // 2 x u8: index, alpha
    Grey16,        // 1 x u16
    Int32,         // 1 x i32
    Float32,       // 1 x f32
    RGB,           // 3 x u8
    RGBA,          // 4 x u8
    CMYK,          // 4 x u8, true ink values (0 = no ink)
    YCbCr,         // 3 x u8
    RGB16,         // 3 x u16
    GreyAlpha16,   // 2 x u16
    RGBA16,        // 4 x u16
};

// The last layout, for tables and loops over every one.
inline constexpr Layout kLastLayout = Layout::RGBA16;

enum class SampleType { U8, U16, I32, F32 };

int channel_count(Layout layout);
SampleType sample_type(Layout layout);
std::size_t sample_size(SampleType type);
// Short name for messages, e.g. "RGBA", "palette".
std::string_view layout_name(Layout layout);
// The same in Japanese, for descriptions the user reads ("パレット形式").
std::string_view layout_name_ja(Layout layout);
// That name followed by "の", as descriptions put it before a noun ("パレット形式の",
// "透明度付き RGB の": a space after Latin letters).
std::string layout_name_ja_of(Layout layout);

// Decoding, encoding and pixel-budget failures. what() is the library's own description
// where there is one.
class ImageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Largest image the program will allocate: 2^28 pixels (about 268 megapixels). A header
// that claims more fails before any pixel memory is taken.
inline constexpr std::uint64_t kMaxPixels = std::uint64_t{1} << 28;
// Throws ImageError when width x height is not a drawable size within kMaxPixels.
void check_image_size(std::int64_t width, std::int64_t height);

struct PaletteEntry {
    std::uint8_t r = 0, g = 0, b = 0, a = 255;
    bool operator==(const PaletteEntry&) const = default;
};

// A colour that marks a pixel fully transparent, for layouts without an alpha channel (PNG's
// tRNS of a grey or RGB image): the samples of that one pixel value, in the layout's own range
// (0 or 255 for bilevel); grey layouts use the first. Only bilevel, grey, 16-bit grey, RGB
// and 16-bit RGB images carry one.
struct ColourKey {
    std::array<std::uint16_t, 3> values{};
    bool operator==(const ColourKey&) const = default;
};

// Whether an image of `layout` can carry a colour key.
bool takes_colour_key(Layout layout);

// How the stored pixels are meant to be shown: the Exif orientation (1 = as stored, 2..8 the
// Exif codes for mirrored and turned pictures) and the embedded ICC colour profile (empty when
// there is none). Unlike other side information these travel with the pixels to every output.
struct DisplayInfo {
    int orientation = 1;
    std::vector<std::uint8_t> icc_profile;
    bool operator==(const DisplayInfo&) const = default;
};

// A decoded raster: width x height pixels of one layout, rows stored contiguously, samples
// in native byte order. Palette layouts carry their colour table, grey and RGB ones may carry
// a colour key; `comments` holds the text side information a decoder kept (JPEG COM
// segments), which the encoder writes back; `display` says how to show the pixels.
class Image {
public:
    Image() = default;
    // Zero-filled. Throws ImageError for sizes outside check_image_size.
    Image(int width, int height, Layout layout);
    // For a writer that fills every byte (the decoders): the pixel values are unspecified.
    // The memory of `spare` is used when it is large enough, so a worker's buffer serves one
    // file after another. Throws ImageError for sizes outside check_image_size.
    static Image uninitialised(int width, int height, Layout layout, ByteBuffer spare = {});
    // Zero-filled in the memory of `spare` when it is large enough. Fresh memory is zero
    // from the kernel already and is not written, so pixels nobody sets cost nothing.
    static Image zeroed(int width, int height, Layout layout, ByteBuffer spare = {});

    // A fresh image over `samples` (row after row, as row() lays them out). Throws ImageError
    // when the count does not fit the size and layout.
    static Image from_samples(int width, int height, Layout layout,
                              std::vector<std::uint8_t>&& samples);
    static Image from_samples(int width, int height, Layout layout, ByteBuffer&& samples);

    int width() const { return _width; }
    int height() const { return _height; }
    Layout layout() const { return _layout; }
    int channels() const { return channel_count(_layout); }
    bool empty() const { return _width == 0 || _height == 0; }
    std::size_t row_bytes() const { return _row_bytes; }

    std::uint8_t* row(int y) { return _data.data() + static_cast<std::size_t>(y) * _row_bytes; }
    const std::uint8_t* row(int y) const {
        return _data.data() + static_cast<std::size_t>(y) * _row_bytes;
    }
    ByteBuffer& bytes() { return _data; }
    const ByteBuffer& bytes() const { return _data; }
    // Takes the pixel memory away (for the next image), leaving this image empty.
    ByteBuffer take_buffer() &&;

    // One sample, whatever the sample type (slow path: tests, previews, odd layouts).
    double sample(int x, int y, int channel) const;
    void set_sample(int x, int y, int channel, double value);

    // The pixels inside `box`; where the box reaches outside the image the new pixels are
    // zero. Palette, colour key, comments and display information come along.
    Image crop(const TrimBox& box) const&;
    // The same, reusing this image's memory when the box lies inside it: the rows are moved
    // to the front of the buffer, so a large crop costs no fresh allocation.
    Image crop(const TrimBox& box) &&;

    std::vector<PaletteEntry> palette;
    std::optional<ColourKey> colour_key;
    std::vector<std::string> comments;
    DisplayInfo display;

private:
    // The size and layout set over `memory`, whose size the caller then sets.
    static Image sized_over(int width, int height, Layout layout, ByteBuffer memory);

    int _width = 0;
    int _height = 0;
    Layout _layout = Layout::Grey;
    std::size_t _row_bytes = 0;
    ByteBuffer _data;
};

// A fresh image holding only the given pixel values in row order (channel-interleaved),
// e.g. {r, g, b, r, g, b, ...} for RGB. Throws ImageError if the count does not match.
Image image_from_pixel_values(int width, int height, Layout layout,
                              const std::vector<double>& values);

// An 8-bit RGB rendering for display: palette through its table, CMYK and YCbCr converted,
// 16-bit, 32-bit and float scaled to 0..255, alpha and colour key dropped.
Image to_display_rgb(const Image& image);

// The picture as a viewer shows it: `image` mirrored and turned by the Exif `orientation`
// (2..8; any other value leaves it as stored). Same layout; palette, colour key, comments and display
// information come along, the latter with orientation 1 since the turn is done.
Image oriented_for_display(const Image& image, int orientation);

// The stored pixels that become `displayed` (a box in the picture as shown) once an image
// stored `width` x `height` is turned by `orientation`: oriented_for_display of the crop to
// this box equals the crop of the oriented image to `displayed`, zero fill included, without
// turning the whole image first.
TrimBox stored_box_of_displayed(const TrimBox& displayed, int width, int height, int orientation);

}  // namespace velmora
