// The road of one file: decode once, measure, crop (or let jpegtran cut the JPEG), save.
#include "engine/processor.h"

#include <algorithm>
#include <filesystem>

#include "engine/codecs/codecs.h"
#include "engine/codecs/jpeg_metadata.h"
#include "engine/file_names.h"
#include "engine/log_sink.h"
#include "engine/output_format.h"
#include "engine/platform/files.h"
#include "engine/platform/system.h"
#include "engine/program_dir.h"
#include "engine/save_manager.h"
#include "engine/settings.h"
#include "engine/worker_buffers.h"

namespace velmora {
namespace {

// Writing `output` would replace `source` itself (the same file under another name or a hard
// link included), which must never happen.
void refuse_source_as_output(const std::string& source, const std::string& output) {
    if (is_same_file(source, output))
        throw std::runtime_error("出力先が元のファイルと同じため保存しません: " + output);
}

// A second output of one batch to one path: the later save stands, and the log says that it
// replaced the earlier one, or in a dry run that it would.
constexpr const char* kOverwroteWarning = "[警告] この処理で先に保存したファイルを上書きしました: ";
constexpr const char* kWouldOverwriteWarning = "[警告] この処理で先に保存予定のファイルを上書きします: ";

// Hands an image's pixel memory back to a worker's buffer when the file's road ends.
struct PixelsReturn {
    Image& image;
    ByteBuffer& to;
    // A file cut without a decode (jpegtran alone) leaves the worker's buffer where it was.
    ~PixelsReturn() {
        if (image.empty() && to.capacity() > 0) return;
        to = std::move(image).take_buffer();
    }
};

}  // namespace

std::string box_text(const TrimBox& box) {
    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on "[" + std::string at -O3.
    std::string text = "[";
    for (const int edge : {box.left, box.top, box.right, box.bottom}) {
        if (text.size() > 1) text += ", ";
        text += std::to_string(edge);
    }
    return text + "]";
}

Processor::Processor(Settings& settings, SaveManager& save_manager, LogSink& log)
    : Processor(settings, save_manager, log, program_directory()) {}

Processor::Processor(Settings& settings, SaveManager& save_manager, LogSink& log,
                     std::string program_dir)
    : _settings(settings), _save_manager(save_manager), _log(log),
      _program_dir(std::move(program_dir)) {}

bool Processor::is_jpeg(const std::string& path) { return has_extension(path, {".jpg", ".jpeg"}); }

Image Processor::remove_metadata(const Image& img) { return remove_metadata(Image(img)); }

Image Processor::remove_metadata(Image&& img) {
    Image fresh = Image::from_samples(img.width(), img.height(), img.layout(), std::move(img.bytes()));
    // What the indices mean, and how the pixels are to be shown, are no side information.
    fresh.palette = std::move(img.palette);
    fresh.colour_key = img.colour_key;
    fresh.display = std::move(img.display);
    return fresh;
}

FileOutcome Processor::process_single_file(const std::string& path) {
    FileReport report;
    WorkerBuffers buffers;
    return process_single_file(path, report, buffers);
}

FileOutcome Processor::process_single_file(const std::string& path, FileReport& report,
                                           WorkerBuffers& buffers) {
    return run_single_file(path, report, buffers, nullptr);
}

FileOutcome Processor::process_single_file(const std::string& path, FileReport& report,
                                           WorkerBuffers& buffers, const PresetCut& preset) {
    return run_single_file(path, report, buffers, &preset);
}

FileOutcome Processor::run_single_file(const std::string& path, FileReport& report,
                                       WorkerBuffers& buffers, const PresetCut* preset) {
    const auto end = [&report](FileOutcome outcome) { return report.outcome = outcome; };
    if (preset && _dry_run) return end(measure_preset(path, *preset, report));
    _log.append("処理中: " + path);

    std::span<const std::uint8_t> bytes;
    Image image;
    // However the file ends, its pixel memory goes back to the worker for the next one.
    const PixelsReturn give_back{image, buffers.pixels};
    const auto read_failed = [&](const std::exception& e) {
        _log.append("[読み込みエラー] " + path + " → " + e.what());
        report.error = e.what();
        return end(FileOutcome::ReadFailed);
    };
    try {
        bytes = read_file_bytes(path, buffers.source);
    } catch (const std::exception& e) {
        return read_failed(e);
    }
    // A preset cut on the lossless road is jpegtran's alone: the pixels are decoded only when
    // it fails.
    if (preset && takes_lossless_road(path, preset->format)) {
        if (const auto outcome = cut_lossless_preset(path, bytes, *preset, report)) return end(*outcome);
    }
    const ImageFormat source = sniff_format(bytes);
    // Read once: the window may change the setting while the file is on its way.
    const bool keep_source_format = _settings.keeps_source_format();
    try {
        image = image_for_roads(decode_image(bytes, std::move(buffers.pixels)), source,
                                keep_source_format);
    } catch (const std::exception& e) {
        return read_failed(e);
    }
    report.width = image.width();
    report.height = image.height();
    const OutputFormat format = output_format_for(keep_source_format, source, image.layout());
    report.format = format;

    try {
        if (_dry_run) return end(measure_only(path, bytes, image, format, report));
        bool trimmed = false;
        TrimBox box;
        if (preset) {
            if (image.width() != preset->width || image.height() != preset->height)
                throw std::runtime_error("範囲を測ったあとでファイルが変わりました");
            report.box = preset->own;
            report.common_box = preset->common;
            if (report.road == Road::None) report.road = Road::General;
            image = std::move(image).crop(preset->common);
            box = preset->own;
            trimmed = true;
        } else if (takes_lossless_road(path, format)) {
            report.road = Road::Lossless;
            std::optional<std::vector<std::uint8_t>> lossless;
            TrimBox requested;
            try {
                lossless = trim_jpeg_lossless(path, bytes, image, &box, &requested);
            } catch (const std::exception&) {
                image = trim_general(std::move(image), &box);
                trimmed = true;
                log_fallback_warning(path);
            }
            report.box = box;
            if (requested.width() > 0) report.jpegtran_box = requested;  // a box is never empty
            if (lossless) {
                // jpegtran's cut is the result as it stands: re-encoding would lose quality.
                // jpegtran copies no metadata, so the source's orientation and profile are
                // put back in front of its data.
                write_output(prepare_output(path, format),
                             with_display_segments(*lossless, image.display), report);
                return end(FileOutcome::Saved);
            }
            report.road = Road::GeneralAfterFallback;
        } else {
            report.road = Road::General;
        }
        if (!trimmed) image = trim_general(std::move(image), &box);
        report.box = box;
        if (_settings.remove_metadata.is_true()) image = remove_metadata(std::move(image));
        const std::string save_path = prepare_output(path, format);
        write_output(save_path, encode_output(format, image, jpeg_quality(format), buffers.output),
                     report);
        return end(FileOutcome::Saved);
    } catch (const std::exception& e) {
        _log.append("[エラー] " + path + " → " + e.what());
        report.error = e.what();
        return end(FileOutcome::Failed);
    }
}

bool Processor::takes_lossless_road(const std::string& path, OutputFormat format) const {
    return format == OutputFormat::Jpeg && _settings.use_lossless.is_true() && is_jpeg(path);
}

int Processor::jpeg_quality(OutputFormat format) const {
    // A PNG has no quality: a stored value that is no number must not fail it.
    if (format != OutputFormat::Jpeg) return 0;
    // libjpeg takes 1..100; clamping first keeps odd stored values from wrapping.
    return static_cast<int>(
        std::clamp<long long>(_settings.jpeg_quality.to_integer("jpeg_quality"), 1, 100));
}

FileOutcome Processor::measure_only(const std::string& path, std::span<const std::uint8_t> bytes,
                                    const Image& decoded, OutputFormat format,
                                    FileReport& report) {
    const TrimBox box = measure(decoded);
    report.box = box;
    _log.append("切り抜き範囲: " + path + " → " + box_text(box) + "（" +
                std::to_string(box.width()) + "x" + std::to_string(box.height()) + "）");
    return log_planned_output(path, format, decoded.layout(),
                              [&] { return jpegtran_box(bytes, decoded, box); }, report);
}

FileOutcome Processor::log_planned_output(const std::string& path, OutputFormat format,
                                          Layout layout,
                                          const std::function<TrimBox()>& jpegtran_box_of,
                                          FileReport& report) {
    // The encoder would refuse it: no output is planned, and the reason is the crop view's.
    if (const OutputRefusal refusal = output_refusal(format, layout, _settings.keeps_source_format());
        refusal.refused()) {
        report.error = refusal.hint.empty() ? refusal.line : refusal.line + "（" + refusal.hint + "）";
        _log.append("[エラー] " + path + " → " + report.error);
        return FileOutcome::Failed;
    }
    if (takes_lossless_road(path, format)) {
        report.road = Road::Lossless;
        const TrimBox requested = jpegtran_box_of();
        report.jpegtran_box = requested;
        _log.append("jpegtran 範囲: " + path + " → " + box_text(requested) + "（-crop " +
                    crop_geometry(requested) + "）");
    } else {
        report.road = Road::General;
    }
    const std::string output = _save_manager.output_path(path, format);
    refuse_source_as_output(path, output);
    _outputs.record(output, [&](bool planned_before) {
        _log.append("保存予定: " + output);
        if (planned_before) _log.append(kWouldOverwriteWarning + output);
        report.overwrote = planned_before;
    });
    report.output_path = output;
    return FileOutcome::Measured;
}

std::optional<PresetCut> Processor::measure_for_common_box(const std::string& path,
                                                         FileReport& report,
                                                         WorkerBuffers& buffers) {
    _log.append("測定中: " + path);
    std::span<const std::uint8_t> bytes;
    Image image;
    const PixelsReturn give_back{image, buffers.pixels};
    const bool keep_source_format = _settings.keeps_source_format();
    try {
        bytes = read_file_bytes(path, buffers.source);
        image = image_for_roads(decode_image(bytes, std::move(buffers.pixels)), sniff_format(bytes),
                                keep_source_format);
    } catch (const std::exception& e) {
        _log.append("[読み込みエラー] " + path + " → " + e.what());
        report.error = e.what();
        report.outcome = FileOutcome::ReadFailed;
        return std::nullopt;
    }
    report.width = image.width();
    report.height = image.height();
    try {
        const TrimBox box = measure(image);
        report.box = box;
        const OutputFormat format = output_format_for(keep_source_format, sniff_format(bytes), image.layout());
        report.format = format;
        PresetCut cut{image.width(), image.height(), box, box, format};
        cut.layout = image.layout();
        cut.orientation = image.display.orientation;
        return cut;
    } catch (const std::exception& e) {
        _log.append("[エラー] " + path + " → " + e.what());
        report.error = e.what();
        report.outcome = FileOutcome::Failed;
        return std::nullopt;
    }
}

FileOutcome Processor::measure_preset(const std::string& path, const PresetCut& preset,
                                      FileReport& report) {
    preset.record_in(report);
    try {
        _log.append("切り抜き範囲: " + path + " → " + box_text(preset.own) + "（共通範囲 " +
                    box_text(preset.common) + "、" + std::to_string(preset.common.width()) + "x" +
                    std::to_string(preset.common.height()) + "）");
        return log_planned_output(path, preset.format, preset.layout, [&] {
            // The source's headers give its blocks; its pixels are not decoded again.
            return jpegtran_box(get_subsampling(read_file_bytes(path)), preset.width,
                                preset.height, preset.common);
        }, report);
    } catch (const std::exception& e) {
        _log.append("[エラー] " + path + " → " + e.what());
        report.error = e.what();
        return FileOutcome::Failed;
    }
}

std::string Processor::prepare_output(const std::string& path, OutputFormat format) {
    std::string save_path = _save_manager.get_save_path(path, format);
    refuse_source_as_output(path, save_path);
    return save_path;
}

void Processor::write_output(const std::string& save_path, std::span<const std::uint8_t> encoded,
                             FileReport& report) {
    StagedFile staged(save_path, encoded);
    _outputs.record(save_path, [&](bool saved_before) {
        staged.commit();
        report.output_path = save_path;
        report.output_size = encoded.size();
        report.overwrote = saved_before;
        _log.append("保存しました: " + save_path);
        if (saved_before) _log.append(kOverwroteWarning + save_path);
    });
}

void Processor::log_fallback_warning(const std::string& path) {
    _log.append(std::string("[警告] jpegtran失敗 → ") + kGeneralCropComponent + "で代替処理: " + path);
}

std::string Processor::jpegtran_path() const {
    return (utf8_path(_program_dir) / "bin" /
            ("jpegtran" + std::string(executable_suffix())))
        .string();
}

std::string Processor::temp_folder() const { return prepare_temp_folder(_program_dir); }

}  // namespace velmora
