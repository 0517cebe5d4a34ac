// The JPEG decoder, encoder and header reader.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <jpeglib.h>

#include "engine/codecs/codecs.h"
#include "engine/codecs/jpeg_headers.h"
#include "test_support.h"

namespace velmora {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::fill_box;
using test::filled_image;

using test::LibjpegFile;
using test::libjpeg_encode;

Bytes flat_pixels(const LibjpegFile& f, std::uint8_t value) {
    return Bytes(static_cast<std::size_t>(f.width) * f.height * f.components, value);
}

struct LibjpegView {
    int components = 0;
    bool adobe = false;
    Bytes samples;  // libjpeg's default output: grey, RGB or CMYK as stored (Adobe: 255 - ink)
};

LibjpegView libjpeg_decode(const Bytes& bytes) {
    jpeg_decompress_struct cinfo{};
    jpeg_error_mgr errors{};
    cinfo.err = jpeg_std_error(&errors);
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, bytes.data(), bytes.size());
    jpeg_read_header(&cinfo, TRUE);
    jpeg_start_decompress(&cinfo);
    LibjpegView view;
    view.components = cinfo.output_components;
    view.adobe = cinfo.saw_Adobe_marker;
    const std::size_t stride = static_cast<std::size_t>(cinfo.output_width) * view.components;
    view.samples.resize(stride * cinfo.output_height);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = view.samples.data() + cinfo.output_scanline * stride;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return view;
}

// ---------------------------------------------------------------------------------------
// Byte-level helpers

struct Marker {
    std::uint8_t code = 0;
    std::size_t offset = 0;  // of the FF
};

// Every marker of a well-formed file, entropy-coded data stepped over.
std::vector<Marker> list_markers(const Bytes& b) {
    std::vector<Marker> out;
    std::size_t p = 0;
    while (p + 1 < b.size()) {
        if (b[p] != 0xFF || b[p + 1] == 0x00 || b[p + 1] == 0xFF ||
            (b[p + 1] >= 0xD0 && b[p + 1] <= 0xD7)) {
            ++p;  // scan data, stuffing, fill or restart markers
            continue;
        }
        const std::uint8_t code = b[p + 1];
        out.push_back({code, p});
        if (code == 0xD8 || code == 0xD9) {
            p += 2;
            continue;
        }
        p += 2 + ((std::size_t{b[p + 2]} << 8) | b[p + 3]);
    }
    return out;
}

std::size_t offset_of(const Bytes& b, std::uint8_t code, bool last = false) {
    std::optional<std::size_t> found;
    for (const Marker& m : list_markers(b)) {
        if (m.code != code) continue;
        found = m.offset;
        if (!last) break;
    }
    if (!found) throw std::runtime_error("marker not found");
    return *found;
}

// Deterministic texture, so sizes and truncation points do not depend on a flat image.
Image noise_image(int width, int height, Layout layout) {
    Image img(width, height, layout);
    std::uint32_t state = 12345;
    for (auto& v : img.bytes()) {
        state = state * 1664525u + 1013904223u;
        v = static_cast<std::uint8_t>(state >> 24);
    }
    return img;
}

void expect_pixel_near(const Image& img, int x, int y, const std::vector<int>& expected,
                       int tolerance) {
    ASSERT_EQ(static_cast<int>(expected.size()), img.channels());
    for (int c = 0; c < img.channels(); ++c)
        EXPECT_NEAR(img.sample(x, y, c), expected[c], tolerance)
            << "pixel (" << x << "," << y << ") channel " << c;
}

// ---------------------------------------------------------------------------------------
// Encoding and decoding

struct RoundTripCase {
    const char* name;
    Layout layout;
    std::vector<int> background;
    std::vector<int> box;
};

void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }

class JpegRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// A box on a background, edges on 16-pixel lines so chroma subsampling cannot mix the two
// at the probe points; channels differ so a swapped or dropped channel shows.
TEST_P(JpegRoundTrip, ValuesSurvive) {
    const RoundTripCase& c = GetParam();
    Image img(64, 48, c.layout);
    fill_box(img, {0, 0, 64, 48}, {c.background.begin(), c.background.end()});
    fill_box(img, {16, 16, 48, 32}, {c.box.begin(), c.box.end()});

    const Image back = decode_jpeg(encode_jpeg(img, 95));
    ASSERT_EQ(back.layout(), c.layout);
    ASSERT_EQ(back.width(), 64);
    ASSERT_EQ(back.height(), 48);
    for (auto [x, y] : {std::pair{2, 2}, {61, 2}, {2, 45}, {61, 45}})
        expect_pixel_near(back, x, y, c.background, 4);
    for (auto [x, y] : {std::pair{20, 20}, {43, 27}}) expect_pixel_near(back, x, y, c.box, 4);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, JpegRoundTrip,
    ::testing::Values(RoundTripCase{"grey", Layout::Grey, {30}, {220}},
                      RoundTripCase{"rgb", Layout::RGB, {200, 40, 90}, {20, 180, 240}},
                      // True ink values: paper is 0 in every channel.
                      RoundTripCase{"cmyk", Layout::CMYK, {0, 0, 0, 0}, {200, 30, 0, 120}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JpegCodec, YCbCrImageIsWrittenAsYCbCr) {
    // Pure red in YCbCr; read as RGB samples it would come back as (76, 85, 255).
    Image img(16, 16, Layout::YCbCr);
    fill_box(img, {0, 0, 16, 16}, {76, 85, 255});
    const Image back = decode_jpeg(encode_jpeg(img, 95));
    ASSERT_EQ(back.layout(), Layout::RGB);
    expect_pixel_near(back, 8, 8, {255, 0, 0}, 4);
}

TEST(JpegCodec, BilevelIsWrittenAsGrey) {
    Image img = filled_image(32, 32, Layout::Bilevel, 255);
    fill_box(img, {16, 16, 32, 32}, {0});
    const Bytes bytes = encode_jpeg(img, 90);
    EXPECT_EQ(libjpeg_decode(bytes).components, 1);
    const Image back = decode_jpeg(bytes);
    ASSERT_EQ(back.layout(), Layout::Grey);
    expect_pixel_near(back, 4, 4, {255}, 3);
    expect_pixel_near(back, 24, 24, {0}, 3);
}

// The two halves of the CMYK convention checked against libjpeg itself, so that an encoder
// and decoder which both got it wrong cannot cancel out.
struct AdobeCase {
    const char* name;
    J_COLOR_SPACE file_space;
};

void PrintTo(const AdobeCase& c, std::ostream* os) { *os << c.name; }

class JpegAdobeCmyk : public ::testing::TestWithParam<AdobeCase> {};

TEST_P(JpegAdobeCmyk, LibjpegFileDecodesToTrueInk) {
    const LibjpegFile f{.input_space = JCS_CMYK, .components = 4, .file_space = GetParam().file_space};
    // Adobe files hold 255 - ink: 255 is blank paper.
    Bytes pixels = flat_pixels(f, 255);
    for (int y = 16; y < 32; ++y)
        for (int x = 16; x < 32; ++x)
            for (int c = 0; c < 4; ++c)
                pixels[(static_cast<std::size_t>(y) * 32 + x) * 4 + c] =
                    static_cast<std::uint8_t>(255 - std::vector<int>{200, 30, 0, 120}[c]);
    const Bytes bytes = libjpeg_encode(f, pixels);
    ASSERT_TRUE(libjpeg_decode(bytes).adobe);

    const Image img = decode_jpeg(bytes);
    ASSERT_EQ(img.layout(), Layout::CMYK);
    expect_pixel_near(img, 4, 4, {0, 0, 0, 0}, 3);
    expect_pixel_near(img, 24, 24, {200, 30, 0, 120}, 4);
}

INSTANTIATE_TEST_SUITE_P(ColourSpaces, JpegAdobeCmyk,
                         ::testing::Values(AdobeCase{"cmyk", JCS_CMYK}, AdobeCase{"ycck", JCS_YCCK}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(JpegCodec, CmykIsStoredInTheAdobeConvention) {
    const Image paper = filled_image(16, 16, Layout::CMYK, 0);
    const LibjpegView view = libjpeg_decode(encode_jpeg(paper, 95));
    EXPECT_TRUE(view.adobe);
    ASSERT_EQ(view.components, 4);
    for (std::size_t i = 0; i < view.samples.size(); ++i)
        ASSERT_GE(view.samples[i], 253) << "sample " << i;
}

TEST(JpegCodec, OtherLayoutsAreRefusedWithTheirReasonInJapanese) {
    const struct {
        Layout layout;
        const char* reason;
    } cases[] = {
        {Layout::GreyAlpha, "透明部分（アルファチャンネル）を持つ画像のため、JPEG に保存できません"},
        {Layout::Palette, "パレット（インデックスカラー）の画像のため、JPEG に保存できません"},
        {Layout::PaletteAlpha, "透明部分（アルファチャンネル）を持つ画像のため、JPEG に保存できません"},
        {Layout::Grey16, "16 ビットの画像のため（JPEG は 8 ビットまで）、JPEG に保存できません"},
        {Layout::RGB16, "16 ビットの画像のため（JPEG は 8 ビットまで）、JPEG に保存できません"},
        {Layout::Int32, "32 ビット整数の画像のため、JPEG に保存できません"},
        {Layout::Float32, "浮動小数点の画像のため、JPEG に保存できません"},
        {Layout::RGBA, "透明部分（アルファチャンネル）を持つ画像のため、JPEG に保存できません"},
    };
    for (const auto& c : cases) {
        const Image img(8, 8, c.layout);
        try {
            encode_jpeg(img, 90);
            ADD_FAILURE() << layout_name(c.layout) << " was written";
        } catch (const ImageError& e) {
            EXPECT_STREQ(e.what(), c.reason);
            EXPECT_EQ(jpeg_refusal(c.layout), c.reason);
        }
    }
}

TEST(JpegCodec, WritesPlainJfifWithoutResolutionExifOrProfile) {
    for (Layout layout : {Layout::Grey, Layout::RGB}) {
        const Bytes bytes = encode_jpeg(filled_image(16, 16, layout, 128), 90);
        const std::vector<Marker> markers = list_markers(bytes);
        ASSERT_GE(markers.size(), 2u);
        ASSERT_EQ(markers[1].code, 0xE0) << "APP0 right after SOI";
        const std::size_t app0 = markers[1].offset;
        ASSERT_EQ(std::string(bytes.begin() + app0 + 4, bytes.begin() + app0 + 9),
                  std::string("JFIF\0", 5));
        EXPECT_EQ(bytes[app0 + 11], 0) << "density unit";
        for (const Marker& m : markers) {
            EXPECT_NE(m.code, 0xE1) << "APP1 (Exif)";
            EXPECT_NE(m.code, 0xE2) << "APP2 (ICC)";
        }
    }
}

TEST(JpegCodec, QualityChangesSize) {
    const Image img = noise_image(64, 64, Layout::RGB);
    const std::size_t low = encode_jpeg(img, 10).size();
    const std::size_t mid = encode_jpeg(img, 50).size();
    const std::size_t high = encode_jpeg(img, 95).size();
    EXPECT_LT(low, mid);
    EXPECT_LT(mid, high);
}

TEST(JpegCodec, CommentsRoundTrip) {
    Image img = filled_image(16, 16, Layout::RGB, 100);
    img.comments = {"first comment", "", std::string("bin\0ary\xff", 8),
                    std::string(65533, 'x')};  // the longest one COM segment holds
    EXPECT_EQ(decode_jpeg(encode_jpeg(img, 90)).comments, img.comments);
}

TEST(JpegCodec, CommentTooLongForASegmentFails) {
    Image img = filled_image(16, 16, Layout::RGB, 100);
    img.comments = {std::string(65534, 'x')};
    try {
        encode_jpeg(img, 90);
        FAIL() << "wrote a comment of 65534 bytes";
    } catch (const ImageError& e) {
        EXPECT_NE(std::string(e.what()).find("コメント"), std::string::npos) << e.what();
    }
}

TEST(JpegCodec, EmptyImageIsRefused) { EXPECT_THROW(encode_jpeg(Image(), 90), ImageError); }

// ---------------------------------------------------------------------------------------
// Bad input to the decoder

TEST(JpegDecode, DataThatIsNoJpegFails) {
    const std::vector<Bytes> inputs = {
        {}, {0xFF}, {0xFF, 0xD8}, {0xFF, 0xD8, 0xFF, 0xD9},
        {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'},
    };
    for (const Bytes& input : inputs) EXPECT_THROW(decode_jpeg(input), ImageError) << input.size();
}

TEST(JpegDecode, TruncatedFileFails) {
    const Bytes bytes = encode_jpeg(noise_image(32, 32, Layout::RGB), 75);
    const std::size_t scan = offset_of(bytes, 0xDA);
    const Bytes cut(bytes.begin(), bytes.begin() + (scan + bytes.size()) / 2);
    try {
        decode_jpeg(cut);
        FAIL() << "decoded a truncated file";
    } catch (const ImageError& e) {
        EXPECT_STREQ(e.what(), "JPEG ファイルが途中で終わっています");  // libjpeg's JWRN_JPEG_EOF
    }
    // Any cut: a missing EOI alone is enough.
    for (std::size_t n = 0; n < bytes.size(); ++n)
        EXPECT_THROW(decode_jpeg(Bytes(bytes.begin(), bytes.begin() + n)), ImageError) << n;
}

// SOF dimensions are 16-bit: 65535 is refused by libjpeg itself, the others by our pixel
// budget, before the pixels are allocated.
TEST(JpegDecode, HugeFrameHeaderFails) {
    const Bytes small = encode_jpeg(noise_image(16, 16, Layout::RGB), 75);
    const std::size_t sof = offset_of(small, 0xC0);
    for (int side : {65535, 65000, 20000}) {
        Bytes patched = small;
        for (std::size_t at : {sof + 5, sof + 7}) {
            patched[at] = static_cast<std::uint8_t>(side >> 8);
            patched[at + 1] = static_cast<std::uint8_t>(side & 0xFF);
        }
        EXPECT_THROW(decode_jpeg(patched), ImageError) << side;
    }
}

TEST(JpegDecode, ProgressiveFileDecodes) {
    const LibjpegFile f{.progressive = true};
    const Image img = decode_jpeg(libjpeg_encode(f, flat_pixels(f, 77)));
    ASSERT_EQ(img.layout(), Layout::RGB);
    expect_pixel_near(img, 10, 10, {77, 77, 77}, 2);
}

TEST(JpegDecode, FileWithEndlessScansFails) {
    const LibjpegFile f{.input_space = JCS_GRAYSCALE, .components = 1, .progressive = true};
    const Bytes bytes = libjpeg_encode(f, flat_pixels(f, 77));
    const std::size_t last_scan = offset_of(bytes, 0xDA, true);
    const std::size_t eoi = offset_of(bytes, 0xD9);
    Bytes hostile(bytes.begin(), bytes.begin() + static_cast<long>(last_scan));
    for (int i = 0; i < 600; ++i)
        hostile.insert(hostile.end(), bytes.begin() + static_cast<long>(last_scan),
                       bytes.begin() + static_cast<long>(eoi));
    hostile.insert(hostile.end(), {0xFF, 0xD9});
    try {
        decode_jpeg(hostile);
        FAIL() << "decoded 600 repeated scans";
    } catch (const ImageError& e) {
        EXPECT_STREQ(e.what(), "JPEG ファイルのスキャンが多すぎます");
    }
}

// A grey progressive 8192 x 8192 frame built by hand: an AC scan (Al = 1) and then
// `refinements` AC refinement scans, each one a row of end-of-band runs over all 2^20 blocks.
// Some 90 bytes per scan, yet every refinement scan visits 63 coefficients of every block.
Bytes refinement_scans_over_large_frame(int refinements) {
    auto segment = [](std::uint8_t marker, Bytes body) {
        const std::size_t length = body.size() + 2;
        Bytes out = {0xFF, marker, static_cast<std::uint8_t>(length >> 8),
                     static_cast<std::uint8_t>(length)};
        out.insert(out.end(), body.begin(), body.end());
        return out;
    };
    Bytes quant = {0x00};
    quant.resize(65, 1);
    // One AC code, '0', for symbol E0: an end-of-band run of 2^14 + (14 extra bits).
    Bytes huffman = {0x10, 1};
    huffman.resize(17, 0);
    huffman.push_back(0xE0);
    // Each run is '0' + fourteen 1 bits = 32767 blocks; 33 of them cover the frame. Packed
    // MSB first, 0xFF bytes stuffed.
    std::vector<bool> bits;
    for (int run = 0; run < 33; ++run) {
        bits.push_back(false);
        bits.insert(bits.end(), 14, true);
    }
    while (bits.size() % 8 != 0) bits.push_back(true);
    Bytes data;
    for (std::size_t i = 0; i < bits.size(); i += 8) {
        std::uint8_t byte = 0;
        for (std::size_t b = 0; b < 8; ++b) byte = static_cast<std::uint8_t>(byte << 1 | bits[i + b]);
        data.push_back(byte);
        if (byte == 0xFF) data.push_back(0x00);
    }
    Bytes file = {0xFF, 0xD8};
    auto append = [&file](const Bytes& part) { file.insert(file.end(), part.begin(), part.end()); };
    append(segment(0xDB, quant));
    append(segment(0xC2, {8, 0x20, 0x00, 0x20, 0x00, 1, 1, 0x11, 0}));
    append(segment(0xC4, huffman));
    append(segment(0xDA, {1, 1, 0x00, 1, 63, 0x01}));
    append(data);
    for (int i = 0; i < refinements; ++i) {
        append(segment(0xDA, {1, 1, 0x00, 1, 63, 0x10}));
        append(data);
    }
    append({0xFF, 0xD9});
    return file;
}

// Far fewer scans than the scan limit, but each walks every coefficient of a large frame:
// the work is what fails the file, long before the last scan.
TEST(JpegDecode, ScansThatWalkTooManyCoefficientsFail) {
    try {
        decode_jpeg(refinement_scans_over_large_frame(200));
        FAIL() << "decoded 200 refinement scans over 2^26 pixels";
    } catch (const ImageError& e) {
        EXPECT_STREQ(e.what(), "JPEG のスキャンが扱う係数が多すぎます（デコードの手間が大きすぎます）");
    }
}

TEST(JpegDecode, PublicTestImages) {
    const std::string huffman = test::shared_test_image("ljt_testorig.jpg");
    const std::string arithmetic = test::shared_test_image("ljt_testimgari.jpg");
    if (huffman.empty() || arithmetic.empty()) GTEST_SKIP() << "shared test images absent";
    const Image a = read_image_file(huffman);
    EXPECT_EQ(a.width(), 227);
    EXPECT_EQ(a.height(), 149);
    EXPECT_EQ(a.layout(), Layout::RGB);
    EXPECT_EQ(a.bytes(), libjpeg_decode(test::read_bytes(huffman)).samples);
    // The same picture, encoded separately with the same tables: close, not identical.
    const Image b = read_image_file(arithmetic);
    ASSERT_EQ(b.bytes().size(), a.bytes().size());
    double total = 0;
    for (std::size_t i = 0; i < a.bytes().size(); ++i)
        total += std::abs(int{a.bytes()[i]} - int{b.bytes()[i]});
    EXPECT_LT(total / static_cast<double>(a.bytes().size()), 1.0);
}

// ---------------------------------------------------------------------------------------
// Header reader

struct HeaderCase {
    const char* name;
    LibjpegFile file;
    std::pair<int, int> sampling;
    int components;
    int tables;
};

void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

class JpegHeadersOfLibjpegFiles : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(JpegHeadersOfLibjpegFiles, Read) {
    const HeaderCase& c = GetParam();
    const JpegHeaderInfo info = read_jpeg_headers(libjpeg_encode(c.file, flat_pixels(c.file, 90)));
    EXPECT_EQ(info.first_component_sampling, c.sampling);
    EXPECT_EQ(info.component_count, c.components);
    EXPECT_EQ(info.quantisation_table_count, c.tables);
}

const LibjpegFile kGrey{.input_space = JCS_GRAYSCALE, .components = 1};

INSTANTIATE_TEST_SUITE_P(
    Sampling, JpegHeadersOfLibjpegFiles,
    ::testing::Values(
        HeaderCase{"yuv420", {.sampling = {{2, 2}, {1, 1}, {1, 1}}}, {2, 2}, 3, 2},
        HeaderCase{"yuv422", {.sampling = {{2, 1}, {1, 1}, {1, 1}}}, {2, 1}, 3, 2},
        HeaderCase{"yuv444", {.sampling = {{1, 1}, {1, 1}, {1, 1}}}, {1, 1}, 3, 2},
        HeaderCase{"yuv440", {.sampling = {{1, 2}, {1, 1}, {1, 1}}}, {1, 2}, 3, 2},
        HeaderCase{"grey", kGrey, {1, 1}, 1, 1},
        HeaderCase{"progressive", {.sampling = {{2, 1}, {1, 1}, {1, 1}}, .progressive = true},
                   {2, 1}, 3, 2},
        HeaderCase{"arithmetic", {.sampling = {{1, 2}, {1, 1}, {1, 1}}, .arithmetic = true},
                   {1, 2}, 3, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JpegHeaders, OurEncoderWrites420) {
    const JpegHeaderInfo info = read_jpeg_headers(encode_jpeg(noise_image(16, 16, Layout::RGB), 100));
    EXPECT_EQ(info.first_component_sampling, std::make_pair(2, 2));
    EXPECT_EQ(info.component_count, 3);
    EXPECT_EQ(info.quantisation_table_count, 2);
}

// Hand-made streams for what encoders do not write.
Bytes table8(std::uint8_t id) {
    Bytes t(65, 1);
    t[0] = id;
    return t;
}

Bytes segment(std::uint8_t code, const Bytes& body) {
    const std::size_t length = body.size() + 2;
    Bytes s = {0xFF, code, static_cast<std::uint8_t>(length >> 8),
               static_cast<std::uint8_t>(length & 0xFF)};
    s.insert(s.end(), body.begin(), body.end());
    return s;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes join(const Bytes& a, const Bytes& b) { return concat({a, b}); }

const Bytes kSoi = {0xFF, 0xD8};
const Bytes kEoi = {0xFF, 0xD9};
// One grey component, sampling (1,2), 16 x 16.
const Bytes kSof0 = segment(0xC0, {8, 0, 16, 0, 16, 1, 1, 0x12, 0});
const Bytes kSos = concat({segment(0xDA, {1, 1, 0, 0, 63, 0}), {0x12, 0x34, 0xFF, 0x00, 0x56}});

struct CraftedCase {
    const char* name;
    Bytes bytes;
    std::optional<std::pair<int, int>> sampling;
    int components;
    int tables;
};

void PrintTo(const CraftedCase& c, std::ostream* os) { *os << c.name; }

class JpegHeadersOfCraftedStreams : public ::testing::TestWithParam<CraftedCase> {};

TEST_P(JpegHeadersOfCraftedStreams, Read) {
    const CraftedCase& c = GetParam();
    const JpegHeaderInfo info = read_jpeg_headers(c.bytes);
    EXPECT_EQ(info.first_component_sampling, c.sampling);
    EXPECT_EQ(info.component_count, c.components);
    EXPECT_EQ(info.quantisation_table_count, c.tables);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, JpegHeadersOfCraftedStreams,
    ::testing::Values(
        CraftedCase{"no_frame_before_scan",
                    concat({kSoi, segment(0xDB, join(table8(0), table8(1))), kSos, kSof0, kEoi}),
                    std::nullopt, 0, 2},
        CraftedCase{"fill_bytes_standalone_markers_and_stray_bytes",
                    concat({kSoi, {0xFF, 0xFF, 0xD0, 0xFF, 0x01, 0x00, 0x17},
                            segment(0xDB, table8(0)), {0xFF, 0xFF, 0xFF}, kSof0, kSos}),
                    std::pair{1, 2}, 1, 1},
        // Read as 8-bit, the zeros of the 16-bit table would start a table 0.
        CraftedCase{"16_bit_table_and_redefinitions",
                    concat({kSoi, segment(0xDB, concat({{0x12}, Bytes(128, 0), table8(1)})),
                            segment(0xDB, join(table8(2), table8(1))), kSof0, kSos}),
                    std::pair{1, 2}, 1, 2},
        CraftedCase{"dht_dac_jpg_are_not_frames",
                    concat({kSoi, segment(0xC4, {8, 0, 16, 0, 16, 1, 1, 0x21, 0}),
                            segment(0xCC, {8, 0, 16, 0, 16, 1, 1, 0x21, 0}),
                            segment(0xC8, {8, 0, 16, 0, 16, 1, 1, 0x21, 0}), kSos}),
                    std::nullopt, 0, 0},
        CraftedCase{"first_of_two_frames",
                    concat({kSoi, segment(0xC2, {8, 0, 16, 0, 16, 3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1}),
                            kSof0, kSos}),
                    std::pair{2, 2}, 3, 0},
        // Bytes after EOI that would read as a short segment must not be taken as one.
        CraftedCase{"eoi_ends_the_walk",
                    concat({kSoi, kEoi, {0x00, 0x02}, segment(0xDB, table8(0)), kSof0}),
                    std::nullopt, 0, 0},
        CraftedCase{"table_running_past_the_data",
                    concat({kSoi, Bytes{0xFF, 0xDB, 0x00, 0x84}, table8(2), Bytes(10, 1)}),
                    std::nullopt, 0, 1},
        CraftedCase{"length_past_the_data", concat({kSoi, {0xFF, 0xC0, 0xFF, 0xFF, 8, 0}}),
                    std::nullopt, 0, 0},
        CraftedCase{"length_too_small", concat({kSoi, {0xFF, 0xDB, 0x00, 0x01}, kSof0}),
                    std::nullopt, 0, 0},
        CraftedCase{"frame_without_component_bytes",
                    concat({kSoi, segment(0xC1, {8, 0, 16, 0, 16, 3})}), std::nullopt, 3, 0},
        CraftedCase{"soi_only", kSoi, std::nullopt, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JpegHeaders, DataWithoutSoiFails) {
    const std::vector<Bytes> inputs = {{}, {0xFF}, {0xD8, 0xFF}, {0xFF, 0xD9, 0xFF, 0xD8},
                                       {0x89, 'P', 'N', 'G'}};
    for (const Bytes& input : inputs) EXPECT_THROW(read_jpeg_headers(input), ImageError);
}

// Prefixes and single-byte damage of a real file: never more than the whole file says, and
// (under the sanitizers) never a read outside the data.
TEST(JpegHeaders, DamagedFilesAreReadSafely) {
    const LibjpegFile f{.sampling = {{2, 1}, {1, 1}, {1, 1}}};
    const Bytes bytes = libjpeg_encode(f, flat_pixels(f, 90));
    const std::size_t scan = offset_of(bytes, 0xDA);
    for (std::size_t n = 2; n <= scan; ++n) {
        const JpegHeaderInfo info = read_jpeg_headers(Bytes(bytes.begin(), bytes.begin() + n));
        EXPECT_LE(info.quantisation_table_count, 2) << n;
        if (info.first_component_sampling) {
            EXPECT_EQ(*info.first_component_sampling, std::make_pair(2, 1)) << n;
        }
    }
    for (std::size_t i = 2; i < scan; ++i) {
        for (std::uint8_t v : {0x00, 0xFF, 0xDA, 0x01}) {
            Bytes damaged(bytes.begin(), bytes.begin() + scan);
            damaged[i] = v;
            EXPECT_NO_THROW(read_jpeg_headers(damaged)) << i;
        }
    }
}

}  // namespace
}  // namespace velmora
