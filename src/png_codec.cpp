#include "codecs.h"

namespace velmora {

Image decode_png(std::span<const std::uint8_t>) { throw ImageError("png decoding not built yet"); }

}  // namespace velmora
