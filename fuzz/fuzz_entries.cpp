// The fuzz entries, shared by the libFuzzer targets and the regression replay in the tests.
#include "fuzz_entries.h"

#include <span>
#include <stdexcept>
#include <string>

#include "engine/codecs/codecs.h"
#include "engine/codecs/jpeg_headers.h"
#include "engine/log_sink.h"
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

}  // namespace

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
        const Image img = decode_image(bytes_of(data, size));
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
