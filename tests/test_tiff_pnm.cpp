// TIFF (through libtiff) and PNM (our own reader): each layout arrives with the exact samples
// the file stores, refused layouts end at the encoder, and broken files are one read error.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string_view>

#include "engine/codecs/codecs.h"
#include "engine/log_sink.h"
#include "engine/processor.h"
#include "engine/save_manager.h"
#include "engine/settings.h"
#include "image_fixtures.h"
#include "test_support.h"

namespace velmora {
namespace {

using Bytes = std::vector<std::uint8_t>;

// --- TIFF fixtures, written by libtiff itself --------------------------------------------

using test::TiffPicture;
using test::tiff_bytes;

// The sample the image must hold for file sample value v of sample s.
using Expected = std::function<double(const TiffPicture&, std::uint32_t x, std::uint32_t y, int channel)>;

double as_stored(const TiffPicture& p, std::uint32_t x, std::uint32_t y, int c) { return p.at(x, y, c); }

void expect_pixels(const Image& img, const TiffPicture& p, const Expected& expected) {
    ASSERT_EQ(img.width(), static_cast<int>(p.width));
    ASSERT_EQ(img.height(), static_cast<int>(p.height));
    int mismatches = 0;
    for (std::uint32_t y = 0; y < p.height; ++y)
        for (std::uint32_t x = 0; x < p.width; ++x)
            for (int c = 0; c < img.channels(); ++c)
                if (img.sample(static_cast<int>(x), static_cast<int>(y), c) != expected(p, x, y, c) && ++mismatches < 5)
                    ADD_FAILURE() << "at " << x << "," << y << " channel " << c << ": "
                                  << img.sample(static_cast<int>(x), static_cast<int>(y), c) << " instead of "
                                  << expected(p, x, y, c);
    EXPECT_EQ(mismatches, 0);
}

TEST(TiffDecoder, EveryLosslessCompressionStripsAndTilesGiveTheStoredSamples) {
    const struct {
        const char* name;
        std::uint16_t compression;
    } compressions[] = {
        {"none", COMPRESSION_NONE},
        {"LZW", COMPRESSION_LZW},
        {"Deflate", COMPRESSION_ADOBE_DEFLATE},
        {"PackBits", COMPRESSION_PACKBITS},
    };
    const struct {
        const char* name;
        std::uint32_t tile;
        std::uint16_t planar;
    } organisations[] = {
        {"strips", 0, PLANARCONFIG_CONTIG},
        {"tiles", 16, PLANARCONFIG_CONTIG},
        {"strips, separate planes", 0, PLANARCONFIG_SEPARATE},
        {"tiles, separate planes", 16, PLANARCONFIG_SEPARATE},
    };
    for (const auto& k : compressions)
        for (const auto& o : organisations) {
            SCOPED_TRACE(std::string(k.name) + ", " + o.name);
            TiffPicture p;
            p.samples = 3;
            p.photometric = PHOTOMETRIC_RGB;
            p.compression = k.compression;
            p.tile = o.tile;
            p.planar = o.planar;
            const Image img = decode_image(tiff_bytes(p));
            EXPECT_EQ(img.layout(), Layout::RGB);
            expect_pixels(img, p, as_stored);
        }
}

TEST(TiffDecoder, EachLayoutKeepsItsSamples) {
    const auto grey_scaled = [](const TiffPicture& p, std::uint32_t x, std::uint32_t y, int) {
        return double(p.at(x, y, 0) * 255 / p.max());
    };
    const auto inverted = [](const TiffPicture& p, std::uint32_t x, std::uint32_t y, int) {
        return double((p.max() - p.at(x, y, 0)) * 255 / p.max());
    };
    const auto alpha_high_byte = [](const TiffPicture& p, std::uint32_t x, std::uint32_t y, int c) {
        return double(p.at(x, y, c) >> 8);
    };
    const auto wide = [](std::uint32_t x, std::uint32_t y, int s) { return x * 1021 + y * 2039 + s * 9000u; };
    const auto bit = [](std::uint32_t x, std::uint32_t y, int) { return (x / 3 + y / 2) % 2; };
    const struct {
        const char* name;
        TiffPicture picture;
        Layout layout;
        Expected expected;
    } cases[] = {
        {"grey 8-bit", {}, Layout::Grey, as_stored},
        {"grey 4-bit", {.bits = 4}, Layout::Grey, grey_scaled},
        {"grey 8-bit, min-is-white", {.photometric = PHOTOMETRIC_MINISWHITE}, Layout::Grey, inverted},
        {"bilevel, min-is-black", {.bits = 1, .value = bit}, Layout::Bilevel, grey_scaled},
        {"bilevel, min-is-white", {.bits = 1, .photometric = PHOTOMETRIC_MINISWHITE, .value = bit},
         Layout::Bilevel, inverted},
        {"bilevel, CCITT G3", {.bits = 1, .photometric = PHOTOMETRIC_MINISWHITE, .compression = COMPRESSION_CCITTFAX3, .value = bit},
         Layout::Bilevel, inverted},
        {"bilevel, CCITT G4", {.bits = 1, .photometric = PHOTOMETRIC_MINISWHITE, .compression = COMPRESSION_CCITTFAX4, .value = bit},
         Layout::Bilevel, inverted},
        {"bilevel, CCITT RLE", {.bits = 1, .photometric = PHOTOMETRIC_MINISWHITE, .compression = COMPRESSION_CCITTRLE, .value = bit},
         Layout::Bilevel, inverted},
        {"palette 8-bit", {.photometric = PHOTOMETRIC_PALETTE}, Layout::Palette, as_stored},
        {"palette 4-bit", {.bits = 4, .photometric = PHOTOMETRIC_PALETTE}, Layout::Palette, as_stored},
        {"palette 4-bit, tiles", {.bits = 4, .photometric = PHOTOMETRIC_PALETTE, .tile = 16}, Layout::Palette, as_stored},
        {"CMYK", {.samples = 4, .photometric = PHOTOMETRIC_SEPARATED, .compression = COMPRESSION_LZW}, Layout::CMYK, as_stored},
        {"grey 16-bit", {.bits = 16, .value = wide}, Layout::Grey16, as_stored},
        {"RGB 16-bit", {.bits = 16, .samples = 3, .photometric = PHOTOMETRIC_RGB, .value = wide}, Layout::RGB16, as_stored},
        {"RGBA", {.samples = 4, .photometric = PHOTOMETRIC_RGB, .extra_samples = 1}, Layout::RGBA, as_stored},
        {"RGBA 16-bit", {.bits = 16, .samples = 4, .photometric = PHOTOMETRIC_RGB, .extra_samples = 1, .value = wide},
         Layout::RGBA, alpha_high_byte},
        {"grey with alpha", {.samples = 2, .extra_samples = 1}, Layout::GreyAlpha, as_stored},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Image img = decode_image(tiff_bytes(c.picture));
        EXPECT_EQ(img.layout(), c.layout);
        expect_pixels(img, c.picture, c.expected);
    }
}

TEST(TiffDecoder, PaletteComesWithItsColourMapAndIsComparedByIndex) {
    TiffPicture p;
    p.bits = 4;
    p.photometric = PHOTOMETRIC_PALETTE;
    const Image img = decode_tiff(tiff_bytes(p));
    ASSERT_EQ(img.palette.size(), 16u);
    EXPECT_EQ(img.palette[5], (PaletteEntry{5, 0x12, 0xFF, 255}));
}

TEST(TiffDecoder, ColourMapsWithEightBitValuesAreShownInTheirColours) {
    for (const bool eight_bit : {false, true}) {
        SCOPED_TRACE(eight_bit ? "8-bit values" : "16-bit values");
        TiffPicture p;
        p.photometric = PHOTOMETRIC_PALETTE;
        p.colormap_8bit = eight_bit;
        const Image img = decode_tiff(tiff_bytes(p));
        ASSERT_EQ(img.layout(), Layout::Palette);
        expect_pixels(img, p, as_stored);  // still compared by index
        ASSERT_EQ(img.palette.size(), 256u);
        EXPECT_EQ(img.palette[200], (PaletteEntry{200, 0x12, 0xFF, 255}));
        // What the preview and the crop view draw.
        const Image shown = to_display_rgb(img);
        const auto index = static_cast<int>(img.sample(3, 2, 0));
        EXPECT_EQ(shown.sample(3, 2, 0), index);
        EXPECT_EQ(shown.sample(3, 2, 1), 0x12);
        EXPECT_EQ(shown.sample(3, 2, 2), 0xFF);
    }
}

TEST(TiffDecoder, JpegCompressedTiffsDecodeAsLibtiffsOwnReaderSeesThem) {
    for (const std::uint16_t photometric : {PHOTOMETRIC_RGB, PHOTOMETRIC_YCBCR})
    for (const std::uint32_t tile : {0u, 16u}) {
        SCOPED_TRACE(std::string(tile ? "tiles" : "strips") + (photometric == PHOTOMETRIC_RGB ? ", RGB" : ", YCbCr"));
        TiffPicture p;
        p.width = 48, p.height = 32, p.rows_per_strip = 16, p.tile = tile;
        p.samples = 3;
        p.photometric = photometric;
        p.compression = COMPRESSION_JPEG;
        const Bytes bytes = tiff_bytes(p);
        const Image img = decode_tiff(bytes);
        EXPECT_EQ(img.layout(), Layout::RGB);
        // libtiff's RGBA reader of the same file, as the reference.
        test::TempDir dir;
        test::write_bytes(dir.file("j.tif"), bytes);
        TIFF* tif = TIFFOpen(dir.file("j.tif").c_str(), "r");
        std::vector<std::uint32_t> raster(48 * 32);
        ASSERT_TRUE(TIFFReadRGBAImageOriented(tif, 48, 32, raster.data(), ORIENTATION_TOPLEFT, 1));
        TIFFClose(tif);
        int worst = 0;
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 48; ++x) {
                const std::uint32_t px = raster[static_cast<std::size_t>(y) * 48 + x];
                const int reference[3] = {int(TIFFGetR(px)), int(TIFFGetG(px)), int(TIFFGetB(px))};
                for (int c = 0; c < 3; ++c)
                    worst = std::max(worst, std::abs(int(img.sample(x, y, c)) - reference[c]));
            }
        EXPECT_EQ(worst, 0);
    }
}

// --- separate Y, Cb, Cr planes in JPEG --------------------------------------------------

struct Rgb {
    int r, g, b;
};

// A red block and a blue one on white.
Rgb source_colour(std::uint32_t x, std::uint32_t y) {
    if (x >= 8 && x < 40 && y >= 8 && y < 32) return {200, 30, 40};
    if (x >= 48 && x < 72 && y >= 16 && y < 40) return {20, 60, 220};
    return {255, 255, 255};
}

std::uint8_t jfif_sample(Rgb c, int plane) {
    const double v = plane == 0 ? 0.299 * c.r + 0.587 * c.g + 0.114 * c.b
                     : plane == 1 ? 128 - 0.168736 * c.r - 0.331264 * c.g + 0.5 * c.b
                                  : 128 + 0.5 * c.r - 0.418688 * c.g - 0.081312 * c.b;
    return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
}

// `lines` lines of `line_bytes` from (x0, y0) of one plane: Y at full size, Cb and Cr one
// sample for every sub_h x sub_v pixels (the top-left one), as the planes are stored.
Bytes plane_block(int plane, std::uint32_t x0, std::uint32_t y0, std::uint32_t lines, std::uint32_t line_bytes,
                  int sub_h, int sub_v) {
    const std::uint32_t h = plane == 0 ? 1 : sub_h, v = plane == 0 ? 1 : sub_v;
    Bytes out(static_cast<std::size_t>(lines) * line_bytes, 0);
    for (std::uint32_t l = 0; l < lines; ++l)
        for (std::uint32_t i = 0; i < line_bytes; ++i)
            out[static_cast<std::size_t>(l) * line_bytes + i] =
                jfif_sample(source_colour(x0 + i * h, y0 + l * v), plane);
    return out;
}

// An 80 x 48 JPEG-compressed YCbCr TIFF with separate planes (PlanarConfiguration 2) and
// chroma subsampled sub_h x sub_v, in strips of 32 rows or in 32 x 32 tiles.
Bytes separate_plane_jpeg_ycbcr(int sub_h, int sub_v, bool tiled) {
    constexpr std::uint32_t width = 80, height = 48, block = 32;
    test::TempDir dir;
    const std::string path = dir.file("planes.tif");
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_SEPARATE);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
    TIFFSetField(tif, TIFFTAG_JPEGQUALITY, 95);
    TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, sub_h, sub_v);
    if (tiled) {
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, block);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, block);
    } else {
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, block);
    }
    for (int plane = 0; plane < 3; ++plane) {
        const std::uint32_t v = plane == 0 ? 1 : sub_v;
        for (std::uint32_t y0 = 0; y0 < height; y0 += block) {
            const std::uint32_t rows = tiled ? block : std::min(block, height - y0);
            const std::uint32_t lines = (rows + v - 1) / v;
            if (!tiled) {
                const Bytes strip = plane_block(plane, 0, y0, lines, width, sub_h, sub_v);
                if (TIFFWriteEncodedStrip(tif, TIFFComputeStrip(tif, y0, plane), const_cast<std::uint8_t*>(strip.data()),
                                          static_cast<tmsize_t>(strip.size())) < 0)
                    throw std::runtime_error("TIFFWriteEncodedStrip failed");
                continue;
            }
            for (std::uint32_t x0 = 0; x0 < width; x0 += block) {
                const Bytes tile = plane_block(plane, x0, y0, lines, block, sub_h, sub_v);
                if (TIFFWriteEncodedTile(tif, TIFFComputeTile(tif, x0, y0, 0, plane), const_cast<std::uint8_t*>(tile.data()),
                                         static_cast<tmsize_t>(tile.size())) < 0)
                    throw std::runtime_error("TIFFWriteEncodedTile failed");
            }
        }
    }
    TIFFClose(tif);
    return test::read_bytes(path);
}

