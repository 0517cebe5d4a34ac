// Finding the running executable's folder, a temporary folder nobody else can tamper with, and
// the window's settings file.
#include "engine/program_dir.h"

#include <filesystem>
#include <system_error>

#include "engine/platform/files.h"
#include "engine/platform/system.h"

namespace fs = std::filesystem;

namespace velmora {

std::string program_directory() {
    const std::string exe = executable_path();
    if (exe.empty()) return std::filesystem::current_path().string();
    return utf8_path(exe).parent_path().string();
}

std::string prepare_temp_folder(const std::string& program_dir) {
    const fs::path beside_program = utf8_path(program_dir) / "temp";
    const std::string program_problem = prepare_private_folder(beside_program.string());
    if (program_problem.empty()) return beside_program.string();

    const fs::path per_user = utf8_path(user_temp_folder());
    const std::string user_problem = prepare_private_folder(per_user.string());
    if (user_problem.empty()) return per_user.string();

    throw fs::filesystem_error(
        "使える一時フォルダがありません: " + beside_program.string() + "（" + program_problem +
            "）、" + per_user.string() + "（" + user_problem + "）",
        std::make_error_code(std::errc::permission_denied));
}

bool is_installed_program(const std::string& program_dir) {
    std::error_code ec;
    return fs::is_regular_file(utf8_path(program_dir) / kInstalledMarker, ec);
}

std::string window_settings_path(const std::string& program_dir) {
    if (!is_installed_program(program_dir)) return "settings.json";
    const fs::path folder = utf8_path(user_settings_folder());
    std::error_code ignored;  // a folder that cannot be made fails the save, with its reason
    fs::create_directories(folder, ignored);
    return (folder / "settings.json").string();
}

}  // namespace velmora
