// Loading a picture for the crop views, and measuring it as a batch would.
#include "window/crop_picture.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "engine/codecs/codecs.h"
#include "engine/processor.h"
#include "engine/settings.h"

namespace velmora {
namespace {

QImage to_qimage(const Image& rgb) {
    const QImage borrowed(rgb.row(0), rgb.width(), rgb.height(),
                          static_cast<qsizetype>(rgb.row_bytes()), QImage::Format_RGB888);
    return borrowed.copy();  // the QImage only borrowed `rgb`'s pixels
}

// Each thumbnail pixel is the average of the source pixels it covers. The source is turned
// into display colours one band of rows at a time, so no second full-size image is made.
QImage area_average(const Image& img, QSize target) {
    const int w = img.width(), h = img.height();
    const int tw = target.width(), th = target.height();
    std::vector<int> column_start(static_cast<std::size_t>(tw) + 1);
    for (int ox = 0; ox <= tw; ++ox)
        column_start[ox] = static_cast<int>(std::int64_t{ox} * w / tw);
    QImage out(tw, th, QImage::Format_RGB888);
    std::vector<std::uint64_t> sums(static_cast<std::size_t>(tw) * 3);
    for (int oy = 0; oy < th; ++oy) {
        const int y0 = static_cast<int>(std::int64_t{oy} * h / th);
        const int y1 = static_cast<int>(std::int64_t{oy + 1} * h / th);
        const Image band = to_display_rgb(img.crop({0, y0, w, y1}));
        std::fill(sums.begin(), sums.end(), 0);
        for (int y = 0; y < band.height(); ++y) {
            const std::uint8_t* row = band.row(y);
            for (int ox = 0; ox < tw; ++ox) {
                std::uint64_t* sum = &sums[static_cast<std::size_t>(ox) * 3];
                for (int x = column_start[ox]; x < column_start[ox + 1]; ++x) {
                    sum[0] += row[3 * x];
                    sum[1] += row[3 * x + 1];
                    sum[2] += row[3 * x + 2];
                }
            }
        }
        std::uint8_t* line = out.scanLine(oy);
        for (int ox = 0; ox < tw; ++ox) {
            const std::uint64_t count =
                std::uint64_t(column_start[ox + 1] - column_start[ox]) * std::uint64_t(y1 - y0);
            for (int c = 0; c < 3; ++c)
                line[3 * ox + c] = static_cast<std::uint8_t>(
                    (sums[static_cast<std::size_t>(ox) * 3 + c] + count / 2) / count);
        }
    }
    return out;
}

QSize transposed_if(bool swap, QSize size) { return swap ? size.transposed() : size; }

}  // namespace

QSize fitted_size(QSize picture, QSize view) {
    const double scale = std::min(double(view.width()) / picture.width(),
                                  double(view.height()) / picture.height());
    return {std::clamp(static_cast<int>(std::lround(picture.width() * scale)), 1, view.width()),
            std::clamp(static_cast<int>(std::lround(picture.height() * scale)), 1, view.height())};
}

bool swaps_axes(int orientation) { return orientation >= 5 && orientation <= 8; }

QTransform stored_to_displayed(int orientation, QSize stored) {
    const qreal w = stored.width(), h = stored.height();
    // x' = m11 x + m21 y + dx, y' = m12 x + m22 y + dy
    switch (orientation) {
        case 2: return {-1, 0, 0, 1, w, 0};   // mirrored left to right
        case 3: return {-1, 0, 0, -1, w, h};  // turned half round
        case 4: return {1, 0, 0, -1, 0, h};   // mirrored top to bottom
        case 5: return {0, 1, 1, 0, 0, 0};    // mirrored along the main diagonal
        case 6: return {0, 1, -1, 0, h, 0};   // a quarter turn clockwise
        case 7: return {0, -1, -1, 0, h, w};  // mirrored along the other diagonal
        case 8: return {0, -1, 1, 0, 0, w};   // a quarter turn anticlockwise
        default: return {};
    }
}

CropPicture load_crop_picture(const std::string& path, QSize view) {
    CropPicture picture;
    picture.path = path;
    {
        const std::vector<std::uint8_t> bytes = read_file_bytes(path);
        picture.image = decode_image(bytes);
        picture.block_code = Processor::get_subsampling(bytes);
        picture.orientation = picture.image.display.orientation;
        picture.source_format = sniff_format(bytes);
    }  // the file's bytes go before the thumbnail is made
    const Image& img = picture.image;
    const bool swap = swaps_axes(picture.orientation);
    const QSize stored(img.width(), img.height());
    const QSize shown = transposed_if(swap, fitted_size(transposed_if(swap, stored), view));
    picture.thumbnail = shown.width() >= stored.width() ? to_qimage(to_display_rgb(img))
                                                        : area_average(img, shown);
    return picture;
}

CropOptions crop_options_from(const Settings& settings) {
    CropOptions options;
    options.detection = detection_options_from(settings);
    options.lossless = settings.use_lossless.is_true();
    options.same_box = settings.same_box.is_true();
    options.keep_source_format = settings.keeps_source_format();
    return options;
}

CropMeasure measure_crop(const Processor& processor, const CropPicture& picture,
                         const CropOptions& options) {
    // The picture as the batch takes it under these options; a copy only for the few sources
    // the JPEG road narrows (16-bit colour PNGs).
    std::optional<Image> for_roads;
    if (!roads_take_as_decoded(picture.image, picture.source_format, options.keep_source_format))
        for_roads = image_for_roads(Image(picture.image), picture.source_format, options.keep_source_format);
    const Image& img = for_roads ? *for_roads : picture.image;
    DetectionOptions detect = options.detection;
    detect.transparency = options.keep_source_format;  // as the batch's detection_options_from
    CropMeasure measure;
    measure.format = output_format_for(options.keep_source_format, picture.source_format, img.layout());
    measure.content = processor.detect_content_box(img, detect);
    measure.by_alpha = measured_by_alpha(img, detect);
    // The batch's own test for the lossless road.
    if (measure.format == OutputFormat::Jpeg && options.lossless && Processor::is_jpeg(picture.path))
        measure.jpegtran = Processor::jpegtran_box(picture.block_code, img, measure.content);
    return measure;
}

std::string crop_refusal_line(const CropPicture& picture, const CropOptions& options) {
    const Layout layout =
        road_layout(picture.image.layout(), picture.source_format, options.keep_source_format);
    const OutputFormat format =
        output_format_for(options.keep_source_format, picture.source_format, layout);
    const OutputRefusal refusal = output_refusal(format, layout, options.keep_source_format);
    return refusal.hint.empty() ? refusal.line : refusal.line + "\n" + refusal.hint;
}

std::string crop_common_box_line(const CropPicture& picture, const CropMeasure& measure) {
    const bool swap = swaps_axes(picture.orientation);
    const QSize own = transposed_if(swap, QSize(measure.content.width(), measure.content.height()));
    const QSize whole = transposed_if(swap, QSize(picture.image.width(), picture.image.height()));
    const auto size = [](QSize s) {
        return std::to_string(s.width()) + " × " + std::to_string(s.height());
    };
    return "この画像の範囲 " + size(own) + "（元 " + size(whole) + "）\n" +
           "共通範囲オン：保存する大きさはバッチの共通範囲で決まります";
}

namespace {

// The size line proper, without what decided.
std::string saved_size_text(const CropPicture& picture, const CropMeasure& measure) {
    const TrimBox saved = measure.saved();
    const int w = picture.image.width(), h = picture.image.height();
    const bool png = measure.format == OutputFormat::Png;
    if (saved == TrimBox{0, 0, w, h}) return png ? "余白なし（そのまま PNG で保存）" : "余白なし（そのまま保存）";
    const bool swap = swaps_axes(picture.orientation);
    const QSize kept = transposed_if(swap, QSize(saved.width(), saved.height()));
    const QSize whole = transposed_if(swap, QSize(w, h));
    const auto size = [](QSize s) {
        return std::to_string(s.width()) + " × " + std::to_string(s.height());
    };
    return "切り抜き後 " + size(kept) + "（元 " + size(whole) + "）" + (png ? " PNG で保存" : "");
}

}  // namespace

std::string crop_size_line(const CropPicture& picture, const CropMeasure& measure) {
    std::string line = saved_size_text(picture, measure);
    if (measure.by_alpha) line += "\n四隅が透明：不透明度が背景しきい値を超える部分を残します";
    return line;
}

}  // namespace velmora
