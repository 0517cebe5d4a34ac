// Orientation and colour profile: read from every source format, carried into the output on
// both roads, and never any other Exif tag; the preview turns the picture as viewers do.
#include <gtest/gtest.h>
#include <png.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <algorithm>
#include <csetjmp>
#include <filesystem>
#include <string_view>

#include "engine/codecs/codecs.h"
#include "engine/codecs/exif.h"
#include "engine/codecs/jpeg_headers.h"
#include "engine/codecs/jpeg_metadata.h"
#include "engine/log_sink.h"
#include "engine/processor.h"
#include "engine/save_manager.h"
#include "engine/settings.h"
#include "processor_workspace.h"
#include "test_support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Path of the jpegtran built with this project; the workspace links it in as the program's own,
// and the lossless check runs the same binary by hand, so both cuts come from one build.
const std::string kBuiltJpegtran = VELMORA_BUILD_DIR "/bin/jpegtran";

// Writes the low 16 bits in the chosen byte order: 0x0112 becomes 01 12 big-endian and 12 01
// little-endian.
void put16(Bytes& b, std::uint32_t v, bool big) {
    if (big) b.insert(b.end(), {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
    else b.insert(b.end(), {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)});
}
// Splits the value into halves and writes the high half first for big-endian, the low half first
// for little-endian, so 8 little-endian comes out as 08 00 00 00.
void put32(Bytes& b, std::uint32_t v, bool big) {
    put16(b, big ? v >> 16 : v & 0xFFFF, big);
    put16(b, big ? v & 0xFFFF : v >> 16, big);
}

// One TIFF directory entry whose value fits in the entry (or sits at `value` as an offset).
struct Entry {
    // The type is the TIFF field type: 2 is ASCII, 3 is SHORT and 4 is LONG in the entries used
    // here.
    std::uint16_t tag, type;
    // Any offset in `value` counts from the start of the TIFF header, not from the start of an
    // APP1 payload.
    std::uint32_t count, value;
};

// Exif in TIFF form: the first directory with `entries` (sorted), the data `blob` after it,
// at offset 8 + 2 + 12 * n + 4, where entries may point.
Bytes exif_tiff(bool big, const std::vector<Entry>& entries, const Bytes& blob = {},
                std::uint32_t next_directory = 0) {
    // The byte-order mark is followed by the TIFF magic 42 and the offset of the first directory,
    // 8, which is right after this 8-byte header.
    Bytes b = big ? Bytes{'M', 'M'} : Bytes{'I', 'I'};
    put16(b, 42, big);
    put32(b, 8, big);
    // Entries are written in the order given, so callers list them in ascending tag order
    // themselves.
    put16(b, static_cast<std::uint32_t>(entries.size()), big);
    for (const Entry& e : entries) {
        put16(b, e.tag, big);
        put16(b, e.type, big);
        put32(b, e.count, big);
        // A single SHORT sits in the first two bytes of the 4-byte value field. Written as put32,
        // a big-endian 6 would become 00 00 00 06, and a reader taking the first two bytes would
        // see 0.
        if (e.type == 3 && e.count == 1) {
            put16(b, e.value, big);
            put16(b, 0, big);
        } else {
            put32(b, e.value, big);
        }
    }
    // A next-directory offset of 0 ends the chain. The blob follows it, so with 5 entries it
    // starts at 8 + 2 + 60 + 4 = 74.
    put32(b, next_directory, big);
    b.insert(b.end(), blob.begin(), blob.end());
    return b;
}

// Prepends the six-byte Exif identifier that a JPEG APP1 payload carries before its TIFF data.
Bytes with_exif_identifier(const Bytes& tiff) {
    Bytes b = {'E', 'x', 'i', 'f', 0, 0};
    b.insert(b.end(), tiff.begin(), tiff.end());
    return b;
}

// A plausible ICC profile of `size` bytes: a header the readers accept, no tags, filler.
Bytes icc_profile(std::size_t size, std::uint8_t seed = 1) {
    // Bytes 0 to 127 are the ICC header and 128 to 131 the tag count, which stays 0. Filler starts
    // at 132 and depends on `seed`, so profiles built with different seeds differ.
    Bytes p(size, 0);
    for (std::size_t i = 132; i < size; ++i) p[i] = static_cast<std::uint8_t>(i * 7 + seed);
    const auto at = [&p](std::size_t o, std::string_view text) {
        std::copy(text.begin(), text.end(), p.begin() + static_cast<long>(o));
    };
    // The first four bytes hold the profile size, big-endian, so 1000 gives 00 00 03 E8.
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(size >> (24 - 8 * i));
    p[8] = 4, p[9] = 0x30;  // version 4.3
    // Device class, colour space, connection space and the "acsp" signature go at their fixed ICC
    // header offsets.
    at(12, "mntr");
    at(16, "RGB ");
    at(20, "XYZ ");
    at(36, "acsp");
    const std::uint8_t d50[] = {0, 0, 0xF6, 0xD6, 0, 1, 0, 0, 0, 0, 0xD3, 0x2D};
    std::copy(std::begin(d50), std::end(d50), p.begin() + 68);
    return p;
}

// The segments of a JPEG up to its first scan.
std::vector<JpegSegment> segments_of(const Bytes& jpeg) {
    std::vector<JpegSegment> out;
    // The body is copied into an owned vector, so the result does not depend on the span passed to
    // the callback.
    visit_jpeg_segments(jpeg, [&out](std::uint8_t marker, std::span<const std::uint8_t> body) {
        out.push_back({marker, Bytes(body.begin(), body.end())});
    });
    return out;
}

// copy_if keeps the file order, so index 0 is the first segment with that marker.
std::vector<JpegSegment> segments_with(const Bytes& jpeg, int marker) {
    std::vector<JpegSegment> all = segments_of(jpeg), out;
    std::copy_if(all.begin(), all.end(), std::back_inserter(out),
                 [marker](const JpegSegment& s) { return s.marker == marker; });
    return out;
}

// Searches the raw bytes anywhere in the file, so a camera string left in any segment would be
// found.
bool contains(const Bytes& haystack, std::string_view needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
           haystack.end();
}

// `jpeg` with raw segments spliced in after SOI and any JFIF APP0, as a camera writes them.
Bytes spliced(const Bytes& jpeg, const std::vector<JpegSegment>& segments) {
    // The default insertion point is just after the two SOI bytes.
    std::size_t at = 2;
    // If an APP0 follows SOI, its length field counts itself but not the marker, so the segment
    // ends at 4 + length: a 16-byte JFIF length gives 20.
    if (jpeg[2] == 0xFF && jpeg[3] == 0xE0) at = 4 + (std::size_t{jpeg[4]} << 8 | jpeg[5]);
    Bytes out(jpeg.begin(), jpeg.begin() + static_cast<long>(at));
    for (const JpegSegment& s : segments) {
        // The length field counts its own two bytes, so a 14-byte payload is written as 00 10.
        const std::size_t length = s.payload.size() + 2;
        out.insert(out.end(), {0xFF, static_cast<std::uint8_t>(s.marker),
                               static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)});
        out.insert(out.end(), s.payload.begin(), s.payload.end());
    }
    // Everything from the insertion point on, other APP segments included, follows unchanged.
    out.insert(out.end(), jpeg.begin() + static_cast<long>(at), jpeg.end());
    return out;
}

