// The codecs: format sniffing, decoding by content, JPEG encoding.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/image.h"

namespace velmora {

enum class ImageFormat { Unknown, Jpeg, Png, Gif, WebP, Bmp, Tiff, Pnm };

// Recognises the format by the file's first bytes; never by its name.
ImageFormat sniff_format(std::span<const std::uint8_t> bytes);

// Decodes by content. Throws ImageError with the codec's description on any failure,
// including data that is truncated or claims more pixels than kMaxPixels. The image's pixel
// memory is taken from `spare` when it is large enough (a worker's buffer from its last file).
// Every decoder writes each byte of the image it returns, so the memory is never zero-filled
// first; a file that ends early fails having touched only the rows it decoded.
Image decode_image(std::span<const std::uint8_t> bytes, ByteBuffer spare = {});

// Reads a whole file. Throws ImageError with the system's description ("No such file or
// directory", ...) when it cannot be opened or read.
std::vector<std::uint8_t> read_file_bytes(const std::string& path);

// The same into `into`, reusing its memory; returns the bytes read.
std::span<const std::uint8_t> read_file_bytes(const std::string& path, ByteBuffer& into);

// read_file_bytes + decode_image; the file is closed before decoding starts.
Image read_image_file(const std::string& path);

// Per-format decoders; each expects its own format and throws ImageError otherwise.
Image decode_jpeg(std::span<const std::uint8_t> bytes, ByteBuffer spare = {});
// Every PNG colour type and depth in a layout of its own: 16-bit samples stay 16-bit, grey
// below 8 bits is spread over 0..255 (1-bit as bilevel), a palette keeps its table with the
// alpha of tRNS, and the tRNS of a grey or RGB file becomes the image's colour key.
Image decode_png(std::span<const std::uint8_t> bytes, ByteBuffer spare = {});
Image decode_gif(std::span<const std::uint8_t> bytes, ByteBuffer spare = {});
Image decode_webp(std::span<const std::uint8_t> bytes, ByteBuffer spare = {});
Image decode_bmp(std::span<const std::uint8_t> bytes, ByteBuffer spare = {});
// The first page of a TIFF file (strips or tiles, any compression libtiff decodes).
Image decode_tiff(std::span<const std::uint8_t> bytes, ByteBuffer spare = {});
// PBM, PGM and PPM (P1 to P6), the first image of the file.
Image decode_pnm(std::span<const std::uint8_t> bytes, ByteBuffer spare = {});

// Baseline JPEG at `quality` (libjpeg clamps it to 1..100), every other libjpeg parameter
// at its default (no resolution). The image's display information is written as a minimal
// Exif segment holding only its orientation (when not 1) and its ICC profile, and its
// comments as COM segments; nothing else. The image is written in its own
// layout (grey, RGB, CMYK, YCbCr; bilevel as grey); other layouts throw ImageError.
std::vector<std::uint8_t> encode_jpeg(const Image& image, int quality);
// The same into `out`, reusing its memory; returns the JPEG's bytes inside `out`.
std::span<const std::uint8_t> encode_jpeg(const Image& image, int quality, ByteBuffer& out);

// Whether encode_jpeg takes `layout`; when it does not, why, in Japanese for the user's eyes
// (「透明部分を持つ画像のため」). Empty when the layout can be written as JPEG.
std::string jpeg_refusal_reason(Layout layout);

// The description encode_jpeg's refusal of `layout` carries: the reason and the refusal
// (「…のため、JPEG に保存できません」).
std::string jpeg_refusal(Layout layout);

// Whether encode_png writes `layout` as it is (palette, grey, grey + alpha, RGB, RGBA, their
// 16-bit forms, bilevel as 1-bit grey). CMYK, YCbCr, 32-bit and float have no PNG form.
bool png_holds(Layout layout);

// How encode_png compresses `layout`: zlib's level and strategy and libpng's row filters
// (PNG_FILTER_* flags), for anything that must write PNG files the same way.
struct PngWriteSettings {
    int zlib_level;
    int zlib_strategy;
    int filters;
};
PngWriteSettings png_write_settings(Layout layout);

// Lossless PNG in the image's own layout (see png_holds), non-interlaced. A palette keeps its
// table and its transparency (tRNS), with indices in the fewest bits that hold them and the
// table cut to the entries those bits address; a grey or RGB image keeps its colour key
// (tRNS). The display information goes into iCCP (the
// profile) and one eXIf before the image data (the orientation alone, when not 1); nothing
// else of the image's side information is written. Throws ImageError for layouts
// PNG does not hold.
std::vector<std::uint8_t> encode_png(const Image& image);
// The same into `out`, reusing its memory; returns the PNG's bytes inside `out`.
std::span<const std::uint8_t> encode_png(const Image& image, ByteBuffer& out);

}  // namespace velmora
