// PNG decoder through libpng's classic API: layouts, 16-bit samples, palette indices and
// colour keys kept.
#include "engine/codecs/codecs.h"

#include <bit>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <optional>
#include <png.h>

#include "engine/codecs/exif.h"
#include "engine/codecs/jpeg_metadata.h"

namespace velmora {
namespace {

// libpng reports errors by longjmp. Every function that calls into libpng sets its own jump
// point and holds only trivially destructible locals, so no C++ object is skipped by the jump;
// the message is kept here and turned into an ImageError once libpng's frames are gone.
struct PngSession {
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::span<const std::uint8_t> data;
    std::size_t position = 0;
    char error[256] = {};
    char last_warning[256] = {};  // libpng often explains an error in the warning before it
    // Set while the rows are read: the input it takes once the last row is complete.
    bool reading_rows = false;
    std::size_t read_past_last_row = 0;

    ~PngSession() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

// Ancillary chunks may hold compressed text or profiles; none of them is needed, and these
// caps keep any that slip through from taking much memory.
constexpr png_alloc_size_t kChunkMallocMax = 8u << 20;
constexpr png_uint_32 kChunkCacheMax = 1000;
// Per side; the pixel count itself is checked by check_image_size.
constexpr png_uint_32 kMaxSide = static_cast<png_uint_32>(kMaxPixels);
// After the last row libpng inflates whatever is left of the image data to find the end of
// the stream, however much that is. What a sound file has left there (the stream's end, a
// checksum, the next chunk header) is a few bytes; this much input can still inflate to some
// 16 MB, so anything longer is refused instead of being decompressed for nothing.
constexpr std::size_t kMaxReadPastLastRow = 16 * 1024;

// The descriptions of this decoder's own failures; libpng's messages carry no code and are
// kept as libpng writes them.
constexpr const char* kTruncated = "PNG ファイルが途中で切れています";
constexpr const char* kFarPastLastRow = "PNG の画像データが最後の行を過ぎてもはるかに続いています";
constexpr const char* kUnsupportedColourType = "対応していない PNG の色の種類です";
constexpr const char* kCannotInitialise = "libpng を初期化できません";
constexpr const char* kUnexpectedRowSize = "変換後の PNG の行の大きさが想定外です";

void on_png_error(png_structp png, png_const_charp message) {
    auto* session = static_cast<PngSession*>(png_get_error_ptr(png));
    std::snprintf(session->error, sizeof session->error, "%s",
                  message ? message : "PNG のデコードに失敗しました");
    png_longjmp(png, 1);
}

void on_png_warning(png_structp png, png_const_charp message) {
    auto* session = static_cast<PngSession*>(png_get_error_ptr(png));
    std::snprintf(session->last_warning, sizeof session->last_warning, "%s",
                  message ? message : "");
}

[[noreturn]] void throw_png_error(const PngSession& s) {
    std::string message = s.error;
    if (s.last_warning[0] != '\0') message += std::string(" (") + s.last_warning + ")";
    throw ImageError(message);
}

// libpng's row counter reaches the height (non-interlaced) or its pass counter 7 (Adam7)
// once the last row is decoded.
bool last_row_done(const PngSession& s) {
    if (png_get_interlace_type(s.png, s.info) != PNG_INTERLACE_NONE)
        return png_get_current_pass_number(s.png) >= 7;
    return png_get_current_row_number(s.png) >= png_get_image_height(s.png, s.info);
}

void read_from_memory(png_structp png, png_bytep out, png_size_t length) {
    auto* session = static_cast<PngSession*>(png_get_io_ptr(png));
    if (length > session->data.size() - session->position) png_error(png, kTruncated);
    if (session->reading_rows && last_row_done(*session)) {
        session->read_past_last_row += length;
        if (session->read_past_last_row > kMaxReadPastLastRow)
            png_error(png, kFarPastLastRow);
    }
    if (length > 0) std::memcpy(out, session->data.data() + session->position, length);
    session->position += length;
}

struct PngHeader {
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    int color_type = 0;
    int bit_depth = 0;
    Layout layout = Layout::Grey;
    png_size_t row_bytes = 0;
    int passes = 1;  // 7 for Adam7 interlacing
    std::optional<ColourKey> colour_key;
};

// Asks libpng for the image in `layout` without leaving the file's own pixel model: every
// sample as stored, 16-bit ones in native order, grey below 8 bits spread over 0..255.
void set_transforms(png_structp png, PngHeader& header) {
    const bool wide = header.bit_depth == 16;
    if (wide && std::endian::native == std::endian::little) png_set_swap(png);
    switch (header.color_type) {
        case PNG_COLOR_TYPE_GRAY:
            if (header.bit_depth < 8) png_set_expand_gray_1_2_4_to_8(png);
            header.layout = header.bit_depth == 1 ? Layout::Bilevel
                            : wide                ? Layout::Grey16
                                                  : Layout::Grey;
            break;
        case PNG_COLOR_TYPE_GRAY_ALPHA:
            header.layout = wide ? Layout::GreyAlpha16 : Layout::GreyAlpha;
            break;
        case PNG_COLOR_TYPE_PALETTE:
            if (header.bit_depth < 8) png_set_packing(png);
            header.layout = Layout::Palette;
            break;
        case PNG_COLOR_TYPE_RGB:
            header.layout = wide ? Layout::RGB16 : Layout::RGB;
            break;
        case PNG_COLOR_TYPE_RGB_ALPHA:
            header.layout = wide ? Layout::RGBA16 : Layout::RGBA;
            break;
        default: png_error(png, kUnsupportedColourType);
    }
    header.passes = png_set_interlace_handling(png);
}

// The tRNS of a grey or RGB file: the one value its transparent pixels hold, read before the
// transforms (which make libpng forget it), spread like the samples for grey below 8 bits. A
// value beyond the bit depth marks no pixel and is left out. The getter only reads what
// libpng stored and never raises a libpng error.
std::optional<ColourKey> read_colour_key(const PngSession& s, const PngHeader& header) {
    if (header.color_type != PNG_COLOR_TYPE_GRAY && header.color_type != PNG_COLOR_TYPE_RGB)
        return std::nullopt;
    png_color_16p key = nullptr;
    if (!(png_get_tRNS(s.png, s.info, nullptr, nullptr, &key) & PNG_INFO_tRNS) || !key)
        return std::nullopt;
    const unsigned largest = (1u << header.bit_depth) - 1;
    const unsigned spread = header.bit_depth < 8 ? 255 / largest : 1;
    ColourKey colour;
    if (header.color_type == PNG_COLOR_TYPE_GRAY) {
        colour.values = {key->gray, 0, 0};
        if (key->gray > largest) return std::nullopt;
    } else {
        colour.values = {key->red, key->green, key->blue};
        if (key->red > largest || key->green > largest || key->blue > largest) return std::nullopt;
    }
    for (std::uint16_t& value : colour.values) value = static_cast<std::uint16_t>(value * spread);
    return colour;
}

bool read_header(PngSession& s, PngHeader& header) {
    if (setjmp(png_jmpbuf(s.png))) return false;
    png_set_read_fn(s.png, &s, read_from_memory);
    png_set_user_limits(s.png, kMaxSide, kMaxSide);
    png_set_chunk_malloc_max(s.png, kChunkMallocMax);
    png_set_chunk_cache_max(s.png, kChunkCacheMax);
    png_set_crc_action(s.png, PNG_CRC_ERROR_QUIT, PNG_CRC_ERROR_QUIT);
    // Skip every ancillary chunk but the two that say how to show the pixels (the colour
    // profile and the Exif orientation); libpng still reads tRNS, the palette's alpha or the
    // colour key.
    png_set_keep_unknown_chunks(s.png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
    static constexpr png_byte kDisplayChunks[] = "iCCP\0eXIf";
    png_set_keep_unknown_chunks(s.png, PNG_HANDLE_CHUNK_AS_DEFAULT, kDisplayChunks, 2);

    png_read_info(s.png, s.info);
    header.width = png_get_image_width(s.png, s.info);
    header.height = png_get_image_height(s.png, s.info);
    header.color_type = png_get_color_type(s.png, s.info);
    header.bit_depth = png_get_bit_depth(s.png, s.info);
    header.colour_key = read_colour_key(s, header);
    set_transforms(s.png, header);
    png_read_update_info(s.png, s.info);
    header.row_bytes = png_get_rowbytes(s.png, s.info);
    return true;
}

// Row by row rather than png_read_image, which wants a table of row pointers: 8 bytes per
// row, more than the pixels of a one-pixel-wide image claiming 2^28 rows. Every row of every
// pass is read, and Adam7's passes together cover each pixel once, so each byte of the image
// is written when this succeeds.
bool read_rows(PngSession& s, const PngHeader* header, Image* image) {
    s.last_warning[0] = '\0';  // header warnings say nothing about the pixel data
    if (setjmp(png_jmpbuf(s.png))) return false;
    s.reading_rows = true;
    for (int pass = 0; pass < header->passes; ++pass)
        for (int y = 0; y < image->height(); ++y) png_read_row(s.png, image->row(y), nullptr);
    s.reading_rows = false;  // the chunks after the image data have limits of their own
    png_read_end(s.png, s.info);  // an eXIf chunk may come after the image data
    return true;
}

// iCCP (libpng has inflated and checked it) and eXIf, wherever in the file they were. The
// getters only read what libpng stored and never raise a libpng error.
DisplayInfo read_display_info(const PngSession& s) {
    DisplayInfo info;
    png_charp name = nullptr;
    int compression = 0;
    png_bytep profile = nullptr;
    png_uint_32 profile_length = 0;
    if (png_get_iCCP(s.png, s.info, &name, &compression, &profile, &profile_length) ==
            PNG_INFO_iCCP && profile)
        info.icc_profile = sound_icc_profile({profile, profile_length});
    png_bytep exif = nullptr;
    png_uint_32 exif_length = 0;
    if (png_get_eXIf_1(s.png, s.info, &exif_length, &exif) == PNG_INFO_eXIf && exif)
        info.orientation = exif_orientation({exif, exif_length});
    return info;
}

std::vector<PaletteEntry> read_palette(const PngSession& s) {
    png_colorp colors = nullptr;
    int count = 0;
    if (png_get_PLTE(s.png, s.info, &colors, &count) != PNG_INFO_PLTE) return {};
    std::vector<PaletteEntry> palette(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        palette[i] = {colors[i].red, colors[i].green, colors[i].blue, 255};
    png_bytep alpha = nullptr;
    int alpha_count = 0;
    if (png_get_tRNS(s.png, s.info, &alpha, &alpha_count, nullptr) == PNG_INFO_tRNS && alpha) {
        for (int i = 0; i < alpha_count && i < count; ++i) palette[i].a = alpha[i];
    }
    return palette;
}

}  // namespace

Image decode_png(std::span<const std::uint8_t> bytes, ByteBuffer spare) {
    PngSession s;
    s.data = bytes;
    s.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &s, on_png_error, on_png_warning);
    if (!s.png) throw ImageError(kCannotInitialise);
    s.info = png_create_info_struct(s.png);
    if (!s.info) throw ImageError(kCannotInitialise);

    PngHeader header;
    if (!read_header(s, header)) throw_png_error(s);
    check_image_size(header.width, header.height);

    Image image = Image::uninitialised(static_cast<int>(header.width),
                                       static_cast<int>(header.height), header.layout,
                                       std::move(spare));
    // libpng writes row_bytes per row; a mismatch would overrun the image.
    if (header.row_bytes != image.row_bytes())
        throw ImageError(kUnexpectedRowSize);
    if (header.layout == Layout::Palette) image.palette = read_palette(s);
    image.colour_key = header.colour_key;

    if (!read_rows(s, &header, &image)) throw_png_error(s);
    image.display = read_display_info(s);
    return image;
}

}  // namespace velmora
