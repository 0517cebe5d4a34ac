// PNG encoder through libpng's classic API: every layout PNG holds is written as it is,
// with its palette or colour key.
#include <algorithm>
#include <bit>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <png.h>
#include <zlib.h>

#include "engine/codecs/codecs.h"
#include "engine/codecs/exif.h"

namespace velmora {
namespace {

// libpng reports errors by longjmp: as in the decoder, each function that calls into libpng
// sets its own jump point and holds only trivially destructible locals.
struct PngWriteSession {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ByteBuffer* out = nullptr;
    std::size_t used = 0;
    char error[256] = {};

    ~PngWriteSession() { png_destroy_write_struct(&png, info ? &info : nullptr); }
};

void on_write_error(png_structp png, png_const_charp message) {
    auto* session = static_cast<PngWriteSession*>(png_get_error_ptr(png));
    std::snprintf(session->error, sizeof session->error, "%s",
                  message ? message : "PNG encoding failed");
    png_longjmp(png, 1);
}

// A profile libpng finds unsound is left out with a warning; nothing else warns.
void on_write_warning(png_structp, png_const_charp) {}

void append_to_buffer(png_structp png, png_bytep data, png_size_t length) {
    auto* s = static_cast<PngWriteSession*>(png_get_io_ptr(png));
    if (s->used + length > s->out->size()) {
        bool grown = true;
        try {
            s->out->grow_keeping(std::max(s->used + length, s->out->size() * 2));
        } catch (const std::bad_alloc&) {
            grown = false;  // the jump happens outside the handler
        }
        if (!grown) png_error(png, "out of memory for the PNG");
    }
    std::memcpy(s->out->data() + s->used, data, length);
    s->used += length;
}

void flush_nothing(png_structp) {}

// Measured on the crops of screenshot-like pictures (velmora_png_floor study, figures in the
// README's Benchmarks): level 6 without row filters wrote 22 % fewer bytes than libpng's
// adaptive choice in 63 % of its time, where flat colours and text make prediction a loss;
// level 9 saved another 11 % at ten times the time. 16-bit samples (scans, photos) keep the
// adaptive choice, which prediction suits.
constexpr int kPngZlibLevel = 6;
constexpr int kPngWideRowFilters = PNG_ALL_FILTERS;

// Per side, as the decoder takes them; the pixel count is bounded by kMaxPixels.
constexpr png_uint_32 kMaxPngSide = static_cast<png_uint_32>(kMaxPixels);

// The file's colour type and bit depth for a layout PNG holds.
struct PngFormat {
    int color_type = PNG_COLOR_TYPE_GRAY;
    int bit_depth = 8;
    bool bilevel = false;  // 0/255 samples packed into 1-bit grey
};

// Indices of a palette image fit in the fewest bits that hold the largest one used, as
// PNG allows: a two-colour screenshot takes one bit a pixel.
int palette_bit_depth(const Image& image, int& largest_index) {
    std::uint8_t largest = 0;
    for (int y = 0; y < image.height(); ++y) {
        const std::uint8_t* row = image.row(y);
        largest = std::max(largest, *std::max_element(row, row + image.width()));
    }
    largest_index = largest;
    if (largest < 2) return 1;
    if (largest < 4) return 2;
    if (largest < 16) return 4;
    return 8;
}

PngFormat png_format(const Image& image, int& largest_index) {
    switch (image.layout()) {
        case Layout::Bilevel: return {PNG_COLOR_TYPE_GRAY, 1, true};
        case Layout::Grey: return {PNG_COLOR_TYPE_GRAY, 8, false};
        case Layout::Grey16: return {PNG_COLOR_TYPE_GRAY, 16, false};
        case Layout::GreyAlpha: return {PNG_COLOR_TYPE_GRAY_ALPHA, 8, false};
        case Layout::GreyAlpha16: return {PNG_COLOR_TYPE_GRAY_ALPHA, 16, false};
        case Layout::RGB: return {PNG_COLOR_TYPE_RGB, 8, false};
        case Layout::RGB16: return {PNG_COLOR_TYPE_RGB, 16, false};
        case Layout::RGBA: return {PNG_COLOR_TYPE_RGB_ALPHA, 8, false};
        case Layout::RGBA16: return {PNG_COLOR_TYPE_RGB_ALPHA, 16, false};
        case Layout::Palette:
            return {PNG_COLOR_TYPE_PALETTE, palette_bit_depth(image, largest_index), false};
        default: break;
    }
    throw ImageError(layout_name_ja_of(image.layout()) + "画像は PNG に保存できません");
}

// PLTE covers every index the pixels use (a table shorter than that is padded with black)
// and no more entries than the bit depth can address, which is all PNG allows: the rest of a
// longer table (most GIFs carry 256 entries whatever they use) names no pixel. tRNS lists
// alpha up to the last entry that is not opaque.
void set_palette(png_structp png, png_infop info, const Image& image, const PngFormat& format,
                 int largest_index, png_color* colours, png_byte* alpha) {
    const int count = std::min(1 << format.bit_depth,
                               std::max(static_cast<int>(image.palette.size()), largest_index + 1));
    int alpha_count = 0;
    for (int i = 0; i < count; ++i) {
        const PaletteEntry entry = i < static_cast<int>(image.palette.size())
                                       ? image.palette[static_cast<std::size_t>(i)]
                                       : PaletteEntry{};
        colours[i] = {entry.r, entry.g, entry.b};
        alpha[i] = entry.a;
        if (entry.a != 255) alpha_count = i + 1;
    }
    png_set_PLTE(png, info, colours, count);
    if (alpha_count > 0) png_set_tRNS(png, info, alpha, alpha_count, nullptr);
}

// A grey or RGB image's colour key as its tRNS, in the samples the file stores (bilevel's 255
// as the 1 of its one bit).
void set_colour_key(png_structp png, png_infop info, const Image& image, const PngFormat& format,
                    png_color_16* key) {
    if (!image.colour_key || !takes_colour_key(image.layout())) return;
    const auto& values = image.colour_key->values;
    *key = {};
    if (format.color_type == PNG_COLOR_TYPE_RGB) {
        key->red = values[0], key->green = values[1], key->blue = values[2];
    } else {
        key->gray = format.bilevel ? values[0] != 0 : values[0];
    }
    png_set_tRNS(png, info, nullptr, 0, key);
}

// The display information in PNG's own chunks: the profile in iCCP, the orientation in an
// eXIf holding that one tag.
void set_display_info(png_structp png, png_infop info, const DisplayInfo& display,
                      const std::vector<std::uint8_t>* exif) {
    if (!display.icc_profile.empty())
        png_set_iCCP(png, info, "ICC profile", PNG_COMPRESSION_TYPE_BASE,
                     display.icc_profile.data(),
                     static_cast<png_uint_32>(display.icc_profile.size()));
    if (!exif->empty())
        png_set_eXIf_1(png, info, static_cast<png_uint_32>(exif->size()),
                       const_cast<png_bytep>(exif->data()));
}

struct WriteJob {
    const Image* image;
    PngFormat format;
    int largest_index;
    const std::vector<std::uint8_t>* exif;
    std::uint8_t* scratch;  // one row, for bilevel images
};

bool write_png(PngWriteSession& s, const WriteJob* job) {
    png_color colours[256];
    png_byte alpha[256];
    png_color_16 key;
    if (setjmp(png_jmpbuf(s.png))) return false;
    const Image& image = *job->image;
    png_set_write_fn(s.png, &s, append_to_buffer, flush_nothing);
    // libpng's own default refuses sides over a million pixels, which PNG allows and the
    // decoders give (a strip 2 million pixels wide); the reader takes what is written here.
    png_set_user_limits(s.png, kMaxPngSide, kMaxPngSide);
    // A profile that does not fit the pixels is dropped rather than failing the file.
    png_set_benign_errors(s.png, 1);
    const PngWriteSettings settings = png_write_settings(image.layout());
    png_set_compression_level(s.png, settings.zlib_level);
    png_set_compression_strategy(s.png, settings.zlib_strategy);
    png_set_filter(s.png, PNG_FILTER_TYPE_BASE, settings.filters);
    png_set_IHDR(s.png, s.info, static_cast<png_uint_32>(image.width()),
                 static_cast<png_uint_32>(image.height()), job->format.bit_depth,
                 job->format.color_type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE,
                 PNG_FILTER_TYPE_BASE);
    if (job->format.color_type == PNG_COLOR_TYPE_PALETTE)
        set_palette(s.png, s.info, image, job->format, job->largest_index, colours, alpha);
    set_colour_key(s.png, s.info, image, job->format, &key);
    set_display_info(s.png, s.info, image.display, job->exif);
    png_write_info(s.png, s.info);
    if (job->format.bit_depth < 8) png_set_packing(s.png);
    if (job->format.bit_depth == 16 && std::endian::native == std::endian::little)
        png_set_swap(s.png);
    for (int y = 0; y < image.height(); ++y) {
        const std::uint8_t* row = image.row(y);
        if (job->format.bilevel) {
            for (int x = 0; x < image.width(); ++x) job->scratch[x] = row[x] != 0;
            row = job->scratch;
        }
        png_write_row(s.png, row);
    }
    // Without the info struct: libpng 1.6 would write its eXIf a second time after the image
    // data, and everything the output holds is written before it.
    png_write_end(s.png, nullptr);
    return true;
}

}  // namespace

bool png_holds(Layout layout) {
    switch (layout) {
        case Layout::Bilevel:
        case Layout::Grey:
        case Layout::Grey16:
        case Layout::GreyAlpha:
        case Layout::GreyAlpha16:
        case Layout::Palette:
        case Layout::RGB:
        case Layout::RGB16:
        case Layout::RGBA:
        case Layout::RGBA16: return true;
        default: return false;
    }
}

PngWriteSettings png_write_settings(Layout layout) {
    // Palette and 1-bit rows gain nothing from prediction either (PNG's own advice for them).
    if (sample_type(layout) == SampleType::U16)
        return {kPngZlibLevel, Z_DEFAULT_STRATEGY, kPngWideRowFilters};
    return {kPngZlibLevel, Z_DEFAULT_STRATEGY, PNG_FILTER_NONE};
}

std::vector<std::uint8_t> encode_png(const Image& image) {
    ByteBuffer out;
    encode_png(image, out);
    return out.to_vector();
}

std::span<const std::uint8_t> encode_png(const Image& image, ByteBuffer& out) {
    if (image.empty()) throw ImageError("空の画像は PNG に保存できません");
    WriteJob job{&image, {}, 0, nullptr, nullptr};
    job.format = png_format(image, job.largest_index);
    std::vector<std::uint8_t> scratch(job.format.bilevel ? static_cast<std::size_t>(image.width()) : 0);
    job.scratch = scratch.data();
    const int orientation = image.display.orientation;
    std::vector<std::uint8_t> exif;
    if (orientation >= 2 && orientation <= 8) {
        const std::vector<std::uint8_t> payload = orientation_exif_payload(orientation);
        const std::span<const std::uint8_t> tiff = exif_tiff_data(payload);
        exif.assign(tiff.begin(), tiff.end());
    }
    job.exif = &exif;

    PngWriteSession s;
    s.out = &out;
    // A first guess; a buffer reused from an earlier file is usually large enough already.
    out.resize_uninitialised(std::max(out.capacity(), image.row_bytes() * 4 + (1u << 16)));
    s.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &s, on_write_error, on_write_warning);
    if (!s.png) throw ImageError("libpng を初期化できません");
    s.info = png_create_info_struct(s.png);
    if (!s.info) throw ImageError("libpng を初期化できません");
    if (!write_png(s, &job)) throw ImageError(s.error);
    out.shrink(s.used);
    return out;
}

}  // namespace velmora