JpegSegment icc_piece(int sequence, int count, const Bytes& data) {
    // The APP2 ICC layout is a 12-byte identifier, a 1-based sequence number, a total count and
    // then the piece, so the data starts at payload offset 14.
    JpegSegment s{kJpegApp2, {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0}};
    s.payload.push_back(static_cast<std::uint8_t>(sequence));
    s.payload.push_back(static_cast<std::uint8_t>(count));
    s.payload.insert(s.payload.end(), data.begin(), data.end());
    return s;
}

// --- Exif orientation --------------------------------------------------------------------

TEST(ExifOrientation, IsReadDefensivelyFromEitherByteOrder) {
    // An ASCII value of count 4 fits inside the entry, so this Make entry needs no blob.
    const Entry make{0x010F, 2, 4, 0x41424300};
    const Entry six{0x0112, 3, 1, 6};
    Bytes truncated = exif_tiff(true, {make, six});
    // The big-endian file is 8 + 2 + 24 + 4 = 38 bytes. Cutting 10 leaves 28, and since the second
    // entry starts at 22, only its tag, type and half its count survive.
    truncated.resize(truncated.size() - 10);  // the Orientation entry cut in half
    Bytes huge_count = exif_tiff(false, {make});
    // Bytes 8 and 9 hold the little-endian entry count; 0xFFFF claims 65535 entries where only one
    // exists.
    huge_count[8] = 0xFF, huge_count[9] = 0xFF;
    // In "directory offset past the end", setting b[4] to 0x7F makes the big-endian
    // first-directory offset 0x7F000008. "Not TIFF at all" has the magic 41 instead of 42.
    const struct {
        const char* name;
        Bytes exif;
        int orientation;
    } cases[] = {
        {"big-endian", exif_tiff(true, {make, six}), 6},
        {"little-endian", exif_tiff(false, {make, {0x0112, 3, 1, 8}}), 8},
        {"behind the APP1 identifier", with_exif_identifier(exif_tiff(false, {six})), 6},
        {"no Orientation tag", exif_tiff(true, {make}), 1},
        {"value out of range", exif_tiff(true, {{0x0112, 3, 1, 9}}), 1},
        {"value 0", exif_tiff(true, {{0x0112, 3, 1, 0}}), 1},
        {"wrong type", exif_tiff(true, {{0x0112, 4, 1, 6}}), 1},
        {"no values", exif_tiff(true, {{0x0112, 3, 0, 6}}), 1},
        {"directory cut off", truncated, 1},
        {"entry count past the end", huge_count, 1},
        {"directory offset past the end", [&six] { Bytes b = exif_tiff(true, {six}); b[4] = 0x7F; return b; }(), 1},
        {"not TIFF at all", Bytes{'M', 'M', 0, 41, 0, 0, 0, 8, 0, 0}, 1},
        {"empty", Bytes{}, 1},
    };
    // Every malformed, empty or out-of-range case expects 1, so the reader falls back to the
    // upright orientation instead of failing.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(exif_orientation(c.exif), c.orientation);
    }
}

