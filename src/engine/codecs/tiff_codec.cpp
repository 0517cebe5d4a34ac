// TIFF decoder through libtiff, reading the first page from memory with the layout kept.
#include "engine/codecs/codecs.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <tiffio.h>

#include "engine/codecs/jpeg_metadata.h"

namespace velmora {
namespace {

// No single libtiff allocation (codec state, a tile, a strip for the colour-converting path)
// beyond this, and no row or tile buffer of ours either; the image's own pixels are bounded
// by kMaxPixels.
constexpr tmsize_t kMaxLibtiffAllocation = tmsize_t{256} << 20;

// libtiff's RGBA reader zero-fills its strip (or tile) buffer whole once the first strip's
// data is found, before decoding a byte of it. Up to this size that costs little; above it the
// first strip must hold data enough to fill the buffer, so a short file claiming huge strips
// is refused instead of costing their size.
constexpr tmsize_t kUncheckedRgbaBuffer = tmsize_t{16} << 20;

// The bytes libtiff reads, handed to it as a memory-mapped file: strips and tiles are read in
// place, and every offset is checked against the size.
struct MemoryFile {
    std::span<const std::uint8_t> bytes;
    std::uint64_t position = 0;
    char error[512] = {};  // libtiff's first error: usually the one that explains the others
    int errors = 0;        // how many libtiff reported
};

MemoryFile& file_of(thandle_t handle) { return *static_cast<MemoryFile*>(handle); }

tmsize_t read_proc(thandle_t handle, void* out, tmsize_t size) {
    MemoryFile& f = file_of(handle);
    if (size <= 0 || f.position >= f.bytes.size()) return 0;
    const std::uint64_t n = std::min<std::uint64_t>(static_cast<std::uint64_t>(size),
                                                    f.bytes.size() - f.position);
    std::memcpy(out, f.bytes.data() + f.position, n);
    f.position += n;
    return static_cast<tmsize_t>(n);
}

tmsize_t write_proc(thandle_t, void*, tmsize_t) { return -1; }

toff_t seek_proc(thandle_t handle, toff_t offset, int whence) {
    MemoryFile& f = file_of(handle);
    std::uint64_t base = 0;
    if (whence == SEEK_CUR) base = f.position;
    if (whence == SEEK_END) base = f.bytes.size();
    if (offset > UINT64_MAX - base) return static_cast<toff_t>(-1);
    f.position = base + offset;  // past the end is allowed; reads there return nothing
    return f.position;
}

int close_proc(thandle_t) { return 0; }
toff_t size_proc(thandle_t handle) { return file_of(handle).bytes.size(); }

int map_proc(thandle_t handle, void** base, toff_t* size) {
    MemoryFile& f = file_of(handle);
    // Opened for reading only: libtiff never writes through the mapping.
    *base = const_cast<std::uint8_t*>(f.bytes.data());
    *size = f.bytes.size();
    return 1;
}

void unmap_proc(thandle_t, void*, toff_t) {}

void record_error(MemoryFile& f, const char* module, const char* message) {
    ++f.errors;
    if (f.error[0] != '\0') return;
    if (module && *module) std::snprintf(f.error, sizeof f.error, "%s: %s", module, message);
    else std::snprintf(f.error, sizeof f.error, "%s", message);
}

int on_error(TIFF*, void* user_data, const char* module, const char* format, va_list args) {
    char message[400];
    std::vsnprintf(message, sizeof message, format, args);
    record_error(*static_cast<MemoryFile*>(user_data), module, message);
    return 1;  // handled: nothing reaches libtiff's global handler (the terminal)
}

// libjpeg, inside libtiff's JPEG and old-style JPEG codecs, reports running out of data as a
// warning only and fills the rest with grey: that is missing data, an error here as in our
// own JPEG decoder. Other warnings are dropped.
int on_warning(TIFF*, void* user_data, const char* module, const char* format, va_list args) {
    char message[400];
    std::vsnprintf(message, sizeof message, format, args);
    if (std::strstr(message, "Premature end of JPEG") || std::strstr(message, "premature end of data segment"))
        record_error(*static_cast<MemoryFile*>(user_data), module, message);
    return 1;
}

struct TiffCloser {
    void operator()(TIFF* tif) const { TIFFClose(tif); }
};
struct OptionsFree {
    void operator()(TIFFOpenOptions* options) const { TIFFOpenOptionsFree(options); }
};

[[noreturn]] void fail(const MemoryFile& f, const std::string& fallback) {
    throw ImageError(f.error[0] != '\0' ? f.error : fallback);
}

// A buffer sized from the file's fields, refused before it is allocated when it is invalid or
// larger than the single-allocation cap.
std::size_t checked_buffer_size(tmsize_t bytes, const MemoryFile& f, const char* what) {
    if (bytes <= 0) fail(f, std::string("TIFF の") + what + "の大きさが不正です");
    if (bytes > kMaxLibtiffAllocation)
        throw ImageError(std::string("TIFF の") + what + "が大きすぎます（" + std::to_string(bytes) +
                         " バイト、上限 " + std::to_string(kMaxLibtiffAllocation) + " バイト）");
    return static_cast<std::size_t>(bytes);
}

// Pixel reading ends at libtiff's first reported error, even where the call itself went on.
void check_no_new_error(const MemoryFile& f, int errors_before) {
    if (f.errors > errors_before) fail(f, "TIFF 画像をデコードできません");
}

// How the file's samples become the image's: for each image channel the sample it comes from,
// and how its value is mapped.
struct SamplePlan {
    Layout layout = Layout::Grey;
    int bits = 8;                 // bits per sample in the file
    int samples_per_pixel = 1;
    int source_sample[4] = {0, 1, 2, 3};
    bool scale_to_byte = false;   // 1, 2 or 4 bits spread over 0..255 (grey, bilevel)
    bool narrow_to_byte = false;  // 16 bits kept as their high byte (alpha layouts)
    bool invert_first = false;    // min-is-white: 0 is white
    bool separate_planes = false;
    // Separate planes of Y, Cb and Cr (JPEG-compressed), made RGB once read: libtiff converts
    // interleaved JPEG data only. Cb and Cr hold one sample per chroma_h x chroma_v pixels.
    bool ycbcr_planes = false;
    int chroma_h = 1, chroma_v = 1;
    bool subsampled(int plane) const {
        return ycbcr_planes && plane > 0 && (chroma_h > 1 || chroma_v > 1);
    }
    // The image row is the file's row as it stands: one memcpy.
    bool as_stored() const {
        if (scale_to_byte || narrow_to_byte || invert_first || separate_planes) return false;
        if (bits != static_cast<int>(sample_size(sample_type(layout))) * 8) return false;
        if (channel_count(layout) != samples_per_pixel) return false;
        for (int c = 0; c < channel_count(layout); ++c)
            if (source_sample[c] != c) return false;
        return true;
    }
};

std::uint32_t sample_at(const std::uint8_t* row, std::size_t index, int bits) {
    switch (bits) {
        case 8: return row[index];
        case 16: {
            std::uint16_t v;
            std::memcpy(&v, row + index * 2, 2);  // libtiff has swapped to native order
            return v;
        }
        case 32: {
            std::uint32_t v;
            std::memcpy(&v, row + index * 4, 4);
            return v;
        }
        default: {  // 1, 2 or 4 bits, most significant first
            const std::size_t bit = index * static_cast<std::size_t>(bits);
            const unsigned shift = 8 - bits - static_cast<unsigned>(bit % 8);
            return (row[bit / 8] >> shift) & ((1u << bits) - 1);
        }
    }
}

void put_sample(std::uint8_t* out, std::size_t index, std::size_t size, std::uint32_t v) {
    switch (size) {
        case 1: out[index] = static_cast<std::uint8_t>(v); break;
        case 2: {
            const auto narrow = static_cast<std::uint16_t>(v);
            std::memcpy(out + index * 2, &narrow, 2);
            break;
        }
        default: std::memcpy(out + index * 4, &v, 4); break;
    }
}

std::uint32_t mapped_value(const SamplePlan& plan, std::uint32_t v, int channel) {
    const std::uint32_t max = plan.bits >= 32 ? UINT32_MAX : (1u << plan.bits) - 1;
    if (plan.invert_first && channel == 0) v = max - v;
    if (plan.scale_to_byte) return v * 255 / max;
    if (plan.narrow_to_byte) return v >> 8;
    return v;
}

// `count` pixels of a file row (all samples interleaved, or one plane's) into the image row
// from pixel `x`. `plane` is the sample a separate plane holds, or -1 for interleaved data.
void convert_run(const SamplePlan& plan, const std::uint8_t* source, int plane, int count,
                 std::uint8_t* image_row, int x) {
    const int channels = channel_count(plan.layout);
    const std::size_t size = sample_size(sample_type(plan.layout));
    if (plane < 0 && plan.as_stored()) {
        const std::size_t pixel = static_cast<std::size_t>(channels) * size;
        std::memcpy(image_row + static_cast<std::size_t>(x) * pixel, source,
                    static_cast<std::size_t>(count) * pixel);
        return;
    }
    for (int c = 0; c < channels; ++c) {
        if (plane >= 0 && plan.source_sample[c] != plane) continue;
        const std::size_t stride = plane >= 0 ? 1 : static_cast<std::size_t>(plan.samples_per_pixel);
        const std::size_t offset = plane >= 0 ? 0 : static_cast<std::size_t>(plan.source_sample[c]);
        for (int i = 0; i < count; ++i) {
            const std::uint32_t v = sample_at(source, static_cast<std::size_t>(i) * stride + offset, plan.bits);
            put_sample(image_row, (static_cast<std::size_t>(x) + i) * channels + c, size,
                       mapped_value(plan, v, c));
        }
    }
}

struct TiffFields {
    std::uint32_t width = 0, height = 0;
    std::uint16_t bits = 1, samples = 1, photometric = 0, planar = PLANARCONFIG_CONTIG;
    std::uint16_t sample_format = SAMPLEFORMAT_UINT, compression = COMPRESSION_NONE;
    std::uint16_t extra_count = 0, inkset = INKSET_CMYK;
    std::uint16_t chroma_h = 1, chroma_v = 1;  // YCbCr subsampling
};

TiffFields read_fields(TIFF* tif, const MemoryFile& f) {
    TiffFields t;
    if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &t.width) ||
        !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &t.height))
        fail(f, "TIFF 画像に幅または高さがありません");
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &t.bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &t.samples);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &t.planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &t.sample_format);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &t.compression);
    TIFFGetFieldDefaulted(tif, TIFFTAG_INKSET, &t.inkset);
    std::uint16_t* extra_types = nullptr;
    TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &t.extra_count, &extra_types);
    // libtiff guesses a missing photometric tag from the other fields, as readers do.
    if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &t.photometric))
        t.photometric = t.samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
    if (t.photometric == PHOTOMETRIC_YCBCR)
        TIFFGetFieldDefaulted(tif, TIFFTAG_YCBCRSUBSAMPLING, &t.chroma_h, &t.chroma_v);
    return t;
}

