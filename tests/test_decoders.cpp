// Decoders for PNG, GIF, WebP and BMP: each file arrives in its own pixel layout with the
// exact samples it stores, and bad input ends in ImageError. Inputs are made here with the
// libraries' own encoders (or by hand for BMP), plus a few public real-world files.

#include <gif_lib.h>
#include <gtest/gtest.h>
#include <png.h>
#include <webp/encode.h>
#include <webp/mux.h>
#include <zlib.h>

#include <array>
#include <climits>
#include <csetjmp>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <thread>

#include "engine/codecs/codecs.h"
#include "image_fixtures.h"
#include "test_support.h"

namespace velmora {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Every sample in row order, channel-interleaved.
std::vector<double> samples(const Image& img) {
    // Loops run y, then x, then channel, so the sample for (x, y, c) lands at index (y * width +
    // x) * channels + c; a 2x1 RGB image gives r0, g0, b0, r1, g1, b1, which is the order every
    // expected vector in this file is written in.
    std::vector<double> out;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            for (int c = 0; c < img.channels(); ++c) out.push_back(img.sample(x, y, c));
    return out;
}

// Gives the channels of one pixel, so real-world files can be checked at a few points instead of
// in full.
std::vector<double> pixel(const Image& img, int x, int y) {
    std::vector<double> out;
    for (int c = 0; c < img.channels(); ++c) out.push_back(img.sample(x, y, c));
    return out;
}

// An empty path gives empty bytes, and each caller treats empty bytes as a reason to skip rather
// than as a file to decode.
Bytes shared_file(const std::string& name) {
    const std::string path = test::shared_test_image(name);
    return path.empty() ? Bytes{} : test::read_bytes(path);
}

// Copies the first n bytes to build cut-off inputs; n must not be larger than bytes.size(), or the
// end iterator runs past the buffer.
Bytes prefix(const Bytes& bytes, std::size_t n) {
    return {bytes.begin(), bytes.begin() + static_cast<long>(n)};
}

// ---------------------------------------------------------------------------------------
// PNG

using test::PngPicture;
using test::encode_png;


// Entry i is (i, 255 - i, i / 2), so every entry differs from the others; with count at most 256
// each value fits a png_byte.
std::vector<png_color> ramp_palette(int count) {
    std::vector<png_color> palette = {};
    for (int i = 0; i < count; ++i)
        palette.push_back({static_cast<png_byte>(i), static_cast<png_byte>(255 - i),
                           static_cast<png_byte>(i / 2)});
    return palette;
}

// Reads the four big-endian bytes at `at` as a chunk's data length; for example 00 00 00 0D gives
// 13, the length of IHDR.
std::size_t chunk_length(const Bytes& png, std::size_t at) {
    return std::size_t{png[at]} << 24 | std::size_t{png[at + 1]} << 16 |
           std::size_t{png[at + 2]} << 8 | png[at + 3];
}

// Offset of a chunk's length field.
std::size_t find_chunk(const Bytes& png, const char* type) {
    // Starts after the 8-byte PNG signature and steps over length (4), type (4), data and CRC (4),
    // which is 12 + length per chunk. It stops once fewer than 8 bytes are left for a length and a
    // type, and it returns the first chunk of that type. It throws std::runtime_error, not
    // ImageError, so a broken test input cannot pass as an expected decoder error.
    for (std::size_t at = 8; at + 8 <= png.size(); at += 12 + chunk_length(png, at))
        if (std::memcmp(&png[at + 4], type, 4) == 0) return at;
    throw std::runtime_error(std::string("no chunk ") + type);
}

// The CRC covers the type and the data, which are length + 4 bytes from at + 4, and it is stored
// big-endian right after the data. Any edit to a chunk needs this call, or the decoder would
// reject the file on its checksum before reaching the case under test.
void fix_chunk_crc(Bytes& png, std::size_t at) {
    const std::size_t length = chunk_length(png, at);
    const uLong crc = crc32(0, &png[at + 4], static_cast<uInt>(length + 4));
    for (int i = 0; i < 4; ++i)
        png[at + 8 + length + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
}

// A valid file whose IHDR claims another size; the IDAT still holds the 1x1 image.
Bytes png_claiming_size(std::uint32_t width, std::uint32_t height) {
    // The IHDR data begins at ihdr + 8, with the width in bytes 8 to 11 and the height in bytes 12
    // to 15, both big-endian.
    Bytes png = encode_png({.rows = {{0}}});
    const std::size_t ihdr = find_chunk(png, "IHDR");
    // Shifts of 24, 16, 8 and 0 write the most significant byte first; a width of 100000
    // (0x000186A0) becomes 00 01 86 A0.
    for (int i = 0; i < 4; ++i) {
        png[ihdr + 8 + i] = static_cast<std::uint8_t>(width >> (24 - 8 * i));
        png[ihdr + 12 + i] = static_cast<std::uint8_t>(height >> (24 - 8 * i));
    }
    // Without a new CRC the edited header would fail its checksum, and the size checks under test
    // would never run.
    fix_chunk_crc(png, ihdr);
    return png;
}

// One row of one PNG colour type and bit depth, with the layout and samples the decoder must give
// for it.
struct PngCase {
    const char* name;
    int color_type, bit_depth, width;
    Bytes row;
    Layout layout;
    std::vector<double> expected;
    bool with_transparent_colour = false;  // tRNS: grey 1, RGB 7, 8, 9
    // Expected colour key; it stays empty in every case that writes no tRNS.
    std::optional<ColourKey> key = {};
};

TEST(PngDecoder, EachColourTypeAndDepthKeepsItsLayoutAndValues) {
    // Short aliases for the libpng colour types keep each table row on one or two lines.
    constexpr int G = PNG_COLOR_TYPE_GRAY, GA = PNG_COLOR_TYPE_GRAY_ALPHA,
                  P = PNG_COLOR_TYPE_PALETTE, C = PNG_COLOR_TYPE_RGB, CA = PNG_COLOR_TYPE_RGB_ALPHA;
    // Low depths are unpacked from the most significant bit first and grey samples are scaled to
    // 0-255. Grey 2-bit 00 01 10 11 becomes 0, 85, 170, 255 (times 85), and grey 4-bit nibbles 0,
    // 15, 7 become 0, 255, 119 (times 17). 16-bit samples are read big-endian, so 0x12 0x34
    // becomes 0x1234. Palette indices keep their raw values. A grey tRNS value is scaled like the
    // samples: 1 becomes 255 at 1 bit and 85 at 2 bits.
    const std::vector<PngCase> cases = {
        // clang-format off
        {"grey 1-bit", G, 1, 10, {0b10110000, 0b01000000}, Layout::Bilevel,
         {255, 0, 255, 255, 0, 0, 0, 0, 0, 255}},
        {"grey 2-bit scaled", G, 2, 4, {0b00011011}, Layout::Grey, {0, 85, 170, 255}},
        {"grey 4-bit scaled", G, 4, 3, {0x0F, 0x70}, Layout::Grey, {0, 255, 119}},
        {"grey 8-bit", G, 8, 3, {0, 128, 255}, Layout::Grey, {0, 128, 255}},
        {"grey 16-bit in native order", G, 16, 2, {0x12, 0x34, 0xFF, 0x01}, Layout::Grey16,
         {0x1234, 0xFF01}},
        {"grey+alpha 8-bit", GA, 8, 2, {10, 20, 30, 40}, Layout::GreyAlpha, {10, 20, 30, 40}},
        {"grey+alpha 16-bit in native order", GA, 16, 1, {0xAB, 0xCD, 0x12, 0x34}, Layout::GreyAlpha16,
         {0xABCD, 0x1234}},
        {"RGB 8-bit", C, 8, 2, {1, 2, 3, 250, 251, 252}, Layout::RGB, {1, 2, 3, 250, 251, 252}},
        {"RGB 16-bit in native order", C, 16, 1, {0x10, 0xFF, 0x20, 0x00, 0x30, 0x80}, Layout::RGB16,
         {0x10FF, 0x2000, 0x3080}},
        {"RGBA 8-bit", CA, 8, 1, {1, 2, 3, 4}, Layout::RGBA, {1, 2, 3, 4}},
        {"RGBA 16-bit in native order", CA, 16, 1, {0xA0, 1, 0xB0, 2, 0xC0, 3, 0xD0, 4}, Layout::RGBA16,
         {0xA001, 0xB002, 0xC003, 0xD004}},
        {"palette 1-bit indices", P, 1, 9, {0b10100000, 0b10000000}, Layout::Palette,
         {1, 0, 1, 0, 0, 0, 0, 0, 1}},
        {"palette 2-bit indices", P, 2, 4, {0b11100100}, Layout::Palette, {3, 2, 1, 0}},
        {"palette 4-bit indices", P, 4, 3, {0xF1, 0x20}, Layout::Palette, {15, 1, 2}},
        {"palette 8-bit indices", P, 8, 3, {200, 0, 17}, Layout::Palette, {200, 0, 17}},
        {"grey 1-bit tRNS as a key of 255", G, 1, 2, {0b01000000}, Layout::Bilevel, {0, 255}, true,
         ColourKey{{255, 0, 0}}},
        {"grey 2-bit tRNS spread like the samples", G, 2, 2, {0b01100000}, Layout::Grey, {85, 170}, true,
         ColourKey{{85, 0, 0}}},
        {"grey 8-bit tRNS", G, 8, 2, {7, 9}, Layout::Grey, {7, 9}, true, ColourKey{{1, 0, 0}}},
        {"grey 16-bit tRNS", G, 16, 1, {0, 1}, Layout::Grey16, {1}, true, ColourKey{{1, 0, 0}}},
        {"RGB tRNS", C, 8, 1, {7, 8, 9}, Layout::RGB, {7, 8, 9}, true, ColourKey{{7, 8, 9}}},
        {"RGB 16-bit tRNS", C, 16, 1, {0, 7, 0, 8, 0, 9}, Layout::RGB16, {7, 8, 9}, true,
         ColourKey{{7, 8, 9}}},
        // clang-format on
    };
    for (const PngCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case is a single row, so its expected samples are that row alone and the height
        // must come out as 1.
        PngPicture p{.width = c.width,
                     .color_type = c.color_type,
                     .bit_depth = c.bit_depth,
                     .rows = {c.row}};
        // A palette of exactly 2^depth entries makes every index the row can hold a valid entry.
        if (c.color_type == P) p.palette = ramp_palette(1 << c.bit_depth);
        // The png_color_16 fields run index, red, green, blue, grey; the grey cases expect the key
        // from grey 1 and the RGB cases from red, green, blue 7, 8, 9.
        if (c.with_transparent_colour) p.transparent_colour = png_color_16{0, 7, 8, 9, 1};
        const Image img = decode_image(encode_png(p));
        EXPECT_EQ(img.layout(), c.layout);
        EXPECT_EQ(img.width(), c.width);
        EXPECT_EQ(img.height(), 1);
        // Comparing the whole sample vector checks both the unpacking order and the scaling in one
        // step.
        EXPECT_EQ(samples(img), c.expected);
        EXPECT_EQ(img.colour_key, c.key);
    }
}

TEST(PngDecoder, PaletteComesFromPlteWithAlphaFromTrns) {
    // Indices 2, 1, 0 point at the palette in reverse, so a decoder that wrote colours instead of
    // indices, or mixed up the order, would not match.
    PngPicture p{
        .width = 3, .color_type = PNG_COLOR_TYPE_PALETTE, .bit_depth = 8, .rows = {{2, 1, 0}}};
    p.palette = {{10, 20, 30}, {40, 50, 60}, {70, 80, 90}};
    // Two alpha values for three entries checks the short-tRNS rule that the comment describes.
    p.palette_alpha = {0, 128};  // shorter than the palette: the rest stays opaque
    const Image img = decode_image(encode_png(p));
    ASSERT_EQ(img.layout(), Layout::Palette);
    EXPECT_EQ(samples(img), (std::vector<double>{2, 1, 0}));
    // Alpha 0 and 128 come from tRNS, and entry 2, which tRNS does not reach, gets 255.
    EXPECT_EQ(img.palette,
              (std::vector<PaletteEntry>{{10, 20, 30, 0}, {40, 50, 60, 128}, {70, 80, 90, 255}}));
}

TEST(PngDecoder, InterlacedFileGivesRowsInPlace) {
    // Neither 13 nor 11 is a multiple of 8, so the Adam7 passes end in partial blocks, which is
    // where row placement is easiest to get wrong.
    PngPicture p{.width = 13, .height = 11, .color_type = PNG_COLOR_TYPE_RGB, .interlaced = true};
    std::vector<double> expected;
    for (int y = 0; y < p.height; ++y) {
        Bytes row;
        for (int x = 0; x < p.width; ++x)
            for (int c = 0; c < 3; ++c) {
                // Each sample depends on x, y and the channel and is truncated to 8 bits; for
                // example x = 12, y = 10, c = 2 gives 362, stored as 106.
                row.push_back(static_cast<std::uint8_t>(x * 16 + y + c * 80));
                expected.push_back(row.back());
            }
        p.rows.push_back(row);
    }
    const Image img = decode_image(encode_png(p));
    EXPECT_EQ(img.layout(), Layout::RGB);
    EXPECT_EQ(samples(img), expected);
}

// A pixel position with the channel values it must decode to.
struct SuitePixel {
    int x, y;
    std::vector<double> value;
};

// The files are all 32x32, so the sizes are checked once in the loop for every file.
TEST(PngDecoder, PngSuiteFilesDecodeToKnownValues) {
    // Values read from the files with an independent decoder.
    const struct {
        const char* file;
        Layout layout;
        std::vector<SuitePixel> pixels;
    } cases[] = {
        // clang-format off
        {"basn0g01.png", Layout::Bilevel, {{0, 0, {255}}, {31, 0, {0}}, {5, 17, {255}}}},
        {"basn0g02.png", Layout::Grey, {{0, 0, {0}}, {31, 0, {255}}, {5, 17, {85}}}},
        {"basn0g08.png", Layout::Grey, {{31, 0, {31}}, {5, 17, {39}}, {20, 31, {8}}}},
        {"basn0g16.png", Layout::Grey16, {{31, 0, {47871}}, {5, 17, {20224}}, {20, 31, {61952}}}},
        {"basn2c08.png", Layout::RGB,
         {{31, 0, {255, 255, 224}}, {5, 17, {218, 255, 255}}, {20, 31, {11, 11, 11}}}},
        {"basn3p08.png", Layout::Palette, {{0, 0, {165}}, {31, 0, {254}}, {20, 31, {39}}}},
        {"basn4a08.png", Layout::GreyAlpha,
         {{0, 0, {255, 0}}, {5, 17, {115, 41}}, {20, 31, {0, 164}}}},
        {"basn6a08.png", Layout::RGBA,
         {{0, 0, {255, 0, 8, 0}}, {5, 17, {4, 255, 31, 41}}, {20, 31, {0, 32, 255, 164}}}},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const Bytes bytes = shared_file(c.file);
        // GTEST_SKIP returns from the whole test body, so one missing file skips all remaining
        // cases and the palette check below as well.
        if (bytes.empty()) GTEST_SKIP() << "shared test images not present";
        const Image img = decode_image(bytes);
        EXPECT_EQ(img.layout(), c.layout);
        EXPECT_EQ(img.width(), 32);
        EXPECT_EQ(img.height(), 32);
        for (const SuitePixel& p : c.pixels)
            EXPECT_EQ(pixel(img, p.x, p.y), p.value) << p.x << "," << p.y;
    }
    // This line is reached only when the loop did not skip, so the file is known to be present.
    const Image palette = decode_image(shared_file("basn3p08.png"));
    ASSERT_EQ(palette.palette.size(), 256u);
    // Index 165 at (0, 0) and index 39 at (20, 31) above are raw indices; these entries are their
    // colours from PLTE, opaque because the file gives no alpha.
    EXPECT_EQ(palette.palette[0], (PaletteEntry{34, 68, 0, 255}));
    EXPECT_EQ(palette.palette[39], (PaletteEntry{254, 255, 255, 255}));
}

TEST(PngDecoder, InterlacedPngSuiteFileMatchesItsPlainTwin) {
    const Bytes plain = shared_file("basn2c08.png"), interlaced = shared_file("ibasn2c08.png");
    if (plain.empty() || interlaced.empty()) GTEST_SKIP() << "shared test images not present";
    const Image a = decode_image(plain), b = decode_image(interlaced);
    EXPECT_EQ(b.layout(), Layout::RGB);
    // The interlaced file has to give a buffer identical byte for byte to its plain twin, not only
    // the same spot values.
    EXPECT_EQ(a.bytes(), b.bytes());
}

Bytes noisy_rgb_png() {
    // 64x64 random RGB barely compresses, so the IDAT is long enough to be cut in the middle.
    PngPicture p{.width = 64, .height = 64, .color_type = PNG_COLOR_TYPE_RGB};
    // A fixed seed makes std::mt19937 give the same sequence on every run, so every test that uses
    // this file decodes the same bytes.
    std::mt19937 random(7);
    for (int y = 0; y < p.height; ++y) {
        Bytes row(3 * p.width);
        // Only the low 8 bits of each 32-bit draw are kept.
        for (auto& v : row) v = static_cast<std::uint8_t>(random());
        p.rows.push_back(row);
    }
    return encode_png(p);
}

TEST(PngDecoder, TruncatedFileThrows) {
    const Bytes png = noisy_rgb_png();
    const std::size_t idat = find_chunk(png, "IDAT");
    // 8 bytes leaves only the signature; 20 stops inside the IHDR data, which runs from byte 16 to
    // byte 28; idat + 10 stops two bytes into the image data; size - 12 removes exactly the
    // 12-byte IEND chunk.
    for (std::size_t cut :
         {std::size_t{8}, std::size_t{20}, idat + 10, png.size() / 2, png.size() - 12}) {
        SCOPED_TRACE(cut);
        EXPECT_THROW(decode_png(prefix(png, cut)), ImageError);
    }
}

TEST(PngDecoder, CorruptChunkChecksumThrows) {
    Bytes base = noisy_rgb_png();
    // An ancillary chunk to spoil as well: a tEXt before IDAT.
    const Bytes text = {0, 0, 0, 5, 't', 'E', 'X', 't', 'a', 0, 'b', 'c', 'd', 0, 0, 0, 0};
    const std::size_t idat = find_chunk(base, "IDAT");
    // Inserting at the IDAT offset puts tEXt where IDAT was and moves IDAT 17 bytes later, so
    // `idat` now points at the new chunk.
    base.insert(base.begin() + static_cast<long>(idat), text.begin(), text.end());
    fix_chunk_crc(base, idat);
    // The baseline has to decode, so each failure below comes from the one flipped bit and not
    // from the inserted chunk.
    ASSERT_NO_THROW(decode_png(base));
    for (const char* chunk : {"IHDR", "tEXt", "IDAT"}) {
        SCOPED_TRACE(chunk);
        Bytes png = base;
        const std::size_t at = find_chunk(png, chunk);
        // Flips the lowest bit of the first CRC byte. tEXt is included because a chunk the decoder
        // does not need must still be rejected when its checksum is wrong.
        png[at + 8 + chunk_length(png, at)] ^= 0x01;
        EXPECT_THROW(decode_png(png), ImageError);
    }
}

TEST(PngDecoder, ImpossibleSizeInHeaderThrowsBeforeAllocating) {
    const struct {
        std::uint32_t width, height;
        const char* message;
    } cases[] = {
        {100000, 100000, "画像が大きすぎます"},
        {std::uint32_t{1} << 29, 1, "exceeds user limit"},
        {0, 1, "IHDR"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        // try/catch instead of EXPECT_THROW so the message can be inspected; an exception of any
        // other type leaves the test and fails it.
        try {
            decode_png(png_claiming_size(c.width, c.height));
            ADD_FAILURE() << "no exception";
        } catch (const ImageError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

// A 1x1 grey PNG whose image data goes on with `trailing` zero bytes after its one row.
Bytes png_with_data_past_the_image(std::size_t trailing) {
    // An unfiltered zlib stream: filter type 0 (None), then the one grey pixel 128, then
    // `trailing` zero bytes.
    Bytes raw = {0, 128};  // filter byte, the pixel
    raw.resize(2 + trailing, 0);
    // compressBound gives the largest size compress2 can need; compress2 then replaces `size` with
    // the real length, and the buffer is cut to that length.
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    Bytes idat(size);
    if (compress2(idat.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 9) != Z_OK)
        throw std::runtime_error("compress2 failed");
    idat.resize(size);
    // The image is encoded with the same pixel so that, with trailing at 0, the new stream decodes
    // to the same picture.
    Bytes png = encode_png({.rows = {{128}}});
    const std::size_t at = find_chunk(png, "IDAT");
    const std::size_t old_length = chunk_length(png, at);
    // The old data is removed and the new stream is put in its place; the length field and then
    // the CRC are rewritten to match.
    png.erase(png.begin() + static_cast<long>(at + 8), png.begin() + static_cast<long>(at + 8 + old_length));
    png.insert(png.begin() + static_cast<long>(at + 8), idat.begin(), idat.end());
    // Big-endian length, the same byte order chunk_length reads back.
    for (int i = 0; i < 4; ++i) png[at + i] = static_cast<std::uint8_t>(idat.size() >> (24 - 8 * i));
    fix_chunk_crc(png, at);
    return png;
}

// 64 MB of zeros after the only row (about 64 KB compressed): libpng would inflate all of it
// to look for the end of the stream.
TEST(PngDecoder, ImageDataFarPastTheLastRowThrows) {
    // With no trailing bytes the file is valid and gives the single sample 128, so the failure
    // below can only come from the extra data.
    const Bytes sound = png_with_data_past_the_image(0);
    ASSERT_EQ(samples(decode_png(sound)), std::vector<double>{128});
    try {
        // 64 << 20 is 67108864 zero bytes after the one row.
        decode_png(png_with_data_past_the_image(std::size_t{64} << 20));
        ADD_FAILURE() << "no exception";
    } catch (const ImageError& e) {
        EXPECT_NE(std::string(e.what()).find("最後の行を過ぎてもはるかに続いています"), std::string::npos)
            << e.what();
    }
}

// ---------------------------------------------------------------------------------------
// GIF

using test::GifFrame;
using test::GifPicture;
using test::encode_gif;


// The logical screen descriptor follows the 6-byte GIF signature; bytes 6-7 hold the width and
// bytes 8-9 the height, each little-endian, so 300 is written as 0x2C 0x01.
void set_screen_size(Bytes& gif, int width, int height) {
    gif[6] = static_cast<std::uint8_t>(width), gif[7] = static_cast<std::uint8_t>(width >> 8);
    gif[8] = static_cast<std::uint8_t>(height), gif[9] = static_cast<std::uint8_t>(height >> 8);
}

// Four colours fill a 2-bit table exactly; index 3 is kept as the background colour in the
// placement tests.
const std::vector<GifColorType> kFourColours = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {9, 8, 7}};

// GIF colour tables hold no alpha, so every expected entry is opaque (255) unless a test lowers
// one.
std::vector<PaletteEntry> entries(const std::vector<GifColorType>& colours) {
    std::vector<PaletteEntry> out;
    for (const auto& c : colours) out.push_back({c.Red, c.Green, c.Blue, 255});
    return out;
}

// A 4x2 frame that covers the whole 4x2 screen, with every index used twice.
GifPicture single_frame_gif() {
    return {.width = 4,
            .height = 2,
            .palette = kFourColours,
            .frames = {{.width = 4, .height = 2, .pixels = {0, 1, 2, 3, 3, 2, 1, 0}}}};
}

TEST(GifDecoder, KeepsIndicesAndGlobalPalette) {
    const Image img = decode_image(encode_gif(single_frame_gif()));
    ASSERT_EQ(img.layout(), Layout::Palette);
    EXPECT_EQ(img.width(), 4);
    EXPECT_EQ(img.height(), 2);
    EXPECT_EQ(samples(img), (std::vector<double>{0, 1, 2, 3, 3, 2, 1, 0}));
    EXPECT_EQ(img.palette, entries(kFourColours));
}

TEST(GifDecoder, LocalPaletteTakesPrecedence) {
    GifPicture p = single_frame_gif();
    // Eight entries, unlike the global table's four, so the palette size alone shows which table
    // was used.
    const std::vector<GifColorType> local = {{1, 1, 1}, {2, 2, 2}, {3, 3, 3}, {4, 4, 4},
                                             {5, 5, 5}, {6, 6, 6}, {7, 7, 7}, {8, 8, 8}};
    p.frames[0].local_palette = local;
    EXPECT_EQ(decode_image(encode_gif(p)).palette, entries(local));
}

TEST(GifDecoder, TransparentIndexHasZeroAlpha) {
    GifPicture p = single_frame_gif();
    p.frames[0].transparent = 2;
    std::vector<PaletteEntry> expected = entries(kFourColours);
    // Only the entry named by the graphic control block becomes transparent; the other entries
    // stay at 255.
    expected[2].a = 0;
    EXPECT_EQ(decode_image(encode_gif(p)).palette, expected);
}

TEST(GifDecoder, OnlyTheFirstFrameIsDecoded) {
    GifPicture p = single_frame_gif();
    // A second frame of all 1s, so any value taken from it would change the samples.
    p.frames.push_back({.width = 4, .height = 2, .pixels = Bytes(8, 1)});
    EXPECT_EQ(samples(decode_image(encode_gif(p))), (std::vector<double>{0, 1, 2, 3, 3, 2, 1, 0}));
}

TEST(GifDecoder, FramePlacementOnTheCanvas) {
    // Both frames start one row down and at least one column in, so the background shows above and
    // to the left of them.
    const GifFrame two_by_two{.left = 1, .top = 1, .width = 2, .height = 2, .pixels = {0, 1, 2, 0}};
    const GifFrame three_by_three{
        .left = 2, .top = 1, .width = 3, .height = 3, .pixels = {0, 1, 2, 2, 1, 0, 1, 1, 1}};
    const struct {
        const char* name;
        GifFrame frame;
        int screen_width, screen_height;  // written into the file after encoding
        int width, height;
        std::vector<double> expected;
    } cases[] = {
        // clang-format off
        {"smaller than the screen: background around it", two_by_two, 4, 3, 4, 3,
         {3, 3, 3, 3,
          3, 0, 1, 3,
          3, 2, 0, 3}},
        {"reaching past the screen: clipped", three_by_three, 4, 3, 4, 3,
         {3, 3, 3, 3,
          3, 3, 0, 1,
          3, 3, 2, 1}},
        {"zero screen size: the frame is the picture", two_by_two, 0, 0, 2, 2, {0, 1, 2, 0}},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The file is always encoded with an 8x8 screen that holds the frame; the screen size
        // being tested is written in afterwards.
        Bytes gif = encode_gif({.width = 8,
                                .height = 8,
                                .background = 3,
                                .palette = kFourColours,
                                .frames = {c.frame}});
        set_screen_size(gif, c.screen_width, c.screen_height);
        const Image img = decode_image(gif);
        EXPECT_EQ(img.width(), c.width);
        EXPECT_EQ(img.height(), c.height);
        EXPECT_EQ(samples(img), c.expected);
    }
}

// Indices 0 to 32 give each pixel its own value, so a row put in the wrong place changes the
// result.
TEST(GifDecoder, InterlacedFrameIsDeinterlaced) {
    GifFrame f{.width = 3, .height = 11, .interlaced = true};
    for (int i = 0; i < f.width * f.height; ++i) f.pixels.push_back(static_cast<std::uint8_t>(i));
    // 64 entries is the smallest power-of-two colour table that holds indices up to 32.
    const std::vector<GifColorType> palette(64, GifColorType{0, 0, 0});
    const Image img =
        decode_image(encode_gif({.width = 3, .height = 11, .palette = palette, .frames = {f}}));
    // After deinterlacing, the indices must come back in plain raster order, 0 to 32.
    EXPECT_EQ(samples(img), std::vector<double>(f.pixels.begin(), f.pixels.end()));
}

// The rows below the canvas are never decoded: with them cut off, the file still decodes.
TEST(GifDecoder, RowsBelowTheCanvasAreNotRead) {
    // 256 rows of random 2-bit indices make the image data long enough that cutting the file in
    // half removes most rows.
    GifFrame f{.width = 16, .height = 256};
    std::mt19937 random(3);
    for (int i = 0; i < f.width * f.height; ++i) f.pixels.push_back(random() % 4);
    Bytes gif = encode_gif({.width = 16, .height = 256, .palette = kFourColours, .frames = {f}});
    // A 2-row screen means only the first 32 indices can show.
    set_screen_size(gif, 16, 2);
    const Image img = decode_gif(prefix(gif, gif.size() / 2));
    // Only the first two rows (2 x 16 indices) are compared; the half of the file that is missing
    // lies below the canvas.
    EXPECT_EQ(samples(img), std::vector<double>(f.pixels.begin(), f.pixels.begin() + 32));
}

TEST(GifDecoder, InterlacedFrameClippedByTheCanvas) {
    GifFrame f{.width = 3, .height = 11, .interlaced = true};
    for (int i = 0; i < f.width * f.height; ++i) f.pixels.push_back(static_cast<std::uint8_t>(i));
    const std::vector<GifColorType> palette(64, GifColorType{0, 0, 0});
    Bytes gif = encode_gif({.width = 3, .height = 11, .palette = palette, .frames = {f}});
    // Only rows 0-4 fit; interlaced passes write them in the order 0, 4, 2, 1, 3, taking each from
    // a different pass, so each pass has to land on the canvas.
    set_screen_size(gif, 3, 5);
    // 15 indices are the first five rows of the 3-wide frame.
    EXPECT_EQ(samples(decode_gif(gif)), std::vector<double>(f.pixels.begin(), f.pixels.begin() + 15));
}

TEST(GifDecoder, BadFilesThrow) {
    const Bytes good = encode_gif(single_frame_gif());
    // 6 bytes of signature, 7 of screen descriptor and 12 for a four-colour table (4 x 3 bytes)
    // reach the point where the first block starts.
    Bytes bad_record = prefix(good, 13 + 12);  // header, screen, 4-colour table
    // 'X' is none of the block introducers GIF allows there (0x2C image, 0x21 extension, 0x3B
    // trailer).
    bad_record.push_back('X');
    const struct {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"empty", {}},
        {"signature only", prefix(good, 6)},
        {"cut in the colour table", prefix(good, 16)},
        {"cut in the image data", prefix(good, good.size() - 4)},
        {"no image before the trailer",
         encode_gif({.width = 4, .height = 2, .palette = kFourColours})},
        {"unknown record", bad_record},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(decode_gif(c.bytes), ImageError);
    }
}

// ---------------------------------------------------------------------------------------
// WebP

Bytes take_webp(std::uint8_t* data, std::size_t size) {
    // The bytes are copied before WebPFree releases the encoder's buffer; a size of 0 from a
    // failed encode gives an empty vector, which is reported here.
    Bytes out(data, data + size);
    WebPFree(data);
    if (out.empty()) throw std::runtime_error("WebP encoding failed");
    return out;
}

Bytes lossless_webp(const Bytes& pixels, int width, int height, bool alpha) {
    std::uint8_t* out = nullptr;
    const int channels = alpha ? 4 : 3;
    // The row stride is width * channels because the pixels are tightly packed.
    const std::size_t size =
        alpha ? WebPEncodeLosslessRGBA(pixels.data(), width, height, width * channels, &out)
              : WebPEncodeLosslessRGB(pixels.data(), width, height, width * channels, &out);
    return take_webp(out, size);
}

Bytes gradient(int width, int height, int channels, int seed) {
    Bytes out;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < channels; ++c)
                out.push_back(static_cast<std::uint8_t>(c == 3 ? 40 + x * 20
                                                               : seed + x * 30 + y * 7 + c * 50));
    return out;
}

TEST(WebPDecoder, LosslessStillImagesDecodeExactly) {
    Bytes opaque_rgba = gradient(5, 4, 4, 0);
    // Every alpha is set to 255 so the third case is fully opaque.
    for (std::size_t i = 3; i < opaque_rgba.size(); i += 4) opaque_rgba[i] = 255;
    Bytes opaque_rgb;
    for (std::size_t i = 0; i < opaque_rgba.size(); ++i)
        if (i % 4 != 3) opaque_rgb.push_back(opaque_rgba[i]);
    const struct {
        const char* name;
        Bytes pixels;
        bool encode_alpha;
        Layout layout;
        Bytes expected;
    } cases[] = {
        {"RGB", gradient(5, 4, 3, 1), false, Layout::RGB, gradient(5, 4, 3, 1)},
        {"RGBA with translucency", gradient(5, 4, 4, 2), true, Layout::RGBA, gradient(5, 4, 4, 2)},
        {"RGBA fully opaque: no alpha in the file", opaque_rgba, true, Layout::RGB, opaque_rgb},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Image img = decode_image(lossless_webp(c.pixels, 5, 4, c.encode_alpha));
        EXPECT_EQ(img.layout(), c.layout);
        EXPECT_EQ(img.width(), 5);
        EXPECT_EQ(img.height(), 4);
        EXPECT_EQ(img.bytes(), c.expected);
    }
}

Bytes animated_webp(const std::vector<Bytes>& frames, int width, int height) {
    WebPAnimEncoderOptions options;
    WebPAnimEncoderOptionsInit(&options);
    WebPAnimEncoder* encoder = WebPAnimEncoderNew(width, height, &options);
    WebPConfig config;
    WebPConfigInit(&config);
    // Lossless with exact keeps RGB values even under fully transparent alpha, so each frame
    // decodes to its input bytes exactly.
    config.lossless = 1;
    config.exact = 1;
    int timestamp = 0;
    for (const Bytes& rgba : frames) {
        WebPPicture picture;
        WebPPictureInit(&picture);
        picture.use_argb = 1;
        // The size is set before the import so the RGBA rows are read into a picture of the right
        // size.
        picture.width = width, picture.height = height;
        WebPPictureImportRGBA(&picture, rgba.data(), width * 4);
        WebPAnimEncoderAdd(encoder, &picture, timestamp, &config);
        WebPPictureFree(&picture);
        // Frames are 100 ms apart; the timestamps must increase from one frame to the next.
        timestamp += 100;
    }
    // A null frame ends the animation and sets the last frame's duration from this timestamp.
    WebPAnimEncoderAdd(encoder, nullptr, timestamp, nullptr);
    WebPData data;
    WebPDataInit(&data);
    // No return value is checked; if assembly fails, `data` stays as WebPDataInit left it and the
    // result is empty, which the callers assert against.
    WebPAnimEncoderAssemble(encoder, &data);
    WebPAnimEncoderDelete(encoder);
    Bytes out(data.bytes, data.bytes + data.size);
    WebPDataClear(&data);
    return out;
}

TEST(WebPDecoder, AnimationGivesItsFirstFrame) {
    Bytes first = gradient(6, 5, 4, 3);
    // The first frame is made fully opaque while the second is translucent (all 200).
    for (std::size_t i = 3; i < first.size(); i += 4) first[i] = 255;
    const Bytes second(first.size(), 200);
    const Bytes webp = animated_webp({first, second}, 6, 5);
    ASSERT_FALSE(webp.empty());
    const Image img = decode_image(webp);
    // Unlike the opaque still image above, the animation is expected as RGBA although its first
    // frame is opaque.
    EXPECT_EQ(img.layout(), Layout::RGBA);
    EXPECT_EQ(img.width(), 6);
    EXPECT_EQ(img.height(), 5);
    EXPECT_EQ(img.bytes(), first);
}

TEST(WebPDecoder, CorruptFilesThrow) {
    const Bytes still = lossless_webp(gradient(40, 30, 3, 0), 40, 30, false);
    const Bytes animated = animated_webp({gradient(6, 5, 4, 0), Bytes(120, 9)}, 6, 5);
    Bytes bad_chunk = still;
    // Bytes 12-15 hold the first chunk's type, right after the 12-byte RIFF header (RIFF, size,
    // WEBP).
    std::memcpy(&bad_chunk[12], "XXXX", 4);
    Bytes garbage_bitstream = still;
    // The VP8L header (signature, size, version) stays; the entropy-coded data after it goes.
    for (std::size_t i = 25; i < garbage_bitstream.size(); ++i) garbage_bitstream[i] = 0xFF;
    const struct {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"empty", {}},
        {"RIFF header only", prefix(still, 12)},
        {"still cut in half", prefix(still, still.size() / 2)},
        {"still missing its last bytes", prefix(still, still.size() - 3)},
        {"unknown first chunk", bad_chunk},
        {"garbage bitstream", garbage_bitstream},
        {"animation cut in half", prefix(animated, animated.size() / 2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            decode_webp(c.bytes);
            ADD_FAILURE() << "no exception";
        } catch (const ImageError& e) {
            // rfind(prefix, 0) == 0 checks that the message starts with the prefix, so every WebP
            // failure has to use that exact opening text.
            EXPECT_EQ(std::string(e.what()).rfind("WebP のデコードに失敗しました: ", 0), 0u) << e.what();
        }
    }
}

// ---------------------------------------------------------------------------------------
// BMP

using test::BmpPicture;
using test::encode_bmp;

// Rows as stored, each padded to four bytes.
Bytes padded_rows(const std::vector<Bytes>& rows) {
    Bytes out;
    // `out` stays a multiple of four after each row, so rounding the total pads exactly the row
    // just added; a 9-byte row takes 12 bytes.
    for (const Bytes& row : rows) {
        out.insert(out.end(), row.begin(), row.end());
        out.resize((out.size() + 3) / 4 * 4, 0);
    }
    return out;
}

// Entry i is the grey (i, i, i), so a palette index and its colour have the same value; count must
// stay at most 256.
std::vector<std::array<std::uint8_t, 3>> grey_palette(int count) {
    std::vector<std::array<std::uint8_t, 3>> out;
    for (int i = 0; i < count; ++i)
        out.push_back({static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i),
                       static_cast<std::uint8_t>(i)});
    return out;
}

// A 3x2 picture stored bottom row first, as BGR.
const Bytes kBgrRows =
    padded_rows({{30, 20, 10, 60, 50, 40, 90, 80, 70}, {3, 2, 1, 6, 5, 4, 9, 8, 7}});

TEST(BmpDecoder, EachPixelFormatKeepsItsLayoutAndValues) {
    // BMP compression codes: 1 is RLE8, 2 is RLE4, 3 is bitfields.
    constexpr std::uint32_t kRle8 = 1, kRle4 = 2, kBitfields = 3;
    // Red, green, blue and alpha masks, each on its own byte of a 32-bit pixel.
    const std::vector<std::uint32_t> bgra = {0xFF0000, 0xFF00, 0xFF, 0xFF000000};
    const struct {
        const char* name;
        BmpPicture bmp;
        Layout layout;
        std::vector<double> expected;
    } cases[] = {
        // clang-format off
        {"24-bit bottom-up", {.width = 3, .height = 2, .pixels = kBgrRows}, Layout::RGB,
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 20, 30, 40, 50, 60, 70, 80, 90}},
        {"24-bit top-down", {.width = 3, .height = -2, .pixels = kBgrRows}, Layout::RGB,
         {10, 20, 30, 40, 50, 60, 70, 80, 90, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {"24-bit core header", {.header_size = 12, .width = 3, .height = 2, .pixels = kBgrRows},
         Layout::RGB, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 20, 30, 40, 50, 60, 70, 80, 90}},
        {"32-bit plain: fourth byte unused",
         {.width = 2, .bit_count = 32, .pixels = {3, 2, 1, 99, 6, 5, 4, 0}},
         Layout::RGB, {1, 2, 3, 4, 5, 6}},
        {"32-bit V5 bitfields with alpha",
         {.header_size = 124, .width = 2, .bit_count = 32, .compression = kBitfields,
          .masks = bgra, .pixels = {3, 2, 1, 128, 6, 5, 4, 255}},
         Layout::RGBA, {1, 2, 3, 128, 4, 5, 6, 255}},
        {"32-bit V3 plain with alpha mask",
         {.header_size = 56, .width = 1, .bit_count = 32, .masks = bgra, .pixels = {3, 2, 1, 77}},
         Layout::RGBA, {1, 2, 3, 77}},
        {"32-bit V4 bitfields, zero alpha mask",
         {.header_size = 108, .width = 1, .bit_count = 32, .compression = kBitfields,
          .masks = {0xFF0000, 0xFF00, 0xFF, 0}, .pixels = {3, 2, 1, 77}},
         Layout::RGB, {1, 2, 3}},
        {"32-bit bitfields after the header, R in the low byte",
         {.width = 1, .bit_count = 32, .compression = kBitfields,
          .masks = {0xFF, 0xFF00, 0xFF0000}, .pixels = {1, 2, 3, 0}},
         Layout::RGB, {1, 2, 3}},
        {"16-bit default 5-5-5", {.width = 2, .bit_count = 16, .pixels = {0x10, 0x7C, 0xE1, 0x03}},
         Layout::RGB, {255, 0, 132, 0, 255, 8}},
        {"16-bit 5-6-5 bitfields",
         {.width = 2, .bit_count = 16, .compression = kBitfields,
          .masks = {0xF800, 0x07E0, 0x001F}, .pixels = {0xE0, 0xFF, 0x1F, 0x04}},
         Layout::RGB, {255, 255, 0, 0, 130, 255}},
        {"8-bit palette",
         {.width = 3, .height = 2, .bit_count = 8, .palette = grey_palette(3), .colours_used = 3,
          .pixels = padded_rows({{2, 0, 1}, {1, 1, 0}})},
         Layout::Palette, {1, 1, 0, 2, 0, 1}},
        {"4-bit palette",
         {.width = 3, .bit_count = 4, .palette = grey_palette(16), .pixels = {0x5A, 0xF0, 0, 0}},
         Layout::Palette, {5, 10, 15}},
        {"1-bit palette",
         {.width = 10, .bit_count = 1, .palette = grey_palette(2),
          .pixels = {0b10010000, 0b01000000, 0, 0}},
         Layout::Palette, {1, 0, 0, 1, 0, 0, 0, 0, 0, 1}},
        {"RLE8: run clipped at the edge, literal, delta, end of bitmap",
         {.width = 4, .height = 3, .bit_count = 8, .compression = kRle8,
          .palette = grey_palette(16),
          .pixels = {6, 7, 0, 0,                 // bottom row: six 7s, cut at four
                     0, 3, 1, 2, 3, 0, 0, 0,     // literal 1 2 3, padded
                     0, 2, 1, 0, 1, 9, 0, 1}},   // skip one pixel, one 9, end
         Layout::Palette, {0, 9, 0, 0, 1, 2, 3, 0, 7, 7, 7, 7}},
        {"RLE8: delta moves up a row",
         {.width = 4, .height = 2, .bit_count = 8, .compression = kRle8,
          .palette = grey_palette(16), .pixels = {2, 5, 0, 2, 1, 1, 1, 6, 0, 1}},
         Layout::Palette, {0, 0, 0, 6, 5, 5, 0, 0}},
        {"RLE4: nibble runs and an odd literal",
         {.width = 5, .height = 2, .bit_count = 4, .compression = kRle4,
          .palette = grey_palette(16), .pixels = {3, 0x12, 0, 0, 0, 5, 0x12, 0x34, 0x50, 0, 0, 1}},
         Layout::Palette, {1, 2, 3, 4, 5, 1, 2, 1, 0, 0}},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Image img = decode_image(encode_bmp(c.bmp));
        EXPECT_EQ(img.layout(), c.layout);
        EXPECT_EQ(img.width(), c.bmp.width);
        // A negative height only marks a top-down file; the image height is its absolute value.
        EXPECT_EQ(img.height(), std::abs(c.bmp.height));
        EXPECT_EQ(samples(img), c.expected);
    }
}

TEST(BmpDecoder, ColourTableBecomesThePalette) {
    // The file stores these colours as BGR, and the palette must come back as RGB with full alpha.
    const std::vector<std::array<std::uint8_t, 3>> colours = {{10, 20, 30}, {40, 50, 60}};
    const std::vector<PaletteEntry> expected = {{10, 20, 30, 255}, {40, 50, 60, 255}};
    // A 12-byte core header stores 3-byte table entries, while 40 and 124 store 4-byte ones; all
    // three must give the same palette.
    for (std::uint32_t header : {12u, 40u, 124u}) {
        SCOPED_TRACE(header);
        BmpPicture p{.header_size = header,
                     .width = 2,
                     .bit_count = 1,
                     .palette = colours,
                     .pixels = {0x40, 0, 0, 0}};
        const Image img = decode_image(encode_bmp(p));
        EXPECT_EQ(img.palette, expected);
        EXPECT_EQ(samples(img), (std::vector<double>{0, 1}));
    }
    // A declared count beyond what the bit depth can address is cut to it.
    BmpPicture p{.width = 2,
                 .bit_count = 1,
                 .palette = grey_palette(5),
                 .colours_used = 5,
                 .pixels = {0x40, 0, 0, 0}};
    // Five entries are declared, but a 1-bit pixel can address only indices 0 and 1, so the
    // palette keeps two.
    EXPECT_EQ(decode_image(encode_bmp(p)).palette.size(), 2u);
}

TEST(BmpDecoder, RealWorldFilesDecode) {
    // Values read from the files with an independent reader.
    const struct {
        const char* file;
        int width, height;
        std::vector<SuitePixel> pixels;
    } cases[] = {
        // clang-format off
        {"ljt_shira_bird8.bmp", 192, 144,
         {{0, 0, {146, 134, 126}}, {191, 143, {117, 87, 82}}, {96, 48, {50, 43, 27}}}},
        {"ljt_vgl_6434_0018a.bmp", 119, 96,
         {{0, 0, {0, 100, 133}}, {118, 95, {0, 116, 155}}, {59, 32, {107, 107, 107}}}},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const Bytes bytes = shared_file(c.file);
        if (bytes.empty()) GTEST_SKIP() << "shared test images not present";
        const Image img = decode_image(bytes);
        // Both files must decode to RGB; the pixel checks below then compare exact channel values.
        EXPECT_EQ(img.layout(), Layout::RGB);
        EXPECT_EQ(img.width(), c.width);
        EXPECT_EQ(img.height(), c.height);
        for (const SuitePixel& p : c.pixels)
            EXPECT_EQ(pixel(img, p.x, p.y), p.value) << p.x << "," << p.y;
    }
}

TEST(BmpDecoder, BadFilesThrowWithAClearReason) {
    const BmpPicture rgb{.width = 3, .height = 2, .pixels = kBgrRows};
    // Each bad file is the valid 3x2 picture with one field changed, so a failing case can only
    // come from that field.
    auto with = [&](std::function<void(BmpPicture&)> change) {
        BmpPicture p = rgb;
        change(p);
        return encode_bmp(p);
    };
    const Bytes good = encode_bmp(rgb);
    Bytes offset_past_end = good;
    // Bytes 10-13 hold the little-endian offset of the pixel data; setting its low two bytes to
    // 0xFF moves it at least 65535 bytes in, past the end of this small file.
    offset_past_end[10] = 0xFF, offset_past_end[11] = 0xFF;
    Bytes offset_inside_header = good;
    // An offset of 20 falls inside the headers, before any pixel data can start.
    offset_inside_header[10] = 20;
    const struct {
        const char* name;
        Bytes bytes;
        const char* message;
    } cases[] = {
        // clang-format off
        {"empty", {}, "BMP ファイルではありません"},
        {"cut in the file header", prefix(good, 12), "BMP のヘッダーが途中で切れています"},
        {"cut in the info header", prefix(good, 30), "BMP のヘッダーが途中で切れています"},
        {"cut in the pixels", prefix(good, good.size() - 4), "BMP の画素データが途中で切れています"},
        {"pixel offset past the end", offset_past_end, "BMP の画素データが途中で切れています"},
        {"pixel offset inside the header", offset_inside_header, "画素データの位置が不正"},
        {"RLE without an end",
         with([](BmpPicture& p) { p.bit_count = 8, p.compression = 1, p.pixels = {3, 7, 3}; }),
         "BMP の画素データが途中で切れています"},
        {"unknown header size", with([](BmpPicture& p) { p.header_size = 64; }), "ヘッダーの大きさ 64 "},
        {"2-bit pixels", with([](BmpPicture& p) { p.bit_count = 2; }), "ビット深度 2 "},
        {"24-bit with bitfields",
         with([](BmpPicture& p) { p.compression = 3, p.masks = {1, 2, 4}; }), "圧縮方式 3 "},
        {"RLE8 on 24-bit", with([](BmpPicture& p) { p.compression = 1; }), "圧縮方式 1 です（24 ビットの画素）"},
        {"embedded JPEG", with([](BmpPicture& p) { p.compression = 4; }), "圧縮方式 4 "},
        {"gapped colour mask", with([](BmpPicture& p) {
             // 0x7C01 sets bits 10-14 and bit 0, so the red mask has a gap; the other two masks
             // are contiguous.
             p.bit_count = 16, p.compression = 3, p.masks = {0x7C01, 0x03E0, 0x001C};
         }), "カラーマスクが不正"},
        {"huge", with([](BmpPicture& p) { p.width = 100000, p.height = 100000; }), "画像が大きすぎます"},
        {"height INT_MIN", with([](BmpPicture& p) { p.height = INT32_MIN; }), "BMP の高さが不正"},
        {"zero width", with([](BmpPicture& p) { p.width = 0; }), "画像の大きさが不正です: 0x"},
        {"negative width", with([](BmpPicture& p) { p.width = -3; }), "画像の大きさが不正です: -3x"},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            decode_bmp(c.bytes);
            ADD_FAILURE() << "no exception";
        } catch (const ImageError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

// ---------------------------------------------------------------------------------------
// All formats

TEST(Decoders, JunkAfterEachSignatureThrows) {
    // Fixed seed: each signature gets the same junk on every run, so a failure can be reproduced.
    std::mt19937 random(1234);
    const std::vector<std::string> signatures = {
        "", "\x89PNG\r\n\x1A\n", "GIF89a", "GIF87a", std::string("RIFF\0\0\0\0WEBP", 12), "BM"};
    for (const std::string& signature : signatures) {
        // Length 0 tests a bare signature with nothing after it.
        for (std::size_t length : {0, 1, 16, 200, 5000}) {
            SCOPED_TRACE(signature + " + " + std::to_string(length));
            Bytes bytes(signature.begin(), signature.end());
            for (std::size_t i = 0; i < length; ++i)
                bytes.push_back(static_cast<std::uint8_t>(random()));
            EXPECT_THROW(decode_image(bytes), ImageError);
        }
    }
}

TEST(Decoders, EachDecoderRefusesAnotherFormat) {
    const Bytes png = encode_png({.rows = {{0}}});
    const Bytes gif = encode_gif(single_frame_gif());
    const Bytes bmp = encode_bmp({.width = 3, .height = 2, .pixels = kBgrRows});
    const struct {
        const char* name;
        // Every decoder has this signature, taking the input and a spare buffer; the tests pass an
        // empty buffer.
        Image (*decode)(std::span<const std::uint8_t>, ByteBuffer);
        Bytes foreign;
    } cases[] = {
        {"PNG decoder given a GIF", decode_png, gif},
        {"GIF decoder given a PNG", decode_gif, png},
        {"WebP decoder given a BMP", decode_webp, bmp},
        {"BMP decoder given a PNG", decode_bmp, png},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(c.decode(c.foreign, {}), ImageError);
        // Empty input must also be refused by every decoder, not only input of another format.
        EXPECT_THROW(c.decode({}, {}), ImageError);
    }
}

TEST(Decoders, ConcurrentDecodesAgree) {
    const std::vector<Bytes> files = {
        noisy_rgb_png(),
        encode_gif(single_frame_gif()),
        lossless_webp(gradient(40, 30, 4, 5), 40, 30, true),
        encode_bmp({.width = 3, .height = 2, .pixels = kBgrRows}),
    };
    std::vector<Bytes> reference;
    // The reference results come from a single-threaded decode, before any thread starts.
    for (const Bytes& f : files) reference.push_back(decode_image(f).bytes().to_vector());
    // Each thread counts only in its own slot, so the threads never write the same counter.
    std::vector<int> mismatches(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round)
                for (std::size_t i = 0; i < files.size(); ++i)
                    if (decode_image(files[i]).bytes() != reference[i]) ++mismatches[t];
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

// A worker hands its last file's pixel memory to the next decode. Whatever that memory
// holds must not show through: each decoder writes every byte, including where its format
// lets a file leave pixels out.
TEST(Decoders, ReusedMemoryNeverShowsThrough) {
    PngPicture interlaced{.width = 13, .height = 11, .color_type = PNG_COLOR_TYPE_RGB, .interlaced = true};
    // Each row is a gradient seeded by its row number, so no two rows are alike.
    for (int y = 0; y < interlaced.height; ++y) interlaced.rows.push_back(gradient(13, 1, 3, y));
    const struct {
        const char* name;
        Bytes file;
    } cases[] = {
        {"interlaced PNG", encode_png(interlaced)},
        {"GIF frame smaller than its canvas",
         encode_gif({.width = 7, .height = 5, .background = 2, .palette = kFourColours,
                     .frames = {{.left = 2, .top = 1, .width = 3, .height = 2,
                                 .pixels = {0, 1, 3, 3, 1, 0}}}})},
        {"interlaced GIF frame past the canvas edge",
         encode_gif({.width = 5, .height = 9, .background = 1, .palette = kFourColours,
                     .frames = {{.left = 3, .top = 0, .width = 4, .height = 9,
                                 .pixels = Bytes(36, 3), .interlaced = true}}})},
        {"RLE8 BMP with a delta and an early end",
         encode_bmp({.width = 4, .height = 3, .bit_count = 8, .compression = 1,  // RLE8
                     .palette = grey_palette(16),
                     .pixels = {2, 7, 0, 2, 1, 1, 1, 9, 0, 1}})},
        {"lossless WebP with alpha", lossless_webp(gradient(9, 7, 4, 3), 9, 7, true)},
        {"JPEG", encode_jpeg(image_from_pixel_values(9, 7, Layout::RGB, std::vector<double>(189, 90)), 90)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Image fresh = decode_image(c.file);
        // The buffer is 100 bytes larger than the image and filled with 0xA5, so any byte a
        // decoder leaves unwritten would show that value instead of the fresh result.
        ByteBuffer dirty(fresh.bytes().size() + 100);
        std::fill(dirty.begin(), dirty.end(), std::uint8_t{0xA5});
        // The address is taken before the move, so it can be compared with the memory the decoded
        // image uses.
        const std::uint8_t* memory = dirty.data();
        const Image reused = decode_image(c.file, std::move(dirty));
        // If the decoder allocated new memory, the comparison of contents below would pass without
        // testing reuse at all.
        EXPECT_EQ(reused.bytes().data(), memory) << "the spare memory was not used";
        // The lossy JPEG is compared with its own fresh decode, not with its source values of 90,
        // so only the effect of reused memory is measured.
        EXPECT_EQ(reused.bytes(), fresh.bytes());
    }
}

}  // namespace
}  // namespace velmora
