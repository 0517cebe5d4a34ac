// The trimming engine: margin detection, one file's road, the lossless crop, batches.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/batch_outputs.h"
#include "engine/codecs/jpeg_headers.h"
#include "engine/image.h"
#include "engine/output_format.h"
#include "engine/trim_box.h"
#include "engine/trim_options.h"

namespace velmora {

class Settings;
class SaveManager;
class LogSink;
struct WorkerBuffers;

// Average colour of the four corners: one value for single-value layouts, the first three
// channels for multi-channel ones, and for palette layouts measured with
// DetectionOptions::transparency the r, g and b of the indices' palette colours.
struct BackgroundColor {
    int count = 1;  // 1 or 3
    std::array<double, 3> values{};
    // All four corners fully transparent (measured only when DetectionOptions::transparency is
    // on): a pixel is then content when its alpha exceeds the threshold, and its colour is
    // not compared.
    bool transparent = false;
    bool operator==(const BackgroundColor&) const = default;
};


// What became of one file; the command's exit status is read from here, never from the log.
// Measured: a dry run decoded and measured the file and wrote nothing.
enum class FileOutcome { Saved, ReadFailed, Failed, NotRun, Measured };

// How a file was cut: by jpegtran, by the general crop, or by the general crop after jpegtran
// failed. None until the file was decoded.
enum class Road { None, Lossless, General, GeneralAfterFallback };

// One file of a batch as it ends, handed to the batch's observer. Each field is filled where
// its value is decided; what the file never reached stays empty.
struct FileReport {
    std::size_t index = 0;  // position in the batch's list
    std::string path;
    FileOutcome outcome = FileOutcome::NotRun;
    int width = 0;  // of the decoded source; 0 when it was not decoded
    int height = 0;
    std::optional<TrimBox> box;           // the measured content box
    std::optional<TrimBox> jpegtran_box;  // the block-aligned box asked of jpegtran
    // With same_box: the union of the boxes of the batch's files of this stored size and
    // orientation, which the file is cut to (`box` stays the file's own).
    std::optional<TrimBox> common_box;
    Road road = Road::None;
    std::optional<OutputFormat> format;     // decided once the source is decoded
    std::string output_path;                  // written, or in a dry run the one that would be
    std::optional<std::uintmax_t> output_size;  // bytes written
    // The output replaced (in a dry run: would replace) one that an earlier file of the
    // same batch saved there.
    bool overwrote = false;
    std::string error;                        // the failure's description, if any
    double milliseconds = 0;                  // time the file took, decoding included
};

// Called on the worker that ended the file, once for every file of the list (NotRun
// included), in the order files end. Must be safe to call from several workers at once.
using FileObserver = std::function<void(const FileReport&)>;

struct BatchResult {
    std::vector<FileOutcome> outcomes;  // in the order of the batch's list
    bool all_saved() const;
};

// The detection options a batch uses now: bg_threshold and the trim options of `settings`.
// A threshold that is no number is carried as threshold_problem, for detection to throw.
DetectionOptions detection_options_from(const Settings& settings);

// Whether the detection measures `img` by its alpha alone: transparency measured and all four
// corners fully transparent. What shows is then the content, whatever colour it holds.
bool measured_by_alpha(const Image& img, const DetectionOptions& options);

// A file's cut decided before its own turn, by a batch that measured every file first: its
// stored size and own box, and the box it is cut to.
struct PresetCut {
    int width = 0;
    int height = 0;
    TrimBox own;
    TrimBox common;
    OutputFormat format = OutputFormat::Jpeg;  // decided when it was measured
    Layout layout = Layout::RGB;                // the decoded source's, for the dry run's refusal
    // The Exif orientation the stored pixels are shown with: files of one stored size shown
    // turned differently have their content in different stored places, so they never share
    // a common box.
    int orientation = 1;

    // What the first pass decided, into the file's report.
    void record_in(FileReport& report) const {
        report.width = width;
        report.height = height;
        report.box = own;
        report.common_box = common;
        report.format = format;
    }
};

// "[left, top, right, bottom]", as the log and the report write a box.
std::string box_text(const TrimBox& box);

// jpegtran's -crop argument for `box`: "{width}x{height}+{left}+{top}".
std::string crop_geometry(const TrimBox& box);

// Name shown in the warning line for the component that crops when jpegtran cannot.
inline constexpr const char* kGeneralCropComponent = "velmora-image";

// The trimming engine. Holds references only; one instance serves every worker of a batch.
class Processor {
public:
    // `program_dir` holds bin/jpegtran and, where it can, the temp folder; defaults to the
    // running executable's folder.
    Processor(Settings& settings, SaveManager& save_manager, LogSink& log);
    Processor(Settings& settings, SaveManager& save_manager, LogSink& log,
              std::string program_dir);