TEST(TiffDecoder, SeparateJpegYCbCrPlanesBecomeTheirRgbColours) {
    const struct {
        int sub_h, sub_v;
        bool tiled;
    } cases[] = {{1, 1, false}, {2, 2, false}, {2, 1, false}, {4, 2, false}, {1, 1, true}, {2, 2, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.sub_h) + "x" + std::to_string(c.sub_v) + (c.tiled ? ", tiles" : ", strips"));
        const Image img = decode_tiff(separate_plane_jpeg_ycbcr(c.sub_h, c.sub_v, c.tiled));
        ASSERT_EQ(img.layout(), Layout::RGB);
        ASSERT_EQ(img.width(), 80);
        ASSERT_EQ(img.height(), 48);
        // Away from the colour edges, where JPEG and subsampling blur, every pixel is the
        // source's colour within JPEG's error.
        int worst = 0;
        for (int y = 0; y < 48; ++y)
            for (int x = 0; x < 80; ++x) {
                bool near_edge = false;
                for (int dy = -8; dy <= 8; ++dy)
                    for (int dx = -8; dx <= 8; ++dx) {
                        const Rgb a = source_colour(x, y), b = source_colour(x + dx, y + dy);
                        near_edge |= a.r != b.r || a.g != b.g || a.b != b.b;
                    }
                if (near_edge) continue;
                const Rgb expected = source_colour(x, y);
                worst = std::max({worst, std::abs(int(img.sample(x, y, 0)) - expected.r),
                                  std::abs(int(img.sample(x, y, 1)) - expected.g),
                                  std::abs(int(img.sample(x, y, 2)) - expected.b)});
            }
        EXPECT_LE(worst, 8);
    }
}

