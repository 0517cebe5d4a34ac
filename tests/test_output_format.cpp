// output_format "keep": non-JPEG sources come out as PNG in the layout they were decoded to,
// with their palette, transparency, profile and orientation; "jpeg" stays as it always was.
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <tuple>

#include "engine/codecs/codecs.h"
#include "engine/codecs/exif.h"
#include "engine/worker_buffers.h"
#include "image_fixtures.h"
#include "processor_workspace.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using test::Bytes;

// --- what a PNG file holds, read by libpng alone ------------------------------------------

struct PngFacts {
    int color_type = -1;
    int bit_depth = 0;
    std::vector<png_color> palette;
    std::vector<png_byte> palette_alpha;
    std::optional<std::array<int, 3>> colour_key;  // a grey or RGB tRNS (grey: the first)
    Bytes icc;
    Bytes exif;
};

struct FactsReader {
    const Bytes* data;
    std::size_t at = 0;
};

// libpng read callback that serves bytes from the FactsReader passed to png_set_read_fn, advancing
// its cursor. A request past the end calls png_error, which longjmps back to the setjmp in
// read_facts instead of returning.
void read_bytes_from(png_structp png, png_bytep out, png_size_t length) {
    auto* r = static_cast<FactsReader*>(png_get_io_ptr(png));
    // The bounds check comes before memcpy, so a truncated file fails cleanly rather than reading
    // past the buffer.
    if (r->at + length > r->data->size()) png_error(png, "short");
    std::memcpy(out, r->data->data() + r->at, length);
    r->at += length;
}

// Reads only the header and the chunks before the image data, then copies what they say into
// `facts`. It returns false when libpng reports an error, so png_facts can free the structs before
// throwing.
bool read_facts(FactsReader& reader, PngFacts& facts, png_structp png, png_infop info) {
    // setjmp returns nonzero only when png_error or a libpng failure jumps back here; every libpng
    // call below must come after it.
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_read_fn(png, &reader, read_bytes_from);
    png_read_info(png, info);
    facts.color_type = png_get_color_type(png, info);
    facts.bit_depth = png_get_bit_depth(png, info);
    png_colorp colours = nullptr;
    int count = 0;
    // PLTE exists only for palette pictures, so `palette` stays empty for other colour types.
    if (png_get_PLTE(png, info, &colours, &count)) facts.palette.assign(colours, colours + count);
    png_bytep alpha = nullptr;
    int alpha_count = 0;
    png_color_16p key = nullptr;
    // tRNS takes one of three forms. A palette picture carries an alpha per entry (`alpha`
    // non-null). Grey and RGB pictures carry one colour key, stored with unused slots zero. Grey
    // value 255 becomes {255, 0, 0}.
    if (png_get_tRNS(png, info, &alpha, &alpha_count, &key) && alpha)
        facts.palette_alpha.assign(alpha, alpha + alpha_count);
    else if (key && facts.color_type == PNG_COLOR_TYPE_GRAY)
        facts.colour_key = {key->gray, 0, 0};
    else if (key && facts.color_type == PNG_COLOR_TYPE_RGB)
        facts.colour_key = {key->red, key->green, key->blue};
    png_charp name = nullptr;
    int compression = 0;
    png_bytep profile = nullptr;
    png_uint_32 length = 0;
    // The iCCP data comes back decompressed, so it can be compared byte for byte with the profile
    // the test wrote.
    if (png_get_iCCP(png, info, &name, &compression, &profile, &length))
        facts.icc.assign(profile, profile + length);
    png_bytep exif = nullptr;
    png_uint_32 exif_length = 0;
    // eXIf is read here only if it comes before IDAT, because png_read_info stops at the image
    // data; an eXIf after IDAT leaves `exif` empty.
    if (png_get_eXIf_1(png, info, &exif_length, &exif)) facts.exif.assign(exif, exif + exif_length);
    return true;
}

// Opens `file` with libpng alone, independent of the engine's decoder, so the tests check what any
// PNG reader would see.
PngFacts png_facts(const Bytes& file) {
    PngFacts facts;
    FactsReader reader{&file};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    const bool ok = read_facts(reader, facts, png, info);
    // The structs are destroyed on both paths before any throw, so a failed read leaks nothing.
    png_destroy_read_struct(&png, &info, nullptr);
    if (!ok) throw std::runtime_error("output is no PNG libpng reads");
    return facts;
}

// The chunk types of a PNG file in their order ("IHDR", "PLTE", ..., "IEND").
std::vector<std::string> chunk_types(const Bytes& file) {
    std::vector<std::string> types;
    // Starts after the 8-byte PNG signature. Each chunk is a 4-byte big-endian length, a 4-byte
    // type, the data and a 4-byte CRC. The loop stops once fewer than 8 bytes remain for a length
    // and type.
    for (std::size_t at = 8; at + 8 <= file.size();) {
        const std::size_t length = std::size_t{file[at]} << 24 | std::size_t{file[at + 1]} << 16 |
                                   std::size_t{file[at + 2]} << 8 | file[at + 3];
        types.emplace_back(file.begin() + static_cast<long>(at) + 4, file.begin() + static_cast<long>(at) + 8);
        // Skips length, type and CRC (12 bytes) plus the data. IHDR's length of 13 moves `at` from
        // 8 to 33, where the next chunk starts.
        at += 12 + length;
    }
    return types;
}

// A plausible ICC profile: a header libpng and our reader accept, no tags.
Bytes icc_profile(std::string_view colour_space) {
    // Bytes 0 to 131 start as zero, so bytes 128 to 131 give a tag count of zero. The bytes after
    // that are a non-zero filler, so two profiles written with different colour spaces still
    // differ only in the header.
    Bytes p(400, 0);
    for (std::size_t i = 132; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i * 7);
    // The big-endian size field in bytes 0 to 3: 400 is 0x0190, so byte 2 gets 1 and byte 3 gets
    // 0x90, and bytes 0 and 1 stay zero.
    p[2] = 400 >> 8, p[3] = 400 & 0xFF;
    p[8] = 4, p[9] = 0x30;
    // Writes an ASCII field at offset `o`; it trusts the caller to keep `o + text.size()` within
    // the 400 bytes.
    const auto at = [&p](std::size_t o, std::string_view text) {
        std::copy(text.begin(), text.end(), p.begin() + static_cast<long>(o));
    };
    at(12, "mntr");
    // The colour space passed in (for example "RGB " or "GRAY") is what ties each profile to the
    // picture it goes into.
    at(16, colour_space);
    at(20, "XYZ ");
    at(36, "acsp");
    const std::uint8_t d50[] = {0, 0, 0xF6, 0xD6, 0, 1, 0, 0, 0, 0, 0xD3, 0x2D};
    std::copy(std::begin(d50), std::end(d50), p.begin() + 68);
    return p;
}

