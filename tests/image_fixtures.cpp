// Test image files written by the libraries themselves.
#include "image_fixtures.h"

#include <csetjmp>
#include <cstring>
#include <stdexcept>
#include <string>

#include "test_support.h"

namespace velmora::test {
namespace {

// Appends the low `bytes` bytes of value, least significant first; for example, 2835 with 4 bytes
// appends 0x13, 0x0B, 0x00, 0x00.
void put_le(Bytes& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// libpng's write callback: the io pointer is the Bytes that write_png hands to png_set_write_fn,
// so every chunk libpng emits lands at the end of that vector.
void append_to_vector(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

// libpng reports an error by jumping back to this setjmp, so any failure in the calls below
// returns false here; encode_png then frees both structs and throws.
bool write_png(const PngPicture& p, Bytes& out, png_structp png, png_infop info) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_write_fn(png, &out, append_to_vector, nullptr);
    png_set_IHDR(png, info, p.width, p.height, p.bit_depth, p.color_type,
                 p.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (!p.palette.empty())
        png_set_PLTE(png, info, p.palette.data(), static_cast<int>(p.palette.size()));
    if (!p.palette_alpha.empty())
        png_set_tRNS(png, info, p.palette_alpha.data(), static_cast<int>(p.palette_alpha.size()),
                     nullptr);
    // A tRNS chunk from palette_alpha for palette pictures, or from the single transparent colour
    // for grey and RGB ones.
    if (p.transparent_colour) png_set_tRNS(png, info, nullptr, 0, &*p.transparent_colour);
    png_write_info(png, info);
    // Set after png_write_info so that png_write_image makes the seven Adam7 passes itself from
    // the full rows in p.rows.
    if (p.interlaced) png_set_interlace_handling(png);
    std::vector<png_bytep> rows;
    // libpng takes non-const row pointers; the rows point into p.rows, which outlives the write.
    for (const Bytes& row : p.rows) rows.push_back(const_cast<png_bytep>(row.data()));
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    return true;
}

// giflib's output function: UserData is the Bytes given to EGifOpen, and returning the full length
// tells giflib that every byte was taken.
int append_gif_bytes(GifFileType* gif, const GifByteType* data, int length) {
    auto* out = static_cast<Bytes*>(gif->UserData);
    out->insert(out->end(), data, data + length);
    return length;
}

// Rows of a frame in the order the file stores them.
std::vector<int> stored_row_order(int height, bool interlaced) {
    std::vector<int> order;
    if (!interlaced) {
        for (int y = 0; y < height; ++y) order.push_back(y);
        return order;
    }
    // The four GIF interlace passes. For a height of 5 this gives rows 0, 4, 2, 1, 3.
    for (auto [start, step] : {std::pair{0, 8}, {4, 8}, {2, 4}, {1, 2}})
        for (int y = start; y < height; y += step) order.push_back(y);
    return order;
}

void write_gif_frame(GifFileType* gif, const GifFrame& f) {
    // A graphics control extension is written only for a frame with a transparent index, and it
    // comes before that frame's image descriptor.
    if (f.transparent != NO_TRANSPARENT_COLOR) {
        GraphicsControlBlock control{};
        control.TransparentColor = f.transparent;
        GifByteType block[4];
        EGifGCBToExtension(&control, block);
        EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, block);
    }
    ColorMapObject* local =
        f.local_palette.empty()
            ? nullptr
            : GifMakeMapObject(static_cast<int>(f.local_palette.size()), f.local_palette.data());
    const int put = EGifPutImageDesc(gif, f.left, f.top, f.width, f.height, f.interlaced, local);
    GifFreeMapObject(local);
    if (put == GIF_ERROR) throw std::runtime_error("EGifPutImageDesc failed");
    // A copy, because EGifPutLine takes a non-const pointer; each line is taken from the natural
    // row-major pixels at the stored row's index.
    Bytes pixels = f.pixels;
    for (int y : stored_row_order(f.height, f.interlaced))
        if (EGifPutLine(gif, pixels.data() + y * f.width, f.width) == GIF_ERROR)
            throw std::runtime_error("EGifPutLine failed");
}

void put_packed(Bytes& row, std::size_t index, int bits, std::uint32_t v) {
    // 8-, 16- and 32-bit samples fill whole bytes; narrower ones are ORed into a zeroed row, most
    // significant bits first.
    if (bits == 8) row[index] = static_cast<std::uint8_t>(v);
    else if (bits == 16) std::memcpy(&row[index * 2], &v, 2);  // native order, as libtiff takes it
    else if (bits == 32) std::memcpy(&row[index * 4], &v, 4);
    else {
        // For 2-bit samples at index 5: bit 10, so byte 1, shifted left by 8 - 2 - 2 = 4.
        const std::size_t bit = index * static_cast<std::size_t>(bits);
        row[bit / 8] |= static_cast<std::uint8_t>(v << (8 - bits - bit % 8));
    }
}

// One row (or one tile row of `count` pixels from `x0`) of sample plane `plane` (-1 = all).
Bytes packed_row(const TiffPicture& p, std::uint32_t y, std::uint32_t x0, std::uint32_t count, int plane) {
    // With plane -1, every sample of a pixel is interleaved; with a plane number, only that sample
    // is written, as separate planar storage needs.
    const int per_pixel = plane < 0 ? p.samples : 1;
    // Bits are rounded up to whole bytes: three 3-bit samples take 9 bits and so 2 bytes.
    Bytes row((static_cast<std::size_t>(count) * per_pixel * p.bits + 7) / 8, 0);
    for (std::uint32_t i = 0; i < count; ++i)
        for (int s = 0; s < per_pixel; ++s) {
            const std::uint32_t x = x0 + i;
            // Positions past the picture's edge, in tiles that overhang it, are written as 0.
            const std::uint32_t v = x < p.width && y < p.height ? p.at(x, y, plane < 0 ? s : plane) : 0;
            put_packed(row, static_cast<std::size_t>(i) * per_pixel + s, p.bits, v);
        }
    return row;
}

void write_page(TIFF* tif, const TiffPicture& p, int page) {
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, p.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, p.height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, p.bits);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, p.samples);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, p.photometric);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, p.compression);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, p.planar);
    if (p.extra_samples) {
        const std::uint16_t types[] = {EXTRASAMPLE_ASSOCALPHA};
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, types);
    }
    if (p.orientation) TIFFSetField(tif, TIFFTAG_ORIENTATION, p.orientation);
    if (!p.icc.empty()) TIFFSetField(tif, TIFFTAG_ICCPROFILE, static_cast<std::uint32_t>(p.icc.size()), p.icc.data());
    if (p.photometric == PHOTOMETRIC_PALETTE) {
        // One entry per possible index, so 2^bits entries. With 16-bit values the red ramp i * 257
        // takes 255 to 65535, and green and blue are constants; colormap_8bit keeps every value
        // within 0..255.
        std::vector<std::uint16_t> r(1u << p.bits), g(r.size()), b(r.size());
        for (std::size_t i = 0; i < r.size(); ++i) r[i] = static_cast<std::uint16_t>(i * 257), g[i] = 0x1234, b[i] = 0xFF00;
        if (p.colormap_8bit)
            for (std::size_t i = 0; i < r.size(); ++i) r[i] = static_cast<std::uint16_t>(i), g[i] = 0x12, b[i] = 0xFF;
        TIFFSetField(tif, TIFFTAG_COLORMAP, r.data(), g.data(), b.data());
    }
    if (p.compression == COMPRESSION_JPEG) TIFFSetField(tif, TIFFTAG_JPEGQUALITY, 95);
    // libtiff turns the RGB rows it is given into subsampled YCbCr, as scanners write.
    if (p.compression == COMPRESSION_JPEG && p.photometric == PHOTOMETRIC_YCBCR)
        TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    // For several pages, each directory is marked as a page and carries its own number and the
    // total.
    if (p.pages > 1) {
        TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
        TIFFSetField(tif, TIFFTAG_PAGENUMBER, page, p.pages);
    }
    const int planes = p.planar == PLANARCONFIG_SEPARATE ? p.samples : 1;
    // Tiles are square, p.tile on each side. With width 40 and tile 16, tiles start at x = 0, 16
    // and 32, and columns 40..47 of the last tile are zero padding.
    if (p.tile) {
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, p.tile);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, p.tile);
        for (int plane = 0; plane < planes; ++plane)
            for (std::uint32_t ty = 0; ty < p.height; ty += p.tile)
                for (std::uint32_t tx = 0; tx < p.width; tx += p.tile) {
                    Bytes tile;
                    for (std::uint32_t r = 0; r < p.tile; ++r) {
                        const Bytes row = packed_row(p, ty + r, tx, p.tile, planes > 1 ? plane : -1);
                        tile.insert(tile.end(), row.begin(), row.end());
                    }
                    if (TIFFWriteTile(tif, tile.data(), tx, ty, 0, static_cast<std::uint16_t>(plane)) < 0)
                        throw std::runtime_error("TIFFWriteTile failed");
                }
    } else {
        // For strips, each row goes through TIFFWriteScanline in order; with separate planes, all
        // rows of plane 0 come before those of plane 1.
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, p.rows_per_strip);
        for (int plane = 0; plane < planes; ++plane)
            for (std::uint32_t y = 0; y < p.height; ++y) {
                Bytes row = packed_row(p, y, 0, p.width, planes > 1 ? plane : -1);
                if (TIFFWriteScanline(tif, row.data(), y, static_cast<std::uint16_t>(plane)) < 0)
                    throw std::runtime_error("TIFFWriteScanline failed");
            }
    }
}

}  // namespace

