// The floor of a PNG batch: libpng's own read of one file and a write of its crop, nothing
// else, at the settings velmora's PNG writer uses. One process per file, as the bench starts
// it, two at a time.
//
//   velmora_png_floor IN OUT LEFT TOP RIGHT BOTTOM
//   velmora_png_floor study LEVELS INDEX   zlib levels (e.g. 1369) x row filters on the crops
//                                          of the corpus's files, in this process: seconds
//                                          and bytes of each
#include <chrono>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <png.h>
#include <string>
#include <vector>
#include <zlib.h>

#include "engine/codecs/codecs.h"

namespace {

struct Raster {
    png_uint_32 width = 0, height = 0;
    int color_type = 0, bit_depth = 0;
    std::vector<png_color> palette;
    std::vector<png_byte> alpha;
    std::vector<png_byte> pixels;  // one byte per sample (palette indices unpacked)
    std::size_t row_bytes = 0;
};

bool read_png(const char* path, Raster& r) {
    FILE* file = std::fopen(path, "rb");
    if (!file) return false;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(file);
        return false;
    }
    png_init_io(png, file);
    png_read_info(png, info);
    r.width = png_get_image_width(png, info);
    r.height = png_get_image_height(png, info);
    r.color_type = png_get_color_type(png, info);
    r.bit_depth = png_get_bit_depth(png, info);
    if (r.bit_depth < 8) png_set_packing(png);
    png_colorp colours = nullptr;
    int count = 0;
    if (png_get_PLTE(png, info, &colours, &count)) r.palette.assign(colours, colours + count);
    png_bytep alpha = nullptr;
    int alpha_count = 0;
    if (png_get_tRNS(png, info, &alpha, &alpha_count, nullptr) && alpha)
        r.alpha.assign(alpha, alpha + alpha_count);
    png_read_update_info(png, info);
    r.row_bytes = png_get_rowbytes(png, info);
    r.pixels.resize(r.row_bytes * r.height);
    for (png_uint_32 y = 0; y < r.height; ++y) png_read_row(png, r.pixels.data() + y * r.row_bytes, nullptr);
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(file);
    return true;
}

struct Box {
    png_uint_32 left, top, right, bottom;
};

void append(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<std::vector<png_byte>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

bool write_crop(const Raster& r, const Box& box, int level, int strategy, int filters,
                std::vector<png_byte>& out) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, &out, append, nullptr);
    png_set_compression_level(png, level);
    png_set_compression_strategy(png, strategy);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, filters);
    png_set_IHDR(png, info, box.right - box.left, box.bottom - box.top, r.bit_depth, r.color_type,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
    if (!r.palette.empty())
        png_set_PLTE(png, info, r.palette.data(), static_cast<int>(r.palette.size()));
    if (!r.alpha.empty())
        png_set_tRNS(png, info, r.alpha.data(), static_cast<int>(r.alpha.size()), nullptr);
    png_write_info(png, info);
    if (r.bit_depth < 8) png_set_packing(png);
    const std::size_t pixel_bytes = r.row_bytes / r.width;
    for (png_uint_32 y = box.top; y < box.bottom; ++y)
        png_write_row(png, r.pixels.data() + y * r.row_bytes + box.left * pixel_bytes);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

velmora::Layout layout_of(const Raster& r) {
    switch (r.color_type) {
        case PNG_COLOR_TYPE_PALETTE: return velmora::Layout::Palette;
        case PNG_COLOR_TYPE_RGB_ALPHA: return velmora::Layout::RGBA;
        case PNG_COLOR_TYPE_GRAY: return velmora::Layout::Grey;
        case PNG_COLOR_TYPE_GRAY_ALPHA: return velmora::Layout::GreyAlpha;
        default: return velmora::Layout::RGB;
    }
}

int crop_one(char** argv) {
    Raster r;
    if (!read_png(argv[1], r)) return 1;
    const Box box{static_cast<png_uint_32>(std::atoi(argv[3])), static_cast<png_uint_32>(std::atoi(argv[4])),
                  static_cast<png_uint_32>(std::atoi(argv[5])), static_cast<png_uint_32>(std::atoi(argv[6]))};
    const velmora::PngWriteSettings s = velmora::png_write_settings(layout_of(r));
    std::vector<png_byte> out;
    if (!write_crop(r, box, s.zlib_level, s.zlib_strategy, s.filters, out)) return 1;
    FILE* file = std::fopen(argv[2], "wb");
    if (!file) return 1;
    const bool ok = std::fwrite(out.data(), 1, out.size(), file) == out.size();
    return std::fclose(file) == 0 && ok ? 0 : 1;
}

// The files and crops of the PNG corpus's index (bench-corpus/png/index.txt).
int study(const char* levels_text, const char* list) {
    struct Entry {
        Raster raster;
        Box box;
    };
    std::vector<Entry> entries;
    FILE* in = std::fopen(list, "r");
    if (!in) return 1;
    char path[4096];
    Box b{};
    int version = 0;
    unsigned long long pixels = 0;
    if (std::fscanf(in, "%d", &version) != 1) return 1;
    while (std::fscanf(in, "%4095s %u %u %u %u %llu", path, &b.left, &b.top, &b.right, &b.bottom,
                       &pixels) == 6) {
        Entry e;
        if (!read_png(path, e.raster)) return 1;
        e.box = b;
        entries.push_back(std::move(e));
    }
    std::fclose(in);
    const struct {
        const char* name;
        int filters;
    } filter_sets[] = {{"none", PNG_FILTER_NONE}, {"sub", PNG_FILTER_SUB}, {"up", PNG_FILTER_UP},
                       {"paeth", PNG_FILTER_PAETH}, {"all (adaptive)", PNG_ALL_FILTERS}};
    std::printf("  %-6s %-16s %-10s %10s %12s\n", "level", "filters", "layouts", "seconds", "bytes");
    for (const char* p = levels_text; *p; ++p) {
        if (*p < '0' || *p > '9') continue;
        const int level = *p - '0';
        for (const auto& f : filter_sets)
            for (const bool palette : {false, true}) {
                double seconds = 0;
                std::size_t bytes = 0;
                for (const Entry& e : entries) {
                    if ((e.raster.color_type == PNG_COLOR_TYPE_PALETTE) != palette) continue;
                    std::vector<png_byte> out;
                    const auto start = std::chrono::steady_clock::now();
                    write_crop(e.raster, e.box, level, Z_DEFAULT_STRATEGY, f.filters, out);
                    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                    bytes += out.size();
                }
                std::printf("  %-6d %-16s %-10s %10.3f %12zu\n", level, f.name,
                            palette ? "palette" : "RGB(A)", seconds, bytes);
                std::fflush(stdout);
            }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "study") == 0) return study(argv[2], argv[3]);
    if (argc == 7) return crop_one(argv);
    std::fprintf(stderr, "usage: velmora_png_floor IN OUT LEFT TOP RIGHT BOTTOM | study LEVELS LIST\n");
    return 2;
}