// --- sources: a margin of background around the content box --------------------------------

constexpr TrimBox kContent{5, 3, 31, 19};  // in a 40 x 24 picture
// kContent's right and bottom edges are exclusive, as inside() tests them, so they may equal these
// sides but not exceed them.
constexpr int kWidth = 40, kHeight = 24;

// Half-open test: a pixel on the right or bottom edge of `b` counts as outside.
bool inside(const TrimBox& b, int x, int y) {
    return x >= b.left && x < b.right && y >= b.top && y < b.bottom;
}

// Rows of one-byte samples: `margin(x, y)` outside kContent, `content(x, y)` inside it.
std::vector<Bytes> rows_of(int samples_per_pixel,
                           const std::function<std::vector<std::uint8_t>(int, int)>& pixel) {
    // Calls `pixel` once per pixel, row by row. A callback that returns the wrong sample count
    // only fails the EXPECT and still appends what it returned, so the rows come out with the
    // wrong length.
    std::vector<Bytes> rows;
    for (int y = 0; y < kHeight; ++y) {
        Bytes row;
        for (int x = 0; x < kWidth; ++x) {
            const auto p = pixel(x, y);
            EXPECT_EQ(p.size(), static_cast<std::size_t>(samples_per_pixel));
            row.insert(row.end(), p.begin(), p.end());
        }
        rows.push_back(row);
    }
    return rows;
}

// What one processed file leaves behind: the log lines, the report and the path the source was
// written to.
struct KeepRun {
    std::vector<std::string> lines;
    FileReport report;
    std::string source;
};

// Writes `bytes` into the workspace under `name` and runs the processor on that one file with
// fresh buffers. The workspace keeps its settings and log, so a second call in the same test sees
// every earlier line as well.
KeepRun run_file(test::ProcessorWorkspace& ws, const std::string& name, const Bytes& bytes) {
    KeepRun run;
    run.source = ws.dir.file(name);
    test::write_bytes(run.source, bytes);
    WorkerBuffers buffers;
    ws.processor.process_single_file(run.source, run.report, buffers);
    // lines() returns the whole log, so tests that run several files in one workspace check only
    // back().
    run.lines = ws.log.lines();
    return run;
}

// Every output goes to the EDITED folder beside the sources, under the name given here; callers
// pass the output's extension, not always the source's.
std::string edited(const test::ProcessorWorkspace& ws, const std::string& name) {
    return (ws.dir.path() / "EDITED" / name).string();
}

// Every sample of `a` and `b`, which must have one size and layout.
void expect_same_pixels(const Image& a, const Image& b) {
    // Layout and sides are checked with ASSERT first so the memcmp below never reads past a
    // shorter row.
    ASSERT_EQ(a.layout(), b.layout());
    ASSERT_EQ(a.width(), b.width());
    ASSERT_EQ(a.height(), b.height());
    for (int y = 0; y < a.height(); ++y)
        ASSERT_EQ(0, std::memcmp(a.row(y), b.row(y), a.row_bytes())) << "row " << y;
}

// The output decodes to the source's pixels inside `box`, in the source's layout.
void expect_output_is_crop(const std::string& output, const std::string& source, const TrimBox& box) {
    // The source is decoded again by the engine's own reader and cropped, so the output is
    // compared with exactly the pixels the engine meant to keep.
    const Image expected = read_image_file(source).crop(box);
    const Image got = read_image_file(output);
    expect_same_pixels(got, expected);
    // Comparing palettes as well catches an output whose indices match but whose table was
    // reordered or cut.
    EXPECT_EQ(got.palette, expected.palette);
}

class KeepFormat : public ::testing::Test {
protected:
    test::ProcessorWorkspace ws;
    // Each test starts from a fresh workspace and sets "keep" before its body runs; tests that
    // need "jpeg" either change the setting mid-test or use a plain TEST with a default workspace.
    void SetUp() override { ws.settings.output_format = "keep"; }
};

TEST_F(KeepFormat, PalettePngKeepsItsTableTransparencyProfileAndOrientation) {
    // Margin pixels use index 0; content pixels use indices 1 to 5, so all six entries appear and
    // entries 1 and 2 carry partial and full transparency.
    test::PngPicture p{.width = kWidth, .height = kHeight, .color_type = PNG_COLOR_TYPE_PALETTE};
    p.rows = rows_of(1, [](int x, int y) {
        return std::vector<std::uint8_t>{
            static_cast<std::uint8_t>(inside(kContent, x, y) ? 1 + (x + y) % 5 : 0)};
    });
    p.palette = {{250, 250, 250}, {10, 20, 30}, {200, 0, 0}, {0, 200, 0}, {0, 0, 200}, {9, 9, 9}};
    // Only three alphas for six entries: under PNG's tRNS rules, entries 3 to 5 are opaque.
    p.palette_alpha = {255, 128, 0};
    ws.settings.bg_threshold = 0;  // only the margin's own colour is background
    Bytes source = test::encode_png(p);
    // The profile and orientation as a camera app would write them, in front of IDAT.
    Image with_display = decode_png(source);
    with_display.display = {6, icc_profile("RGB ")};
    source = encode_png(with_display);

    const KeepRun run = run_file(ws, "shot.png", source);
    const std::string output = edited(ws, "shot.png");
    // The whole log is exactly two lines, one naming the source and one naming the saved PNG, so a
    // warning or a second save would fail here.
    EXPECT_EQ(run.lines, (std::vector<std::string>{"処理中: " + run.source, "保存しました: " + output}));
    EXPECT_EQ(run.report.format, OutputFormat::Png);
    const PngFacts facts = png_facts(test::read_bytes(output));
    EXPECT_EQ(facts.color_type, PNG_COLOR_TYPE_PALETTE);
    EXPECT_EQ(facts.bit_depth, 4);  // six entries fit in four bits
    ASSERT_EQ(facts.palette.size(), 6u);
    EXPECT_EQ(facts.palette[2].red, 200);
    EXPECT_EQ(facts.palette_alpha, (std::vector<png_byte>{255, 128, 0}));
    EXPECT_EQ(facts.icc, icc_profile("RGB "));
    // The orientation is checked two ways: the value read back, and the exact bytes the engine
    // builds for orientation 6 alone, so nothing else from the source's EXIF may travel along.
    EXPECT_EQ(exif_orientation(facts.exif), 6);
    const Bytes payload = orientation_exif_payload(6);  // the orientation alone
    const std::span<const std::uint8_t> tiff = exif_tiff_data(payload);
    EXPECT_EQ(facts.exif, Bytes(tiff.begin(), tiff.end()));
    expect_output_is_crop(output, run.source, kContent);
    // The engine's own reader must see the same display info that libpng found in the chunks.
    EXPECT_EQ(read_image_file(output).display, (DisplayInfo{6, icc_profile("RGB ")}));
}

