// The output format of a source and the writer that goes with it.
#include "engine/output_format.h"

#include <bit>

#include "engine/settings.h"

namespace velmora {

std::string_view output_extension(OutputFormat format) {
    return format == OutputFormat::Png ? ".png" : ".jpg";
}

std::string_view output_format_name(OutputFormat format) {
    return format == OutputFormat::Png ? "png" : "jpeg";
}

Layout road_layout(Layout decoded, ImageFormat source, bool keep_source_format) {
    if (keep_source_format || source != ImageFormat::Png) return decoded;
    switch (decoded) {
        case Layout::RGB16: return Layout::RGB;
        case Layout::RGBA16: return Layout::RGBA;
        case Layout::GreyAlpha16: return Layout::GreyAlpha;
        default: return decoded;
    }
}

bool roads_take_as_decoded(const Image& decoded, ImageFormat source, bool keep_source_format) {
    const bool key_dropped = !keep_source_format && source == ImageFormat::Png && decoded.colour_key;
    return !key_dropped && road_layout(decoded.layout(), source, keep_source_format) == decoded.layout();
}

namespace {

// The high byte of each 16-bit sample, in place: byte i is written after bytes 2i and 2i + 1
// were read.
Image cut_to_high_bytes(Image&& wide, Layout narrow) {
    const int width = wide.width(), height = wide.height();
    std::vector<PaletteEntry> palette = std::move(wide.palette);
    std::vector<std::string> comments = std::move(wide.comments);
    DisplayInfo display = std::move(wide.display);
    ByteBuffer samples = std::move(wide).take_buffer();
    const std::size_t count = samples.size() / 2;
    const std::size_t high = std::endian::native == std::endian::little ? 1 : 0;
    for (std::size_t i = 0; i < count; ++i) samples[i] = samples[2 * i + high];
    samples.shrink(count);
    Image image = Image::from_samples(width, height, narrow, std::move(samples));
    image.palette = std::move(palette);
    image.comments = std::move(comments);
    image.display = std::move(display);
    return image;
}

}  // namespace

Image image_for_roads(Image&& decoded, ImageFormat source, bool keep_source_format) {
    if (roads_take_as_decoded(decoded, source, keep_source_format)) return std::move(decoded);
    decoded.colour_key.reset();  // only "jpeg" changes anything, and JPEG holds no key
    const Layout layout = road_layout(decoded.layout(), source, keep_source_format);
    if (layout == decoded.layout()) return std::move(decoded);
    return cut_to_high_bytes(std::move(decoded), layout);
}

OutputFormat output_format_for(const Settings& settings, ImageFormat source, Layout layout) {
    return output_format_for(settings.keeps_source_format(), source, layout);
}

OutputFormat output_format_for(bool keep_source_format, ImageFormat source, Layout layout) {
    if (!keep_source_format || source == ImageFormat::Jpeg) return OutputFormat::Jpeg;
    return png_holds(layout) ? OutputFormat::Png : OutputFormat::Jpeg;
}

std::string output_refusal_reason(OutputFormat format, Layout layout) {
    // PNG is only chosen for layouts it holds.
    return format == OutputFormat::Png ? std::string() : jpeg_refusal_reason(layout);
}

OutputRefusal output_refusal(OutputFormat format, Layout layout, bool keep_source_format) {
    const std::string reason = output_refusal_reason(format, layout);
    if (reason.empty()) return {};
    OutputRefusal refusal{"JPEG では保存できません：" + reason, {}};
    if (!keep_source_format && png_holds(layout))
        refusal.hint = "出力形式「元の形式を保つ」なら PNG で保存できます";
    return refusal;
}

std::span<const std::uint8_t> encode_output(OutputFormat format, const Image& image,
                                            int jpeg_quality, ByteBuffer& out) {
    if (format == OutputFormat::Png) return encode_png(image, out);
    return encode_jpeg(image, jpeg_quality, out);
}

}  // namespace velmora