std::string describe(const TiffFields& t) {
    return "1 画素 " + std::to_string(t.samples) + " サンプル、" + std::to_string(t.bits) +
           " ビット、photometric " + std::to_string(t.photometric);
}

// The layout the file's samples keep, or nullopt where the library's RGBA conversion must
// speak for the file (subsampled YCbCr, CIE L*a*b*, LogLuv, old-style JPEG ...).
std::optional<SamplePlan> plan_for(const TiffFields& t) {
    SamplePlan plan;
    plan.bits = t.bits;
    plan.samples_per_pixel = t.samples;
    plan.separate_planes = t.planar == PLANARCONFIG_SEPARATE && t.samples > 1;
    const int colours = t.samples - std::min<int>(t.extra_count, t.samples);
    const bool alpha = t.extra_count > 0;
    const bool integer = t.sample_format == SAMPLEFORMAT_UINT || t.sample_format == SAMPLEFORMAT_INT;
    const auto unsupported = [&t]() -> std::optional<SamplePlan> {
        throw ImageError("対応していない TIFF の画素形式です（" + describe(t) + "）");
    };
    const auto with_alpha = [&](Layout layout, int alpha_sample) {
        plan.layout = layout;
        plan.source_sample[channel_count(layout) - 1] = alpha_sample;
        plan.narrow_to_byte = t.bits == 16;
        return plan;
    };
    switch (t.photometric) {
        case PHOTOMETRIC_MINISWHITE:
        case PHOTOMETRIC_MINISBLACK:
            if (colours != 1) return unsupported();
            plan.invert_first = t.photometric == PHOTOMETRIC_MINISWHITE;
            if (alpha) {
                if (!integer || (t.bits != 8 && t.bits != 16)) return unsupported();
                return with_alpha(Layout::GreyAlpha, 1);
            }
            if (t.sample_format == SAMPLEFORMAT_IEEEFP) {
                if (t.bits != 32) return unsupported();
                plan.invert_first = false;
                plan.layout = Layout::Float32;
                return plan;
            }
            if (!integer) return unsupported();
            switch (t.bits) {
                case 1: plan.layout = Layout::Bilevel; plan.scale_to_byte = true; return plan;
                case 2:
                case 4: plan.layout = Layout::Grey; plan.scale_to_byte = true; return plan;
                case 8: plan.layout = Layout::Grey; return plan;
                case 16: plan.layout = Layout::Grey16; return plan;
                case 32: plan.layout = Layout::Int32; plan.invert_first = false; return plan;
                default: return unsupported();
            }
        case PHOTOMETRIC_PALETTE:
            if (colours != 1 || alpha || !integer || t.bits > 8 || (t.bits & (t.bits - 1)))
                return unsupported();
            plan.layout = Layout::Palette;
            return plan;
        case PHOTOMETRIC_RGB:
            if (colours != 3 || !integer) return unsupported();
            if (alpha) {
                if (t.bits != 8 && t.bits != 16) return unsupported();
                return with_alpha(Layout::RGBA, 3);
            }
            if (t.bits == 8) plan.layout = Layout::RGB;
            else if (t.bits == 16) plan.layout = Layout::RGB16;
            else return unsupported();
            return plan;
        case PHOTOMETRIC_SEPARATED:
            if (t.inkset != INKSET_CMYK || colours != 4 || alpha || !integer || t.bits != 8)
                return unsupported();
            plan.layout = Layout::CMYK;
            return plan;
        case PHOTOMETRIC_YCBCR:
            // libtiff's JPEG codec turns interleaved YCbCr into RGB itself (set up by the
            // caller); separate planes are converted here.
            if (t.compression == COMPRESSION_JPEG && colours == 3 && !alpha && t.bits == 8) {
                plan.layout = Layout::RGB;
                plan.ycbcr_planes = plan.separate_planes;
                if (!plan.ycbcr_planes) return plan;
                const auto valid = [](int v) { return v == 1 || v == 2 || v == 4; };
                if (!valid(t.chroma_h) || !valid(t.chroma_v))
                    throw ImageError("TIFF の YCbCr サブサンプリングが不正です: " +
                                     std::to_string(t.chroma_h) + "x" + std::to_string(t.chroma_v));
                plan.chroma_h = t.chroma_h;
                plan.chroma_v = t.chroma_v;
                return plan;
            }
            return std::nullopt;
        default: return std::nullopt;
    }
}