// pngcheck and libpng's own reader refuse a second eXIf; the orientation is read before the
// pixels, so the one there is goes in front of them.
TEST_F(KeepFormat, TurnedPicturesHoldOneExifInFrontOfTheirImageData) {
    // Orientations 2 to 8 are the turned and mirrored ones; each must produce one eXIf placed
    // before IDAT and read back unchanged.
    for (int orientation = 2; orientation <= 8; ++orientation) {
        SCOPED_TRACE(orientation);
        Image shot = test::filled_image(kWidth, kHeight, Layout::RGB, 255);
        test::fill_box(shot, kContent, {0, 0, 0});
        shot.display.orientation = orientation;
        const Bytes written = encode_png(shot);
        EXPECT_EQ(chunk_types(written), (std::vector<std::string>{"IHDR", "eXIf", "IDAT", "IEND"}));
        EXPECT_EQ(decode_png(written).display.orientation, orientation);
    }
    // The same through the batch, from a source whose eXIf follows its image data.
    Image shot = test::filled_image(kWidth, kHeight, Layout::RGB, 255);
    test::fill_box(shot, kContent, {0, 0, 0});
    Bytes source = test::png_bytes(shot);
    // The eXIf data is the TIFF part that exif_tiff_data takes from a payload holding only
    // orientation 6.
    const Bytes exif = [] {
        const Bytes payload = orientation_exif_payload(6);
        const std::span<const std::uint8_t> tiff = exif_tiff_data(payload);
        return Bytes(tiff.begin(), tiff.end());
    }();
    // The length field writes only its low byte, so this chunk is valid only while the EXIF data
    // is under 256 bytes.
    Bytes chunk = {0, 0, 0, static_cast<std::uint8_t>(exif.size()), 'e', 'X', 'I', 'f'};
    chunk.insert(chunk.end(), exif.begin(), exif.end());
    // A PNG chunk's CRC covers its type and data but not its length. crc32 is started on the four
    // type bytes at offset 4 and continued over the data.
    const uLong crc = crc32(crc32(0, chunk.data() + 4, 4), exif.data(), static_cast<uInt>(exif.size()));
    for (int shift = 24; shift >= 0; shift -= 8) chunk.push_back(static_cast<std::uint8_t>(crc >> shift));
    // IEND is always exactly 12 bytes (zero length, type, CRC), so inserting 12 bytes from the end
    // puts the eXIf after IDAT.
    source.insert(source.end() - 12, chunk.begin(), chunk.end());  // before IEND
    ASSERT_EQ(chunk_types(source).back(), "IEND");
    // The engine's decoder must already find an orientation that comes after the pixels; otherwise
    // the batch result below would prove nothing.
    ASSERT_EQ(decode_png(source).display.orientation, 6);

    const KeepRun run = run_file(ws, "turned.png", source);
    const std::string output = edited(ws, "turned.png");
    ASSERT_EQ(run.lines.back(), "保存しました: " + output);
    // The batch must move the eXIf in front of IDAT and keep only one of them.
    EXPECT_EQ(chunk_types(test::read_bytes(output)),
              (std::vector<std::string>{"IHDR", "eXIf", "IDAT", "IEND"}));
    EXPECT_EQ(read_image_file(output).display.orientation, 6);
}

// The crop's indices in the output, each with the colour and alpha the source gave it.
void expect_same_indices_and_their_entries(const Image& got, const Image& expected) {
    // Both the indices and the table entries they point to are checked, so a table that grows or
    // shrinks is accepted as long as each used entry keeps its colour and alpha.
    expect_same_pixels(got, expected);
    for (int y = 0; y < expected.height(); ++y)
        for (int x = 0; x < expected.width(); ++x) {
            const auto index = static_cast<std::size_t>(expected.sample(x, y, 0));
            // `expected.palette.at` throws for an index the source's own table lacks, and the
            // ASSERT before it stops an index past the output's table.
            ASSERT_LT(index, got.palette.size());
            ASSERT_EQ(got.palette[index], expected.palette.at(index)) << "index " << index;
        }
}