TEST(TiffDecoder, ReadsTheFirstPageOfAMultiPageFile) {
    TiffPicture p;
    p.pages = 3;
    const Image img = decode_tiff(tiff_bytes(p));
    expect_pixels(img, p, as_stored);
}

TEST(TiffDecoder, OrientationAndProfileTagsAreKept) {
    TiffPicture p;
    p.samples = 3;
    p.photometric = PHOTOMETRIC_RGB;
    p.orientation = ORIENTATION_RIGHTTOP;  // 6
    Bytes icc(600, 0);
    icc[2] = 0x02, icc[3] = 0x58;  // 600 bytes
    std::memcpy(&icc[36], "acsp", 4);
    p.icc = icc;
    const Image img = decode_tiff(tiff_bytes(p));
    EXPECT_EQ(img.display, (DisplayInfo{6, icc}));
    expect_pixels(img, p, as_stored);  // stored order, not turned
}

// --- hand-made TIFFs for broken and hostile files -----------------------------------------

struct HandEntry {
    std::uint16_t tag, type;
    std::uint32_t value;  // two SHORTs as low and high half when count is 2
    std::uint32_t count = 1;
};

// A little-endian TIFF whose only directory is at 8 and holds `entries` (one value each),
// followed by `data`; `next` is the offset of the next directory.
Bytes handmade_tiff(const std::vector<HandEntry>& entries, const Bytes& data = {}, std::uint32_t next = 0) {
    Bytes b = {'I', 'I', 42, 0, 8, 0, 0, 0};
    const auto u16 = [&b](std::uint32_t v) { b.insert(b.end(), {std::uint8_t(v), std::uint8_t(v >> 8)}); };
    const auto u32 = [&](std::uint32_t v) { u16(v & 0xFFFF), u16(v >> 16); };
    u16(static_cast<std::uint32_t>(entries.size()));
    for (const HandEntry& e : entries) {
        u16(e.tag), u16(e.type), u32(e.count);
        if (e.type == 3) u16(e.value & 0xFFFF), u16(e.count == 2 ? e.value >> 16 : 0);
        else u32(e.value);
    }
    u32(next);
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

// Where data after a directory of n entries starts.
std::uint32_t data_offset(std::size_t entries) { return static_cast<std::uint32_t>(8 + 2 + 12 * entries + 4); }

// An uncompressed RGB strip image of w x h whose one strip starts at `offset` and claims
// `bytes`; `data` follows the directory.
Bytes rgb_strip_tiff(std::uint32_t w, std::uint32_t h, std::uint32_t offset, std::uint32_t bytes, const Bytes& data,
                     std::uint16_t compression = COMPRESSION_NONE, std::uint32_t next = 0) {
    return handmade_tiff({{256, 4, w}, {257, 4, h}, {258, 3, 8}, {259, 3, compression}, {262, 3, PHOTOMETRIC_RGB},
                          {273, 4, offset}, {277, 3, 3}, {278, 4, h}, {279, 4, bytes}},
                         data, next);
}

constexpr std::size_t kHandEntries = 9;

struct BrokenCase {
    const char* name;
    Bytes bytes;
};

// The decode's ImageError text; a decode that succeeds fails the test.
std::string failure_of(const Bytes& bytes) {
    try {
        (void)decode_image(bytes);
        ADD_FAILURE() << "decoded";
    } catch (const ImageError& e) {
        return e.what();
    }
    return {};
}

TEST(TiffDecoder, BrokenFilesEndInOneReadErrorWithLibtiffsDescription) {
    const std::uint32_t at = data_offset(kHandEntries);
    Bytes whole = rgb_strip_tiff(4, 2, at, 24, Bytes(24, 200));
    Bytes short_by_one = whole;
    short_by_one.pop_back();
    const BrokenCase cases[] = {
        {"strip offset past the end", rgb_strip_tiff(4, 2, 1u << 30, 24, {})},
        {"strip cut short", short_by_one},
        {"strip of LZW garbage", rgb_strip_tiff(64, 64, at, 40, Bytes(40, 0xFF), COMPRESSION_LZW)},
        {"no width", handmade_tiff({{257, 4, 2}, {258, 3, 8}})},
        {"huge claim in 100 bytes", rgb_strip_tiff(100000, 100000, at, 12, Bytes(12, 0))},
        {"directory offset past the end", Bytes{'I', 'I', 42, 0, 0xFF, 0xFF, 0, 0}},
        {"header only", Bytes{'M', 'M', 0, 42}},
    };
    ASSERT_NO_THROW(decode_tiff(whole));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(failure_of(c.bytes).empty());
    }
    const std::string message = failure_of(short_by_one);
    EXPECT_NE(message.find("Read error"), std::string::npos) << message;
}

