// The road of one file: decode once, measure, crop (or let jpegtran cut the JPEG), save.
#include "engine/processor.h"

#include <algorithm>
#include <filesystem>

#include "engine/atomic_file.h"
#include "engine/codecs/codecs.h"
#include "engine/file_names.h"
#include "engine/log_sink.h"
#include "engine/program_dir.h"
#include "engine/save_manager.h"
#include "engine/settings.h"
#include "engine/worker_buffers.h"

namespace velmora {
namespace {

// True when writing `output` would replace `source` itself (the same file under another
// name included), which must never happen.
bool is_same_file(const std::string& source, const std::string& output) {
    std::error_code ec;
    return std::filesystem::equivalent(source, output, ec) && !ec;
}

// Hands an image's pixel memory back to a worker's buffer when the file's road ends.
struct PixelsReturn {
    Image& image;
    ByteBuffer& to;
    ~PixelsReturn() { to = std::move(image).take_buffer(); }
};

}  // namespace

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
    fresh.palette = std::move(img.palette);  // what the indices mean, not side information
    return fresh;
}

FileOutcome Processor::process_single_file(const std::string& path) {
    WorkerBuffers buffers;
    return process_single_file(path, buffers);
}

FileOutcome Processor::process_single_file(const std::string& path, WorkerBuffers& buffers) {
    _log.append("処理中: " + path);

    std::span<const std::uint8_t> bytes;
    Image image;
    // However the file ends, its pixel memory goes back to the worker for the next one.
    const PixelsReturn give_back{image, buffers.pixels};
    try {
        bytes = read_file_bytes(path, buffers.source);
        image = decode_image(bytes, std::move(buffers.pixels));
    } catch (const std::exception& e) {
        _log.append("[読み込みエラー] " + path + " → " + e.what());
        return FileOutcome::ReadFailed;
    }

    try {
        bool trimmed = false;
        if (_settings.use_lossless.is_true() && is_jpeg(path)) {
            std::optional<std::vector<std::uint8_t>> lossless;
            try {
                lossless = trim_jpeg_lossless(path, bytes, image);
            } catch (const std::exception&) {
                image = trim_general(std::move(image));
                trimmed = true;
                log_fallback_warning(path);
            }
            if (lossless) {
                // jpegtran's cut is the result as it stands: re-encoding would lose quality.
                write_output(prepare_output(path), *lossless);
                return FileOutcome::Saved;
            }
        }
        if (!trimmed) image = trim_general(std::move(image));
        if (_settings.remove_metadata.is_true()) image = remove_metadata(std::move(image));
        const std::string save_path = prepare_output(path);
        // libjpeg takes 1..100; clamping first keeps odd stored values from wrapping.
        const auto quality = std::clamp<long long>(
            _settings.jpeg_quality.to_integer("jpeg_quality"), 1, 100);
        write_output(save_path, encode_jpeg(image, static_cast<int>(quality), buffers.output));
        return FileOutcome::Saved;
    } catch (const std::exception& e) {
        _log.append("[エラー] " + path + " → " + e.what());
        return FileOutcome::Failed;
    }
}

std::string Processor::prepare_output(const std::string& path) {
    std::string save_path = _save_manager.get_save_path(path);
    if (is_same_file(path, save_path))
        throw std::runtime_error("出力先が元のファイルと同じため保存しません: " + save_path);
    return save_path;
}

void Processor::write_output(const std::string& save_path, std::span<const std::uint8_t> jpeg) {
    write_file_atomically(save_path, jpeg);
    _log.append("保存しました: " + save_path);
}

void Processor::log_fallback_warning(const std::string& path) {
    _log.append(std::string("[警告] jpegtran失敗 → ") + kGeneralCropComponent + "で代替処理: " + path);
}

std::string Processor::jpegtran_path() const {
    return (std::filesystem::path(_program_dir) / "bin" / "jpegtran").string();
}

std::string Processor::temp_folder() const {
    return (std::filesystem::path(_program_dir) / "temp").string();
}

}  // namespace velmora
