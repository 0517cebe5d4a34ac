// Helpers shared by the engine tests.
#include "test_support.h"

#include <cstdio>
#include <png.h>
#include <nlohmann/json.hpp>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace velmora::test {

TempDir::TempDir() {
    std::random_device rd;
    const auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto candidate = base / ("velmora-test-" + std::to_string(rd()));
        if (std::filesystem::create_directory(candidate)) {
            _path = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
    std::error_code ec;
    // Tests may leave read-only folders behind; make them writable again before removing.
    for (auto it = std::filesystem::recursive_directory_iterator(_path, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(_path, ec);
}

void write_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

void write_text(const std::string& path, const std::string& text) {
    write_bytes(path, std::vector<std::uint8_t>(text.begin(), text.end()));
}

std::vector<std::uint8_t> read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string read_text(const std::string& path) {
    const auto bytes = read_bytes(path);
    return {bytes.begin(), bytes.end()};
}

Image filled_image(int width, int height, Layout layout, double background) {
    Image img(width, height, layout);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < img.channels(); ++c) img.set_sample(x, y, c, background);
    return img;
}

void fill_box(Image& img, const TrimBox& box, const std::vector<double>& pixel) {
    for (int y = box.top; y < box.bottom; ++y)
        for (int x = box.left; x < box.right; ++x)
            for (int c = 0; c < img.channels(); ++c)
                img.set_sample(x, y, c, pixel[static_cast<std::size_t>(c) % pixel.size()]);
}

std::vector<std::uint8_t> png_bytes(const Image& img) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(img.width());
    image.height = static_cast<png_uint_32>(img.height());
    switch (img.layout()) {
        case Layout::Grey: image.format = PNG_FORMAT_GRAY; break;
        case Layout::GreyAlpha: image.format = PNG_FORMAT_GA; break;
        case Layout::RGB: image.format = PNG_FORMAT_RGB; break;
        case Layout::RGBA: image.format = PNG_FORMAT_RGBA; break;
        default: throw std::runtime_error("png_bytes: unsupported layout");
    }
    png_alloc_size_t size = 0;
    const auto stride = static_cast<png_int_32>(img.row_bytes());
    if (!png_image_write_to_memory(&image, nullptr, &size, 0, img.bytes().data(), stride, nullptr))
        throw std::runtime_error(image.message);
    std::vector<std::uint8_t> out(size);
    if (!png_image_write_to_memory(&image, out.data(), &size, 0, img.bytes().data(), stride, nullptr))
        throw std::runtime_error(image.message);
    out.resize(size);
    return out;
}

std::vector<std::uint8_t> libjpeg_encode(const LibjpegFile& f, const std::vector<std::uint8_t>& pixels) {
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr errors{};
    cinfo.err = jpeg_std_error(&errors);
    jpeg_create_compress(&cinfo);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = static_cast<JDIMENSION>(f.width);
    cinfo.image_height = static_cast<JDIMENSION>(f.height);
    cinfo.input_components = f.components;
    cinfo.in_color_space = f.input_space;
    jpeg_set_defaults(&cinfo);
    if (f.file_space) jpeg_set_colorspace(&cinfo, *f.file_space);
    jpeg_set_quality(&cinfo, f.quality, TRUE);
    for (std::size_t i = 0; i < f.sampling.size(); ++i) {
        cinfo.comp_info[i].h_samp_factor = f.sampling[i].first;
        cinfo.comp_info[i].v_samp_factor = f.sampling[i].second;
    }
    if (f.one_quantisation_table)
        for (int i = 0; i < cinfo.num_components; ++i) cinfo.comp_info[i].quant_tbl_no = 0;
    if (f.progressive) jpeg_simple_progression(&cinfo);
    cinfo.arith_code = f.arithmetic ? TRUE : FALSE;
    jpeg_start_compress(&cinfo, TRUE);
    const std::size_t stride = static_cast<std::size_t>(f.width) * f.components;
    for (int y = 0; y < f.height; ++y) {
        JSAMPROW row = const_cast<JSAMPROW>(pixels.data() + y * stride);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::vector<std::uint8_t> out(buffer, buffer + size);
    std::free(buffer);
    return out;
}

std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string logged_jpegtran_output(const std::vector<std::string>& log_lines,
                                   const std::string& source_argument) {
    const std::string option = " -outfile ";
    for (const std::string& line : log_lines) {
        const std::size_t at = line.find(option);
        if (!line.starts_with("jpegtran コマンド: ") || at == std::string::npos) continue;
        const std::size_t start = at + option.size();
        const std::size_t end = source_argument.empty() || !line.ends_with(" " + source_argument)
                                    ? line.find(' ', start)
                                    : line.size() - source_argument.size() - 1;
        return line.substr(start, end - start);
    }
    return "";
}

bool is_jpegtran_temporary_name(const std::string& file_name) {
    return std::regex_match(file_name, std::regex("velmora-[0-9a-f]{16}\\.jpg"));
}

bool is_save_temporary_name(const std::string& file_name) {
    return std::regex_match(file_name, std::regex("\\.velmora-[0-9a-f]{16}\\.part"));
}

std::string exact_path(const nlohmann::json& line, const std::string& key) {
    const std::string hex_key = key + "_hex";
    if (!line.contains(hex_key)) return line[key].get<std::string>();
    const std::string hex = line[hex_key].get<std::string>();
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

std::string shared_test_image(const std::string& name) {
    const std::filesystem::path p = std::filesystem::path(VELMORA_TESTIMAGES) / name;
    return std::filesystem::exists(p) ? p.string() : std::string();
}

}  // namespace velmora::test
