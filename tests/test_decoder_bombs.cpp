// Files far shorter than the size their header claims: they cost only what they decode.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "engine/codecs/codecs.h"

namespace velmora {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr int kSide = 16383;
constexpr long kResidentLimitKiB = 64 * 1024;

void put_le(Bytes& out, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_be32(Bytes& out, std::uint32_t v) {
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint32_t crc32(const std::uint8_t* data, std::size_t size) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k) crc = crc >> 1 ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void png_chunk(Bytes& out, const char* type, const Bytes& data) {
    put_be32(out, static_cast<std::uint32_t>(data.size()));
    const std::size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    put_be32(out, crc32(out.data() + start, out.size() - start));
}

// An RGB PNG of kSide x kSide whose image data is one stored zlib block of one row, and
// nothing after it.
Bytes png_bomb() {
    Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes header;
    put_be32(header, kSide);
    put_be32(header, kSide);
    header.insert(header.end(), {8, 2, 0, 0, 0});
    png_chunk(out, "IHDR", header);
    const std::size_t row = 1 + 3 * kSide;  // filter byte + pixels
    Bytes idat = {0x78, 0x01, 0x00};        // zlib header, a stored block that is not the last
    put_le(idat, static_cast<std::uint32_t>(row), 2);
    put_le(idat, ~static_cast<std::uint32_t>(row) & 0xFFFF, 2);
    idat.resize(idat.size() + row, 0);
    png_chunk(out, "IDAT", idat);
    return out;
}

// A kSide x kSide GIF whose one frame covers the canvas and whose data stops after a block.
Bytes gif_bomb() {
    Bytes out = {'G', 'I', 'F', '8', '9', 'a'};
    put_le(out, kSide, 2);
    put_le(out, kSide, 2);
    out.insert(out.end(), {0x80, 0, 0});  // global table of 2 colours
    out.insert(out.end(), {0, 0, 0, 255, 255, 255});
    out.push_back(',');
    put_le(out, 0, 2);
    put_le(out, 0, 2);
    put_le(out, kSide, 2);
    put_le(out, kSide, 2);
    out.push_back(0);
    out.push_back(2);  // LZW minimum code size
    out.insert(out.end(), {4, 0x84, 0x8F, 0xA9, 0x0B});  // one block of codes, then nothing
    return out;
}

// A kSide x kSide RLE8 BMP whose pixel data holds two runs and no end-of-bitmap.
Bytes bmp_rle_bomb() {
    Bytes out = {'B', 'M'};
    put_le(out, 0, 4);             // file size, unused
    put_le(out, 0, 4);             // reserved
    put_le(out, 14 + 40 + 8, 4);   // pixel offset: after a 2-colour table
    put_le(out, 40, 4);
    put_le(out, kSide, 4);
    put_le(out, kSide, 4);
    put_le(out, 1, 2);
    put_le(out, 8, 2);
    put_le(out, 1, 4);  // RLE8
    for (int i = 0; i < 5; ++i) put_le(out, i == 3 ? 2 : 0, 4);  // sizes, resolution, 2 colours
    put_le(out, 0, 4);
    put_le(out, 0x00FFFFFF, 4);
    out.insert(out.end(), {255, 1, 255, 0});
    return out;
}

// A 32-byte lossy WebP: a frame header claiming kSide x kSide, no partitions.
Bytes webp_bomb() {
    Bytes vp8 = {0x30, 0x00, 0x00, 0x9D, 0x01, 0x2A};  // key frame, first partition of 1 byte
    put_le(vp8, kSide, 2);
    put_le(vp8, kSide, 2);
    vp8.insert(vp8.end(), {0, 0});
    Bytes out = {'R', 'I', 'F', 'F'};
    put_le(out, static_cast<std::uint32_t>(4 + 8 + vp8.size()), 4);
    out.insert(out.end(), {'W', 'E', 'B', 'P', 'V', 'P', '8', ' '});
    put_le(out, static_cast<std::uint32_t>(vp8.size()), 4);
    out.insert(out.end(), vp8.begin(), vp8.end());
    return out;
}

// A little-endian TIFF directory of one-value entries {tag, type, value}, the last one.
template <std::size_t N>
void put_directory(Bytes& out, const std::uint32_t (&entries)[N][3]) {
    put_le(out, N, 2);
    for (const auto& e : entries) {
        put_le(out, e[0], 2);
        put_le(out, e[1], 2);
        put_le(out, 1, 4);
        put_le(out, e[2], 4);  // a SHORT sits in the low half, little-endian
    }
    put_le(out, 0, 4);
}

// A little-endian RGB TIFF of w x h in one strip at offset 122 (after the directory of nine
// entries) holding `strip`: all there is of the image.
Bytes tiff_bomb(std::uint32_t w, std::uint32_t h, std::uint16_t compression, const Bytes& strip) {
    Bytes out = {'I', 'I', 42, 0, 8, 0, 0, 0};
    const std::uint32_t entries[][3] = {
        {256, 4, w}, {257, 4, h}, {258, 3, 8}, {259, 3, compression}, {262, 3, 2},
        {273, 4, 8 + 2 + 9 * 12 + 4}, {277, 3, 3}, {278, 4, h},
        {279, 4, static_cast<std::uint32_t>(strip.size())}};
    put_directory(out, entries);
    out.insert(out.end(), strip.begin(), strip.end());
    return out;
}

// Three rows of a kSide-wide RGB image, and the same through zlib.
Bytes three_rows() { return Bytes(3 * 3 * kSide, 0x55); }
Bytes deflated(const Bytes& raw) {
    uLongf size = compressBound(raw.size());
    Bytes out(size);
    compress(out.data(), &size, raw.data(), raw.size());
    out.resize(size);
    return out;
}
// PackBits runs of 128 copies: a few thousand pixels.
Bytes packbits_runs() {
    Bytes out;
    for (int i = 0; i < 50; ++i) out.insert(out.end(), {0x81, 0x55});
    return out;
}

// 100 bytes: a grey image of w x h in one strip of the 14 bytes after a six-entry directory.
Bytes tiny_tiff_claim(std::uint32_t w, std::uint32_t h) {
    Bytes out = {'I', 'I', 42, 0, 8, 0, 0, 0};
    const std::uint32_t entries[][3] = {{256, 4, w}, {257, 4, h}, {258, 3, 8},
                                        {262, 3, 1}, {273, 4, 86}, {279, 4, 14}};
    put_directory(out, entries);
    out.resize(100, 0x55);
    return out;
}

// A little-endian TIFF whose directory entries may hold arrays (SHORT 3 or LONG 4), stored
// after the directory, followed by `data`; `data_at` is where that data will start, known
// only once the arrays are laid out, so each entry's values come from a function of it.
struct ArrayEntry {
    std::uint16_t tag, type;
    std::function<std::vector<std::uint32_t>(std::uint32_t data_at)> values;
};

Bytes tiff_with_arrays(const std::vector<ArrayEntry>& entries, const Bytes& data) {
    const auto size_of = [](const ArrayEntry& e, std::size_t count) { return count * (e.type == 3 ? 2 : 4); };
    std::uint32_t data_at = static_cast<std::uint32_t>(8 + 2 + 12 * entries.size() + 4);
    for (const ArrayEntry& e : entries) {
        const std::size_t bytes = size_of(e, e.values(0).size());
        if (bytes > 4) data_at += static_cast<std::uint32_t>(bytes);
    }
    Bytes out = {'I', 'I', 42, 0, 8, 0, 0, 0}, arrays;
    put_le(out, static_cast<std::uint32_t>(entries.size()), 2);
    for (const ArrayEntry& e : entries) {
        const std::vector<std::uint32_t> values = e.values(data_at);
        Bytes packed;
        for (const std::uint32_t v : values) put_le(packed, v, e.type == 3 ? 2 : 4);
        put_le(out, e.tag, 2);
        put_le(out, e.type, 2);
        put_le(out, static_cast<std::uint32_t>(values.size()), 4);
        if (packed.size() <= 4) {
            packed.resize(4, 0);
            out.insert(out.end(), packed.begin(), packed.end());
        } else {
            put_le(out, static_cast<std::uint32_t>(8 + 2 + 12 * entries.size() + 4 + arrays.size()), 4);
            arrays.insert(arrays.end(), packed.begin(), packed.end());
        }
    }
    put_le(out, 0, 4);
    out.insert(out.end(), arrays.begin(), arrays.end());
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

ArrayEntry one(std::uint16_t tag, std::uint16_t type, std::uint32_t v) {
    return {tag, type, [v](std::uint32_t) { return std::vector<std::uint32_t>{v}; }};
}

// About 1,250 bytes: one row of one grey sample plus 512 16-bit extra samples per pixel,
// `width` pixels wide (a row of width x 1026 bytes), in one strip of 100 bytes.
Bytes extra_samples_tiff(std::uint32_t width, std::uint16_t compression) {
    constexpr std::uint32_t extras = 512;
    return tiff_with_arrays(
        {one(256, 4, width), one(257, 4, 1), one(258, 3, 16), one(259, 3, compression), one(262, 3, 1),
         {273, 4, [](std::uint32_t at) { return std::vector<std::uint32_t>{at}; }}, one(277, 3, extras + 1),
         one(278, 4, 1), one(279, 4, static_cast<std::uint32_t>(packbits_runs().size())),
         {338, 3, [](std::uint32_t) { return std::vector<std::uint32_t>(extras, 0); }}},
        packbits_runs());
}

// A subsampled (4:2:0) uncompressed YCbCr TIFF of 64608 x 4096, 264 MP, in strips of
// `rows_per_strip` rows that all point at the same 64 bytes.
Bytes ycbcr_tiff(std::uint32_t rows_per_strip) {
    constexpr std::uint32_t width = 64608, height = 4096;
    const std::uint32_t strips = height / rows_per_strip;
    return tiff_with_arrays(
        {one(256, 4, width), one(257, 4, height), one(258, 3, 8), one(259, 3, 1), one(262, 3, 6),
         {273, 4, [strips](std::uint32_t at) { return std::vector<std::uint32_t>(strips, at); }}, one(277, 3, 3),
         one(278, 4, rows_per_strip), {279, 4, [strips](std::uint32_t) { return std::vector<std::uint32_t>(strips, 64); }}},
        Bytes(64, 0x80));
}

Bytes ppm_bomb() {
    const std::string header = "P6 " + std::to_string(kSide) + " " + std::to_string(kSide) + " 255\n";
    Bytes out(header.begin(), header.end());
    out.resize(out.size() + 2 * 3 * kSide, 0x80);  // two rows of kSide
    return out;
}

long status_kib(const char* field) {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long value = -1;
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, field, std::strlen(field)) == 0) value = std::atol(line + std::strlen(field));
    std::fclose(f);
    return value;
}

// Decodes `bytes` in a child process and returns how far its resident size rose above where
// it started (KiB), or -1 where the kernel cannot reset the peak. The decode must fail.
long resident_growth_kib(const Bytes& bytes) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        FILE* clear = std::fopen("/proc/self/clear_refs", "w");
        if (!clear || std::fputs("5", clear) < 0 || std::fclose(clear) != 0) _exit(100);
        const long before = status_kib("VmRSS:");
        bool failed = false;
        try {
            (void)decode_image(bytes);
        } catch (const ImageError&) {
            failed = true;
        }
        if (!failed) _exit(101);
        const long growth_mib = (status_kib("VmHWM:") - before) / 1024;
        _exit(static_cast<int>(std::min(growth_mib, 99L)));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status)) return 1 << 30;
    if (WEXITSTATUS(status) == 100) return -1;
    EXPECT_NE(WEXITSTATUS(status), 101) << "the file decoded";
    return WEXITSTATUS(status) * 1024L;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // their shadow memory grows with every allocation
