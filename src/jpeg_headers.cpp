#include "jpeg_headers.h"

#include "image.h"

namespace velmora {

JpegHeaderInfo read_jpeg_headers(std::span<const std::uint8_t>) { throw ImageError("not built yet"); }

}  // namespace velmora