    // --- margin detection and crop ---
    // The options as the settings hold them now. Throws std::invalid_argument when
    // bg_threshold is not a number.
    DetectionOptions detect_options() const;
    // Throws ImageError for two-channel layouts (no third channel to average) unless the
    // options measure transparency. The first form reads output_format for that.
    BackgroundColor detect_background_color(const Image& img) const;
    BackgroundColor detect_background_color(const Image& img, const DetectionOptions& options) const;
    // Reads the options once (detect_options()).
    TrimBox detect_trim_box(const Image& img, const BackgroundColor& bg_color) const;
    // The same for a threshold given here, such as a value still being chosen in a window,
    // with transparency not measured.
    TrimBox detect_trim_box(const Image& img, const BackgroundColor& bg_color, double threshold) const;
    TrimBox detect_trim_box(const Image& img, const BackgroundColor& bg_color,
                            const DetectionOptions& options) const;
    // The one detection the batch, the dry run and the crop views call: the content box of
    // `img` with `options` (background, transparency, specks, sides, margin). With default
    // options beyond the threshold it is detect_trim_box(img, detect_background_color(img),
    // threshold). Throws as those two do, and std::invalid_argument for
    // options.threshold_problem, after the background has been found.
    TrimBox detect_content_box(const Image& img, const DetectionOptions& options) const;
    // detect_content_box with the settings as they are now.
    TrimBox measure(const Image& img) const;
    // The crop of `img` to measure(img). `measured`, when given, receives the content box
    // that was cut.
    Image trim_general(const Image& img, TrimBox* measured = nullptr) const;
    // The same, cropping `img`'s own memory in place.
    Image trim_general(Image&& img, TrimBox* measured = nullptr) const;

    // --- one file ---
    // Every failure becomes one log line; never throws.
    FileOutcome process_single_file(const std::string& path);
    // The same with what became of the file recorded in `report` (all but index, path and
    // time), and a worker's buffers, whose memory serves one file after another.
    FileOutcome process_single_file(const std::string& path, FileReport& report,
                                    WorkerBuffers& buffers);
    // The same cut to `preset.common`. The lossless road runs jpegtran without decoding;
    // the file is decoded only on the general road or when jpegtran fails.
    FileOutcome process_single_file(const std::string& path, FileReport& report,
                                    WorkerBuffers& buffers, const PresetCut& preset);
    static bool is_jpeg(const std::string& path);
    // The same pixel values (and palette) in a fresh image with the same display information
    // (orientation and colour profile); nothing else is carried over.
    static Image remove_metadata(const Image& img);
    // The same, handing `img`'s pixel memory to the fresh image instead of copying it.
    static Image remove_metadata(Image&& img);

    // --- lossless JPEG crop through jpegtran ---
    // Block code from the file's JPEG headers: 0 = 8x8, 1 = 16x8, 2 = 16x16.
    static int get_subsampling(std::span<const std::uint8_t> jpeg_bytes);
    // Widens the box outward to whole blocks of `block_code`; never clamps.
    static TrimBox align_to_dct_blocks(const TrimBox& box, int block_code);
    // The box jpegtran is asked for: `content` widened to the blocks of the file's grid and
    // clamped to the image `decoded` from `jpeg_bytes`.
    static TrimBox jpegtran_box(std::span<const std::uint8_t> jpeg_bytes, const Image& decoded,
                                const TrimBox& content);
    // The same for a file whose get_subsampling is `block_code`, so a caller that keeps the
    // decoded image can measure it again without the file's bytes.
    static TrimBox jpegtran_box(int block_code, const Image& decoded, const TrimBox& content);
    // The same for an image of `width` x `height`.
    static TrimBox jpegtran_box(int block_code, int width, int height, const TrimBox& content);
    // Measures `decoded` (the source already decoded from `jpeg_bytes`), aligns, clamps to
    // the image and runs jpegtran. Returns jpegtran's output, checked to be a whole JPEG of
    // the requested size, or nullopt after logging the warning line when jpegtran reported
    // failure. Throws when jpegtran cannot be run or its output is unusable. `measured` and
    // `requested`, when given, receive the content box and the box asked of jpegtran.
    std::optional<std::vector<std::uint8_t>> trim_jpeg_lossless(
        const std::string& path, std::span<const std::uint8_t> jpeg_bytes, const Image& decoded,
        TrimBox* measured = nullptr, TrimBox* requested = nullptr);
    // Runs jpegtran on `path` for the aligned `box` into a temporary output, reads and deletes
    // it; nullopt (warning logged) on a non-zero exit or a missing output. The output must be
    // a whole JPEG of `expected_cut`'s size (by default `box`'s): jpegtran cuts a box off the
    // source's iMCU grid with its left and top edges moved down onto that grid.
    std::optional<std::vector<std::uint8_t>> run_jpegtran(
        const std::string& path, const TrimBox& box,
        const std::optional<TrimBox>& expected_cut = std::nullopt);