TEST(ExifOrientation, TheWrittenSegmentHoldsOnlyOrientation) {
    for (int o = 2; o <= 8; ++o) {
        SCOPED_TRACE(o);
        const Bytes payload = orientation_exif_payload(o);
        EXPECT_EQ(exif_orientation(payload), o);
        // One directory entry: Orientation.
        const std::span<const std::uint8_t> tiff = exif_tiff_data(payload);
        // 26 bytes = 8 header + 2 count + one 12-byte entry + 4 next-directory offset; any other
        // tag would make it longer.
        ASSERT_EQ(tiff.size(), 26u);
        EXPECT_EQ(tiff[9], 1);  // entry count (big-endian, high byte 0)
        // The first entry starts at byte 10, right after the count, and its tag read big-endian
        // must be Orientation.
        EXPECT_EQ((tiff[10] << 8) | tiff[11], 0x0112);
    }
}

// --- ICC chains --------------------------------------------------------------------------

TEST(IccChain, AssemblesPiecesInAnyOrderAndDropsBrokenChains) {
    // The 1000-byte profile is cut 400 / 300 / 300 into three pieces.
    const Bytes profile = icc_profile(1000);
    const Bytes a(profile.begin(), profile.begin() + 400), b(profile.begin() + 400, profile.begin() + 700),
        c(profile.begin() + 700, profile.end());
    Bytes short_profile = icc_profile(1000);
    // Every chain still carries 1000 bytes, so the assembled length disagrees with the size in the
    // header.
    short_profile[3] = 0xE9;  // the header claims 1001 bytes
    const struct {
        const char* name;
        std::vector<JpegSegment> pieces;
        bool kept;
    } cases[] = {
        {"in order", {icc_piece(1, 3, a), icc_piece(2, 3, b), icc_piece(3, 3, c)}, true},
        {"out of order", {icc_piece(3, 3, c), icc_piece(1, 3, a), icc_piece(2, 3, b)}, true},
        {"one piece missing", {icc_piece(1, 3, a), icc_piece(3, 3, c)}, false},
        {"one piece twice", {icc_piece(1, 3, a), icc_piece(1, 3, a), icc_piece(3, 3, c)}, false},
        {"counts disagree", {icc_piece(1, 3, a), icc_piece(2, 2, b), icc_piece(3, 3, c)}, false},
        {"sequence 0", {icc_piece(0, 3, a), icc_piece(2, 3, b), icc_piece(3, 3, c)}, false},
        {"profile shorter than its header says", {icc_piece(1, 1, short_profile)}, false},
        {"not a profile", {icc_piece(1, 1, Bytes(200, 7))}, false},
    };
    // Each case uses a fresh reader. A rejected chain must give an empty profile, never the pieces
    // that did arrive.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        JpegDisplayReader reader;
        // add_app2 takes the whole APP2 payload, identifier and numbering included.
        for (const JpegSegment& piece : k.pieces) reader.add_app2(piece.payload);
        EXPECT_EQ(reader.result().icc_profile, k.kept ? profile : Bytes{});
    }
}

