#include "codecs.h"

namespace velmora {

Image decode_webp(std::span<const std::uint8_t>) { throw ImageError("webp decoding not built yet"); }

}  // namespace velmora