// One line of a subsampled chroma plane (`count` pixels from `x`, one sample for every
// chroma_h of them) spread over the image row's channel `plane`.
void spread_chroma(const SamplePlan& plan, const std::uint8_t* line, int plane, int count,
                   std::uint8_t* image_row, int x) {
    for (int i = 0; i < count; ++i)
        image_row[static_cast<std::size_t>(x + i) * 3 + static_cast<std::size_t>(plane)] =
            line[i / plan.chroma_h];
}

// A subsampled chroma plane in strips: each strip holds one line for every chroma_v of its
// rows (libtiff's JPEG codec decodes it so), read line by line and spread over its rows.
void read_subsampled_strips(TIFF* tif, const MemoryFile& f, const SamplePlan& plan, int plane,
                            ByteBuffer& line, Image& image) {
    const auto height = static_cast<std::uint32_t>(image.height());
    const auto v = static_cast<std::uint32_t>(plan.chroma_v);
    std::uint32_t rows_per_strip = height;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
    rows_per_strip = std::clamp<std::uint32_t>(rows_per_strip, 1, height);
    for (std::uint32_t top = 0; top < height; top += rows_per_strip) {
        const std::uint32_t bottom = top + std::min(rows_per_strip, height - top);
        for (std::uint32_t l = 0; top + l * v < bottom; ++l) {
            if (TIFFReadScanline(tif, line.data(), top + l, static_cast<std::uint16_t>(plane)) < 0)
                fail(f, "TIFF のストリップを読み込めません");
            for (std::uint32_t y = top + l * v; y < std::min(top + (l + 1) * v, bottom); ++y)
                spread_chroma(plan, line.data(), plane, image.width(), image.row(static_cast<int>(y)), 0);
        }
    }
}

