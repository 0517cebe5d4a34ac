// BMP decoder, our own: 1 to 32 bits, RLE4/RLE8, bitfields, top-down rows.
#include "engine/codecs/codecs.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>

namespace velmora {
namespace {

// The descriptions of this reader's failures.
constexpr const char* kTruncatedHeader = "BMP のヘッダーが途中で切れています";
constexpr const char* kTruncatedColourTable = "BMP のカラーテーブルが途中で切れています";
constexpr const char* kTruncatedPixels = "BMP の画素データが途中で切れています";
constexpr const char* kBadColourMask = "BMP のカラーマスクが不正です";
constexpr const char* kBadHeight = "BMP の高さが不正です";
constexpr const char* kBadPixelOffset = "BMP の画素データの位置が不正です";
constexpr const char* kNotBmp = "BMP ファイルではありません";
std::string unsupported_header_size(std::size_t size) {
    return "対応していない BMP ヘッダーの大きさ " + std::to_string(size) + " です";
}
std::string unsupported_bit_depth(int bits) {
    return "対応していない BMP のビット深度 " + std::to_string(bits) + " です";
}
std::string unsupported_compression(std::uint32_t compression, int bits) {
    return "対応していない BMP の圧縮方式 " + std::to_string(compression) + " です（" +
           std::to_string(bits) + " ビットの画素）";
}


using Bytes = std::span<const std::uint8_t>;

enum Compression : std::uint32_t {
    kRgb = 0,
    kRle8 = 1,
    kRle4 = 2,
    kBitfields = 3,
    kAlphaBitfields = 6,
};

constexpr std::size_t kFileHeaderSize = 14;
constexpr std::size_t kCoreHeaderSize = 12;
constexpr std::size_t kInfoHeaderSize = 40;
constexpr std::size_t kV3HeaderSize = 56;

bool has_bytes(Bytes data, std::size_t offset, std::size_t count) {
    return offset <= data.size() && count <= data.size() - offset;
}

std::uint32_t le(Bytes data, std::size_t offset, std::size_t count) {
    if (!has_bytes(data, offset, count)) throw ImageError(kTruncatedHeader);
    std::uint32_t value = 0;
    for (std::size_t i = count; i-- > 0;) value = value << 8 | data[offset + i];
    return value;
}
std::uint32_t le16(Bytes data, std::size_t offset) { return le(data, offset, 2); }
std::uint32_t le32(Bytes data, std::size_t offset) { return le(data, offset, 4); }

// One colour channel of a 16- or 32-bit pixel, scaled to 0..255.
class Channel {
public:
    Channel() = default;
    explicit Channel(std::uint32_t mask) : _mask(mask) {
        if (mask == 0) return;
        _shift = std::countr_zero(mask);
        _max = mask >> _shift;
        if ((_max & (_max + 1)) != 0) throw ImageError(kBadColourMask);
    }
    std::uint8_t extract(std::uint32_t pixel) const {
        if (_max == 0) return 0;
        const std::uint64_t v = (pixel & _mask) >> _shift;
        return static_cast<std::uint8_t>((v * 255 + _max / 2) / _max);
    }

private:
    std::uint32_t _mask = 0;
    int _shift = 0;
    std::uint32_t _max = 0;
};

struct BmpInfo {
    std::int64_t width = 0;
    std::int64_t height = 0;  // always positive; the direction is in top_down
    bool top_down = false;
    unsigned bit_count = 0;
    std::uint32_t compression = kRgb;
    std::uint32_t colours_used = 0;
    std::uint32_t masks[4] = {};  // red, green, blue, alpha
    std::size_t palette_offset = 0;
    std::size_t palette_entry_size = 4;
    std::size_t pixel_offset = 0;
};

void read_core_header(Bytes data, BmpInfo& info) {
    info.width = le16(data, 18);
    info.height = le16(data, 20);
    info.bit_count = le16(data, 24);
    info.palette_entry_size = 3;
    info.palette_offset = kFileHeaderSize + kCoreHeaderSize;
}

void read_info_header(Bytes data, std::size_t header_size, BmpInfo& info) {
    info.width = static_cast<std::int32_t>(le32(data, 18));
    const auto height = static_cast<std::int32_t>(le32(data, 22));
    if (height == INT32_MIN) throw ImageError(kBadHeight);
    info.top_down = height < 0;
    info.height = height < 0 ? -std::int64_t{height} : height;
    info.bit_count = le16(data, 28);
    info.compression = le32(data, 30);
    info.colours_used = le32(data, 46);

    // Masks sit inside V2+ headers (alpha from V3 on); a plain info header with bitfield
    // compression has them right after it.
    std::size_t mask_count = 0, trailing = 0;
    if (header_size >= kV3HeaderSize) mask_count = 4;
    else if (header_size > kInfoHeaderSize) mask_count = 3;
    else if (info.compression == kBitfields) mask_count = trailing = 3;
    else if (info.compression == kAlphaBitfields) mask_count = trailing = 4;
    for (std::size_t i = 0; i < mask_count; ++i) info.masks[i] = le32(data, 54 + 4 * i);
    info.palette_offset = kFileHeaderSize + header_size + 4 * trailing;
}

BmpInfo read_headers(Bytes data) {
    if (data.size() < 2 || data[0] != 'B' || data[1] != 'M') throw ImageError(kNotBmp);
    BmpInfo info;
    info.pixel_offset = le32(data, 10);
    const std::size_t header_size = le32(data, 14);
    switch (header_size) {
        case kCoreHeaderSize: read_core_header(data, info); break;
        case 40:
        case 52:
        case 56:
        case 108:
        case 124: read_info_header(data, header_size, info); break;
        default: throw ImageError(unsupported_header_size(header_size));
    }
    if (!has_bytes(data, kFileHeaderSize, header_size)) throw ImageError(kTruncatedHeader);
    return info;
}

// Default masks unless the file gives its own; the alpha mask of a V3+ header counts
// either way.
void settle_masks(BmpInfo& info) {
    if (info.compression != kRgb) return;
    static constexpr std::uint32_t k555[] = {0x7C00, 0x03E0, 0x001F};
    static constexpr std::uint32_t k888[] = {0xFF0000, 0xFF00, 0xFF};
    std::copy_n(info.bit_count == 16 ? k555 : k888, 3, info.masks);
    if (info.bit_count == 16) info.masks[3] = 0;  // 16-bit pixels are always RGB
}

void validate_encoding(BmpInfo& info) {
    const unsigned bits = info.bit_count;
    const std::uint32_t c = info.compression;
    const bool ok = [&] {
        switch (bits) {
            case 1: return c == kRgb;
            case 4: return c == kRgb || c == kRle4;
            case 8: return c == kRgb || c == kRle8;
            case 24: return c == kRgb;
            case 16:
            case 32: return c == kRgb || c == kBitfields || c == kAlphaBitfields;
            default: throw ImageError(unsupported_bit_depth(bits));
        }
    }();
    if (!ok)
        throw ImageError(unsupported_compression(c, bits));
    if (bits == 16 || bits == 32) settle_masks(info);
}

Layout layout_for(const BmpInfo& info) {
    if (info.bit_count <= 8) return Layout::Palette;
    if (info.bit_count == 32 && info.masks[3] != 0) return Layout::RGBA;
    return Layout::RGB;
}

std::vector<PaletteEntry> read_palette(Bytes data, const BmpInfo& info) {
    std::size_t count = std::size_t{1} << info.bit_count;
    if (info.colours_used != 0) count = std::min<std::size_t>(count, info.colours_used);
    // Some writers keep the table shorter than declared and start the pixels right after it.
    const std::size_t room = (info.pixel_offset - info.palette_offset) / info.palette_entry_size;
    count = std::min(count, room);
    if (!has_bytes(data, info.palette_offset, count * info.palette_entry_size))
        throw ImageError(kTruncatedColourTable);
    std::vector<PaletteEntry> palette(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* p = data.data() + info.palette_offset + i * info.palette_entry_size;
        palette[i] = {p[2], p[1], p[0], 255};
    }
    return palette;
}

// Image row for the n-th row stored in the file.
int image_row(const BmpInfo& info, std::int64_t stored_row) {
    return static_cast<int>(info.top_down ? stored_row : info.height - 1 - stored_row);
}

void decode_indexed_row(const std::uint8_t* src, unsigned bits, int width, std::uint8_t* dst) {
    if (bits == 8) {
        std::memcpy(dst, src, static_cast<std::size_t>(width));
        return;
    }
    const unsigned per_byte = 8 / bits, mask = (1u << bits) - 1;
    for (int x = 0; x < width; ++x) {
        const unsigned shift = 8 - bits * (x % per_byte + 1);
        dst[x] = static_cast<std::uint8_t>(src[x / per_byte] >> shift & mask);
    }
}

void decode_bgr_row(const std::uint8_t* src, int width, std::uint8_t* dst) {
    for (int x = 0; x < width; ++x, src += 3, dst += 3)
        dst[0] = src[2], dst[1] = src[1], dst[2] = src[0];
}

void decode_masked_row(const std::uint8_t* src, const BmpInfo& info, const Channel (&channels)[4],
                       int width, int out_channels, std::uint8_t* dst) {
    const std::size_t pixel_bytes = info.bit_count / 8;
    for (int x = 0; x < width; ++x, src += pixel_bytes, dst += out_channels) {
        std::uint32_t pixel = 0;
        for (std::size_t i = pixel_bytes; i-- > 0;) pixel = pixel << 8 | src[i];
        for (int c = 0; c < out_channels; ++c) dst[c] = channels[c].extract(pixel);
    }
}

std::uint64_t row_stride(const BmpInfo& info) {
    return (static_cast<std::uint64_t>(info.width) * info.bit_count + 31) / 32 * 4;
}

// Checked before any pixel memory is taken, so a short file cannot claim a large image.
void check_uncompressed_size(Bytes pixels, const BmpInfo& info) {
    const std::uint64_t row_bytes =
        (static_cast<std::uint64_t>(info.width) * info.bit_count + 7) / 8;
    // The last row's padding is often left out; its pixels are not.
    const std::uint64_t needed =
        row_stride(info) * static_cast<std::uint64_t>(info.height - 1) + row_bytes;
    if (needed > pixels.size()) throw ImageError(kTruncatedPixels);
}

void decode_uncompressed(Bytes pixels, const BmpInfo& info, Image& image) {
    const std::uint64_t stride = row_stride(info);
    const Channel channels[4] = {Channel(info.masks[0]), Channel(info.masks[1]),
                                 Channel(info.masks[2]), Channel(info.masks[3])};
    const int width = image.width();
    for (std::int64_t r = 0; r < info.height; ++r) {
        const std::uint8_t* src = pixels.data() + r * stride;
        std::uint8_t* dst = image.row(image_row(info, r));
        if (info.bit_count <= 8)
            decode_indexed_row(src, info.bit_count, width, dst);
        else if (info.bit_count == 24)
            decode_bgr_row(src, width, dst);
        else
            decode_masked_row(src, info, channels, width, image.channels(), dst);
    }
}

// RLE4 packs two indices per byte, the high nibble first.
std::uint8_t rle_index(std::uint8_t byte, std::size_t i, bool four_bit) {
    if (!four_bit) return byte;
    return i % 2 == 0 ? byte >> 4 : byte & 0x0F;
}

class RleWriter {
public:
    RleWriter(const BmpInfo& info, Image& image) : _info(info), _image(image) {}
    bool done() const { return _row >= _info.height; }
    // Pixels past the right edge are dropped, not wrapped.
    void put(std::uint8_t index) {
        if (_x < _info.width) _image.row(image_row(_info, _row))[_x] = index;
        ++_x;
    }
    void end_of_line() { _x = 0, ++_row; }
    void move(unsigned dx, unsigned dy) { _x += dx, _row += dy; }

private:
    const BmpInfo& _info;
    Image& _image;
    std::int64_t _x = 0, _row = 0;
};

void decode_rle(Bytes data, const BmpInfo& info, Image& image) {
    const bool four_bit = info.compression == kRle4;
    RleWriter out(info, image);
    std::size_t pos = 0;
    auto need = [&](std::size_t count) {
        if (!has_bytes(data, pos, count)) throw ImageError(kTruncatedPixels);
    };
    while (!out.done()) {
        need(2);
        const std::uint8_t count = data[pos], value = data[pos + 1];
        pos += 2;
        if (count > 0) {
            for (std::size_t i = 0; i < count; ++i) out.put(rle_index(value, i, four_bit));
            continue;
        }
        switch (value) {
            case 0: out.end_of_line(); break;
            case 1: return;
            case 2:
                need(2);
                out.move(data[pos], data[pos + 1]);
                pos += 2;
                break;
            default: {  // literal run, padded to an even number of bytes
                const std::size_t bytes = four_bit ? (value + 1u) / 2 : value;
                need(bytes);
                for (std::size_t i = 0; i < value; ++i)
                    out.put(rle_index(data[pos + (four_bit ? i / 2 : i)], i, four_bit));
                pos += std::min(bytes + bytes % 2, data.size() - pos);
            }
        }
    }
}

}  // namespace

Image decode_bmp(std::span<const std::uint8_t> bytes, ByteBuffer spare) {
    BmpInfo info = read_headers(bytes);
    validate_encoding(info);
    check_image_size(info.width, info.height);
    if (info.pixel_offset < info.palette_offset) throw ImageError(kBadPixelOffset);
    if (info.pixel_offset > bytes.size()) throw ImageError(kTruncatedPixels);

    const Bytes pixels = bytes.subspan(info.pixel_offset);
    const bool rle = info.compression == kRle8 || info.compression == kRle4;
    if (!rle) check_uncompressed_size(pixels, info);

    // Uncompressed rows are all present (checked above) and each is written whole. RLE data
    // may skip pixels (deltas, early ends of line or of the bitmap), which stay index 0.
    const int width = static_cast<int>(info.width), height = static_cast<int>(info.height);
    Image image = rle ? Image::zeroed(width, height, layout_for(info), std::move(spare))
                      : Image::uninitialised(width, height, layout_for(info), std::move(spare));
    if (image.layout() == Layout::Palette) image.palette = read_palette(bytes, info);
    if (rle)
        decode_rle(pixels, info, image);
    else
        decode_uncompressed(pixels, info, image);
    return image;
}

}  // namespace velmora
