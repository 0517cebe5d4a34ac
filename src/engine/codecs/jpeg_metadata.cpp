// Orientation and ICC profile in JPEG segments, read from sources and written to outputs.
#include "engine/codecs/jpeg_metadata.h"

#include <algorithm>
#include <cstring>

#include "engine/codecs/exif.h"
#include "engine/codecs/jpeg_headers.h"

namespace velmora {
namespace {

constexpr char kIccIdentifier[] = "ICC_PROFILE";  // followed by its NUL
constexpr std::size_t kIccHeaderBytes = sizeof kIccIdentifier + 2;  // NUL, sequence, count
// A segment's length field counts itself and holds at most 65535.
constexpr std::size_t kMaxSegmentPayload = 65533;
constexpr std::size_t kMaxIccDataPerSegment = kMaxSegmentPayload - kIccHeaderBytes;  // 65519
constexpr std::size_t kIccProfileHeaderBytes = 128;

bool has_prefix(std::span<const std::uint8_t> bytes, const void* prefix, std::size_t size) {
    return bytes.size() >= size && std::memcmp(bytes.data(), prefix, size) == 0;
}

std::uint32_t big_endian_u32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           p[3];
}

void append_segment(std::vector<std::uint8_t>& out, const JpegSegment& segment) {
    const std::size_t length = segment.payload.size() + 2;
    out.push_back(0xFF);
    out.push_back(static_cast<std::uint8_t>(segment.marker));
    out.push_back(static_cast<std::uint8_t>(length >> 8));
    out.push_back(static_cast<std::uint8_t>(length & 0xFF));
    out.insert(out.end(), segment.payload.begin(), segment.payload.end());
}

// Where the inserted segments go: after SOI, or after a JFIF APP0 right behind it (JFIF
// wants its APP0 first).
std::size_t insertion_point(std::span<const std::uint8_t> jpeg) {
    constexpr std::uint8_t kJfif[] = {'J', 'F', 'I', 'F', 0};
    if (jpeg.size() < 2 || jpeg[0] != 0xFF || jpeg[1] != 0xD8)
        throw ImageError("JPEG ファイルではありません（先頭に SOI マーカーがありません）");
    if (jpeg.size() < 9 || jpeg[2] != 0xFF || jpeg[3] != 0xE0) return 2;
    const std::size_t length = (std::size_t{jpeg[4]} << 8) | jpeg[5];
    if (length < 2 + sizeof kJfif || jpeg.size() < 4 + length) return 2;
    return has_prefix(jpeg.subspan(6), kJfif, sizeof kJfif) ? 4 + length : 2;
}

}  // namespace

void JpegDisplayReader::add_app1(std::span<const std::uint8_t> payload) {
    if (_saw_exif || !has_prefix(payload, "Exif\0", 5)) return;  // XMP and others share APP1
    _saw_exif = true;
    _orientation = exif_orientation(payload);
}

void JpegDisplayReader::add_app2(std::span<const std::uint8_t> payload) {
    if (!has_prefix(payload, kIccIdentifier, sizeof kIccIdentifier)) return;
    if (payload.size() < kIccHeaderBytes) {
        _icc_broken = true;
        return;
    }
    _icc_pieces.push_back({payload[sizeof kIccIdentifier], payload[sizeof kIccIdentifier + 1],
                           payload.subspan(kIccHeaderBytes)});
}

DisplayInfo JpegDisplayReader::result() const {
    DisplayInfo info;
    info.orientation = _orientation;
    if (_icc_broken || _icc_pieces.empty()) return info;
    // Pieces are numbered 1..count, each once, all with the same count; the file order of
    // the segments does not matter.
    const int count = _icc_pieces.front().count;
    if (count < 1 || static_cast<std::size_t>(count) != _icc_pieces.size()) return info;
    std::vector<const IccPiece*> by_sequence(static_cast<std::size_t>(count), nullptr);
    for (const IccPiece& piece : _icc_pieces) {
        if (piece.count != count || piece.sequence < 1 || piece.sequence > count) return info;
        const IccPiece*& slot = by_sequence[static_cast<std::size_t>(piece.sequence - 1)];
        if (slot) return info;
        slot = &piece;
    }
    std::vector<std::uint8_t> profile;
    for (const IccPiece* piece : by_sequence)
        profile.insert(profile.end(), piece->data.begin(), piece->data.end());
    info.icc_profile = sound_icc_profile(profile);
    return info;
}

DisplayInfo read_jpeg_display_info(std::span<const std::uint8_t> jpeg) {
    JpegDisplayReader reader;
    visit_jpeg_segments(jpeg, [&reader](std::uint8_t marker, std::span<const std::uint8_t> body) {
        if (marker == kJpegApp1) reader.add_app1(body);
        if (marker == kJpegApp2) reader.add_app2(body);
    });
    return reader.result();
}

std::vector<std::uint8_t> sound_icc_profile(std::span<const std::uint8_t> profile) {
    if (profile.size() < kIccProfileHeaderBytes) return {};
    if (big_endian_u32(profile.data()) != profile.size()) return {};
    if (std::memcmp(profile.data() + 36, "acsp", 4) != 0) return {};
    return {profile.begin(), profile.end()};
}

std::vector<JpegSegment> display_segments(const DisplayInfo& info) {
    std::vector<JpegSegment> segments;
    if (info.orientation >= 2 && info.orientation <= 8)
        segments.push_back({kJpegApp1, orientation_exif_payload(info.orientation)});
    const std::span<const std::uint8_t> profile = info.icc_profile;
    const std::size_t pieces =
        (profile.size() + kMaxIccDataPerSegment - 1) / kMaxIccDataPerSegment;
    if (pieces == 0 || pieces > 255) return segments;
    for (std::size_t i = 0; i < pieces; ++i) {
        const std::size_t at = i * kMaxIccDataPerSegment;
        const std::size_t size = std::min(kMaxIccDataPerSegment, profile.size() - at);
        JpegSegment segment{kJpegApp2, {}};
        segment.payload.reserve(kIccHeaderBytes + size);
        segment.payload.insert(segment.payload.end(), kIccIdentifier,
                               kIccIdentifier + sizeof kIccIdentifier);
        segment.payload.push_back(static_cast<std::uint8_t>(i + 1));
        segment.payload.push_back(static_cast<std::uint8_t>(pieces));
        segment.payload.insert(segment.payload.end(), profile.begin() + at,
                               profile.begin() + at + size);
        segments.push_back(std::move(segment));
    }
    return segments;
}

std::vector<std::uint8_t> with_display_segments(std::span<const std::uint8_t> jpeg,
                                                const DisplayInfo& info) {
    const std::size_t at = insertion_point(jpeg);
    std::vector<std::uint8_t> out;
    out.reserve(jpeg.size() + info.icc_profile.size() + 1024);
    out.insert(out.end(), jpeg.begin(), jpeg.begin() + at);
    for (const JpegSegment& segment : display_segments(info)) append_segment(out, segment);
    out.insert(out.end(), jpeg.begin() + at, jpeg.end());
    return out;
}

}  // namespace velmora