// Tables longer than the indices need: libpng takes no more than 2^depth entries.
TEST_F(KeepFormat, PalettesLongerThanTheirIndicesNeedAreSaved) {
    // Margin 0; content alternates 1 and 2 by column, so only three entries are used however long
    // the table is.
    const auto index_at = [](int x, int y) {
        return static_cast<std::uint8_t>(inside(kContent, x, y) ? 1 + x % 2 : 0);
    };
    const auto png_palette = [](int size) {
        // Unused entries are all {7, 7, 7}, so a writer that dropped or merged them would still
        // pass the colour checks but not the size check.
        std::vector<png_color> palette(static_cast<std::size_t>(size), png_color{7, 7, 7});
        palette[0] = {250, 250, 250}, palette[1] = {200, 0, 0}, palette[2] = {0, 0, 200};
        return palette;
    };
    test::PngPicture eight_bit{.width = kWidth, .height = kHeight, .color_type = PNG_COLOR_TYPE_PALETTE,
                               .rows = rows_of(1, [&](int x, int y) { return Bytes{index_at(x, y)}; }),
                               .palette = png_palette(256)};
    eight_bit.palette_alpha.assign(256, 255);
    // Entry 200 is never used but is transparent, so the tRNS data must reach past the used
    // entries.
    eight_bit.palette_alpha[1] = 128, eight_bit.palette_alpha[200] = 0;  // one unused entry clear
    test::PngPicture four_bit{.width = kWidth, .height = kHeight, .color_type = PNG_COLOR_TYPE_PALETTE,
                              .bit_depth = 4, .palette = png_palette(16)};
    for (const Bytes& row : rows_of(1, [&](int x, int y) { return Bytes{index_at(x, y)}; })) {
        Bytes packed;
        // Four-bit rows pack two pixels per byte, the left one in the high nibble. kWidth is 40,
        // so `x + 1` is always within the row.
        for (std::size_t x = 0; x < row.size(); x += 2)
            packed.push_back(static_cast<std::uint8_t>(row[x] << 4 | row[x + 1]));
        four_bit.rows.push_back(packed);
    }
    test::GifPicture gif{.width = kWidth, .height = kHeight,
                         .palette = std::vector<GifColorType>(256, GifColorType{7, 7, 7})};
    gif.palette[0] = {250, 250, 250}, gif.palette[1] = {200, 0, 0}, gif.palette[2] = {0, 0, 200};
    test::GifFrame frame{.width = kWidth, .height = kHeight};
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) frame.pixels.push_back(index_at(x, y));
    gif.frames = {frame};
    test::TiffPicture tiff{.width = kWidth, .height = kHeight, .photometric = PHOTOMETRIC_PALETTE};
    tiff.value = [&](std::uint32_t x, std::uint32_t y, int) {
        return std::uint32_t{index_at(static_cast<int>(x), static_cast<int>(y))};
    };
    test::BmpPicture bmp{.width = kWidth, .height = kHeight, .bit_count = 8,
                         .palette = std::vector<std::array<std::uint8_t, 3>>(256, {7, 7, 7})};
    bmp.palette[0] = {250, 250, 250}, bmp.palette[1] = {200, 0, 0}, bmp.palette[2] = {0, 0, 200};
    // The BMP pixel rows are stored bottom-up.
    for (int y = kHeight - 1; y >= 0; --y)  // bottom row first; 40 bytes need no padding
        for (int x = 0; x < kWidth; ++x) bmp.pixels.push_back(index_at(x, y));
    const std::vector<std::pair<std::string, Bytes>> sources = {
        {"palette8.png", test::encode_png(eight_bit)},
        {"palette4.png", test::encode_png(four_bit)},
        {"anim.gif", test::encode_gif(gif)},
        {"map.tif", test::tiff_bytes(tiff)},
        {"shot.bmp", test::encode_bmp(bmp)},
    };
    ws.settings.bg_threshold = 0;  // indices are compared as numbers, and these lie close
    // Each source must decode to the Palette layout before it runs, so a decoder that expanded it
    // to RGB fails here instead of passing a test that no longer checks palettes.
    for (const auto& [name, bytes] : sources) {
        SCOPED_TRACE(name);
        const Image decoded = decode_image(bytes);
        ASSERT_EQ(decoded.layout(), Layout::Palette);
        const KeepRun run = run_file(ws, name, bytes);
        // Every palette source, whatever its type, ends as a PNG with the source's stem.
        const std::string output = edited(ws, fs::path(name).replace_extension(".png").string());
        ASSERT_EQ(run.lines.back(), "保存しました: " + output);
        const PngFacts facts = png_facts(test::read_bytes(output));
        EXPECT_EQ(facts.color_type, PNG_COLOR_TYPE_PALETTE);
        // A PNG palette may hold at most 2^depth entries. A 256-entry table therefore needs depth
        // 8, while a table the writer trims to the used entries may take less.
        EXPECT_LE(facts.palette.size(), std::size_t{1} << facts.bit_depth);
        // The crop uses the box the run reported, which the batch chose, not kContent.
        expect_same_indices_and_their_entries(read_image_file(output), decoded.crop(*run.report.box));
    }
}

// --- 16-bit samples and colour keys ----------------------------------------------------------

// A PNG of one of the layouts whose samples or key the JPEG road has always narrowed or
// dropped, and its twin as that road read it: no tRNS, and 8-bit samples (the high bytes)
// but for 16-bit grey, which that road has always read as 16-bit.
struct DeepPicture {
    const char* name;
    // A libpng colour type constant; channels_of maps it to a sample count.
    int color_type;
    // The source's depth: 1, 8 or 16.
    int bit_depth;
    bool keyed;  // a tRNS holding the margin's colour
};

// Only grey, grey with alpha, RGB and RGBA reach this; any other type falls into the four-channel
// default.
int channels_of(int color_type) {
    switch (color_type) {
        case PNG_COLOR_TYPE_GRAY: return 1;
        case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
        case PNG_COLOR_TYPE_RGB: return 3;
        default: return 4;
    }
}

// Content samples differ in their low bytes too; the margin is white (clear where there is
// alpha, showing colours under it that differ from pixel to pixel).
int deep_sample(int x, int y, int c, int channels) {
    // The alpha sample is the last one, in the even-channel layouts only (grey with alpha and
    // RGBA).
    const bool alpha = channels % 2 == 0 && c == channels - 1;
    // Values are on a 16-bit scale. Content alpha runs from 41505 at x = 5 to 49030 at x = 30.
    // Content colours stay below 60000, so none equals the margin's 65535.
    if (inside(kContent, x, y)) return alpha ? 40000 + x * 301 : (1000 + x * 977 + y * 31 + c * 4099) % 60000;
    if (alpha) return 0;
    // In alpha layouts the margin's hidden colours vary by pixel, so only alpha can mark it as
    // background; elsewhere the margin is plain white.
    return channels % 2 == 0 ? (x * 2477 + y) % 65536 : 65535;
}

test::PngPicture deep_png(const DeepPicture& d, bool as_jpeg_road_read) {
    const int channels = channels_of(d.color_type);
    // The twin keeps 16-bit grey at 16 bits and narrows every other 16-bit layout to its high
    // bytes, as the header comment on DeepPicture states.
    const bool narrowed = as_jpeg_road_read && d.bit_depth == 16 && d.color_type != PNG_COLOR_TYPE_GRAY;
    const int depth = narrowed ? 8 : d.bit_depth;
    test::PngPicture p{.width = kWidth, .height = kHeight, .color_type = d.color_type, .bit_depth = depth};
    for (int y = 0; y < kHeight; ++y) {
        Bytes row;
        for (int x = 0; x < kWidth; ++x)
            for (int c = 0; c < channels; ++c) {
                const int v = deep_sample(x, y, c, channels);
                // At 16 bits the high byte is written first (PNG is big-endian) and the low byte
                // goes through the else branch. At 8 bits only the high byte is written, so 65535
                // becomes 255.
                if (depth == 16) row.push_back(static_cast<std::uint8_t>(v >> 8));
                if (depth == 1) {
                    // One-bit rows start a new byte every 8 pixels and set the sample's top bit,
                    // most significant first. 65535 gives 1 and any content value below 32768
                    // gives 0.
                    if (x % 8 == 0) row.push_back(0);
                    row.back() |= static_cast<std::uint8_t>((v >> 15) << (7 - x % 8));
                } else {
                    row.push_back(static_cast<std::uint8_t>(depth == 16 ? v & 0xFF : v >> 8));
                }
            }
        p.rows.push_back(row);
    }
    if (d.keyed && !as_jpeg_road_read) {
        // The key is white at the picture's own depth: 65535 at 16 bits, 255 at 8 and 1 at 1,
        // matching the margin's samples after the narrowing above.
        const auto white = static_cast<png_uint_16>(d.bit_depth == 16 ? 65535 : (1 << d.bit_depth) - 1);
        // Every channel of the key is set to white, so the same value serves grey and RGB; the
        // leading zero fills the unused index.
        p.transparent_colour = png_color_16{0, white, white, white, white};
    }
    return p;
}

