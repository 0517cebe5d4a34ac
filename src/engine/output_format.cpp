// The output format of a source and the writer that goes with it.
#include "engine/output_format.h"

#include "engine/settings.h"

namespace velmora {

std::string_view output_extension(OutputFormat format) {
    return format == OutputFormat::Png ? ".png" : ".jpg";
}

std::string_view output_format_name(OutputFormat format) {
    return format == OutputFormat::Png ? "png" : "jpeg";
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
