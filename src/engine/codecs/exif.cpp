// Exif Orientation: read from untrusted data, written as a minimal segment of its own.
#include "engine/codecs/exif.h"

#include <cstring>
#include <optional>

namespace velmora {
namespace {

constexpr std::uint16_t kOrientationTag = 0x0112;
constexpr std::uint16_t kTypeShort = 3;
constexpr std::size_t kEntryBytes = 12;
constexpr std::uint8_t kExifIdentifier[] = {'E', 'x', 'i', 'f', 0, 0};

// Reads the numbers of TIFF-form data in its own byte order; nullopt past the end.
class TiffReader {
public:
    explicit TiffReader(std::span<const std::uint8_t> data) : _data(data) {}

    bool read_byte_order() {
        if (_data.size() < 8) return false;
        if (_data[0] == 'I' && _data[1] == 'I') _big_endian = false;
        else if (_data[0] == 'M' && _data[1] == 'M') _big_endian = true;
        else return false;
        return u16(2) == std::optional<std::uint16_t>{42};
    }

    std::optional<std::uint16_t> u16(std::size_t at) const {
        if (at > _data.size() || _data.size() - at < 2) return std::nullopt;
        const std::uint8_t a = _data[at], b = _data[at + 1];
        return static_cast<std::uint16_t>(_big_endian ? (a << 8) | b : (b << 8) | a);
    }

    std::optional<std::uint32_t> u32(std::size_t at) const {
        const auto high = u16(_big_endian ? at : at + 2);
        const auto low = u16(_big_endian ? at + 2 : at);
        if (!high || !low) return std::nullopt;
        return (std::uint32_t{*high} << 16) | *low;
    }

private:
    std::span<const std::uint8_t> _data;
    bool _big_endian = false;
};

}  // namespace

std::span<const std::uint8_t> exif_tiff_data(std::span<const std::uint8_t> exif) {
    if (exif.size() >= sizeof kExifIdentifier &&
        std::memcmp(exif.data(), kExifIdentifier, 5) == 0)  // the sixth byte varies in the wild
        return exif.subspan(sizeof kExifIdentifier);
    return exif;
}

int exif_orientation(std::span<const std::uint8_t> exif) {
    const std::span<const std::uint8_t> tiff = exif_tiff_data(exif);
    TiffReader reader(tiff);
    if (!reader.read_byte_order()) return 1;
    const auto directory = reader.u32(4);
    if (!directory) return 1;
    const auto count = reader.u16(*directory);
    if (!count) return 1;
    for (std::size_t i = 0; i < *count; ++i) {
        const std::size_t entry = std::size_t{*directory} + 2 + i * kEntryBytes;
        const auto tag = reader.u16(entry);
        if (!tag) return 1;  // the directory runs past the data
        if (*tag != kOrientationTag) continue;
        const auto type = reader.u16(entry + 2);
        const auto values = reader.u32(entry + 4);
        const auto value = reader.u16(entry + 8);  // one SHORT sits in the entry itself
        if (type != std::optional<std::uint16_t>{kTypeShort} || !values || *values < 1 || !value)
            return 1;
        return *value >= 1 && *value <= 8 ? *value : 1;
    }
    return 1;
}

std::vector<std::uint8_t> orientation_exif_payload(int orientation) {
    const auto o = static_cast<std::uint8_t>(orientation);
    return {
        'E', 'x', 'i', 'f', 0, 0,
        'M', 'M', 0, 42, 0, 0, 0, 8,  // big-endian TIFF header, first directory at 8
        0, 1,                         // one entry
        0x01, 0x12, 0, kTypeShort, 0, 0, 0, 1, 0, o, 0, 0,  // Orientation, SHORT, 1 value
        0, 0, 0, 0,                   // no further directory
    };
}

}  // namespace velmora