const DeepPicture kDeepPictures[] = {
    {"RGB 16-bit", PNG_COLOR_TYPE_RGB, 16, false},
    {"RGBA 16-bit", PNG_COLOR_TYPE_RGB_ALPHA, 16, false},
    {"grey + alpha 16-bit", PNG_COLOR_TYPE_GRAY_ALPHA, 16, false},
    {"RGB 16-bit with a key", PNG_COLOR_TYPE_RGB, 16, true},
    {"RGB with a key", PNG_COLOR_TYPE_RGB, 8, true},
    {"grey with a key", PNG_COLOR_TYPE_GRAY, 8, true},
    {"grey 16-bit with a key", PNG_COLOR_TYPE_GRAY, 16, true},
    {"bilevel with a key", PNG_COLOR_TYPE_GRAY, 1, true},
};

// Plain TEST with a new workspace per case, so each picture starts with an empty log and folder;
// "keep" is set by hand because the fixture is not used.
TEST(KeepFormatLayouts, SixteenBitSamplesAndColourKeysAreKeptExactly) {
    for (const DeepPicture& d : kDeepPictures) {
        SCOPED_TRACE(d.name);
        test::ProcessorWorkspace ws;
        ws.settings.output_format = "keep";
        const KeepRun run = run_file(ws, "deep.png", test::encode_png(deep_png(d, false)));
        const std::string output = edited(ws, "deep.png");
        ASSERT_EQ(run.lines.back(), "保存しました: " + output);
        // The box must be exactly kContent for every case: alpha or the key marks the margin as
        // background, and otherwise white differs from every content sample.
        EXPECT_EQ(run.report.box, kContent);
        const PngFacts facts = png_facts(test::read_bytes(output));
        EXPECT_EQ(facts.color_type, d.color_type);
        EXPECT_EQ(facts.bit_depth, d.bit_depth);
        if (d.keyed) {
            const int white = d.bit_depth == 16 ? 65535 : (1 << d.bit_depth) - 1;
            const bool grey = d.color_type == PNG_COLOR_TYPE_GRAY;
            // Grey keys sit in the first slot with the other two zero, as read_facts stores them.
            EXPECT_EQ(facts.colour_key, (std::array<int, 3>{white, grey ? 0 : white, grey ? 0 : white}));
        } else {
            EXPECT_FALSE(facts.colour_key);
        }
        const Image got = read_image_file(output);
        const Image expected = read_image_file(run.source).crop(kContent);
        expect_same_pixels(got, expected);
        // The engine's reader must give the output the same key the source had, and only for the
        // keyed cases.
        EXPECT_EQ(got.colour_key, expected.colour_key);
        EXPECT_EQ(got.colour_key.has_value(), d.keyed);
    }
}

// With "jpeg" each of them ends exactly as its 8-bit, keyless twin: the same box, the same
// JPEG bytes or the same refusal.
TEST(JpegFormat, SixteenBitAndKeyedPngsEndAsTheyAlwaysDid) {
    for (const DeepPicture& d : kDeepPictures) {
        SCOPED_TRACE(d.name);
        // Two default workspaces, whose output format the JPEG assertion below requires to be
        // "jpeg": one for the deep or keyed source and one for its twin, so neither run sees the
        // other's log or output.
        test::ProcessorWorkspace deep_ws, twin_ws;
        const KeepRun deep = run_file(deep_ws, "deep.png", test::encode_png(deep_png(d, false)));
        const KeepRun twin = run_file(twin_ws, "deep.png", test::encode_png(deep_png(d, true)));
        EXPECT_EQ(deep.report.outcome, twin.report.outcome);
        EXPECT_EQ(deep.report.box, twin.report.box);
        EXPECT_EQ(deep.report.error, twin.report.error);
        EXPECT_EQ(deep.report.format, OutputFormat::Jpeg);
        ASSERT_EQ(deep.lines.size(), twin.lines.size());
        const fs::path output = fs::path(edited(deep_ws, "deep.jpg"));
        // Either both runs saved or neither did; when both did, the JPEG bytes must match exactly.
        ASSERT_EQ(fs::exists(output), fs::exists(edited(twin_ws, "deep.jpg")));
        if (fs::exists(output)) {
            EXPECT_EQ(test::read_bytes(output.string()), test::read_bytes(edited(twin_ws, "deep.jpg")));
        }
    }
}

// libpng refuses to write sides over a million pixels unless told otherwise; a strip that
// long is a picture like any other.
TEST(PngWriter, SidesOverAMillionPixelsAreWritten) {
    // One side of 1,000,001 pixels, in each direction, with the other side 1; this is just over
    // the million-pixel limit the comment above refers to.
    for (const auto& [width, height] : {std::pair{1'000'001, 1}, std::pair{1, 1'000'001}}) {
        SCOPED_TRACE(width);
        Image strip(width, height, Layout::Palette);
        strip.palette = {{255, 255, 255, 255}, {0, 0, 0, 255}};
        // Only the last byte is set to index 1, so a writer that dropped or shifted the last pixel
        // would fail the comparison.
        strip.bytes()[strip.bytes().size() - 1] = 1;
        const Image back = decode_png(encode_png(strip));
        expect_same_pixels(back, strip);
        EXPECT_EQ(back.palette, strip.palette);
    }
}

