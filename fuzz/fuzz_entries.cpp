// The fuzz entries, shared by the libFuzzer targets and the regression replay in the tests.
#include "fuzz_entries.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>

#include "engine/codecs/codecs.h"
#include "engine/codecs/jpeg_headers.h"
#include "engine/log_sink.h"
#include "engine/output_format.h"
#include "engine/processor.h"
#include "engine/save_manager.h"
#include "engine/settings.h"

namespace velmora::fuzz {
namespace {

std::span<const std::uint8_t> bytes_of(const std::uint8_t* data, std::size_t size) {
    return {data, size};
}

// A path that never exists, so nothing is read from or written to disk.
constexpr const char* kNoSettingsFile = "/nonexistent/velmora-fuzz/settings.json";

// The input read from the front; past its end every byte is zero.
class InputReader {
public:
    explicit InputReader(std::span<const std::uint8_t> bytes) : _bytes(bytes) {}
    std::uint8_t byte() { return _at < _bytes.size() ? _bytes[_at++] : 0; }
    std::uint16_t word() { return static_cast<std::uint16_t>(byte() << 8 | byte()); }
    std::span<const std::uint8_t> rest() const { return _bytes.subspan(std::min(_at, _bytes.size())); }

private:
    std::span<const std::uint8_t> _bytes;
    std::size_t _at = 0;
};

constexpr std::array kPngLayouts = {Layout::Bilevel, Layout::Grey,    Layout::Grey16,
                                    Layout::GreyAlpha, Layout::GreyAlpha16, Layout::Palette,
                                    Layout::RGB,     Layout::RGB16,   Layout::RGBA,
                                    Layout::RGBA16};

// An image as the decoders give one, from a description: layout, width and height (1 to 64
// each), flags (bit 0: a colour key; bits 1 to 3: the orientation less one), the key's three
// 16-bit samples, for palettes the entry count less one and the entries (r, g, b, a), then
// the samples, repeated to fill the image (bilevel from their low bits).
Image described_image(std::span<const std::uint8_t> bytes) {
    InputReader in(bytes);
    const Layout layout = kPngLayouts[in.byte() % kPngLayouts.size()];
    const int width = 1 + in.byte() % 64, height = 1 + in.byte() % 64;
    const std::uint8_t flags = in.byte();
    Image image(width, height, layout);
    image.display.orientation = 1 + (flags >> 1 & 7);
    ColourKey key;
    for (std::uint16_t& value : key.values) value = in.word();
    const bool wide = sample_type(layout) == SampleType::U16;
    const bool grey = channel_count(layout) == 1;
    for (std::size_t c = 0; c < key.values.size(); ++c) {
        std::uint16_t& value = key.values[c];
        if (grey && c > 0) value = 0;
        else if (layout == Layout::Bilevel) value = (value & 1) * 255;
        else if (!wide) value &= 0xFF;
    }
    if ((flags & 1) && takes_colour_key(layout)) image.colour_key = key;
    if (layout == Layout::Palette) {
        image.palette.resize(std::size_t{in.byte()} + 1);
        for (PaletteEntry& entry : image.palette) entry = {in.byte(), in.byte(), in.byte(), in.byte()};
    }
    const std::span<const std::uint8_t> samples = in.rest();
    ByteBuffer& pixels = image.bytes();
    for (std::size_t i = 0; i < pixels.size() && !samples.empty(); ++i) {
        const std::uint8_t value = samples[i % samples.size()];
        pixels[i] = layout == Layout::Bilevel ? (value & 1) * 255 : value;
    }
    return image;
}

constexpr std::uint64_t kMaxRoundTripPixels = std::uint64_t{1} << 22;

void require(bool holds, const std::string& what) {
    if (!holds) throw std::logic_error("PNG read back differs: " + what);
}

// Written and read back, `image` must come out the same: layout, size and every sample; each
// index's colour and alpha (black, opaque for an index past the table); the colour key; the
// orientation; the profile, unless libpng found it unfit and left it out.
void check_png_round_trip(const Image& image) {
    const Image back = decode_png(encode_png(image));
    require(back.layout() == image.layout(), "layout");
    require(back.width() == image.width() && back.height() == image.height(), "size");
    for (int y = 0; y < image.height(); ++y)
        require(std::memcmp(back.row(y), image.row(y), image.row_bytes()) == 0,
                "samples of row " + std::to_string(y));
    if (image.layout() == Layout::Palette) {
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const auto index = static_cast<std::size_t>(image.row(y)[x]);
                const PaletteEntry expected = index < image.palette.size() ? image.palette[index]
                                                                           : PaletteEntry{};
                require(index < back.palette.size() && back.palette[index] == expected,
                        "palette entry " + std::to_string(index));
            }
    }
    const auto expected_key = takes_colour_key(image.layout()) ? image.colour_key : std::nullopt;
    require(back.colour_key == expected_key, "colour key");
    const int orientation = image.display.orientation;
    require(back.display.orientation == (orientation >= 2 && orientation <= 8 ? orientation : 1),
            "orientation");
    require(back.display.icc_profile.empty() || back.display.icc_profile == image.display.icc_profile,
            "colour profile");
}

}  // namespace

void png_writer(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes = bytes_of(data, size);
    Image image;
    if (sniff_format(bytes) != ImageFormat::Unknown) {
        try {
            image = decode_image(bytes);
        } catch (const ImageError&) {
            return;
        }
        // A picture this large only takes the run past its time limit: sides of any length
        // still come through (a strip of a million pixels is a megapixel).
        const auto pixels = static_cast<std::uint64_t>(image.width()) * static_cast<std::uint64_t>(image.height());
        if (!png_holds(image.layout()) || pixels > kMaxRoundTripPixels) return;
    } else {
        image = described_image(bytes);
    }
    check_png_round_trip(image);
}

void decode(const std::uint8_t* data, std::size_t size) {
    try {
        (void)decode_image(bytes_of(data, size));
    } catch (const ImageError&) {
    }
}

void pipeline(const std::uint8_t* data, std::size_t size) {
    Settings settings(kNoSettingsFile);
    SaveManager save_manager(settings);
    MemoryLogSink log;
    Processor processor(settings, save_manager, log, "/nonexistent/velmora-fuzz");
    try {
        // The JPEG road's view of the pixels, as the batch takes them.
        const Image img = image_for_roads(decode_image(bytes_of(data, size)),
                                          sniff_format(bytes_of(data, size)), false);
        const Image trimmed = processor.trim_general(img);
        (void)encode_jpeg(Processor::remove_metadata(trimmed), 75);
    } catch (const ImageError&) {
    }
}

void jpeg_headers(const std::uint8_t* data, std::size_t size) {
    try {
        (void)read_jpeg_headers(bytes_of(data, size));
        (void)Processor::get_subsampling(bytes_of(data, size));
    } catch (const ImageError&) {
    }
}

void settings(const std::uint8_t* data, std::size_t size) {
    Settings s(kNoSettingsFile);
    s.apply_file_text(std::string(reinterpret_cast<const char*>(data), size));
    (void)s.serialize();
    // Every consumer conversion must either give a value or throw invalid_argument.
    try { (void)s.jpeg_quality.to_integer("jpeg_quality"); } catch (const std::invalid_argument&) {}
    try { (void)s.thread_count.to_integer("thread_count"); } catch (const std::invalid_argument&) {}
    try { (void)s.bg_threshold.to_number("bg_threshold"); } catch (const std::invalid_argument&) {}
    (void)s.use_lossless.is_true();
    (void)s.remove_metadata.is_true();
    (void)s.save_mode.text();
}

}  // namespace velmora::fuzz