// --- libtiff's RGBA reader: damage is a read error, never a picture ----------------------

using StripBytes = std::function<Bytes(int strip, tmsize_t size)>;

// A width x height TIFF in strips of `rows` written by libtiff: `tags` sets its other
// fields, `strip` gives the bytes handed to the codec for each strip of `size` bytes.
Bytes strip_tiff(std::uint32_t width, std::uint32_t height, std::uint32_t rows,
                 const std::function<void(TIFF*)>& tags, const StripBytes& strip) {
    test::TempDir dir;
    const std::string path = dir.file("strips.tif");
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rows);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    tags(tif);
    for (std::uint32_t s = 0; s * rows < height; ++s) {
        Bytes data = strip(static_cast<int>(s), TIFFStripSize(tif));
        if (TIFFWriteEncodedStrip(tif, s, data.data(), static_cast<tmsize_t>(data.size())) < 0)
            throw std::runtime_error("TIFFWriteEncodedStrip failed");
    }
    TIFFClose(tif);
    return test::read_bytes(path);
}

// 32 x 32 in four strips.
Bytes four_strip_tiff(const std::function<void(TIFF*)>& tags, const StripBytes& strip) {
    return strip_tiff(32, 32, 8, tags, strip);
}

std::function<void(TIFF*)> ycbcr_tags(int h, int v, std::uint16_t compression) {
    return [=](TIFF* tif) {
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
        TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, h, v);
    };
}