// Antialiased cut-outs leave white and black under alpha 0: all of it is background, and
// what shows more than the threshold (30) is content, however faintly.
TEST_F(KeepFormat, RgbaWithMixedInvisibleColoursIsTrimmedToWhatShows) {
    test::PngPicture p{.width = kWidth, .height = kHeight, .color_type = PNG_COLOR_TYPE_RGB_ALPHA};
    // Every margin pixel has alpha 0 over alternating black and white; the content's left column
    // has alpha 31, one above the threshold of 30, so that column must stay.
    p.rows = rows_of(4, [](int x, int y) {
        if (inside(kContent, x, y))
            return std::vector<std::uint8_t>{static_cast<std::uint8_t>(x * 6), 90,
                                             static_cast<std::uint8_t>(y * 9),
                                             static_cast<std::uint8_t>(x == kContent.left ? 31 : 255)};
        const std::uint8_t v = (x + y) % 2 ? 255 : 0;
        return std::vector<std::uint8_t>{v, v, v, 0};
    });
    const KeepRun run = run_file(ws, "logo.png", test::encode_png(p));
    const std::string output = edited(ws, "logo.png");
    ASSERT_EQ(run.lines.back(), "保存しました: " + output);
    // The left edge must stay at kContent.left even though the column there is almost invisible.
    EXPECT_EQ(run.report.box, kContent);
    EXPECT_EQ(png_facts(test::read_bytes(output)).color_type, PNG_COLOR_TYPE_RGB_ALPHA);
    expect_output_is_crop(output, run.source, kContent);
}

TEST_F(KeepFormat, OpaqueCornersMeasureColoursAsBefore) {
    // One corner visible: alpha decides nothing, and the colours differ, so nothing is cut.
    test::PngPicture p{.width = kWidth, .height = kHeight, .color_type = PNG_COLOR_TYPE_RGB_ALPHA};
    p.rows = rows_of(4, [](int x, int y) {
        const std::uint8_t v = (x + y) % 2 ? 255 : 0;
        // Only pixel (0, 0) is opaque, so the corners do not all have the same alpha. The colours
        // differ between neighbours, so the full picture is kept.
        return std::vector<std::uint8_t>{v, v, v, static_cast<std::uint8_t>(x + y == 0 ? 255 : 0)};
    });
    const KeepRun run = run_file(ws, "checks.png", test::encode_png(p));
    EXPECT_EQ(run.report.box, (TrimBox{0, 0, kWidth, kHeight}));
}

// Pictures the colours of whose margins tell nothing: a logo on transparent pixels of its
// own colour, and palette pictures whose indices lie close to the margin's but show other
// colours. The batch and the dry run cut them to what shows.
TEST_F(KeepFormat, TransparentCornersAndPaletteColoursDecideInTheBatchAndTheDryRun) {
    test::PngPicture logo{.width = kWidth, .height = kHeight, .color_type = PNG_COLOR_TYPE_RGB_ALPHA};
    logo.rows = rows_of(4, [](int x, int y) {
        // Every pixel is black; only alpha separates content from margin.
        return std::vector<std::uint8_t>{0, 0, 0, static_cast<std::uint8_t>(inside(kContent, x, y) ? 255 : 0)};
    });
    // Both GIF entries are black and index 0 is transparent, so only transparency can tell margin
    // from content.
    test::GifPicture gif{.width = kWidth, .height = kHeight, .palette = {{0, 0, 0}, {0, 0, 0}}};
    test::GifFrame frame{.width = kWidth, .height = kHeight, .transparent = 0};
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) frame.pixels.push_back(inside(kContent, x, y) ? 1 : 0);
    gif.frames = {frame};
    // Four colours, white first: black (index 3) lies 3 from it as a number.
    test::PngPicture four{.width = kWidth, .height = kHeight, .color_type = PNG_COLOR_TYPE_PALETTE};
    // White is index 0 and black index 3. The indices lie close as numbers, but the colours they
    // show are far apart.
    four.palette = {{255, 255, 255}, {255, 0, 0}, {0, 255, 0}, {0, 0, 0}};
    four.rows = rows_of(1, [](int x, int y) {
        return std::vector<std::uint8_t>{static_cast<std::uint8_t>(inside(kContent, x, y) ? 3 : 0)};
    });
    const std::vector<std::tuple<std::string, std::string, Bytes>> sources = {
        {"logo.png", "logo.png", test::encode_png(logo)},
        {"icon.gif", "icon.png", test::encode_gif(gif)},
        {"four.png", "four.png", test::encode_png(four)},
    };
    for (const auto& [name, output_name, bytes] : sources) {
        // The dry run goes first and the real run second in the same workspace, so the dry run
        // finds no earlier output, and the real run's check reads the file it just wrote.
        for (const bool dry : {true, false}) {
            SCOPED_TRACE(name + (dry ? " (dry run)" : ""));
            // The dry-run flag stays set on the processor until changed, so each pass sets it
            // explicitly.
            ws.processor.set_dry_run(dry);
            const KeepRun run = run_file(ws, name, bytes);
            EXPECT_EQ(run.report.box, kContent);
            const std::string output = edited(ws, output_name);
            // A dry run ends with the line naming the planned output; a real run ends with the
            // line naming the saved one.
            EXPECT_EQ(run.lines.back(), (dry ? "保存予定: " : "保存しました: ") + output);
            if (!dry) expect_output_is_crop(output, run.source, kContent);
        }
    }
}

TEST_F(KeepFormat, GifBecomesAPalettePngWithItsTransparentIndex) {
    test::GifPicture g{.width = kWidth, .height = kHeight,
                       .palette = {{1, 2, 3}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}}};
    // Index 0 is the GIF's transparent index and fills the margin; content cycles through indices
    // 1 to 3.
    test::GifFrame frame{.width = kWidth, .height = kHeight, .transparent = 0};
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            frame.pixels.push_back(static_cast<std::uint8_t>(inside(kContent, x, y) ? 1 + x % 3 : 0));
    g.frames = {frame};
    ws.settings.bg_threshold = 0;  // every visible pixel is content
    const KeepRun run = run_file(ws, "anim.gif", test::encode_gif(g));
    const std::string output = edited(ws, "anim.png");
    ASSERT_EQ(run.lines.back(), "保存しました: " + output);
    const PngFacts facts = png_facts(test::read_bytes(output));
    EXPECT_EQ(facts.color_type, PNG_COLOR_TYPE_PALETTE);
    // Four entries fit in two bits.
    EXPECT_EQ(facts.bit_depth, 2);
    // Only entry 0 is transparent, so tRNS stops after its one value and leaves the rest opaque.
    EXPECT_EQ(facts.palette_alpha, (std::vector<png_byte>{0}));
    // A GIF source has no profile or orientation, so the output has no iCCP or eXIf.
    EXPECT_TRUE(facts.exif.empty());
    EXPECT_TRUE(facts.icc.empty());
    expect_output_is_crop(output, run.source, kContent);
}