TEST(IccChain, LargeProfilesAreSplitIntoSegmentsOfAtMost65519Bytes) {
    // 150000 bytes at 65519 per piece make 2 full pieces (131038 bytes) plus one of 18962, so 3
    // segments.
    const Bytes profile = icc_profile(150000);
    const std::vector<JpegSegment> segments = display_segments({1, profile});
    ASSERT_EQ(segments.size(), 3u);
    JpegDisplayReader reader;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(segments[i].marker, kJpegApp2);
        // Payload byte 12 is the 1-based sequence number and byte 13 the total count.
        EXPECT_EQ(segments[i].payload[12], i + 1);
        EXPECT_EQ(segments[i].payload[13], 3);
        // 14 + 65519 = 65533 bytes of payload, plus the 2-byte length field, reaches the 16-bit
        // maximum of 65535.
        EXPECT_LE(segments[i].payload.size(), 14u + 65519u);
        reader.add_app2(segments[i].payload);
    }
    // The first piece is filled to the limit, so the split fills pieces in order rather than
    // evening them out.
    EXPECT_EQ(segments[0].payload.size(), 14u + 65519u);
    EXPECT_EQ(reader.result().icc_profile, profile);
    // More than 255 segments cannot be numbered: such a profile is left out.
    EXPECT_TRUE(display_segments({1, Bytes(256 * 65519, 0)}).empty());
}

// --- inserting into a finished JPEG -------------------------------------------------------

TEST(DisplaySegments, GoRightAfterSoiOrAfterAJfifHeaderAndLeaveTheRestAlone) {
    // The grey 16 x 16 encode starts with SOI and then JFIF APP0, so byte 3 is the APP0 marker.
    const Bytes with_jfif = encode_jpeg(Image(16, 16, Layout::Grey), 90);  // libjpeg writes JFIF
    ASSERT_EQ(with_jfif[3], 0xE0);
    // Builds the same file without JFIF: SOI, then everything after the APP0 segment.
    Bytes without_jfif = {0xFF, 0xD8};
    const std::size_t jfif_end = 4 + (std::size_t{with_jfif[4]} << 8 | with_jfif[5]);
    without_jfif.insert(without_jfif.end(), with_jfif.begin() + static_cast<long>(jfif_end), with_jfif.end());
    const DisplayInfo info{6, icc_profile(300)};
    for (const Bytes* source : std::initializer_list<const Bytes*>{&with_jfif, &without_jfif}) {
        const bool jfif = source == &with_jfif;
        SCOPED_TRACE(jfif ? "with JFIF" : "without JFIF");
        const Bytes out = with_display_segments(*source, info);
        // Display segments must go right after JFIF when it is present, otherwise right after SOI.
        const std::size_t kept_head = jfif ? jfif_end : 2;
        std::size_t inserted = 0;
        // Each inserted segment costs 2 marker bytes, 2 length bytes and its payload.
        for (const JpegSegment& s : display_segments(info)) inserted += 4 + s.payload.size();
        ASSERT_EQ(out.size(), source->size() + inserted);
        // The bytes before and after the insertion point match the source exactly, so nothing else
        // is rewritten.
        EXPECT_TRUE(std::equal(source->begin(), source->begin() + static_cast<long>(kept_head), out.begin()));
        EXPECT_TRUE(std::equal(source->begin() + static_cast<long>(kept_head), source->end(),
                               out.begin() + static_cast<long>(kept_head + inserted)));
        // out[kept_head] is the 0xFF of the first inserted marker, and the next byte must be APP1,
        // so Exif comes before the ICC pieces.
        EXPECT_EQ(out[kept_head + 1], 0xE1);
        const Image decoded = decode_jpeg(out);
        // Decoding the result gives back exactly the orientation and profile that were inserted.
        EXPECT_EQ(decoded.display, info);
    }
    // Nothing to carry: the file stays as it is.
    EXPECT_EQ(with_display_segments(with_jfif, {}), with_jfif);
}

// --- the two roads -----------------------------------------------------------------------

