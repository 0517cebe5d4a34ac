#include "codecs.h"

namespace velmora {

Image decode_bmp(std::span<const std::uint8_t>) { throw ImageError("bmp decoding not built yet"); }

}  // namespace velmora
