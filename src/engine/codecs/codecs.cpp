// Format sniffing by content, the decode entry, and reading source files safely.
#include "engine/codecs/codecs.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora {
namespace {

bool starts_with(std::span<const std::uint8_t> bytes, std::string_view magic, std::size_t at = 0) {
    if (bytes.size() < at + magic.size()) return false;
    return std::memcmp(bytes.data() + at, magic.data(), magic.size()) == 0;
}

// Closes the descriptor on every path out of read_file_bytes.
struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
};

constexpr std::uint64_t kMaxFileBytes = std::uint64_t{1} << 30;

[[noreturn]] void throw_errno(const std::string& what) {
    throw ImageError(what + std::strerror(errno));
}

}  // namespace

ImageFormat sniff_format(std::span<const std::uint8_t> bytes) {
    if (starts_with(bytes, "\xFF\xD8\xFF")) return ImageFormat::Jpeg;
    if (starts_with(bytes, "\x89PNG\r\n\x1A\n")) return ImageFormat::Png;
    if (starts_with(bytes, "GIF87a") || starts_with(bytes, "GIF89a")) return ImageFormat::Gif;
    if (starts_with(bytes, "RIFF") && starts_with(bytes, "WEBP", 8)) return ImageFormat::WebP;
    if (starts_with(bytes, "BM")) return ImageFormat::Bmp;
    // Classic TIFF (42) and BigTIFF (43), in either byte order.
    if (starts_with(bytes, std::string_view("II*\0", 4)) || starts_with(bytes, std::string_view("MM\0*", 4)) ||
        starts_with(bytes, std::string_view("II+\0", 4)) || starts_with(bytes, std::string_view("MM\0+", 4)))
        return ImageFormat::Tiff;
    if (bytes.size() >= 3 && bytes[0] == 'P' && bytes[1] >= '1' && bytes[1] <= '6' &&
        std::strchr(" \t\n\r\v\f#", bytes[2]) && bytes[2] != '\0')
        return ImageFormat::Pnm;
    return ImageFormat::Unknown;
}

Image decode_image(std::span<const std::uint8_t> bytes, ByteBuffer spare) {
    switch (sniff_format(bytes)) {
        case ImageFormat::Jpeg: return decode_jpeg(bytes, std::move(spare));
        case ImageFormat::Png: return decode_png(bytes, std::move(spare));
        case ImageFormat::Gif: return decode_gif(bytes, std::move(spare));
        case ImageFormat::WebP: return decode_webp(bytes, std::move(spare));
        case ImageFormat::Bmp: return decode_bmp(bytes, std::move(spare));
        case ImageFormat::Tiff: return decode_tiff(bytes, std::move(spare));
        case ImageFormat::Pnm: return decode_pnm(bytes, std::move(spare));
        case ImageFormat::Unknown: break;
    }
    if (bytes.empty()) throw ImageError("empty file");
    throw ImageError("cannot identify image file (unknown format)");
}

std::span<const std::uint8_t> read_file_bytes(const std::string& path, ByteBuffer& into) {
    // Opened non-blocking, or a FIFO nobody writes to would stall the whole batch here. Reads
    // block again afterwards: a writer's data is waited for, no writer means end of file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw_errno("");
    FdCloser closer{fd};
    if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) throw_errno("");
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw_errno("");
    if (S_ISDIR(st.st_mode)) throw ImageError(std::strerror(EISDIR));
    // A device (a link to /dev/zero, say) never ends; files and pipes are read up to a size
    // no image within the pixel budget needs.
    if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) throw ImageError("not a regular file");
    const auto too_large = [] {
        return ImageError("file larger than " + std::to_string(kMaxFileBytes >> 20) + " MiB");
    };
    if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes)
        throw too_large();
    // Read straight into the buffer: room for the whole file as it stands plus one more
    // byte, so its end shows without growing; a file that grows meanwhile or a pipe grows it.
    constexpr std::size_t kChunk = std::size_t{1} << 16;
    const std::size_t expected = S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) : 0;
    into.resize_uninitialised(expected + 1);
    std::size_t filled = 0;
    for (;;) {
        if (filled == into.size()) into.grow_keeping(filled + std::max(kChunk, filled / 2));
        const ssize_t n = ::read(fd, into.data() + filled, into.size() - filled);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno("");
        }
        filled += static_cast<std::size_t>(n);
        if (filled > kMaxFileBytes) throw too_large();
    }
    into.shrink(filled);
    return into;
}

std::vector<std::uint8_t> read_file_bytes(const std::string& path) {
    ByteBuffer bytes;
    read_file_bytes(path, bytes);
    return bytes.to_vector();
}

Image read_image_file(const std::string& path) {
    const std::vector<std::uint8_t> bytes = read_file_bytes(path);
    return decode_image(bytes);
}

}  // namespace velmora
