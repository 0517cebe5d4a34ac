#include "processor.h"

namespace velmora {

int Processor::get_subsampling(std::span<const std::uint8_t>) { return 2; }
TrimBox Processor::align_to_dct_blocks(const TrimBox& box, int) { return box; }
std::optional<std::vector<std::uint8_t>> Processor::trim_jpeg_lossless(const std::string&, std::span<const std::uint8_t>, const Image&) {
    throw std::runtime_error("lossless crop not built yet");
}
std::optional<std::vector<std::uint8_t>> Processor::run_jpegtran(const std::string&, const TrimBox&) { return std::nullopt; }
std::string Processor::claim_temp_output(const std::string& source) { return source; }
void Processor::release_temp_output(const std::string&) {}

}  // namespace velmora