// Strips, row by row: libtiff decodes each row as it is asked for, so a file that ends early
// has cost the rows before the damage only. The row buffer is not zero-filled: the decoder
// writes what it decodes and nothing else is read.
void read_strips(TIFF* tif, const MemoryFile& f, const SamplePlan& plan, Image& image) {
    ByteBuffer row(checked_buffer_size(TIFFScanlineSize(tif), f, "走査線"));
    const int planes = plan.separate_planes ? plan.samples_per_pixel : 1;
    for (int plane = 0; plane < planes; ++plane) {
        if (plan.subsampled(plane)) {
            read_subsampled_strips(tif, f, plan, plane, row, image);
            continue;
        }
        for (int y = 0; y < image.height(); ++y) {
            if (TIFFReadScanline(tif, row.data(), static_cast<std::uint32_t>(y),
                                 static_cast<std::uint16_t>(plane)) < 0)
                fail(f, "TIFF のストリップを読み込めません");
            convert_run(plan, row.data(), plan.separate_planes ? plane : -1, image.width(),
                        image.row(y), 0);
        }
    }
}

void read_tiles(TIFF* tif, const MemoryFile& f, const SamplePlan& plan, Image& image) {
    std::uint32_t tile_width = 0, tile_height = 0;
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tile_width);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &tile_height);
    const tmsize_t tile_row_bytes = TIFFTileRowSize(tif);
    if (tile_width == 0 || tile_height == 0 || tile_row_bytes <= 0)
        fail(f, "TIFF のタイルの大きさが不正です");
    // Every byte of a tile that is read was written by the decoder, or the read fails.
    ByteBuffer tile(checked_buffer_size(TIFFTileSize(tif), f, "タイル"));
    const int planes = plan.separate_planes ? plan.samples_per_pixel : 1;
    const auto w = static_cast<std::uint32_t>(image.width());
    const auto h = static_cast<std::uint32_t>(image.height());
    for (int plane = 0; plane < planes; ++plane) {
        // A subsampled chroma tile holds one line for every chroma_v rows.
        const std::uint32_t lines_per_row = plan.subsampled(plane) ? static_cast<std::uint32_t>(plan.chroma_v) : 1;
        for (std::uint32_t ty = 0; ty < h; ty += tile_height) {
            for (std::uint32_t tx = 0; tx < w; tx += tile_width) {
                if (TIFFReadTile(tif, tile.data(), tx, ty, 0, static_cast<std::uint16_t>(plane)) < 0)
                    fail(f, "TIFF のタイルを読み込めません");
                const std::uint32_t rows = std::min(tile_height, h - ty);
                const auto columns = static_cast<int>(std::min(tile_width, w - tx));
                for (std::uint32_t r = 0; r < rows; ++r) {
                    const std::uint8_t* line =
                        tile.data() + static_cast<std::size_t>(r / lines_per_row) * tile_row_bytes;
                    std::uint8_t* out = image.row(static_cast<int>(ty + r));
                    if (plan.subsampled(plane))
                        spread_chroma(plan, line, plane, columns, out, static_cast<int>(tx));
                    else
                        convert_run(plan, line, plan.separate_planes ? plane : -1, columns, out,
                                    static_cast<int>(tx));
                }
            }
        }
    }
}

