// What the lossless crop reads from a JPEG's headers without decoding it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

namespace velmora {

// What the lossless crop needs from a JPEG's own headers, read by walking its markers up to
// the first scan (nothing is decoded).
struct JpegHeaderInfo {
    // Sampling factors (H, V) of the first component of the frame header (SOFn), if a frame
    // header comes before the first scan.
    std::optional<std::pair<int, int>> first_component_sampling;
    // The largest H and V over every component of that frame header: with more than one
    // component, the file's iMCU is 8 x these.
    std::optional<std::pair<int, int>> largest_sampling;
    int component_count = 0;
    // Width and height from that frame header (0 without one).
    int frame_width = 0;
    int frame_height = 0;
    // Distinct quantisation table ids defined by DQT segments before the first scan.
    int quantisation_table_count = 0;
};

// Throws ImageError when the data does not start with a JPEG SOI marker.
JpegHeaderInfo read_jpeg_headers(std::span<const std::uint8_t> bytes);

// Calls `visit` with the marker code and the payload (cut to the data there) of every segment
// that has a length field, in file order, up to the first scan. Throws ImageError like
// read_jpeg_headers.
using JpegSegmentVisitor = std::function<void(std::uint8_t marker, std::span<const std::uint8_t>)>;
void visit_jpeg_segments(std::span<const std::uint8_t> bytes, const JpegSegmentVisitor& visit);

}  // namespace velmora