Bytes encode_png(const PngPicture& p) {
    Bytes out;
    // The structs are destroyed before any throw, whether write_png succeeded or not.
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    const bool ok = write_png(p, out, png, info);
    png_destroy_write_struct(&png, &info);
    if (!ok) throw std::runtime_error("test PNG could not be written");
    return out;
}

Bytes encode_gif(const GifPicture& p) {
    Bytes out;
    int error = 0;
    GifFileType* gif = EGifOpen(&out, append_gif_bytes, &error);
    // Forces the GIF89a header that the graphics control extensions need.
    EGifSetGifVersion(gif, true);
    ColorMapObject* global = GifMakeMapObject(static_cast<int>(p.palette.size()), p.palette.data());
    // An 8-bit colour resolution and one global map; the map is freed once the screen descriptor
    // has taken it.
    EGifPutScreenDesc(gif, p.width, p.height, 8, p.background, global);
    GifFreeMapObject(global);
    for (const GifFrame& f : p.frames) write_gif_frame(gif, f);
    EGifCloseFile(gif, &error);
    return out;
}

// p is taken by value because its value function is replaced after the first page. libtiff writes
// to a path, so the file goes into a temporary folder and is read back.
Bytes tiff_bytes(TiffPicture p) {
    TempDir dir;
    const std::string path = dir.file("fixture.tif");
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    if (!tif) throw std::runtime_error("TIFFOpen failed");
    for (int page = 0; page < p.pages; ++page) {
        write_page(tif, p, page);
        // Closes this page's directory, so the next write_page call starts a new one.
        TIFFWriteDirectory(tif);
        // Later pages hold other pixels, so reading one of them would show.
        p.value = [](std::uint32_t, std::uint32_t, int) { return 99u; };
    }
    TIFFClose(tif);
    return read_bytes(path);
}