TEST_F(KeepFormat, SixteenBitGreyKeepsEverySample) {
    // No colour type is given, so this relies on PngPicture's default, which the grey assertion
    // below requires to be grey.
    test::PngPicture p{.width = kWidth, .height = kHeight, .bit_depth = 16};
    p.rows = rows_of(2, [](int x, int y) {
        // Content reaches at most 1000 + 30 * 977 + 18 * 31 = 30868, with low bytes that vary, so
        // narrowing to 8 bits would change them.
        const int v = inside(kContent, x, y) ? 1000 + x * 977 + y * 31 : 65535;
        return std::vector<std::uint8_t>{static_cast<std::uint8_t>(v >> 8),
                                         static_cast<std::uint8_t>(v & 0xFF)};
    });
    const KeepRun run = run_file(ws, "deep.png", test::encode_png(p));
    const std::string output = edited(ws, "deep.png");
    ASSERT_EQ(run.lines.back(), "保存しました: " + output);
    const PngFacts facts = png_facts(test::read_bytes(output));
    EXPECT_EQ(facts.color_type, PNG_COLOR_TYPE_GRAY);
    EXPECT_EQ(facts.bit_depth, 16);
    expect_output_is_crop(output, run.source, kContent);
}

TEST_F(KeepFormat, BilevelTiffBecomesOneBitGreyWithItsProfile) {
    // TIFF value 1 fills the margin; content mixes 0 and 1 by the parity of x * y.
    test::TiffPicture t{.width = kWidth, .height = kHeight, .bits = 1, .icc = icc_profile("GRAY")};
    t.value = [](std::uint32_t x, std::uint32_t y, int) {
        return inside(kContent, static_cast<int>(x), static_cast<int>(y)) ? (x * y) % 2 : 1u;
    };
    const KeepRun run = run_file(ws, "scan.tif", test::tiff_bytes(t));
    const std::string output = edited(ws, "scan.png");
    ASSERT_EQ(run.lines.back(), "保存しました: " + output);
    const PngFacts facts = png_facts(test::read_bytes(output));
    EXPECT_EQ(facts.color_type, PNG_COLOR_TYPE_GRAY);
    EXPECT_EQ(facts.bit_depth, 1);
    EXPECT_EQ(facts.icc, icc_profile("GRAY"));
    const Image got = read_image_file(output);
    const Image expected = read_image_file(run.source).crop(kContent);
    // The source must decode to Bilevel before the one-bit output can show that it kept that
    // layout.
    ASSERT_EQ(expected.layout(), Layout::Bilevel);
    expect_same_pixels(got, expected);
}

test::TiffPicture cmyk_tiff() {
    test::TiffPicture t{.width = kWidth, .height = kHeight, .samples = 4,
                        .photometric = PHOTOMETRIC_SEPARATED};
    // Each of the four samples differs inside the box; the margin is all zeros.
    t.value = [](std::uint32_t x, std::uint32_t y, int s) {
        return inside(kContent, static_cast<int>(x), static_cast<int>(y)) ? (x * 20 + s * 60) % 256 : 0u;
    };
    return t;
}

// CMYK has no PNG form: the file is the JPEG it always was, byte for byte.
TEST_F(KeepFormat, CmykStaysTheJpegItWas) {
    const KeepRun kept = run_file(ws, "print.tif", test::tiff_bytes(cmyk_tiff()));
    // Even with "keep", a CMYK source is written with a .jpg name.
    const std::string output = edited(ws, "print.jpg");
    ASSERT_EQ(kept.lines.back(), "保存しました: " + output);
    EXPECT_EQ(kept.report.format, OutputFormat::Jpeg);
    const Bytes keep_bytes = test::read_bytes(output);
    EXPECT_EQ(sniff_format(keep_bytes), ImageFormat::Jpeg);

    // Same workspace and same source, now with "jpeg": the second run writes to the same path, and
    // its bytes must equal what "keep" produced.
    ws.settings.output_format = "jpeg";
    run_file(ws, "print.tif", test::tiff_bytes(cmyk_tiff()));
    EXPECT_EQ(test::read_bytes(output), keep_bytes);
}

TEST_F(KeepFormat, JpegSourcesTakeTheJpegRoad) {
    Image photo = test::filled_image(kWidth, kHeight, Layout::RGB, 255);
    test::fill_box(photo, kContent, {20, 40, 60});
    // Lossless is turned off so a JPEG source goes through a plain re-encode; the test checks only
    // the name and format of what comes out.
    ws.settings.use_lossless = false;
    // Quality 90 only builds the source; the test does not depend on the engine's output bytes.
    const KeepRun run = run_file(ws, "photo.jpg", encode_jpeg(photo, 90));
    EXPECT_EQ(run.lines.back(), "保存しました: " + edited(ws, "photo.jpg"));
    EXPECT_EQ(run.report.format, OutputFormat::Jpeg);
    EXPECT_FALSE(fs::exists(edited(ws, "photo.png")));
}

TEST_F(KeepFormat, DryRunNamesThePngItWouldWrite) {
    Image shot = test::filled_image(kWidth, kHeight, Layout::RGB, 255);
    test::fill_box(shot, kContent, {0, 0, 0});
    ws.processor.set_dry_run(true);
    const KeepRun run = run_file(ws, "shot.png", test::png_bytes(shot));
    EXPECT_EQ(run.lines.back(), "保存予定: " + edited(ws, "shot.png"));
    EXPECT_EQ(run.report.format, OutputFormat::Png);
    // A dry run must not even create the EDITED folder.
    EXPECT_FALSE(fs::exists(ws.dir.path() / "EDITED"));
}

// --- "jpeg": the sources above end as they always did -------------------------------------

// Sources that decode to layouts the JPEG encoder refuses, each with that layout.
std::vector<std::tuple<std::string, Bytes, Layout>> sources_jpeg_refuses() {
    test::PngPicture palette{.width = kWidth, .height = kHeight, .color_type = PNG_COLOR_TYPE_PALETTE,
                             .rows = rows_of(1, [](int x, int y) {
                                 // Palette picture with two entries: index 1 (white) inside the
                                 // box, index 0 (black) outside.
                                 return std::vector<std::uint8_t>{inside(kContent, x, y)};
                             }),
                             .palette = {{0, 0, 0}, {255, 255, 255}}};
    test::PngPicture rgba{.width = kWidth, .height = kHeight, .color_type = PNG_COLOR_TYPE_RGB_ALPHA,
                          .rows = rows_of(4, [](int x, int y) {
                              const std::uint8_t v = inside(kContent, x, y) ? 0 : 255;
                              // RGBA that is fully opaque; the JPEG road refuses it for its
                              // layout, not for any transparency.
                              return std::vector<std::uint8_t>{v, v, v, 255};
                          })};
    test::PngPicture deep{.width = kWidth, .height = kHeight, .bit_depth = 16,
                          .rows = rows_of(2, [](int, int) { return std::vector<std::uint8_t>{1, 2}; })};
    // A tiny 4 x 2 GIF; any GIF decodes to Palette, which JPEG refuses.
    test::GifPicture gif{.width = 4, .height = 2, .palette = {{1, 2, 3}, {4, 5, 6}},
                         .frames = {{.width = 4, .height = 2, .pixels = {0, 1, 1, 0, 0, 0, 0, 0}}}};
    return {
        {"palette.png", test::encode_png(palette), Layout::Palette},
        {"logo.png", test::encode_png(rgba), Layout::RGBA},
        {"deep.png", test::encode_png(deep), Layout::Grey16},
        {"anim.gif", test::encode_gif(gif), Layout::Palette},
    };
}

