// Lossless JPEG crop: the content box is widened to whole blocks and cut by jpegtran, so the
// kept pixels are never re-encoded.
#include <algorithm>
#include <utility>

#include "engine/codecs/codecs.h"
#include "engine/codecs/jpeg_headers.h"
#include "engine/codecs/jpeg_metadata.h"
#include "engine/log_sink.h"
#include "engine/platform/child_process.h"
#include "engine/platform/files.h"
#include "engine/processor.h"
#include "engine/temporary_output.h"

namespace velmora {
namespace {

int floor_to_multiple(int value, int step) {
    int q = value / step;
    if (value % step != 0 && value < 0) --q;
    return q * step;
}

int ceil_to_multiple(int value, int step) { return -floor_to_multiple(-value, step); }

// Block width and height for a code of get_subsampling.
std::pair<int, int> block_size(int block_code) {
    switch (block_code) {
        case 0: return {8, 8};
        case 1: return {16, 8};
        default: return {16, 16};
    }
}

// An argument starting with "-" would be taken for an option.
std::string source_argument(const std::string& path) {
    return path.starts_with('-') ? "./" + path : path;
}

std::string join_with_spaces(const std::vector<std::string>& parts) {
    std::string line;
    for (const std::string& p : parts) {
        if (!line.empty()) line += ' ';
        line += p;
    }
    return line;
}

// jpegtran cuts on the source's iMCU: 8 x the largest sampling factors, or single blocks
// when the file has one component. Factors outside 1..4 never reach here: the decode that
// came first would have refused them.
std::pair<int, int> imcu_size(const JpegHeaderInfo& source) {
    if (source.component_count <= 1 || !source.largest_sampling) return {8, 8};
    return {8 * std::max(1, source.largest_sampling->first),
            8 * std::max(1, source.largest_sampling->second)};
}

// What jpegtran makes of a crop request: it moves the left and top edges down onto the
// source's iMCU grid, which only adds whole source blocks, and keeps the right and bottom.
TrimBox box_jpegtran_cuts(const TrimBox& requested, std::pair<int, int> imcu) {
    TrimBox cut = requested;
    cut.left = floor_to_multiple(requested.left, imcu.first);
    cut.top = floor_to_multiple(requested.top, imcu.second);
    return cut;
}

// jpegtran may exit 0 after writing a cut-off file or a box of another size; such output
// must not be saved.
void check_jpegtran_output(std::span<const std::uint8_t> bytes, const TrimBox& expected,
                           const std::string& temp_path) {
    const std::string size_text = std::to_string(expected.width()) + "x" + std::to_string(expected.height());
    const auto fail = [&](const std::string& why) {
        throw ImageError("jpegtran の出力が " + size_text + " の完全な JPEG ではありません（" + why +
                         "）: " + temp_path);
    };
    JpegHeaderInfo output;
    try {
        output = read_jpeg_headers(bytes);
    } catch (const ImageError&) {
        fail("JPEG の開始マーカーがありません");
    }
    if (output.frame_width == 0) fail("フレームヘッダーがありません");
    if (output.frame_width != expected.width() || output.frame_height != expected.height())
        fail("フレームが " + std::to_string(output.frame_width) + "x" +
             std::to_string(output.frame_height) + " です");
    if (bytes.size() < 2 || bytes[bytes.size() - 2] != 0xFF || bytes.back() != 0xD9)
        fail("EOI マーカーがありません");
}

}  // namespace

std::string crop_geometry(const TrimBox& box) {
    return std::to_string(box.width()) + "x" + std::to_string(box.height()) + "+" +
           std::to_string(box.left) + "+" + std::to_string(box.top);
}

int Processor::get_subsampling(std::span<const std::uint8_t> jpeg_bytes) {
    return block_code(read_headers_if_jpeg(jpeg_bytes));
}

JpegHeaderInfo Processor::read_headers_if_jpeg(std::span<const std::uint8_t> jpeg_bytes) {
    try {
        return read_jpeg_headers(jpeg_bytes);
    } catch (const ImageError&) {
        return {};  // data that is no JPEG at all has neither frame header nor tables
    }
}

int Processor::block_code(const JpegHeaderInfo& info) {
    if (info.first_component_sampling) {
        const auto sampling = *info.first_component_sampling;
        if (sampling == std::pair{1, 1}) return 0;
        if (sampling == std::pair{2, 1}) return 1;
        if (sampling == std::pair{2, 2}) return 2;
    }
    // A single table is taken for a file without subsampled chroma (greyscale, 4:4:4 from
    // some encoders); anything else gets the largest block, which fits every common layout.
    return info.quantisation_table_count == 1 ? 0 : 2;
}

TrimBox Processor::align_to_dct_blocks(const TrimBox& box, int block_code) {
    const auto [bx, by] = block_size(block_code);
    return {floor_to_multiple(box.left, bx), floor_to_multiple(box.top, by),
            ceil_to_multiple(box.right, bx), ceil_to_multiple(box.bottom, by)};
}

TrimBox Processor::jpegtran_box(std::span<const std::uint8_t> jpeg_bytes, const Image& decoded,
                                const TrimBox& content) {
    return jpegtran_box(read_headers_if_jpeg(jpeg_bytes), decoded, content);
}

TrimBox Processor::jpegtran_box(const JpegHeaderInfo& headers, const Image& decoded,
                                const TrimBox& content) {
    return jpegtran_box(block_code(headers), decoded, content);
}

TrimBox Processor::jpegtran_box(int block_code, const Image& decoded, const TrimBox& content) {
    return jpegtran_box(block_code, decoded.width(), decoded.height(), content);
}

TrimBox Processor::jpegtran_box(int block_code, int width, int height, const TrimBox& content) {
    TrimBox box = align_to_dct_blocks(content, block_code);
    // Past the edge jpegtran either refuses or pads with grey and damages the last partial
    // blocks while reporting success; a box ending at the edge keeps them intact.
    box.right = std::min(box.right, width);
    box.bottom = std::min(box.bottom, height);
    return box;
}

std::optional<FileOutcome> Processor::cut_lossless_preset(const std::string& path,
                                                          std::span<const std::uint8_t> bytes,
                                                          const PresetCut& preset,
                                                          FileReport& report) {
    preset.record_in(report);
    report.road = Road::Lossless;
    const JpegHeaderInfo headers = read_headers_if_jpeg(bytes);
    const TrimBox box = jpegtran_box(block_code(headers), preset.width, preset.height, preset.common);
    report.jpegtran_box = box;
    std::optional<std::vector<std::uint8_t>> cut;
    try {
        cut = run_jpegtran(path, box, box_jpegtran_cuts(box, imcu_size(headers)));
    } catch (const std::exception&) {
        log_fallback_warning(path);
    }
    if (!cut) {
        report.road = Road::GeneralAfterFallback;
        return std::nullopt;
    }
    try {
        // As on the road without a preset: jpegtran's bytes with the source's display info.
        write_output(prepare_output(path, preset.format), with_display_segments(*cut, read_jpeg_display_info(bytes)),
                     report);
        return FileOutcome::Saved;
    } catch (const std::exception& e) {
        _log.append("[エラー] " + path + " → " + e.what());
        report.error = e.what();
        return FileOutcome::Failed;
    }
}

std::optional<std::vector<std::uint8_t>> Processor::trim_jpeg_lossless(
    const std::string& path, std::span<const std::uint8_t> jpeg_bytes, const Image& decoded,
    TrimBox* measured, TrimBox* requested) {
    const TrimBox content = measure(decoded);
    if (measured) *measured = content;
    const JpegHeaderInfo headers = read_headers_if_jpeg(jpeg_bytes);
    const TrimBox box = jpegtran_box(headers, decoded, content);
    if (requested) *requested = box;
    return run_jpegtran(path, box, box_jpegtran_cuts(box, imcu_size(headers)));
}

std::optional<std::vector<std::uint8_t>> Processor::run_jpegtran(
    const std::string& path, const TrimBox& box, const std::optional<TrimBox>& expected_cut) {
    // A short name of its own: one made from the source's name could outgrow the file
    // system's limit for a source whose own name fits.
    TemporaryOutput claim(temp_folder());
    const std::string& temp = claim.path();

    const std::vector<std::string> args = {jpegtran_path(), "-copy", "none",
                                           "-crop", crop_geometry(box), "-perfect",
                                           "-outfile", temp, source_argument(path)};
    _log.append("jpegtran コマンド: " + join_with_spaces(args));
    // Huge pages for a large image's coefficient arrays: a tenth of the page faults, the
    // same bytes. A small image's jpegtran would only pay for clearing whole 2 MiB pages.
    constexpr std::int64_t kHugePagePixels = std::int64_t{4} << 20;
    const bool large = std::int64_t{box.width()} * box.height() >= kHugePagePixels;
    const std::vector<std::string> environment = environment_with_huge_pages();
    const int status = run_child_process(args, large ? &environment : nullptr);
    if (status != 0 || !claim.has_content()) {
        // jpegtran itself exits with 0, 1 or 2 (a warning). Anything else is a signal or the
        // system ending it, as a logout ends every process of the session while this program
        // is being stopped: what it left is cut off, no failure to look into.
        if (status < 0 || status > 2 || _stop_requested) claim.remove();
        log_fallback_warning(path);
        return std::nullopt;
    }

    std::vector<std::uint8_t> output = read_file_bytes(temp);
    check_jpegtran_output(output, expected_cut.value_or(box), temp);  // a rejected file stays for inspection
    claim.remove();
    return output;
}

}  // namespace velmora
