// Atomic file writes: a unique temporary beside the target, fsync, rename.
#include "engine/atomic_file.h"

#include <cerrno>
#include <filesystem>
#include <random>
#include <system_error>
#include <fcntl.h>
#include <unistd.h>

namespace velmora {
namespace {

[[noreturn]] void throw_system_error(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

// A hidden name beside the target. It is random, and opened with O_EXCL, so two writers of
// one path (threads or processes) never share a temporary file.
std::string temporary_name_for(const std::filesystem::path& target) {
    std::random_device random;
    const std::string name = "." + target.filename().string() + "." +
                             std::to_string(random()) + std::to_string(random()) + ".part";
    return (target.parent_path() / name).string();
}

int create_temporary(const std::string& path, std::string& temp) {
    for (int attempt = 0;; ++attempt) {
        temp = temporary_name_for(path);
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

}  // namespace

void write_file_atomically(const std::string& path, std::span<const std::uint8_t> bytes) {
    std::string temp;
    const int fd = create_temporary(path, temp);
    try {
        write_all(fd, bytes.data(), bytes.size(), path);
        if (::fsync(fd) != 0) throw_system_error(errno, path);
        if (::close(fd) != 0) {
            const int error = errno;
            ::unlink(temp.c_str());
            throw_system_error(error, path);
        }
    } catch (...) {
        ::close(fd);
        ::unlink(temp.c_str());
        throw;
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        throw_system_error(error, path);
    }
}

void write_file_atomically(const std::string& path, const std::string& text) {
    write_file_atomically(
        path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace velmora
