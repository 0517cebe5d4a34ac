// A registered picture as the crop views use it, and what the engine measures on it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <QImage>
#include <QSize>
#include <QTransform>

#include "engine/codecs/codecs.h"
#include "engine/image.h"
#include "engine/output_format.h"
#include "engine/trim_box.h"
#include "engine/trim_options.h"

namespace velmora {

class Processor;
class Settings;

// The side of the square a crop view fits its picture into.
inline constexpr int kCropViewSide = 200;

// The picture the crop views show: the full decoded image, which is what the engine measures
// (the batch measures and cuts these same pixels), and a small rendering that is drawn.
struct CropPicture {
    std::string path;
    Image image;          // as decoded, in the file's stored orientation
    int block_code = 2;   // Processor::get_subsampling of the file
    int orientation = 1;  // Exif orientation (1..8) by which the views turn it upright
    ImageFormat source_format = ImageFormat::Unknown;  // by content, as the batch judges it
    // `image` in display colours at the size it is drawn (stored orientation), or at its own
    // size when that is smaller: the views then enlarge it.
    QImage thumbnail;
};

// Reads and decodes `path` and renders its thumbnail to fit `view` once turned upright.
// Throws what reading and decoding throw.
CropPicture load_crop_picture(const std::string& path, QSize view);

// Exif orientation as a transform from a picture of `stored` size in its stored orientation
// to the same picture upright, with its top-left corner at the origin. Values outside 1..8
// are taken for 1.
QTransform stored_to_displayed(int orientation, QSize stored);
// Whether the orientation turns width into height.
bool swaps_axes(int orientation);

// Size at which a picture of `picture` size (upright) fills `view` with its aspect kept.
QSize fitted_size(QSize picture, QSize view);

// The settings a view measures with.
struct CropOptions {
    DetectionOptions detection;  // the batch's own detection: threshold, margin, specks...
    bool lossless = true;
    // The batch cuts every file to its size group's common box, which one picture cannot
    // show: the view says so under its line.
    bool same_box = false;
    bool keep_source_format = false;  // output_format "keep"
    bool operator==(const CropOptions&) const = default;
};
// The options a batch would use now.
CropOptions crop_options_from(const Settings& settings);

// What a batch with those options cuts: the content box, and on the lossless road the
// block-aligned box jpegtran is asked for, whose size the saved file has.
struct CropMeasure {
    TrimBox content;
    std::optional<TrimBox> jpegtran;
    OutputFormat format = OutputFormat::Jpeg;  // what the batch would write
    // All four corners are fully transparent (with "keep"): what shows was the content.
    bool by_alpha = false;
    TrimBox saved() const { return jpegtran.value_or(content); }
};
// Throws what the engine's detection throws (std::invalid_argument for a threshold problem).
CropMeasure measure_crop(const Processor& processor, const CropPicture& picture,
                         const CropOptions& options);

// The line under a view: 「切り抜き後 W × H（元 W × H）」, or 「余白なし（そのまま保存）」
// when the saved box is the whole image, naming PNG for a PNG output, and below it what
// decided when the transparent corners left the colours out. Sizes as the picture is shown,
// upright. A file the batch could not save says so instead (crop_refusal_line).
std::string crop_size_line(const CropPicture& picture, const CropMeasure& measure);

// The line under a view with same_box on, where the saved size is the batch's common box's,
// which one picture cannot tell: the picture's own box, named as its own
// (「この画像の範囲 W × H（元 W × H）」, upright), and that the common box decides the size.
std::string crop_common_box_line(const CropPicture& picture, const CropMeasure& measure);

// Why the batch would fail to write the picture with these options, in Japanese, with a
// hint when output_format "keep" would save it; empty when it can be written.
std::string crop_refusal_line(const CropPicture& picture, const CropOptions& options);

}  // namespace velmora
