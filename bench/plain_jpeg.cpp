// The benchmarks' yardstick: libjpeg-turbo decode + encode with nothing around it.
#include "plain_jpeg.h"

#include <cstdio>
#include <jpeglib.h>
#include <stdexcept>

std::vector<std::uint8_t> plain_decode_encode(std::span<const std::uint8_t> jpeg, int quality) {
    jpeg_decompress_struct in{};
    jpeg_error_mgr in_err{};
    in.err = jpeg_std_error(&in_err);  // the bench feeds only its own good files
    jpeg_create_decompress(&in);
    jpeg_mem_src(&in, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&in, TRUE);
    in.out_color_space = JCS_RGB;
    jpeg_start_decompress(&in);
    const std::size_t stride = static_cast<std::size_t>(in.output_width) * 3;
    std::vector<std::uint8_t> pixels(stride * in.output_height);
    while (in.output_scanline < in.output_height) {
        JSAMPROW row = pixels.data() + in.output_scanline * stride;
        jpeg_read_scanlines(&in, &row, 1);
    }
    jpeg_finish_decompress(&in);

    jpeg_compress_struct out{};
    jpeg_error_mgr out_err{};
    out.err = jpeg_std_error(&out_err);
    jpeg_create_compress(&out);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&out, &buffer, &size);
    out.image_width = in.output_width;
    out.image_height = in.output_height;
    out.input_components = 3;
    out.in_color_space = JCS_RGB;
    jpeg_set_defaults(&out);
    jpeg_set_quality(&out, quality, TRUE);
    jpeg_start_compress(&out, TRUE);
    while (out.next_scanline < out.image_height) {
        JSAMPROW row = pixels.data() + out.next_scanline * stride;
        jpeg_write_scanlines(&out, &row, 1);
    }
    jpeg_finish_compress(&out);
    std::vector<std::uint8_t> result(buffer, buffer + size);
    std::free(buffer);
    jpeg_destroy_compress(&out);
    jpeg_destroy_decompress(&in);
    return result;
}
