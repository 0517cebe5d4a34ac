// Which file a source's output is written as: a JPEG, or with output_format "keep" a PNG.
#pragma once

#include <string>
#include <string_view>

#include "engine/codecs/codecs.h"
#include "engine/image.h"

namespace velmora {

class Settings;

enum class OutputFormat { Jpeg, Png };

// ".jpg" or ".png".
std::string_view output_extension(OutputFormat format);
// "jpeg" or "png", as the report names it.
std::string_view output_format_name(OutputFormat format);

// The layout the roads take a source decoded to `decoded` as. With "keep" that is the decoded
// layout. With "jpeg" a PNG's 16-bit RGB, RGBA and grey + alpha become their 8-bit forms, so
// those files are measured, encoded or refused as they always were (a 16-bit grey PNG stays
// 16-bit, as it always has); every other source keeps its decoded layout.
Layout road_layout(Layout decoded, ImageFormat source, bool keep_source_format);
// Whether the roads take `decoded` as it is: its road_layout is its own and, with "jpeg", no
// PNG colour key is to be dropped.
bool roads_take_as_decoded(const Image& decoded, ImageFormat source, bool keep_source_format);
// `decoded` in its road_layout, 16-bit samples cut to their high bytes (as libpng's strip),
// and with "jpeg" without a PNG's colour key, which JPEG cannot hold. The pixel memory is
// reused.
Image image_for_roads(Image&& decoded, ImageFormat source, bool keep_source_format);

// With output_format "keep", a source whose content is not JPEG is saved losslessly as PNG
// when PNG holds the layout it was decoded to; everything else (JPEG sources, CMYK) takes
// the JPEG encoder as always.
OutputFormat output_format_for(const Settings& settings, ImageFormat source, Layout layout);
// The same for a choice still being made (a settings window's working copy).
OutputFormat output_format_for(bool keep_source_format, ImageFormat source, Layout layout);

// Why the output of a source decoded to `layout` cannot be written in `format`, in Japanese;
// empty when it can.
std::string output_refusal_reason(OutputFormat format, Layout layout);

// What the crop view and the dry run say of a source whose output will be refused: `line`,
// "JPEG では保存できません：" and the reason; `hint`, when output_format "keep" would save it
// as PNG, that it would. Both empty when the output can be written.
struct OutputRefusal {
    std::string line;
    std::string hint;
    bool refused() const { return !line.empty(); }
};
OutputRefusal output_refusal(OutputFormat format, Layout layout, bool keep_source_format);

// Encodes `image` in `format` into `out`: a JPEG at `jpeg_quality`, or a PNG.
std::span<const std::uint8_t> encode_output(OutputFormat format, const Image& image,
                                            int jpeg_quality, ByteBuffer& out);

}  // namespace velmora
