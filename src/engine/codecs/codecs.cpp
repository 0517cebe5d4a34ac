// Format sniffing by content, the decode entry, and reading source files safely.
#include "engine/codecs/codecs.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include "engine/platform/files.h"

namespace velmora {
namespace {

bool starts_with(std::span<const std::uint8_t> bytes, std::string_view magic, std::size_t at = 0) {
    if (bytes.size() < at + magic.size()) return false;
    return std::memcmp(bytes.data() + at, magic.data(), magic.size()) == 0;
}

constexpr std::uint64_t kMaxFileBytes = std::uint64_t{1} << 30;

// The system's own description, as the file's failure line shows it.
ImageError read_error(const std::system_error& e) { return ImageError(e.code().message()); }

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
    if (bytes.empty()) throw ImageError("空のファイルです");
    throw ImageError("画像ファイルとして認識できません（対応していない形式です）");
}

std::span<const std::uint8_t> read_file_bytes(const std::string& path, ByteBuffer& into) {
    std::optional<InputFile> file;
    try {
        file.emplace(path);
    } catch (const std::system_error& e) {
        throw read_error(e);
    }
    const InputFile::Kind kind = file->kind();
    if (kind == InputFile::Kind::Folder) throw ImageError(std::strerror(EISDIR));
    // A device (a link to /dev/zero, say) never ends; files and pipes are read up to a size
    // no image within the pixel budget needs.
    if (kind == InputFile::Kind::Other) throw ImageError("通常のファイルではありません");
    const bool regular = kind == InputFile::Kind::Regular;
    const auto too_large = [] {
        return ImageError("ファイルが大きすぎます（上限 " + std::to_string(kMaxFileBytes >> 20) + " MiB）");
    };
    if (regular && file->size() > kMaxFileBytes) throw too_large();
    // Read straight into the buffer: room for the whole file as it stands plus one more
    // byte, so its end shows without growing; a file that grows meanwhile or a pipe grows it.
    constexpr std::size_t kChunk = std::size_t{1} << 16;
    const std::size_t expected = regular ? static_cast<std::size_t>(file->size()) : 0;
    into.resize_uninitialised(expected + 1);
    std::size_t filled = 0;
    for (;;) {
        if (filled == into.size()) into.grow_keeping(filled + std::max(kChunk, filled / 2));
        std::size_t n = 0;
        try {
            n = file->read(into.data() + filled, into.size() - filled);
        } catch (const std::system_error& e) {
            throw read_error(e);
        }
        if (n == 0) break;
        filled += n;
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