// 64 x 48 RGB, white margin, a coloured block inside.
Bytes plain_photo() {
    // The white frame around the block is what gets trimmed; the expected output sizes below
    // depend on these numbers.
    test::LibjpegFile f;
    f.width = 64;
    f.height = 48;
    f.quality = 92;
    Bytes pixels(64 * 48 * 3, 255);
    // The block covers rows 17 to 29 and columns 20 to 44, which is 13 x 25, matching the 25 x 13
    // re-encoded output. Each channel varies with x, so the block is not flat.
    for (int y = 17; y < 30; ++y)
        for (int x = 20; x < 45; ++x)
            for (int c = 0; c < 3; ++c) pixels[(y * 64 + x) * 3 + c] = static_cast<std::uint8_t>(40 * c + x);
    return test::libjpeg_encode(f, pixels);
}

// A camera's APP1: Orientation 6 among Make, Model, DateTime, a GPS directory and a
// thumbnail directory (little-endian, as many cameras write).
JpegSegment camera_exif() {
    // Strings and the GPS directory live in the blob after the first directory.
    const std::uint32_t blob_at = 8 + 2 + 12 * 5 + 4;
    // blob_at is 8 + 2 + 60 + 4 = 74 for the five entries of the first directory.
    Bytes blob;
    // The lambda returns each string's offset from the TIFF header and adds the NUL terminator.
    // The counts used below are length + 1: 10 + 1 = 11, 8 + 1 = 9 and 19 + 1 = 20.
    const auto add_string = [&blob, blob_at](std::string_view text) {
        const auto at = static_cast<std::uint32_t>(blob_at + blob.size());
        blob.insert(blob.end(), text.begin(), text.end());
        blob.push_back(0);
        return at;
    };
    const std::uint32_t make = add_string("VelmoraCam");
    const std::uint32_t model = add_string("Model-X9");
    const std::uint32_t date = add_string("2024:01:02 03:04:05");
    const auto gps_at = static_cast<std::uint32_t>(blob_at + blob.size());
    // exif_tiff builds the GPS directory, two inline ASCII entries of count 2. Dropping its first
    // 8 bytes removes the TIFF header and leaves only the directory at gps_at.
    const Bytes gps = exif_tiff(false, {{0x0001, 2, 2, 'N'}, {0x0003, 2, 2, 'E'}});
    blob.insert(blob.end(), gps.begin() + 8, gps.end());  // just the directory
    // The tags are listed in ascending order: Make, Model, Orientation, DateTime, then the GPS
    // pointer as a LONG.
    const Bytes tiff = exif_tiff(false,
                                 {{0x010F, 2, 11, make}, {0x0110, 2, 9, model}, {0x0112, 3, 1, 6},
                                  {0x0132, 2, 20, date}, {0x8825, 4, 1, gps_at}},
                                 blob);
    return {kJpegApp1, with_exif_identifier(tiff)};
}

// A program folder with the build's jpegtran, sources and outputs in one folder.
struct Workspace : test::ProcessorWorkspace {
    Workspace() {
        // Gives the workspace's program folder a bin/jpegtran pointing at the built binary.
        fs::create_symlink(kBuiltJpegtran, program_dir / "bin" / "jpegtran");
    }
    // Processes `bytes` as `name` and returns the output's bytes.
    Bytes output_of(const std::string& name, const Bytes& bytes) {
        // The source goes into the workspace folder, and the output is read from EDITED with the
        // same stem and a .jpg extension: "drawing.png" gives "EDITED/drawing.jpg".
        const std::string source = dir.file(name);
        test::write_bytes(source, bytes);
        EXPECT_EQ(processor.process_single_file(source), FileOutcome::Saved);
        return test::read_bytes(dir.file("EDITED/" + fs::path(name).stem().string() + ".jpg"));
    }
};

struct RoadCase {
    const char* name;
    bool lossless;
    bool remove_metadata;
};
// Each road test runs all four combinations of lossless cutting and metadata removal.
const RoadCase kRoads[] = {
    {"lossless", true, false},
    {"lossless, metadata removed", true, true},
    {"re-encoded", false, false},
    {"re-encoded, metadata removed", false, true},
};

// Returns everything from the first FF DA to the end, or nothing if no such pair occurs. This
// compares scan data while ignoring headers, which differ by design.
Bytes from_first_scan(const Bytes& jpeg) {
    const Bytes sos = {0xFF, 0xDA};
    const auto at = std::search(jpeg.begin(), jpeg.end(), sos.begin(), sos.end());
    return {at, jpeg.end()};
}

