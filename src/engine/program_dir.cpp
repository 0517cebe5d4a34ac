// Finding the running executable's folder, and a temporary folder nobody else can tamper with.
#include "engine/program_dir.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <system_error>
#include <unistd.h>

#include "engine/save_manager.h"

namespace fs = std::filesystem;

namespace velmora {
namespace {

std::string error_text(int error) { return std::generic_category().message(error); }

// Creates `folder` with mode 0700, and its missing parents likewise; an existing one is
// fine (another job may be creating it at the same moment). Returns 0 or the errno.
int make_private_folder(const fs::path& folder) {
    if (::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST) return 0;
    if (errno != ENOENT || !folder.has_relative_path() || folder.parent_path() == folder)
        return errno;
    if (const int error = make_private_folder(folder.parent_path()); error != 0) return error;
    return ::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST ? 0 : errno;
}

// Why `folder` must not hold temporary outputs, or "" when it may. Anyone who can write to
// it could plant a link at the next output's name, or swap jpegtran's output before it is
// saved.
std::string why_unusable(const fs::path& folder) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) return error_text(errno);
    if (S_ISLNK(st.st_mode)) return "is a symbolic link";
    if (!S_ISDIR(st.st_mode)) return "is not a folder";
    if (st.st_uid != ::geteuid()) return "belongs to another user";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "is writable by other users";
    if ((st.st_mode & (S_IWUSR | S_IXUSR)) != (S_IWUSR | S_IXUSR)) return "is not writable";
    struct statvfs fs_info {};
    if (::statvfs(folder.c_str(), &fs_info) == 0 && (fs_info.f_flag & ST_RDONLY) != 0)
        return "is on a read-only file system";
    return "";
}

// Creates `folder` if needed; "" when it can then be used, else why not.
std::string make_usable(const fs::path& folder) {
    if (const int error = make_private_folder(folder); error != 0) return error_text(error);
    return why_unusable(folder);
}

}  // namespace

std::string program_directory() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::filesystem::current_path().string();
    return exe.parent_path().string();
}

std::string user_temp_folder() {
    const char* cache = std::getenv("XDG_CACHE_HOME");
    const fs::path base = cache && fs::path(cache).is_absolute()
                              ? fs::path(cache)
                              : fs::path(home_directory()) / ".cache";
    return (base / "velmora" / "temp").string();
}

std::string prepare_temp_folder(const std::string& program_dir) {
    const fs::path beside_program = fs::path(program_dir) / "temp";
    const std::string program_problem = make_usable(beside_program);
    if (program_problem.empty()) return beside_program.string();

    const fs::path per_user = user_temp_folder();
    const std::string user_problem = make_usable(per_user);
    if (user_problem.empty()) return per_user.string();

    throw fs::filesystem_error(
        "no usable temporary folder: " + beside_program.string() + " (" + program_problem +
            "), " + per_user.string() + " (" + user_problem + ")",
        std::make_error_code(std::errc::permission_denied));
}

}  // namespace velmora
