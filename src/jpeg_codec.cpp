#include "codecs.h"

namespace velmora {

Image decode_jpeg(std::span<const std::uint8_t>) { throw ImageError("JPEG decoding not built yet"); }
std::vector<std::uint8_t> encode_jpeg(const Image&, int) { throw ImageError("JPEG encoding not built yet"); }

}  // namespace velmora