TEST(JpegFormat, LayoutsTheEncoderRefusesFailAsBeforeAndOthersStayJpeg) {
    // The expected errors are built from jpeg_refusal for each layout, so the test follows the
    // engine's wording instead of repeating it.
    std::vector<std::tuple<std::string, Bytes, std::string>> refused;
    for (const auto& [name, bytes, layout] : sources_jpeg_refuses())
        refused.emplace_back(name, bytes, jpeg_refusal(layout));
    for (const auto& [name, bytes, error] : refused) {
        SCOPED_TRACE(name);
        test::ProcessorWorkspace ws;
        const KeepRun run = run_file(ws, name, bytes);
        // A refused file logs exactly two lines: the start line and the error line with the
        // refusal.
        EXPECT_EQ(run.lines, (std::vector<std::string>{"処理中: " + run.source,
                                                        "[エラー] " + run.source + " → " + error}));
        EXPECT_EQ(run.report.format, OutputFormat::Jpeg);
        // fs::is_empty throws when the path does not exist, so this also requires the run to have
        // created EDITED, and nothing may be written in it.
        EXPECT_TRUE(fs::is_empty(ws.dir.path() / "EDITED"));
    }

    test::TiffPicture bilevel{.width = kWidth, .height = kHeight, .bits = 1};
    for (const auto& [name, bytes] : std::vector<std::pair<std::string, Bytes>>{
             {"scan.tif", test::tiff_bytes(bilevel)}, {"print.tif", test::tiff_bytes(cmyk_tiff())}}) {
        SCOPED_TRACE(name);
        test::ProcessorWorkspace ws;
        const KeepRun run = run_file(ws, name, bytes);
        // Removes the four characters of ".tif" to get the .jpg name the bilevel and CMYK outputs
        // take under "jpeg".
        const std::string output = edited(ws, name.substr(0, name.size() - 4) + ".jpg");
        EXPECT_EQ(run.lines, (std::vector<std::string>{"処理中: " + run.source, "保存しました: " + output}));
        // Bilevel and CMYK are layouts the JPEG road still writes, so both must end as real JPEG
        // files.
        EXPECT_EQ(sniff_format(test::read_bytes(output)), ImageFormat::Jpeg);
    }
}

// A dry run plans no ".jpg" for what the run will refuse: the file fails with the reason the
// crop view gives, and where "keep" would save it as PNG, says so.
TEST(JpegFormat, ADryRunFailsWhatTheEncoderWillRefuseWithTheCropViewsReason) {
    // The hint appended when "keep" could save the file as PNG.
    const std::string hint = "（出力形式「元の形式を保つ」なら PNG で保存できます）";
    // Both with and without same_box, a dry run must refuse the same sources with the same
    // wording.
    for (const bool same_box : {false, true}) {
        for (const auto& [name, bytes, layout] : sources_jpeg_refuses()) {
            SCOPED_TRACE(name + (same_box ? " (same box)" : ""));
            test::ProcessorWorkspace ws;
            ws.settings.same_box = same_box;
            ws.processor.set_dry_run(true);
            const std::string source = ws.dir.file(name);
            test::write_bytes(source, bytes);
            FileReport report;
            // The batch path is used so the crop view's dry-run checks run. The callback keeps the
            // last report it receives, which for a one-file batch is this file's.
            ws.processor.process_batch({source}, [&](const FileReport& r) { report = r; });

            const std::string error =
                "JPEG では保存できません：" + jpeg_refusal_reason(layout) + hint;
            const std::vector<std::string> lines = ws.log.lines();
            EXPECT_NE(std::find(lines.begin(), lines.end(), "[エラー] " + source + " → " + error),
                      lines.end());
            // No line may plan a save: a refused file gets no planned .jpg.
            EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                    [](const std::string& l) { return l.starts_with("保存予定: "); }),
                      0);
            EXPECT_EQ(report.outcome, FileOutcome::Failed);
            EXPECT_EQ(report.error, error);
            // A failed file reports no output path, and nothing, not even the EDITED folder,
            // exists on disk.
            EXPECT_TRUE(report.output_path.empty());
            EXPECT_FALSE(fs::exists(ws.dir.path() / "EDITED"));
        }
    }
    // The palette case word for word, as the crop view and the README give it.
    EXPECT_EQ(output_refusal(OutputFormat::Jpeg, Layout::Palette, false).line,
              "JPEG では保存できません：パレット（インデックスカラー）の画像のため");
    // A layout PNG cannot hold either gets no hint (float data); with "keep" one it holds is
    // no refusal at all.
    EXPECT_TRUE(output_refusal(OutputFormat::Jpeg, Layout::Float32, false).hint.empty());
    // With "keep", PNG holds a palette, so that combination is not a refusal.
    EXPECT_FALSE(output_refusal(OutputFormat::Png, Layout::Palette, true).refused());
}

// The crop view's Japanese reason and the encoder agree on every layout.
TEST(JpegFormat, RefusalReasonNamesExactlyTheLayoutsTheEncoderRefuses) {
    // Every layout from 0 to kLastLayout, so a layout added later is checked without changing this
    // test.
    for (int i = 0; i <= static_cast<int>(kLastLayout); ++i) {
        const auto layout = static_cast<Layout>(i);
        SCOPED_TRACE(std::string(layout_name(layout)));
        bool refused = false;
        try {
            // A 2 x 2 image of the layout is enough: refusal is decided by layout alone, signalled
            // by ImageError.
            encode_jpeg(Image(2, 2, layout), 90);
        } catch (const ImageError&) {
            refused = true;
        }
        // A reason must exist exactly for the layouts the encoder throws on, so the dry run cannot
        // promise a JPEG the real run will not write.
        EXPECT_EQ(!jpeg_refusal_reason(layout).empty(), refused);
    }
}

}  // namespace
}  // namespace velmora
