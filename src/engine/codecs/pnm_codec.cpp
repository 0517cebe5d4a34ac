// PNM decoder of our own: PBM, PGM and PPM, binary (P4-P6) and ASCII (P1-P3), first image.
#include "engine/codecs/codecs.h"

#include <cstring>
#include <optional>
#include <string_view>

namespace velmora {
namespace {

// The descriptions of this reader's failures, in Japanese, by the short English names the
// code below gives them.
struct PnmText {
    std::string_view why;
    const char* description;
};
constexpr PnmText kPnmTexts[] = {
    {"truncated header", "ヘッダーが途中で切れています"},
    {"truncated file", "ファイルが途中で切れています"},
    {"bad bit in PBM data", "PBM のデータに 0 と 1 以外の値があります"},
    {"sample larger than maxval", "サンプルの値が最大値（maxval）を超えています"},
    {"not a PBM, PGM or PPM file", "PBM、PGM、PPM のどれでもありません"},
    {"maxval is 0", "最大値（maxval）が 0 です"},
    {"bad width", "幅が数値ではありません"},
    {"bad height", "高さが数値ではありません"},
    {"bad maxval", "最大値（maxval）が数値ではありません"},
    {"bad sample", "サンプルが数値ではありません"},
    {"width out of range", "幅が大きすぎます"},
    {"height out of range", "高さが大きすぎます"},
    {"maxval out of range", "最大値（maxval）が 65535 を超えています"},
    {"sample out of range", "サンプルの値が 65535 を超えています"},
};

[[noreturn]] void fail(const std::string& why) {
    for (const PnmText& text : kPnmTexts)
        if (text.why == why) throw ImageError(std::string("PNM: ") + text.description);
    throw ImageError("PNM: " + why);
}

bool is_space(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Reads the header fields and ASCII samples: decimal numbers separated by white space, with
// "#" comments to the end of the line.
class PnmReader {
public:
    explicit PnmReader(std::span<const std::uint8_t> bytes) : _bytes(bytes) {}

    void skip_space_and_comments() {
        while (_pos < _bytes.size()) {
            if (is_space(_bytes[_pos])) {
                ++_pos;
            } else if (_bytes[_pos] == '#') {
                while (_pos < _bytes.size() && _bytes[_pos] != '\n' && _bytes[_pos] != '\r') ++_pos;
            } else {
                break;
            }
        }
    }

    // A decimal number up to `max`; nullopt at the end of the data.
    std::optional<std::uint32_t> number(std::uint32_t max, const char* what) {
        skip_space_and_comments();
        if (_pos >= _bytes.size()) return std::nullopt;
        if (_bytes[_pos] < '0' || _bytes[_pos] > '9') fail(std::string("bad ") + what);
        std::uint64_t v = 0;
        while (_pos < _bytes.size() && _bytes[_pos] >= '0' && _bytes[_pos] <= '9') {
            v = v * 10 + (_bytes[_pos++] - '0');
            if (v > max) fail(std::string(what) + " out of range");
        }
        return static_cast<std::uint32_t>(v);
    }

    std::uint32_t header_number(std::uint32_t max, const char* what) {
        const auto v = number(max, what);
        if (!v) fail("truncated header");
        return *v;
    }

    // P1 pixels may be written without spaces between them: one digit each.
    std::optional<std::uint8_t> bit() {
        skip_space_and_comments();
        if (_pos >= _bytes.size()) return std::nullopt;
        const std::uint8_t c = _bytes[_pos++];
        if (c != '0' && c != '1') fail("bad bit in PBM data");
        return static_cast<std::uint8_t>(c - '0');
    }

    // The binary data starts after exactly one white-space byte following the header. A
    // comment may stand for that byte, as anywhere in the header: it runs to its line break,
    // which is the one byte (Netpbm reads it so).
    std::span<const std::uint8_t> binary_data() {
        if (_pos < _bytes.size() && _bytes[_pos] == '#')
            while (_pos < _bytes.size() && _bytes[_pos] != '\n' && _bytes[_pos] != '\r') ++_pos;
        if (_pos >= _bytes.size() || !is_space(_bytes[_pos])) fail("truncated header");
        return _bytes.subspan(_pos + 1);
    }

private:
    std::span<const std::uint8_t> _bytes;
    std::size_t _pos = 2;  // after the magic number
};

constexpr std::uint32_t kMaxSide = 1u << 30;

struct PnmHeader {
    int kind = 0;  // 1..6, as in "P1".."P6"
    std::uint32_t width = 0, height = 0, maxval = 1;
    int channels() const { return kind == 3 || kind == 6 ? 3 : 1; }
    bool bilevel() const { return kind == 1 || kind == 4; }
    Layout layout() const {
        if (bilevel()) return Layout::Bilevel;
        if (maxval > 255) return channels() == 3 ? Layout::RGB16 : Layout::Grey16;
        return channels() == 3 ? Layout::RGB : Layout::Grey;
    }
};

// Samples spread over the layout's full range (0..255, or 0..65535 above maxval 255), so a
// PGM of maxval 15 looks as it is meant to.
std::uint32_t scaled(std::uint32_t v, const PnmHeader& h) {
    if (v > h.maxval) fail("sample larger than maxval");
    const std::uint32_t full = h.maxval > 255 ? 65535 : 255;
    if (h.maxval == full) return v;
    return (v * full + h.maxval / 2) / h.maxval;
}

void put(Image& image, int y, std::size_t index, std::uint32_t v) {
    if (sample_type(image.layout()) == SampleType::U16) {
        const auto wide = static_cast<std::uint16_t>(v);
        std::memcpy(image.row(y) + index * 2, &wide, 2);
    } else {
        image.row(y)[index] = static_cast<std::uint8_t>(v);
    }
}

// P4: rows of packed bits, 1 = black, each row padded to a whole byte.
void read_packed_bits(std::span<const std::uint8_t> data, Image& image) {
    const std::size_t row_bytes = (static_cast<std::size_t>(image.width()) + 7) / 8;
    for (int y = 0; y < image.height(); ++y) {
        if (data.size() < row_bytes * (static_cast<std::size_t>(y) + 1)) fail("truncated file");
        const std::uint8_t* in = data.data() + row_bytes * static_cast<std::size_t>(y);
        std::uint8_t* out = image.row(y);
        for (int x = 0; x < image.width(); ++x)
            out[x] = (in[x / 8] >> (7 - x % 8)) & 1 ? 0 : 255;
    }
}

// P5, P6: one or (maxval > 255) two big-endian bytes per sample.
void read_binary_samples(std::span<const std::uint8_t> data, const PnmHeader& h, Image& image) {
    const std::size_t bytes_per_sample = h.maxval > 255 ? 2 : 1;
    const std::size_t samples = static_cast<std::size_t>(image.width()) * h.channels();
    const std::size_t row_bytes = samples * bytes_per_sample;
    const bool as_stored = h.maxval == 255;
    for (int y = 0; y < image.height(); ++y) {
        if (data.size() < row_bytes * (static_cast<std::size_t>(y) + 1)) fail("truncated file");
        const std::uint8_t* in = data.data() + row_bytes * static_cast<std::size_t>(y);
        if (as_stored) {
            std::memcpy(image.row(y), in, row_bytes);
            continue;
        }
        for (std::size_t i = 0; i < samples; ++i) {
            const std::uint32_t v = bytes_per_sample == 2 ? (std::uint32_t{in[2 * i]} << 8) | in[2 * i + 1]
                                                          : in[i];
            put(image, y, i, scaled(v, h));
        }
    }
}

void read_ascii_samples(PnmReader& reader, const PnmHeader& h, Image& image) {
    const std::size_t samples = static_cast<std::size_t>(image.width()) * h.channels();
    for (int y = 0; y < image.height(); ++y) {
        for (std::size_t i = 0; i < samples; ++i) {
            if (h.bilevel()) {
                const auto b = reader.bit();
                if (!b) fail("truncated file");
                image.row(y)[i] = *b ? 0 : 255;
            } else {
                const auto v = reader.number(65535, "sample");
                if (!v) fail("truncated file");
                put(image, y, i, scaled(*v, h));
            }
        }
    }
}

}  // namespace

Image decode_pnm(std::span<const std::uint8_t> bytes, ByteBuffer spare) {
    if (bytes.size() < 2 || bytes[0] != 'P' || bytes[1] < '1' || bytes[1] > '6')
        fail("not a PBM, PGM or PPM file");
    PnmHeader h;
    h.kind = bytes[1] - '0';
    PnmReader reader(bytes);
    h.width = reader.header_number(kMaxSide, "width");
    h.height = reader.header_number(kMaxSide, "height");
    if (!h.bilevel()) {
        h.maxval = reader.header_number(65535, "maxval");
        if (h.maxval == 0) fail("maxval is 0");
    }
    check_image_size(h.width, h.height);

    // Each reader writes every sample of the image or fails, so the memory needs no fill.
    Image image = Image::uninitialised(static_cast<int>(h.width), static_cast<int>(h.height),
                                       h.layout(), std::move(spare));
    if (h.kind <= 3) read_ascii_samples(reader, h, image);
    else if (h.kind == 4) read_packed_bits(reader.binary_data(), image);
    else read_binary_samples(reader.binary_data(), h, image);
    return image;
}

}  // namespace velmora
