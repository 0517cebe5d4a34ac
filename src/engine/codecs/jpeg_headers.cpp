// A JPEG marker walk up to the first scan: frame sampling factors and quantisation tables.
#include "engine/codecs/jpeg_headers.h"

#include <algorithm>
#include <bit>
#include <cstddef>

#include "engine/image.h"

namespace velmora {
namespace {

constexpr std::uint8_t kSOI = 0xD8;
constexpr std::uint8_t kEOI = 0xD9;
constexpr std::uint8_t kSOS = 0xDA;
constexpr std::uint8_t kDQT = 0xDB;
constexpr std::uint8_t kTEM = 0x01;

// Frame headers are C0-CF except C4 (DHT), C8 (reserved JPG) and CC (DAC).
bool is_frame_header(std::uint8_t marker) {
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
           marker != 0xCC;
}

// Markers without a length field. SOI again (or a stray FF00) is skipped as well.
bool is_standalone(std::uint8_t marker) {
    return marker == kTEM || (marker >= 0xD0 && marker <= 0xD7) || marker == kSOI ||
           marker == 0x00;
}

class MarkerWalker {
public:
    explicit MarkerWalker(std::span<const std::uint8_t> bytes) : _bytes(bytes), _pos(2) {}

    // The next marker code, or nothing at the end of the data. Bytes between segments that
    // are not markers are skipped, and so are fill bytes (a run of FF before the code).
    bool next_marker(std::uint8_t& marker) {
        while (_pos < _bytes.size() && _bytes[_pos] != 0xFF) ++_pos;
        while (_pos < _bytes.size() && _bytes[_pos] == 0xFF) ++_pos;
        if (_pos >= _bytes.size()) return false;
        marker = _bytes[_pos++];
        return true;
    }

    // The payload of a segment with a length field, cut to the data actually there (the
    // walk then ends with it); false if not even the length is there or it is too small to
    // count itself.
    bool read_segment(std::span<const std::uint8_t>& body) {
        if (_bytes.size() - _pos < 2) return false;
        const std::size_t length = (std::size_t{_bytes[_pos]} << 8) | _bytes[_pos + 1];
        if (length < 2) return false;
        const std::size_t available = _bytes.size() - _pos;
        const std::size_t taken = length < available ? length : available;
        body = _bytes.subspan(_pos + 2, taken - 2);
        _pos += taken;
        return true;
    }

private:
    std::span<const std::uint8_t> _bytes;
    std::size_t _pos;
};

// A DQT segment holds one or more tables: a Pq/Tq byte, then 64 (8-bit) or 128 (16-bit)
// entries. Only whole tables count.
void read_quantisation_tables(std::span<const std::uint8_t> body, std::uint16_t& ids) {
    std::size_t p = 0;
    while (p < body.size()) {
        const int precision = body[p] >> 4;
        if (precision > 1) return;
        const std::size_t table_bytes = precision == 0 ? 64 : 128;
        if (body.size() - p - 1 < table_bytes) return;
        ids |= static_cast<std::uint16_t>(1u << (body[p] & 0x0F));
        p += 1 + table_bytes;
    }
}

// Frame header: P, Y (2), X (2), Nf, then Nf x (C, H<<4|V, Tq).
void read_frame_header(std::span<const std::uint8_t> body, JpegHeaderInfo& info) {
    if (body.size() < 6) return;
    info.frame_height = body[1] << 8 | body[2];
    info.frame_width = body[3] << 8 | body[4];
    info.component_count = body[5];
    if (info.component_count >= 1 && body.size() >= 9)
        info.first_component_sampling = std::pair<int, int>(body[7] >> 4, body[7] & 0x0F);
    // Only components whose description is whole count towards the largest factors.
    for (std::size_t i = 0; i < static_cast<std::size_t>(info.component_count); ++i) {
        const std::size_t at = 7 + 3 * i;
        if (at >= body.size()) break;
        const std::pair<int, int> sampling(body[at] >> 4, body[at] & 0x0F);
        auto& largest = info.largest_sampling;
        largest = largest ? std::pair(std::max(largest->first, sampling.first),
                                      std::max(largest->second, sampling.second))
                          : sampling;
    }
}

}  // namespace

void visit_jpeg_segments(std::span<const std::uint8_t> bytes, const JpegSegmentVisitor& visit) {
    if (bytes.size() < 2 || bytes[0] != 0xFF || bytes[1] != kSOI)
        throw ImageError("JPEG ファイルではありません（先頭に SOI マーカーがありません）");
    MarkerWalker walker(bytes);
    std::uint8_t marker = 0;
    while (walker.next_marker(marker)) {
        if (marker == kSOS || marker == kEOI) break;
        if (is_standalone(marker)) continue;
        std::span<const std::uint8_t> body;
        if (!walker.read_segment(body)) break;
        visit(marker, body);
    }
}

JpegHeaderInfo read_jpeg_headers(std::span<const std::uint8_t> bytes) {
    JpegHeaderInfo info;
    std::uint16_t table_ids = 0;
    bool seen_frame = false;
    visit_jpeg_segments(bytes, [&](std::uint8_t marker, std::span<const std::uint8_t> body) {
        if (marker == kDQT) {
            read_quantisation_tables(body, table_ids);
        } else if (is_frame_header(marker) && !seen_frame) {
            // A second frame header is invalid; the first one is what a decoder uses.
            seen_frame = true;
            read_frame_header(body, info);
        }
    });
    info.quantisation_table_count = std::popcount(table_ids);
    return info;
}

}  // namespace velmora