// TIFF's YCbCr to RGB with the file's coefficients and reference black and white (JPEG's full
// range where the tags are absent), the arithmetic of libtiff's own RGBA reader.
class YCbCrToRgb {
public:
    explicit YCbCrToRgb(TIFF* tif) {
        float* luma = nullptr;
        float* reference = nullptr;
        TIFFGetFieldDefaulted(tif, TIFFTAG_YCBCRCOEFFICIENTS, &luma);
        TIFFGetFieldDefaulted(tif, TIFFTAG_REFERENCEBLACKWHITE, &reference);
        if (!luma || !reference || !std::isfinite(luma[0]) || !std::isfinite(luma[1]) ||
            !std::isfinite(luma[2]) || luma[1] == 0)
            throw ImageError("TIFF の YCbCr 係数が不正です");
        for (int i = 0; i < 6; ++i)
            if (!std::isfinite(reference[i])) throw ImageError("TIFF の基準の黒と白（ReferenceBlackWhite）が不正です");
        const double red = luma[0], green = luma[1], blue = luma[2];
        const double cr_to_r = 2 - 2 * red, cb_to_b = 2 - 2 * blue;
        for (int code = 0; code < 256; ++code) {
            const double cb = scaled(code, reference[2], reference[3], 127);
            const double cr = scaled(code, reference[4], reference[5], 127);
            _y[code] = scaled(code, reference[0], reference[1], 255);
            _r_of_cr[code] = cr_to_r * cr;
            _b_of_cb[code] = cb_to_b * cb;
            _g_of_cr[code] = -red * cr_to_r / green * cr;
            _g_of_cb[code] = -blue * cb_to_b / green * cb;
        }
    }

