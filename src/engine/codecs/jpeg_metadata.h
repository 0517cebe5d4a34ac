// Display information in JPEG files: the orientation and ICC profile read from a source's
// APP1/APP2 segments, and the segments that carry them into an output.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/image.h"

namespace velmora {

inline constexpr int kJpegApp1 = 0xE1;
inline constexpr int kJpegApp2 = 0xE2;

// One marker segment's code (0xE1 for APP1 ...) and its payload, without the length field.
struct JpegSegment {
    int marker = 0;
    std::vector<std::uint8_t> payload;
};

// Gathers a source's APP1 and APP2 payloads in file order: the first Exif APP1 gives the
// orientation, the APP2 ICC_PROFILE chain the profile. A chain whose pieces are missing,
// doubled or inconsistent, or that does not assemble to a sound profile, is dropped.
class JpegDisplayReader {
public:
    void add_app1(std::span<const std::uint8_t> payload);
    void add_app2(std::span<const std::uint8_t> payload);
    DisplayInfo result() const;

private:
    struct IccPiece {
        int sequence;
        int count;
        std::span<const std::uint8_t> data;
    };
    int _orientation = 1;
    bool _saw_exif = false;
    bool _icc_broken = false;
    std::vector<IccPiece> _icc_pieces;
};

// The orientation and profile of a JPEG file, from its segments before the first scan.
// Throws ImageError when `jpeg` does not start with SOI.
DisplayInfo read_jpeg_display_info(std::span<const std::uint8_t> jpeg);

// `profile` when it looks like an ICC profile (its header's size field equal to its length,
// the 'acsp' signature in place), else empty: a damaged profile is worse than none.
std::vector<std::uint8_t> sound_icc_profile(std::span<const std::uint8_t> profile);

// The segments that carry `info` into a JPEG, in the order to write them: a minimal Exif
// APP1 holding only Orientation when it is not 1, then the profile as APP2 ICC_PROFILE
// segments of at most 65519 data bytes each (a profile too large for 255 of them is left
// out). Empty when there is nothing to carry.
std::vector<JpegSegment> display_segments(const DisplayInfo& info);

// `jpeg` with display_segments(info) inserted right after SOI, or after the JFIF APP0
// segment when one follows SOI; the rest of the file, from there on, is unchanged. Throws
// ImageError when `jpeg` does not start with SOI.
std::vector<std::uint8_t> with_display_segments(std::span<const std::uint8_t> jpeg,
                                                const DisplayInfo& info);

}  // namespace velmora