void lab_tags(TIFF* tif) {
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_CIELAB);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
}

Bytes patterned(int strip, tmsize_t size) {
    Bytes b(static_cast<std::size_t>(size));
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 7 + strip * 40);
    return b;
}

// XYZ floats, as libtiff's LogLuv codec takes them.
Bytes xyz_floats(int strip, tmsize_t size) {
    Bytes b(static_cast<std::size_t>(size));
    for (std::size_t i = 0; i + 4 <= b.size(); i += 4) {
        const float v = 0.2f + 0.1f * static_cast<float>((i / 4 + strip) % 7);
        std::memcpy(&b[i], &v, 4);
    }
    return b;
}

std::uint32_t le16(const Bytes& b, std::size_t at) { return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8; }
std::uint32_t le32(const Bytes& b, std::size_t at) { return le16(b, at) | le16(b, at + 2) << 16; }

// The file as if cut off after its first strip: the later strips' data lies past its end.
// (libtiff writes the directory last, so the offsets move instead of the end.)
Bytes with_strips_after_the_first_cut_off(Bytes b) {
    const std::uint32_t ifd = le32(b, 4);
    for (std::uint32_t i = 0; i < le16(b, ifd); ++i) {
        const std::size_t entry = ifd + 2 + 12 * i;
        if (le16(b, entry) != TIFFTAG_STRIPOFFSETS) continue;
        if (le16(b, entry + 2) != TIFF_LONG) throw std::runtime_error("strip offsets not LONG");
        const std::uint32_t count = le32(b, entry + 4);
        const std::size_t values = count == 1 ? entry + 8 : le32(b, entry + 8);
        const auto past_the_end = static_cast<std::uint32_t>(b.size());
        for (std::uint32_t s = 1; s < count; ++s) std::memcpy(&b[values + 4 * s], &past_the_end, 4);
    }
    return b;
}