    // Each pixel's Y, Cb, Cr (channels 0, 1, 2) replaced by its R, G, B.
    void convert(Image& image) const {
        for (int y = 0; y < image.height(); ++y) {
            std::uint8_t* p = image.row(y);
            for (int x = 0; x < image.width(); ++x, p += 3) {
                const double luma = _y[p[0]];
                const std::uint8_t cb = p[1], cr = p[2];
                p[0] = to_byte(luma + _r_of_cr[cr]);
                p[1] = to_byte(luma + _g_of_cr[cr] + _g_of_cb[cb]);
                p[2] = to_byte(luma + _b_of_cb[cb]);
            }
        }
    }

private:
    // A code between reference black and white mapped onto 0..range (libtiff's Code2V).
    static double scaled(int code, double black, double white, double range) {
        const double span = white - black != 0 ? white - black : 1;
        return (code - black) * range / span;
    }
    static std::uint8_t to_byte(double v) {
        return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
    }

    double _y[256], _r_of_cr[256], _b_of_cb[256], _g_of_cr[256], _g_of_cb[256];
};

// Colour maps hold 16-bit values. One whose every entry is below 256 was written with 8-bit
// values (a common writer's mistake), and is read as such, as libtiff's own tools decide.
std::vector<PaletteEntry> read_colormap(TIFF* tif, const MemoryFile& f, int bits) {
    std::uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
    if (!TIFFGetField(tif, TIFFTAG_COLORMAP, &red, &green, &blue))
        fail(f, "パレット TIFF にカラーマップがありません");
    const std::size_t count = std::size_t{1} << bits;
    const auto below_256 = [](const std::uint16_t* map, std::size_t n) {
        return std::all_of(map, map + n, [](std::uint16_t v) { return v < 256; });
    };
    const int shift = below_256(red, count) && below_256(green, count) && below_256(blue, count) ? 0 : 8;
    std::vector<PaletteEntry> palette(count);
    for (std::size_t i = 0; i < count; ++i)
        palette[i] = {static_cast<std::uint8_t>(red[i] >> shift), static_cast<std::uint8_t>(green[i] >> shift),
                      static_cast<std::uint8_t>(blue[i] >> shift), 255};
    return palette;
}

