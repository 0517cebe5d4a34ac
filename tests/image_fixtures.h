// Image files made by the libraries' own encoders (libpng, giflib, libtiff), so tests can
// feed the decoders and the pipeline files our encoders never wrote.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include <gif_lib.h>
#include <png.h>
#include <tiffio.h>

namespace velmora::test {

using Bytes = std::vector<std::uint8_t>;

struct PngPicture {
    int width = 1, height = 1, color_type = PNG_COLOR_TYPE_GRAY, bit_depth = 8;
    std::vector<Bytes> rows = {};  // as stored: sub-byte samples packed, 16-bit big-endian
    std::vector<png_color> palette = {};
    std::vector<png_byte> palette_alpha = {};
    std::optional<png_color_16> transparent_colour = {};  // tRNS for grey and RGB
    bool interlaced = false;
};

// The picture through libpng's writer, with its palette and tRNS; throws when libpng fails.
Bytes encode_png(const PngPicture& p);

struct GifFrame {
    int left = 0, top = 0, width = 1, height = 1;
    Bytes pixels = {};  // row-major, natural order
    bool interlaced = false;
    std::vector<GifColorType> local_palette = {};
    int transparent = NO_TRANSPARENT_COLOR;
};

struct GifPicture {
    int width = 1, height = 1, background = 0;
    std::vector<GifColorType> palette = {};
    std::vector<GifFrame> frames = {};
};

// The picture through giflib (GIF89a), each frame with its own control block and palette.
Bytes encode_gif(const GifPicture& p);

struct BmpPicture {
    std::uint32_t header_size = 40;
    std::int32_t width = 1, height = 1;
    std::uint16_t bit_count = 24;
    std::uint32_t compression = 0;
    std::vector<std::uint32_t> masks = {};  // inside V2+ headers, after a 40-byte one
    std::vector<std::array<std::uint8_t, 3>> palette = {};  // r, g, b
    std::uint32_t colours_used = 0;
    Bytes pixels = {};  // as stored
};

// The picture's headers, colour table and pixels, as BMP writers lay them out.
Bytes encode_bmp(const BmpPicture& p);

struct TiffPicture {
    std::uint32_t width = 40, height = 24;
    std::uint16_t bits = 8, samples = 1, photometric = PHOTOMETRIC_MINISBLACK;
    std::uint16_t compression = COMPRESSION_NONE;
    std::uint16_t planar = PLANARCONFIG_CONTIG;
    std::uint16_t extra_samples = 0;  // associated alpha when 1
    std::uint32_t rows_per_strip = 5;
    std::uint32_t tile = 0;  // tile side, 0 for strips
    std::uint16_t orientation = 0;  // 0: no tag
    Bytes icc = {};
    int pages = 1;
    bool colormap_8bit = false;  // the colour map written with 8-bit values, as some writers do
    // The sample value at (x, y) of sample s, within the bit depth.
    std::function<std::uint32_t(std::uint32_t, std::uint32_t, int)> value =
        [](std::uint32_t x, std::uint32_t y, int s) { return (x * 7 + y * 13 + s * 50) % 256; };

    std::uint32_t max() const { return bits >= 32 ? UINT32_MAX : (1u << bits) - 1; }
    std::uint32_t at(std::uint32_t x, std::uint32_t y, int s) const { return value(x, y, s) & max(); }
};

// The picture through libtiff (strips or tiles, every page), read back as the file's bytes.
Bytes tiff_bytes(TiffPicture p);

}  // namespace velmora::test