// An old-style JPEG TIFF (compression 6): a directory around one JFIF stream of 32 x 32,
// all of it or (cut) its first two thirds in the file.
Bytes old_style_jpeg(bool cut) {
    Image rgb(32, 32, Layout::RGB);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x)
            for (int c = 0; c < 3; ++c) rgb.set_sample(x, y, c, (x * 8 + y * 3 + c * 70) % 256);
    const Bytes jpeg = encode_jpeg(rgb, 90);
    const std::uint32_t at = data_offset(13);
    const auto length = static_cast<std::uint32_t>(jpeg.size());
    Bytes b = handmade_tiff({{256, 4, 32}, {257, 4, 32}, {258, 3, 8}, {259, 3, COMPRESSION_OJPEG},
                             {262, 3, PHOTOMETRIC_YCBCR}, {273, 4, at}, {277, 3, 3}, {278, 4, 32},
                             {279, 4, length}, {512, 3, 1}, {513, 4, at}, {514, 4, length},
                             {530, 3, 2 | 2 << 16, 2}});  // subsampled 2 x 2, as encode_jpeg writes
    b.insert(b.end(), jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(cut ? jpeg.size() * 2 / 3 : jpeg.size()));
    return b;
}

TEST(TiffDecoder, FilesThroughLibtiffsRgbaReaderEndAtTheirFirstDamagedStrip) {
    const auto logluv = [](TIFF* tif) {
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 32);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
        TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_LOGLUV);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_SGILOG);
        TIFFSetField(tif, TIFFTAG_SGILOGDATAFMT, SGILOGDATAFMT_FLOAT);
    };
    const char* cut_strip = "Read error on strip 1";
    const struct {
        const char* name;
        Bytes whole, damaged;
        const char* description;  // libtiff's, in the read error
    } cases[] = {
        {"YCbCr 4:2:0, uncompressed", four_strip_tiff(ycbcr_tags(2, 2, COMPRESSION_NONE), patterned), {}, cut_strip},
        {"YCbCr 4:2:2, LZW", four_strip_tiff(ycbcr_tags(2, 1, COMPRESSION_LZW), patterned), {}, cut_strip},
        {"CIE L*a*b*", four_strip_tiff(lab_tags, patterned), {}, cut_strip},
        {"LogLuv", four_strip_tiff(logluv, xyz_floats), {}, cut_strip},
        {"old-style JPEG", old_style_jpeg(false), old_style_jpeg(true), "premature end of data segment"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Image whole;
        ASSERT_NO_THROW(whole = decode_tiff(c.whole));
        EXPECT_EQ(whole.layout(), Layout::RGB);
        const Bytes damaged = c.damaged.empty() ? with_strips_after_the_first_cut_off(c.whole) : c.damaged;
        const std::string message = failure_of(damaged);
        EXPECT_NE(message.find(c.description), std::string::npos) << message;
    }
}