// At most how many bytes one stored byte decodes to: PackBits repeats a byte 128 times for
// two, Deflate reaches 1032:1; the others are given a generous bound.
std::uint64_t max_expansion(std::uint16_t compression) {
    switch (compression) {
        case COMPRESSION_NONE: return 1;
        case COMPRESSION_PACKBITS: return 64;
        case COMPRESSION_DEFLATE:
        case COMPRESSION_ADOBE_DEFLATE: return 1032;
        default: return 4096;
    }
}

// The buffer libtiff's RGBA reader will zero-fill before it decodes its first strip or tile:
// within the cap, and above kUncheckedRgbaBuffer only when that first strip's stored bytes
// can fill it.
void check_rgba_buffer(TIFF* tif, const MemoryFile& f, const TiffFields& t) {
    const bool tiled = TIFFIsTiled(tif);
    const char* what = tiled ? "タイル" : "ストリップ";
    const std::size_t one = checked_buffer_size(tiled ? TIFFTileSize(tif) : TIFFStripSize(tif), f, what);
    const std::size_t planes = t.planar == PLANARCONFIG_SEPARATE ? (t.extra_count > 0 ? 4 : 3) : 1;
    const std::size_t buffer = one * planes;  // one is within the cap: no overflow
    checked_buffer_size(static_cast<tmsize_t>(buffer), f, what);
    if (buffer <= static_cast<std::size_t>(kUncheckedRgbaBuffer)) return;
    const std::uint64_t ratio = max_expansion(t.compression);
    const std::uint64_t stored = TIFFGetStrileByteCount(tif, 0);
    if (stored < (one + ratio - 1) / ratio)
        throw ImageError(std::string("TIFF の最初の") + what + "は " + std::to_string(stored) +
                         " バイトしかなく、サンプルの " + std::to_string(one) + " バイトに足りません");
}

// RGBA pixels packed into RGB in their own memory.
Image without_alpha(Image&& rgba) {
    const int width = rgba.width(), height = rgba.height();
    const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    ByteBuffer bytes = std::move(rgba).take_buffer();
    std::uint8_t* p = bytes.data();
    // Byte by byte forwards: each byte is written below where it is read from.
    for (std::size_t i = 0; i < pixels; ++i)
        for (std::size_t c = 0; c < 3; ++c) p[3 * i + c] = p[4 * i + c];
    bytes.shrink(3 * pixels);
    return Image::from_samples(width, height, Layout::RGB, std::move(bytes));
}

