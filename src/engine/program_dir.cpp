// Finding the running executable's folder.
#include "engine/program_dir.h"

#include <filesystem>

namespace velmora {

std::string program_directory() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::filesystem::current_path().string();
    return exe.parent_path().string();
}

}  // namespace velmora