#else
constexpr bool kSanitized = false;
#endif

TEST(DecoderBombs, ShortFilesClaimingHugeImagesStayFarBelowTheirSize) {
    if (kSanitized) GTEST_SKIP() << "resident sizes mean little under a sanitizer";
    const struct {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"lossy WebP", webp_bomb()},
        {"PNG", png_bomb()},
        {"GIF", gif_bomb()},
        {"RLE8 BMP", bmp_rle_bomb()},
        {"uncompressed TIFF", tiff_bomb(kSide, kSide, 1, three_rows())},
        {"Deflate TIFF", tiff_bomb(kSide, kSide, 8, deflated(three_rows()))},
        {"PackBits TIFF", tiff_bomb(kSide, kSide, 32773, packbits_runs())},
        {"100-byte TIFF claiming 100000 x 100000", tiny_tiff_claim(100000, 100000)},
        // Rows of 1 GiB, 4 GiB (over the cap) and 200 MiB (under it, PackBits that decodes).
        {"TIFF with 512 extra samples, 1 GiB rows", extra_samples_tiff(1000000, 1)},
        {"TIFF with 512 extra samples, 4 GiB rows", extra_samples_tiff(4000000, 1)},
        {"TIFF with 512 extra samples, 200 MiB rows", extra_samples_tiff(200000, 32773)},
        // Through libtiff's RGBA reader: strips of 99 MB, and of 12 MB each.
        {"264 MP YCbCr TIFF, 4 strips", ycbcr_tiff(1024)},
        {"264 MP YCbCr TIFF, 32 strips", ycbcr_tiff(128)},
        {"PPM", ppm_bomb()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const long growth = resident_growth_kib(c.bytes);
        if (growth < 0) GTEST_SKIP() << "the kernel cannot reset the peak resident size";
        // Each image would take 256 MiB (palette) to 768 MiB (RGB) if filled.
        EXPECT_LT(growth, kResidentLimitKiB);
    }
}

}  // namespace
}  // namespace velmora