Bytes encode_bmp(const BmpPicture& p) {
    Bytes info;
    // A 12-byte core header stores width and height in 2 bytes each and has no compression or
    // colour-count fields.
    if (p.header_size == 12) {
        put_le(info, 12, 4), put_le(info, p.width, 2), put_le(info, p.height, 2);
        put_le(info, 1, 2), put_le(info, p.bit_count, 2);
    } else {
        put_le(info, p.header_size, 4), put_le(info, p.width, 4), put_le(info, p.height, 4);
        put_le(info, 1, 2), put_le(info, p.bit_count, 2), put_le(info, p.compression, 4);
        put_le(info, static_cast<std::uint32_t>(p.pixels.size()), 4);
        put_le(info, 2835, 4), put_le(info, 2835, 4), put_le(info, p.colours_used, 4),
            put_le(info, 0, 4);
        // Masks for larger headers follow the first 40 bytes; resize then pads the header with
        // zeros up to header_size.
        if (p.header_size > 40)
            for (std::uint32_t mask : p.masks) put_le(info, mask, 4);
        info.resize(p.header_size, 0);
        // With a 40-byte header, the masks come after it as separate bitfield masks.
        if (p.header_size == 40)
            for (std::uint32_t mask : p.masks) put_le(info, mask, 4);
    }
    for (const auto& c : p.palette) {
        // Colour table entries are stored blue, green, red, with a zero fourth byte except after
        // the 12-byte header.
        info.insert(info.end(), {c[2], c[1], c[0]});
        if (p.header_size != 12) info.push_back(0);
    }
    Bytes out = {'B', 'M'};
    // The size is the 14-byte file header plus headers, palette and pixels: a 40-byte header with
    // no palette and 4 pixel bytes gives 58, and the pixel offset written next is 54.
    put_le(out, static_cast<std::uint32_t>(14 + info.size() + p.pixels.size()), 4);
    put_le(out, 0, 4);
    put_le(out, static_cast<std::uint32_t>(14 + info.size()), 4);
    out.insert(out.end(), info.begin(), info.end());
    out.insert(out.end(), p.pixels.begin(), p.pixels.end());
    return out;
}

}  // namespace velmora::test