TEST(TiffDecoder, AStripTheRgbaReaderMustZeroFillDecodesWhenTheFileHoldsItsData) {
    // 4096 x 4096 YCbCr 4:2:0 in one Deflate strip of 25 MB of samples, above the size the
    // reader takes on trust: the stored bytes can fill it, so it is read.
    const Bytes bytes = strip_tiff(4096, 4096, 4096, ycbcr_tags(2, 2, COMPRESSION_ADOBE_DEFLATE),
                                   [](int strip, tmsize_t size) {
                                       EXPECT_GT(size, tmsize_t{16} << 20);
                                       return patterned(strip, size);
                                   });
    const Image img = decode_tiff(bytes);
    EXPECT_EQ(img.layout(), Layout::RGB);
    EXPECT_EQ(img.width(), 4096);
}

TEST(TiffPnmPipeline, ACutRgbaReaderTiffIsAReadErrorAndNothingIsSaved) {
    test::TempDir dir;
    Settings settings{dir.file("settings.json")};
    settings.save_mode = "local";
    SaveManager save_manager{settings};
    MemoryLogSink log;
    Processor processor{settings, save_manager, log, dir.str()};
    const std::string path = dir.file("lab.tif");
    test::write_bytes(path, with_strips_after_the_first_cut_off(four_strip_tiff(lab_tags, patterned)));
    EXPECT_EQ(processor.process_single_file(path), FileOutcome::ReadFailed);
    const std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "[読み込みエラー] " + path + " → TIFFFillStrip: Read error on strip 1; got 0 bytes, expected 768");
    EXPECT_FALSE(std::filesystem::exists(dir.file("EDITED/lab.jpg")));
}

TEST(TiffDecoder, ADirectoryChainThatLoopsBackStillGivesItsFirstPage) {
    const std::uint32_t at = data_offset(kHandEntries);
    for (const std::uint32_t next : {8u, 8u + 2 + 12 * 3}) {  // itself, and into its own entries
        SCOPED_TRACE(next);
        const Image img = decode_tiff(rgb_strip_tiff(4, 2, at, 24, Bytes(24, 77), COMPRESSION_NONE, next));
        EXPECT_EQ(img.width(), 4);
        EXPECT_EQ(img.sample(3, 1, 2), 77);
    }
}

// --- PNM --------------------------------------------------------------------------------