TEST(DisplayInfoOnBothRoads, OrientationAndProfileReachTheOutputAndNoOtherExifTag) {
    // 70000 bytes exceed one 65519-byte piece, so the profile needs two APP2 segments.
    const Bytes profile = icc_profile(70000, 3);  // two APP2 segments
    // The profile pieces come from the same splitter the writer uses and are spliced after the
    // camera's APP1.
    const std::vector<JpegSegment> profile_segments = display_segments({1, profile});
    std::vector<JpegSegment> camera = {camera_exif()};
    camera.insert(camera.end(), profile_segments.begin(), profile_segments.end());
    const Bytes source = spliced(plain_photo(), camera);
    // This precondition shows the source itself carries orientation 6 and the profile, so any loss
    // below happens in processing.
    ASSERT_EQ(decode_jpeg(source).display, (DisplayInfo{6, profile}));

    for (const RoadCase& road : kRoads) {
        SCOPED_TRACE(road.name);
        Workspace ws;
        ws.settings.use_lossless = road.lossless;
        ws.settings.remove_metadata = road.remove_metadata;
        const Bytes out = ws.output_of("portrait.jpg", source);

        const std::vector<JpegSegment> app1 = segments_with(out, kJpegApp1);
        // Exactly one APP1 survives, even with metadata removal, and it holds only Orientation;
        // the camera's other tags are not copied.
        ASSERT_EQ(app1.size(), 1u);
        EXPECT_EQ(app1[0].payload, orientation_exif_payload(6));
        EXPECT_EQ(decode_jpeg(out).display, (DisplayInfo{6, profile}));
        for (const char* gone : {"VelmoraCam", "Model-X9", "2024:01:02"}) EXPECT_FALSE(contains(out, gone)) << gone;
        if (road.lossless) {
            const std::string scratch = ws.dir.file("by-hand.jpg");
            // jpegtran crops on the block grid, so the 25 x 13 block at 20,17 becomes 32 x 16 at
            // 16,16. The product's lossless road must give the same scan bytes.
            ASSERT_EQ(test::run_command("'" + kBuiltJpegtran + "' -copy none -crop 32x16+16+16 -perfect -outfile '" +
                                        scratch + "' '" + ws.dir.file("portrait.jpg") + "'")
                          .exit_code,
                      0);
            EXPECT_EQ(from_first_scan(out), from_first_scan(test::read_bytes(scratch)));
        }
        // The box is measured on the stored pixels, whatever the orientation says.
        const Image decoded = decode_jpeg(out);
        // Sizes are those of the stored pixels: the crop is not swapped to 16 x 32 even though
        // orientation 6 turns the picture when shown.
        EXPECT_EQ(decoded.width(), road.lossless ? 32 : 25);
        EXPECT_EQ(decoded.height(), road.lossless ? 16 : 13);
    }
}

// The APP1 lacks the Exif identifier and the APP2 lacks the ICC identifier, so the source has
// orientation 1 and no profile.
TEST(DisplayInfoOnBothRoads, ASourceWithoutEitherGivesNoExifAndNoProfile) {
    // An APP1 that is XMP, not Exif, and an APP2 that is no ICC piece: neither counts.
    const Bytes source = spliced(plain_photo(), {{kJpegApp1, {'h', 't', 't', 'p', ':', '/', '/', 0, 'x'}},
                                                 {kJpegApp2, {'F', 'P', 'X', 'R', 0, 1}}});
    for (const RoadCase& road : kRoads) {
        SCOPED_TRACE(road.name);
        Workspace ws;
        ws.settings.use_lossless = road.lossless;
        ws.settings.remove_metadata = road.remove_metadata;
        const Bytes out = ws.output_of("plain.jpg", source);
        // With nothing to carry, no road writes an APP1 or APP2, including the source's own
        // unrelated ones.
        EXPECT_TRUE(segments_with(out, kJpegApp1).empty());
        EXPECT_TRUE(segments_with(out, kJpegApp2).empty());
    }
}