    // --- batches ---
    BatchResult process_batch(const std::vector<std::string>& files,
                              const FileObserver& on_file_end = {});
    BatchResult process_batch_parallel(const std::vector<std::string>& files,
                                       const FileObserver& on_file_end = {});
    // Asks a running batch to start no further files; those already running finish whole.
    // The batch then logs how many files it did not start, ends normally and reports them
    // as NotRun. Safe from any thread.
    void request_stop() { _stop_requested = true; }

    // A dry run decodes and measures every file, logs what a real run would cut and where it
    // would write, and writes nothing: no output, no folder, no temporary, no jpegtran run.
    // Set before a batch starts.
    void set_dry_run(bool on) { _dry_run = on; }
    bool dry_run() const { return _dry_run; }

    std::string jpegtran_path() const;
    // The temporary folder for this job, created if missing: the program folder's temp/, or
    // the user's own where that cannot be used (prepare_temp_folder). Throws when neither can.
    std::string temp_folder() const;

private:
    // The content box against `bg_color` (which fits the image), specks of up to
    // `speck_size` pixels left out.
    static TrimBox scan_with_background(const Image& img, const BackgroundColor& bg_color,
                                        double t, int speck_size);
    // The source's headers, or none for data that is no JPEG.
    static JpegHeaderInfo read_headers_if_jpeg(std::span<const std::uint8_t> jpeg_bytes);
    // get_subsampling's answer for headers already read.
    static int block_code(const JpegHeaderInfo& info);
    // jpegtran_box for headers already read.
    static TrimBox jpegtran_box(const JpegHeaderInfo& headers, const Image& decoded,
                                const TrimBox& content);
    // The output path for `path` written as `format` (its folder created); refuses a path
    // that is the source.
    std::string prepare_output(const std::string& path, OutputFormat format);
    // Writes atomically, records the output in `report`, then logs the saved line (and the
    // warning when an earlier file of the batch had saved that path).
    void write_output(const std::string& save_path, std::span<const std::uint8_t> encoded,
                      FileReport& report);
    // jpegtran's road is for JPEG outputs of files named as JPEGs, with use_lossless on.
    bool takes_lossless_road(const std::string& path, OutputFormat format) const;
    // jpeg_quality clamped to libjpeg's range, read now; 0 for outputs that have none.
    int jpeg_quality(OutputFormat format) const;
    void log_fallback_warning(const std::string& path);
    // The file's road; `preset` cuts it to a box measured before instead of its own.
    FileOutcome run_single_file(const std::string& path, FileReport& report,
                                WorkerBuffers& buffers, const PresetCut* preset);
    // The preset's lossless cut from the source's bytes alone: jpegtran's output saved with
    // the source's display segments. nullopt, with the warning logged and the road set to
    // the fallback, when jpegtran failed; the outcome once the file ended otherwise.
    std::optional<FileOutcome> cut_lossless_preset(const std::string& path,
                                                   std::span<const std::uint8_t> bytes,
                                                   const PresetCut& preset, FileReport& report);
    // The dry run's lines after the box: on the lossless road the box jpegtran would be
    // asked for (`jpegtran_box_of` works it out), then the output path. A source decoded to
    // a `layout` that `format` cannot hold fails with the reason instead, as the run would.
    FileOutcome log_planned_output(const std::string& path, OutputFormat format, Layout layout,
                                   const std::function<TrimBox()>& jpegtran_box_of,
                                   FileReport& report);
    // The dry run's lines for a preset cut: both boxes, the jpegtran box, the output path.
    FileOutcome measure_preset(const std::string& path, const PresetCut& preset,
                               FileReport& report);
    // The batch with same_box: every file measured first, then each cut to the union of the
    // boxes of the files of its stored size and orientation.
    void run_common_box_batch(const std::vector<std::string>& files, long long workers,
                              const FileObserver& on_file_end, BatchResult& result);
    // Whether this batch is to cut every file to its size group's common box (same_box).
    bool common_box_wanted() const;
    // Sets each cut's common box to the union of the boxes of its group (one stored size and
    // orientation), one line a group.
    void log_common_boxes(std::vector<std::optional<PresetCut>>& cuts);
    // The first pass for one file: decoded and measured with the settings' detection, or
    // nullopt once its failure is logged and recorded in `report`.
    std::optional<PresetCut> measure_for_common_box(const std::string& path, FileReport& report,
                                                    WorkerBuffers& buffers);
    // The dry run's part of one file after its decode: logs the boxes and the output path.
    FileOutcome measure_only(const std::string& path, std::span<const std::uint8_t> bytes,
                             const Image& decoded, OutputFormat format, FileReport& report);

    Settings& _settings;
    SaveManager& _save_manager;
    LogSink& _log;
    std::string _program_dir;
    std::atomic<bool> _stop_requested{false};
    bool _dry_run = false;
    BatchOutputs _outputs;  // of the batch running now
};

}  // namespace velmora
