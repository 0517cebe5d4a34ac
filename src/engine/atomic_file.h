// Writing a file so that readers never see part of it.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace velmora {

// Writes `bytes` to a fresh, uniquely named temporary file in the target's folder and renames
// it over `path`, so readers see the old file or the new one whole, never a part. Concurrent
// writers of one path each use their own temporary; the last rename wins. On failure the
// temporary is removed and std::system_error carries the system's description.
void write_file_atomically(const std::string& path, std::span<const std::uint8_t> bytes);
void write_file_atomically(const std::string& path, const std::string& text);

}  // namespace velmora