TEST(DisplayInfoOnBothRoads, ABrokenProfileChainIsDroppedAndTheFileStillSaved) {
    const Bytes profile = icc_profile(70000);
    std::vector<JpegSegment> segments = display_segments({6, profile});
    // The splitter gives APP1 first and then the APP2 pieces, so pop_back drops the second ICC
    // piece.
    segments.pop_back();  // the last piece of the profile is missing
    const Bytes source = spliced(plain_photo(), segments);
    for (const RoadCase& road : kRoads) {
        SCOPED_TRACE(road.name);
        // Metadata removal stays at its default; the result must hold either way.
        Workspace ws;
        ws.settings.use_lossless = road.lossless;
        const Bytes out = ws.output_of("broken.jpg", source);
        // The orientation still arrives while the incomplete profile is dropped as a whole, and
        // output_of has already checked that the file was saved.
        EXPECT_EQ(decode_jpeg(out).display, (DisplayInfo{6, {}}));
        EXPECT_TRUE(segments_with(out, kJpegApp2).empty());
    }
}

// --- other source formats ---------------------------------------------------------------

void append_png(png_structp png, png_bytep data, png_size_t length) {
    // libpng hands over each block of output here; the io pointer is the Bytes given to
    // png_set_write_fn.
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

bool write_png(const Image* img, const Bytes* icc, const Bytes* exif, bool exif_after_image,
               Bytes* out, png_structp png, png_infop info) {
    // libpng reports errors by longjmp back here, and the function then returns false. Its locals
    // are only pointers, so the jump skips no destructors.
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_write_fn(png, out, append_png, nullptr);
    png_set_IHDR(png, info, static_cast<png_uint_32>(img->width()), static_cast<png_uint_32>(img->height()), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // The profile is stored as an iCCP chunk named "test" with compression method 0.
    if (!icc->empty())
        png_set_iCCP(png, info, "test", 0, icc->data(), static_cast<png_uint_32>(icc->size()));
    // An eXIf set before png_write_info is written ahead of the image data. When set only after
    // the rows, png_write_end writes it after the image data.
    if (!exif->empty() && !exif_after_image)
        png_set_eXIf_1(png, info, static_cast<png_uint_32>(exif->size()), const_cast<png_bytep>(exif->data()));
    png_write_info(png, info);
    // The rows are 8-bit RGB, as declared in the IHDR above.
    for (int y = 0; y < img->height(); ++y) png_write_row(png, img->row(y));
    if (!exif->empty() && exif_after_image)
        png_set_eXIf_1(png, info, static_cast<png_uint_32>(exif->size()), const_cast<png_bytep>(exif->data()));
    png_write_end(png, info);
    return true;
}

Bytes png_with(const Image& img, const Bytes& icc, const Bytes& exif, bool exif_after_image = false) {
    Bytes out;
    // The structs are destroyed before any throw, so a failed write does not leak them.
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    const bool ok = write_png(&img, &icc, &exif, exif_after_image, &out, png, info);
    png_destroy_write_struct(&png, &info);
    if (!ok) throw std::runtime_error("libpng could not write the test PNG");
    return out;
}

Image margined_rgb() {
    // 40 x 30 white picture with a coloured box, so there is a margin to trim.
    Image img = test::filled_image(40, 30, Layout::RGB, 255);
    test::fill_box(img, {10, 5, 30, 20}, {200, 30, 60});
    return img;
}

TEST(DisplayInfoFromOtherFormats, PngICcpAndExifReachTheJpegOutput) {
    const Bytes profile = icc_profile(5000);
    // PNG eXIf holds bare TIFF without the Exif identifier; this one is big-endian with
    // Orientation 8.
    const Bytes exif = exif_tiff(true, {{0x010F, 2, 4, 0x41424300}, {0x0112, 3, 1, 8}});
    for (const bool after_image : {false, true}) {
        SCOPED_TRACE(after_image ? "eXIf after the image data" : "eXIf before the image data");
        const Bytes png = png_with(margined_rgb(), profile, exif, after_image);
        EXPECT_EQ(decode_png(png).display, (DisplayInfo{8, profile}));
        Workspace ws;
        const Bytes out = ws.output_of("drawing.png", png);
        EXPECT_EQ(decode_jpeg(out).display, (DisplayInfo{8, profile}));
        // Orientation from a PNG is written as the same orientation-only APP1 as from a JPEG.
        EXPECT_EQ(segments_with(out, kJpegApp1)[0].payload, orientation_exif_payload(8));
    }
    Workspace ws;
    // A PNG with neither chunk gives an output with no APP1 and no APP2.
    const Bytes out = ws.output_of("bare.png", png_with(margined_rgb(), {}, {}));
    EXPECT_TRUE(segments_with(out, kJpegApp1).empty());
    EXPECT_TRUE(segments_with(out, kJpegApp2).empty());
}

TEST(DisplayInfoFromOtherFormats, WebPIccpAndExifChunksAreRead) {
    const Image img = margined_rgb();
    std::uint8_t* encoded = nullptr;
    // The row stride is passed as row_bytes. libwebp allocates `encoded`, which WebPFree releases
    // below.
    const std::size_t size = WebPEncodeLosslessRGB(img.row(0), img.width(), img.height(),
                                                   static_cast<int>(img.row_bytes()), &encoded);
    ASSERT_GT(size, 0u);
    const Bytes profile = icc_profile(3000);
    // Unlike the PNG case, this EXIF chunk keeps the Exif identifier and is little-endian; the
    // reader must accept it and find Orientation 3.
    const Bytes exif = with_exif_identifier(exif_tiff(false, {{0x0112, 3, 1, 3}}));
    WebPMux* mux = WebPMuxNew();
    const WebPData image_data{encoded, size}, icc{profile.data(), profile.size()}, ex{exif.data(), exif.size()};
    // copy_data set to 1 makes the mux keep its own copies of the image, profile and Exif bytes.
    WebPMuxSetImage(mux, &image_data, 1);
    WebPMuxSetChunk(mux, "ICCP", &icc, 1);
    WebPMuxSetChunk(mux, "EXIF", &ex, 1);
    WebPData assembled;
    WebPDataInit(&assembled);
    // The assembled bytes are copied into a vector before WebPDataClear frees them.
    ASSERT_EQ(WebPMuxAssemble(mux, &assembled), WEBP_MUX_OK);
    const Bytes webp(assembled.bytes, assembled.bytes + assembled.size);
    WebPDataClear(&assembled);
    WebPMuxDelete(mux);
    WebPFree(encoded);
    EXPECT_EQ(decode_webp(webp).display, (DisplayInfo{3, profile}));
}

// --- the picture as shown ---------------------------------------------------------------

TEST(OrientedForDisplay, TurnsAndMirrorsAsTheExifCodesSay) {
    // Stored 3 x 2:  a b c / d e f
    Image stored(3, 2, Layout::Grey);
    // Sample i goes to column i % 3, row i / 3, giving a b c over d e f.
    for (int i = 0; i < 6; ++i) stored.set_sample(i % 3, i / 3, 0, 'a' + i);
    // For 6 the result is 2 wide: rows "da", "eb", "fc", the stored picture turned clockwise. 0
    // and 9 are outside 1 to 8 and leave it untouched.
    const struct {
        int orientation;
        int width;
        const char* rows;
    } cases[] = {
        {1, 3, "abcdef"}, {2, 3, "cbafed"}, {3, 3, "fedcba"}, {4, 3, "defabc"},
        {5, 2, "adbecf"}, {6, 2, "daebfc"}, {7, 2, "fcebda"}, {8, 2, "cfbead"},
        {0, 3, "abcdef"}, {9, 3, "abcdef"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.orientation);
        const Image shown = oriented_for_display(stored, c.orientation);
        ASSERT_EQ(shown.width(), c.width);
        std::string rows;
        for (int y = 0; y < shown.height(); ++y)
            for (int x = 0; x < shown.width(); ++x) rows += static_cast<char>(shown.sample(x, y, 0));
        EXPECT_EQ(rows, c.rows);
        // The shown image is marked upright, so it is not turned a second time.
        EXPECT_EQ(shown.display.orientation, 1);
        // The corner a preview shows, cut from the stored pixels first, is the same picture,
        // zero fill included.
        const TrimBox corner{0, 0, 2, 4};
        // The displayed 2 x 4 corner is mapped back to a stored box, cut from the stored pixels
        // and then turned. The result must equal cutting the turned picture, including the
        // zero-filled area beyond its edges.
        const Image from_stored =
            oriented_for_display(stored.crop(stored_box_of_displayed(corner, 3, 2, c.orientation)), c.orientation);
        const Image from_shown = shown.crop(corner);
        // Both crops come out exactly 2 x 4 even where the box reaches past the picture.
        ASSERT_EQ(from_stored.width(), 2);
        ASSERT_EQ(from_stored.height(), 4);
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 2; ++x) EXPECT_EQ(from_stored.sample(x, y, 0), from_shown.sample(x, y, 0)) << x << "," << y;
    }
}

}  // namespace
}  // namespace velmora
