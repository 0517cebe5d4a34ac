// Finding the running executable's folder, a temporary folder nobody else can tamper with, and
// the window's settings file.
#include "engine/program_dir.h"

#include <filesystem>
#include <system_error>

#include "engine/platform/files.h"
#include "engine/platform/system.h"
#include "engine/temporary_output.h"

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

int remove_abandoned_temporaries_of(const std::string& program_dir) {
    int removed = 0;
    for (const fs::path& folder : {utf8_path(program_dir) / "temp", utf8_path(user_temp_folder())}) {
        std::error_code ec;
        // A folder that is not there is not made; one that others could tamper with is left.
        if (!fs::is_directory(fs::symlink_status(folder, ec)) ||
            !prepare_private_folder(folder.string()).empty())
            continue;
        removed += remove_abandoned_temporaries(folder.string());
    }
    return removed;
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
    const fs::path file = folder / "settings.json";
    // Earlier installs, started from the desktop menu, kept the settings in the home folder:
    // the first start that keeps them per user takes that file over, once, leaving it as it is.
    const fs::path earlier = utf8_path(home_directory()) / "settings.json";
    if (!fs::exists(fs::symlink_status(file, ignored)) && fs::is_regular_file(earlier, ignored))
        fs::copy_file(earlier, file, fs::copy_options::skip_existing, ignored);
    return file.string();
}

}  // namespace velmora