Bytes text(std::string_view s) { return {s.begin(), s.end()}; }
Bytes joined(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(PnmDecoder, EachKindGivesItsSamples) {
    const struct {
        const char* name;
        Bytes bytes;
        Layout layout;
        int width;
        std::vector<double> samples;
    } cases[] = {
        {"P1 with spaces", text("P1\n# comment\n3 2\n1 0 1\n0 1 0\n"), Layout::Bilevel, 3, {0, 255, 0, 255, 0, 255}},
        {"P1 without spaces", text("P1 3 2 101010"), Layout::Bilevel, 3, {0, 255, 0, 255, 0, 255}},
        {"P2", text("P2 2 2 255 0 17 128 255\n"), Layout::Grey, 2, {0, 17, 128, 255}},
        {"P2 with maxval 15", text("P2 2 1 15 0 15"), Layout::Grey, 2, {0, 255}},
        {"P3", text("P3 1 2 255\n1 2 3\n250 251 252"), Layout::RGB, 1, {1, 2, 3, 250, 251, 252}},
        {"P4 (rows padded to bytes)", joined(text("P4\n10 2\n"), {0b10100000, 0b01000000, 0xFF, 0xC0}), Layout::Bilevel,
         10, {0, 255, 0, 255, 255, 255, 255, 255, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"P5", joined(text("P5 3 1 255\n"), {9, 128, 255}), Layout::Grey, 3, {9, 128, 255}},
        {"P5 with maxval 100", joined(text("P5 2 1 100\n"), {50, 100}), Layout::Grey, 2, {128, 255}},
        {"P6", joined(text("P6\n# made by hand\n2 1\n255\n"), {1, 2, 3, 4, 5, 6}), Layout::RGB, 2, {1, 2, 3, 4, 5, 6}},
        {"P5 with maxval 65535", joined(text("P5 2 1 65535\n"), {0x12, 0x34, 0xFF, 0xFE}), Layout::Grey16, 2,
         {0x1234, 0xFFFE}},
        {"P6 with maxval 65535", joined(text("P6 1 1 65535\n"), {0, 1, 0x80, 0, 0xFF, 0xFF}), Layout::RGB16, 1,
         {1, 0x8000, 0xFFFF}},
        {"P3 with maxval 1023", text("P3 1 1 1023 0 1023 511"), Layout::RGB16, 1, {0, 65535, 32735}},
        // A comment may stand wherever white space may, the one byte before binary data too:
        // the comment's line break is that byte.
        {"P5 with a comment after maxval", joined(text("P5 2 1 255#c\n"), {10, 20}), Layout::Grey, 2, {10, 20}},
        {"P6 with a comment after every field", joined(text("P6#a\n1#b\n1#c\n255#d\r"), {7, 8, 9}), Layout::RGB, 1,
         {7, 8, 9}},
        {"P4 with a comment after the height", joined(text("P4 3 1#c\n"), {0b10100000}), Layout::Bilevel, 3, {0, 255, 0}},
        {"P2 with a comment after maxval", text("P2 2 1 255#c\n3 4"), Layout::Grey, 2, {3, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Image img = decode_image(c.bytes);
        ASSERT_EQ(img.layout(), c.layout);
        ASSERT_EQ(img.width(), c.width);
        std::vector<double> samples;
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x)
                for (int ch = 0; ch < img.channels(); ++ch) samples.push_back(img.sample(x, y, ch));
        EXPECT_EQ(samples, c.samples);
    }
}

TEST(PnmDecoder, BrokenFilesEndInOneReadError) {
    const BrokenCase cases[] = {
        {"truncated P6", joined(text("P6 4 4 255\n"), Bytes(40, 1))},
        {"truncated P3", text("P3 2 1 255 1 2 3 4 5")},
        {"truncated P4", joined(text("P4 9 3\n"), {1, 2, 3, 4, 5})},
        {"sample above maxval", text("P2 2 1 10 3 11")},
        {"no size", text("P5\n")},
        {"maxval 0", text("P2 1 1 0 0")},
        {"maxval above 65535", text("P2 1 1 65536 0")},
        {"zero width", text("P5 0 1 255\n")},
        {"too many pixels", text("P5 100000 100000 255\n")},
        {"letters in the data", text("P2 1 1 255 x")},
        {"comment after maxval to the end", text("P5 1 1 255#c")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string message = failure_of(c.bytes);
        EXPECT_TRUE(message.rfind("PNM: ", 0) == 0 || message.rfind("画像", 0) == 0) << message;
        // Described in Japanese, not by the reader's English name for the fault.
        EXPECT_TRUE(std::any_of(message.begin(), message.end(), [](char b) { return b & 0x80; })) << message;
    }
}

// --- through the pipeline ------------------------------------------------------------------

TEST(TiffPnmPipeline, EncodableLayoutsAreSavedAndOthersEndAtTheEncoder) {
    TiffPicture rgba;
    rgba.samples = 4, rgba.photometric = PHOTOMETRIC_RGB, rgba.extra_samples = 1;
    TiffPicture grey16;
    grey16.bits = 16;
    TiffPicture cmyk;
    cmyk.samples = 4, cmyk.photometric = PHOTOMETRIC_SEPARATED;
    const struct {
        const char* name;
        Bytes bytes;
        FileOutcome outcome;
    } cases[] = {
        {"scan.tif", tiff_bytes({}), FileOutcome::Saved},
        {"cmyk.tiff", tiff_bytes(cmyk), FileOutcome::Saved},
        {"rgba.tif", tiff_bytes(rgba), FileOutcome::Failed},
        {"grey16.tif", tiff_bytes(grey16), FileOutcome::Failed},
        {"photo.ppm", joined(text("P6 2 2 255\n"), Bytes(12, 7)), FileOutcome::Saved},
        {"page.pbm", text("P1 2 2 1 0 0 1"), FileOutcome::Saved},
        {"deep.pgm", joined(text("P5 1 1 65535\n"), {1, 2}), FileOutcome::Failed},
        {"cut.ppm", joined(text("P6 2 2 255\n"), Bytes(5, 7)), FileOutcome::ReadFailed},
    };
    test::TempDir dir;
    Settings settings{dir.file("settings.json")};
    settings.save_mode = "local";
    SaveManager save_manager{settings};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryLogSink log;
        Processor processor{settings, save_manager, log, dir.str()};
        const std::string path = dir.file(c.name);
        test::write_bytes(path, c.bytes);
        EXPECT_EQ(processor.process_single_file(path), c.outcome);
        const std::vector<std::string> lines = log.lines();
        ASSERT_EQ(lines.size(), 2u);
        const char* tag = c.outcome == FileOutcome::Saved    ? "保存しました: "
                          : c.outcome == FileOutcome::Failed ? "[エラー] "
                                                             : "[読み込みエラー] ";
        EXPECT_EQ(lines[1].rfind(tag, 0), 0u) << lines[1];
    }
}

}  // namespace
}  // namespace velmora
