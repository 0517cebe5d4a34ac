#include "codecs.h"

namespace velmora {

Image decode_gif(std::span<const std::uint8_t>) { throw ImageError("gif decoding not built yet"); }

}  // namespace velmora
