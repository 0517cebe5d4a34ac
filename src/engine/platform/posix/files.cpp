// Files and folders on POSIX: descriptors, fsync and rename, flock, lstat.
#include "engine/platform/files.h"

#include "engine/file_names.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace velmora {
namespace {

[[noreturn]] void throw_system_error(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

std::string error_text(int error) { return std::generic_category().message(error); }

// A fresh temporary beside the target, opened with O_EXCL under a random name, so two
// writers of one path (threads or processes) never share one.
int create_temporary(const std::string& path, std::string& temp) {
    const fs::path folder = fs::path(path).parent_path();
    for (int attempt = 0;; ++attempt) {
        temp = (folder / temporary_save_name()).string();
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) return fd;
        if (errno != EEXIST || attempt == 16) throw_system_error(errno, path);
    }
}

void write_all(int fd, const std::uint8_t* data, std::size_t size, const std::string& path) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_system_error(errno, path);
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

int descriptor(std::intptr_t handle) { return static_cast<int>(handle); }

// Creates `folder` with mode 0700, and its missing parents likewise; an existing one is
// fine. Returns 0 or the errno.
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
    if (S_ISLNK(st.st_mode)) return "シンボリックリンクです";
    if (!S_ISDIR(st.st_mode)) return "フォルダではありません";
    if (st.st_uid != ::geteuid()) return "ほかのユーザーのフォルダです";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "ほかのユーザーも書き込めます";
    if ((st.st_mode & (S_IWUSR | S_IXUSR)) != (S_IWUSR | S_IXUSR)) return "書き込めません";
    struct statvfs fs_info {};
    if (::statvfs(folder.c_str(), &fs_info) == 0 && (fs_info.f_flag & ST_RDONLY) != 0)
        return "読み取り専用のファイルシステムにあります";
    return "";
}

}  // namespace

std::filesystem::path utf8_path(std::string_view text) { return fs::path(text); }

std::FILE* open_file(const std::string& path, const char* mode) {
    return std::fopen(path.c_str(), mode);
}

std::string_view text_line_break() { return "\n"; }

bool file_names_are_bytes() { return true; }

StagedFile::StagedFile(const std::string& path, std::span<const std::uint8_t> bytes)
    : _path(path) {
    const int fd = create_temporary(path, _temp);
    try {
        write_all(fd, bytes.data(), bytes.size(), path);
        if (::fsync(fd) != 0) throw_system_error(errno, path);
    } catch (...) {
        ::close(fd);
        ::unlink(_temp.c_str());
        throw;
    }
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(_temp.c_str());
        throw_system_error(error, path);
    }
}

StagedFile::~StagedFile() {
    if (!_committed) ::unlink(_temp.c_str());
}

void StagedFile::commit() {
    if (::rename(_temp.c_str(), _path.c_str()) != 0) throw_system_error(errno, _path);
    _committed = true;
}

void write_file_atomically(const std::string& path, std::span<const std::uint8_t> bytes) {
    StagedFile(path, bytes).commit();
}

void write_file_atomically(const std::string& path, const std::string& text) {
    write_file_atomically(
        path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::string path_identity(const std::string& path) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    return (ec ? fs::path(path) : absolute).lexically_normal().string();
}

bool is_same_file(const std::string& a, const std::string& b) {
    std::error_code ec;
    return std::filesystem::equivalent(a, b, ec) && !ec;
}

InputFile::InputFile(const std::string& path) {
    // Opened non-blocking, or a FIFO nobody writes to would stall the whole batch here. Reads
    // block again afterwards: a writer's data is waited for, no writer means end of file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw_system_error(errno, path);
    _handle = fd;
    struct stat st {};
    if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0 || ::fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        throw_system_error(error, path);
    }
    _kind = S_ISREG(st.st_mode)    ? Kind::Regular
            : S_ISFIFO(st.st_mode) ? Kind::Pipe
            : S_ISDIR(st.st_mode)  ? Kind::Folder
                                   : Kind::Other;
    if (_kind == Kind::Regular) _size = static_cast<std::uint64_t>(st.st_size);
}

InputFile::~InputFile() { ::close(descriptor(_handle)); }

std::size_t InputFile::read(std::uint8_t* into, std::size_t count) {
    for (;;) {
        const ssize_t n = ::read(descriptor(_handle), into, count);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) throw_system_error(errno, "read");
    }
}

ClaimedFile::ClaimedFile(const std::string& path) : _path(path) {
    // Never through a link planted at the name: that would truncate what it points to
    // (O_NONBLOCK keeps a FIFO there from stalling the open).
    const int fd =
        ::open(_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0 && errno == ELOOP) return;  // a link is no file of ours; it stays as it is
    if (fd < 0) throw_system_error(errno, _path);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return;  // a FIFO or device under the name: not ours to write either
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        if (error != EWOULDBLOCK) throw_system_error(error, _path);
        _status = Status::InUse;
        return;
    }
    _handle = fd;
    if (!still_named()) {
        _status = Status::Vanished;  // its owner deleted it while we opened it
        return;
    }
    // Whatever an earlier run left must not pass for this run's output.
    if (::ftruncate(fd, 0) != 0) throw_system_error(errno, _path);
    _status = Status::Claimed;
}

ClaimedFile::~ClaimedFile() {
    if (_handle < 0) return;
    struct stat st {};
    // An empty file is only our placeholder; anything jpegtran wrote stays for inspection.
    if (_status == Status::Claimed && !_removed && ::fstat(descriptor(_handle), &st) == 0 &&
        st.st_size == 0)
        ::unlink(_path.c_str());
    ::close(descriptor(_handle));
}

bool ClaimedFile::has_content() const {
    struct stat st {};
    return ::fstat(descriptor(_handle), &st) == 0 && st.st_size > 0 && still_named();
}

void ClaimedFile::remove() {
    ::unlink(_path.c_str());
    _removed = true;
}

bool ClaimedFile::still_named() const {
    struct stat by_fd {}, by_name {};
    return ::fstat(descriptor(_handle), &by_fd) == 0 && ::stat(_path.c_str(), &by_name) == 0 &&
           by_fd.st_dev == by_name.st_dev && by_fd.st_ino == by_name.st_ino;
}

std::string prepare_private_folder(const std::string& folder) {
    if (const int error = make_private_folder(folder); error != 0) return error_text(error);
    return why_unusable(folder);
}

}  // namespace velmora
