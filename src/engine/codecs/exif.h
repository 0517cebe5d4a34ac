// The one Exif tag the program carries from a source to its output: Orientation.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace velmora {

// The Orientation tag (0x0112) of the first image directory of Exif data in its TIFF form
// (byte-order mark, 42, directory offset, ...), as a JPEG APP1 segment holds it after
// "Exif\0\0" and a PNG eXIf or WebP EXIF chunk holds it directly; a leading "Exif\0\0" is
// skipped here too. Returns 1 when there is none or the data is damaged: every offset is
// checked against the data, and only the first directory is read, so nothing can loop.
int exif_orientation(std::span<const std::uint8_t> exif);

// Skips the "Exif\0\0" identifier that a JPEG APP1 segment (and some PNG and WebP writers)
// put in front of the TIFF form; the rest is returned unchanged.
std::span<const std::uint8_t> exif_tiff_data(std::span<const std::uint8_t> exif);

// A minimal Exif APP1 payload ("Exif\0\0", a big-endian TIFF header and one directory
// holding only Orientation). `orientation` must be 2..8.
std::vector<std::uint8_t> orientation_exif_payload(int orientation);

}  // namespace velmora