// The library's conversion to 8-bit RGBA, in stored order (not turned by the orientation
// tag): RGB when the file has no alpha, RGBA when it has. The reader stops at the first strip
// or tile that fails, and any error libtiff reports fails the file: no picture is made from
// the strips before the damage.
Image read_through_rgba(TIFF* tif, const MemoryFile& f, const TiffFields& t, ByteBuffer spare) {
    char message[1024] = {};
    if (!TIFFRGBAImageOK(tif, message)) throw ImageError(std::string("対応していない TIFF 画像です: ") + message);
    check_rgba_buffer(tif, f, t);
    TIFFRGBAImage reader{};
    const int errors_before = f.errors;
    if (!TIFFRGBAImageBegin(&reader, tif, /*stoponerr=*/1, message))
        throw ImageError(std::string("対応していない TIFF 画像です: ") + message);
    reader.req_orientation = reader.orientation;  // keep the stored order
    Image image = Image::uninitialised(static_cast<int>(t.width), static_cast<int>(t.height),
                                       Layout::RGBA, std::move(spare));
    // libtiff packs each pixel as A<<24 | B<<16 | G<<8 | R, which is R, G, B, A in memory on
    // the little-endian machines this runs on.
    const int ok = TIFFRGBAImageGet(&reader, reinterpret_cast<std::uint32_t*>(image.bytes().data()),
                                    t.width, t.height);
    TIFFRGBAImageEnd(&reader);
    if (!ok) fail(f, "TIFF 画像をデコードできません");
    check_no_new_error(f, errors_before);
    if (t.extra_count > 0) return image;
    return without_alpha(std::move(image));
}

DisplayInfo read_display_info(TIFF* tif) {
    DisplayInfo info;
    std::uint16_t orientation = ORIENTATION_TOPLEFT;
    if (TIFFGetField(tif, TIFFTAG_ORIENTATION, &orientation) && orientation >= 1 && orientation <= 8)
        info.orientation = orientation;
    std::uint32_t size = 0;
    void* profile = nullptr;
    if (TIFFGetField(tif, TIFFTAG_ICCPROFILE, &size, &profile) && profile)
        info.icc_profile = sound_icc_profile({static_cast<const std::uint8_t*>(profile), size});
    return info;
}

}  // namespace

Image decode_tiff(std::span<const std::uint8_t> bytes, ByteBuffer spare) {
    MemoryFile file;
    file.bytes = bytes;
    std::unique_ptr<TIFFOpenOptions, OptionsFree> options(TIFFOpenOptionsAlloc());
    if (!options) throw ImageError("libtiff を初期化できません");
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), on_error, &file);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), on_warning, &file);
    TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), kMaxLibtiffAllocation);
    std::unique_ptr<TIFF, TiffCloser> tif(
        TIFFClientOpenExt("TIFF", "r", &file, read_proc, write_proc, seek_proc, close_proc,
                          size_proc, map_proc, unmap_proc, options.get()));
    if (!tif) fail(file, "TIFF データを開けません");

    const TiffFields fields = read_fields(tif.get(), file);
    check_image_size(fields.width, fields.height);
    if (fields.photometric == PHOTOMETRIC_YCBCR && fields.compression == COMPRESSION_JPEG)
        TIFFSetField(tif.get(), TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);

    const std::optional<SamplePlan> plan = plan_for(fields);
    Image image;
    if (!plan) {
        image = read_through_rgba(tif.get(), file, fields, std::move(spare));
    } else {
        image = Image::uninitialised(static_cast<int>(fields.width), static_cast<int>(fields.height),
                                     plan->layout, std::move(spare));
        if (plan->layout == Layout::Palette) image.palette = read_colormap(tif.get(), file, plan->bits);
        const int errors_before = file.errors;
        if (TIFFIsTiled(tif.get())) read_tiles(tif.get(), file, *plan, image);
        else read_strips(tif.get(), file, *plan, image);
        check_no_new_error(file, errors_before);
        if (plan->ycbcr_planes) YCbCrToRgb(tif.get()).convert(image);
    }
    image.display = read_display_info(tif.get());
    return image;
}

}  // namespace velmora
