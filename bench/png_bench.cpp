// PNG batches: velmora-trim --format keep on screenshot-like PNGs against the floor (libpng's
// read plus a write of the crop, one process per file, two at a time), ImageMagick's -trim
// and Pillow, in the same runs.
#include "png_bench.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "batch_bench.h"
#include "engine/codecs/codecs.h"
#include "engine/log_sink.h"
#include "engine/processor.h"
#include "engine/save_manager.h"
#include "engine/settings.h"

namespace fs = std::filesystem;
using namespace velmora;

namespace {

// Bump when the recipe changes, so a cached corpus is made again.
constexpr int kCorpusVersion = 1;
constexpr int kFiles = 200;

// Paints through one of three layouts: RGB, RGBA or palette indices into a fixed table.
class Painter {
public:
    Painter(Image& image, const std::vector<PaletteEntry>& table) : _image(image), _table(table) {}

    void fill(int x0, int y0, int x1, int y1, PaletteEntry c) {
        x0 = std::max(x0, 0), y0 = std::max(y0, 0);
        x1 = std::min(x1, _image.width()), y1 = std::min(y1, _image.height());
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) put(x, y, c);
    }

    void put(int x, int y, PaletteEntry c) {
        std::uint8_t* px = _image.row(y) + static_cast<std::size_t>(x) * _image.channels();
        switch (_image.layout()) {
            case Layout::Palette: px[0] = nearest(c); break;
            case Layout::RGBA: px[3] = c.a; [[fallthrough]];
            default: px[0] = c.r, px[1] = c.g, px[2] = c.b;
        }
    }

private:
    std::uint8_t nearest(PaletteEntry c) const {
        int best = 0, best_distance = 1 << 30;
        for (std::size_t i = 0; i < _table.size(); ++i) {
            const int d = std::abs(_table[i].r - c.r) + std::abs(_table[i].g - c.g) +
                          std::abs(_table[i].b - c.b);
            if (d < best_distance) best = static_cast<int>(i), best_distance = d;
        }
        return static_cast<std::uint8_t>(best);
    }

    Image& _image;
    const std::vector<PaletteEntry>& _table;
};

const std::vector<PaletteEntry> kUiColours = {
    {58, 110, 165, 255},  {240, 240, 240, 255}, {40, 60, 110, 255},  {225, 228, 232, 255},
    {0, 120, 215, 255},   {255, 255, 255, 255}, {30, 30, 30, 255},   {120, 120, 120, 255},
    {100, 100, 100, 255}, {220, 60, 50, 255},   {60, 170, 90, 255},  {250, 200, 60, 255},
};

// A desktop margin around an application window: title bar, sidebar, buttons, icons and
// lines of small glyphs, as screenshots are.
Image screenshot(int w, int h, Layout layout, std::uint32_t seed) {
    Image img(w, h, layout);
    if (layout == Layout::Palette) img.palette = kUiColours;
    Painter paint(img, kUiColours);
    const int margin = std::min(w, h) / 10;
    if (layout == Layout::RGBA) {
        // A cut-out: the margin invisible, its colours left as antialiasing leaves them.
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const std::uint8_t v = (x / 3 + y / 5) % 2 ? 255 : 0;
                paint.put(x, y, {v, v, v, 0});
            }
    } else {
        paint.fill(0, 0, w, h, kUiColours[0]);
    }
    const int left = margin, top = margin, right = w - margin, bottom = h - margin;
    paint.fill(left, top, right, bottom, kUiColours[8]);  // a 1-pixel frame
    paint.fill(left + 1, top + 1, right - 1, bottom - 1, kUiColours[1]);
    paint.fill(left + 1, top + 1, right - 1, top + 31, kUiColours[2]);
    const int sidebar = left + (right - left) / 6;
    paint.fill(left + 1, top + 31, sidebar, bottom - 1, kUiColours[3]);
    for (int b = 0; b < 4; ++b)
        paint.fill(right - 120 * (b + 1), bottom - 44, right - 120 * b - 12, bottom - 12, kUiColours[4]);
    for (int i = 0; i < 20; ++i) {
        const int x = left + 10 + static_cast<int>(next_random(seed) % std::max(1, right - left - 40));
        const int y = top + 40 + static_cast<int>(next_random(seed) % std::max(1, bottom - top - 90));
        paint.fill(x, y, x + 16, y + 16, kUiColours[9 + i % 3]);
    }
    for (int y = top + 44; y + 14 < bottom - 50; y += 18) {
        int x = sidebar + 12;
        const int line_end = x + static_cast<int>(next_random(seed) % std::max(1, right - sidebar - 40));
        for (; x + 8 < line_end; x += 8) {
            const std::uint32_t glyph = next_random(seed);
            if ((glyph & 15) == 0) continue;  // a space
            for (int gy = 0; gy < 12; ++gy)
                for (int gx = 0; gx < 6; ++gx)
                    if ((glyph >> ((gx * 3 + gy) % 24)) & (gy % 3 ? 1 : 3))
                        paint.put(x + gx, y + gy, (gx + gy) % 5 ? kUiColours[6] : kUiColours[7]);
        }
    }
    return img;
}

struct PngFile {
    std::string path;
    TrimBox box;
    std::uint64_t pixels = 0;
};

// The corpus in `cache`/png, made once: 200 screenshots of 1 to 8 MP, half RGB, a quarter
// palette, a quarter RGBA, with the box velmora's detection (keep) finds for each.
std::vector<PngFile> make_corpus(const fs::path& cache) {
    const fs::path dir = cache / "png";
    const fs::path index = dir / "index.txt";
    std::vector<PngFile> files;
    std::ifstream cached(index);
    int version = 0;
    if (cached >> version && version == kCorpusVersion) {
        PngFile f;
        while (cached >> f.path >> f.box.left >> f.box.top >> f.box.right >> f.box.bottom >> f.pixels)
            files.push_back(f);
    }
    if (files.size() == kFiles) return files;
    std::printf("  (making the PNG corpus in %s)\n", dir.c_str());
    std::fflush(stdout);
    files.clear();
    fs::remove_all(dir);
    fs::create_directories(dir);
    Settings settings((dir / "unused-settings.json").string());
    settings.output_format = "keep";
    SaveManager save_manager(settings);
    MemoryLogSink log;
    Processor processor(settings, save_manager, log);
    for (int i = 0; i < kFiles; ++i) {
        const double mp = 1 + 7.0 * ((i * 7) % kFiles) / (kFiles - 1);
        const int w = static_cast<int>(std::sqrt(mp * 1e6 * 16 / 9));
        const int h = static_cast<int>(mp * 1e6 / w);
        const Layout layout = i % 4 == 1 ? Layout::Palette : i % 4 == 3 ? Layout::RGBA : Layout::RGB;
        const Image img = screenshot(w, h, layout, static_cast<std::uint32_t>(i + 1));
        PngFile f{(dir / ("shot_" + std::to_string(1000 + i) + ".png")).string(), processor.measure(img),
                  static_cast<std::uint64_t>(w) * h};
        const std::vector<std::uint8_t> bytes = encode_png(img);
        std::ofstream(f.path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        files.push_back(f);
    }
    std::ofstream out(index);
    out << kCorpusVersion << "\n";
    for (const PngFile& f : files)
        out << f.path << " " << f.box.left << " " << f.box.top << " " << f.box.right << " "
            << f.box.bottom << " " << f.pixels << "\n";
    return files;
}

// Pillow's trim: the bounding box of what differs from the top-left pixel (of what is not
// transparent, for RGBA), cropped and saved as PNG with Pillow's defaults.
constexpr const char* kPillowScript = R"(import sys
from PIL import Image, ImageChops
out = sys.argv[1]
for path in sys.argv[2:]:
    im = Image.open(path)
    im.load()
    if im.mode == "RGBA":
        box = im.getbbox()
    else:
        bg = Image.new(im.mode, im.size, im.getpixel((0, 0)))
        if im.mode == "P":
            bg.putpalette(im.getpalette())
        box = ImageChops.difference(im, bg).getbbox()
    im.crop(box).save(out + "/" + path.rsplit("/", 1)[1])
)";

struct Sizes {
    std::uint64_t bytes = 0;
    std::map<std::string, std::pair<int, int>> dimensions;  // by file name
};

// The PNG's width and height from its IHDR.
std::pair<int, int> png_size(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    unsigned char header[24] = {};
    in.read(reinterpret_cast<char*>(header), sizeof header);
    const auto be32 = [&](int at) {
        return (header[at] << 24) | (header[at + 1] << 16) | (header[at + 2] << 8) | header[at + 3];
    };
    return {be32(16), be32(20)};
}

Sizes sizes_in(const fs::path& dir) {
    Sizes s;
    for (const auto& e : fs::directory_iterator(dir)) {
        s.bytes += e.file_size();
        s.dimensions[e.path().filename().string()] = png_size(e.path());
    }
    return s;
}

std::vector<std::vector<std::string>> halves(const std::vector<PngFile>& files) {
    std::vector<std::vector<std::string>> parts(2);
    for (std::size_t i = 0; i < files.size(); ++i) parts[i % 2].push_back(files[i].path);
    return parts;
}

struct Row {
    std::vector<double> seconds, ratio, cpu, faults, peak_mib;
    bool ok = true;
    void add(const Usage& u, const Usage& floor) {
        seconds.push_back(u.seconds);
        ratio.push_back(u.seconds / floor.seconds);
        cpu.push_back(u.cpu_seconds);
        faults.push_back(static_cast<double>(u.minor_faults));
        peak_mib.push_back(u.peak_kib / 1024.0);
        ok = ok && u.ok;
    }
    void print(const char* label) const {
        std::printf("  %-48s %7.2f  %7.3f  %7.2f  %10.0f  %8.1f%s\n", label, median(seconds),
                    median(ratio), median(cpu), median(faults), median(peak_mib),
                    ok ? "" : "   SOME RUNS FAILED");
    }
};

}  // namespace

int bench_png(const std::string& cache_dir, const std::string& tools_dir, int runs, bool measure) {
    const std::vector<PngFile> files = make_corpus(cache_dir);
    if (!measure) {
        // Making the pictures left this process large: measure from a fresh image of it.
        std::fflush(stdout);
        const std::string runs_text = std::to_string(runs);
        const char* args[] = {"velmora_bench", "png-measure", cache_dir.c_str(), tools_dir.c_str(),
                              runs_text.c_str(), nullptr};
        ::execv("/proc/self/exe", const_cast<char**>(args));
        std::perror("execv");
        return 1;
    }
    const fs::path work = fs::temp_directory_path() / ("velmora-bench-png-" + std::to_string(::getpid()));
    const fs::path floor_out = work / "floor", magick_out = work / "magick", pillow_out = work / "pillow";
    for (const fs::path& d : {floor_out, magick_out, pillow_out}) fs::create_directories(d);
    std::ofstream(work / "settings.json") << "{\"save_mode\": \"local\"}\n";
    std::ofstream(work / "pillow_trim.py") << kPillowScript;
    const fs::path edited = fs::path(files.front().path).parent_path() / "EDITED";
    const std::string floor_tool = (fs::path(tools_dir) / "velmora_png_floor").string();
    const std::string trim_tool = (fs::path(tools_dir) / "velmora-trim").string();

    std::uint64_t pixels = 0, source_bytes = 0;
    int palette = 0, rgba = 0;
    for (const PngFile& f : files) {
        pixels += f.pixels;
        source_bytes += fs::file_size(f.path);
    }
    for (std::size_t i = 0; i < files.size(); ++i) palette += i % 4 == 1, rgba += i % 4 == 3;
    std::printf("\n== png: %zu screenshot-like PNGs, 1-8 MP (%d palette, %d RGBA, the rest RGB), "
                "%.0f MP, %.1f MB ==\n",
                files.size(), palette, rgba, pixels / 1e6, source_bytes / 1e6);
    const velmora::PngWriteSettings rgb_settings = png_write_settings(Layout::RGB);
    std::printf("  velmora's PNG writer: zlib level %d, row filters 0x%02x (16-bit: 0x%02x)\n",
                rgb_settings.zlib_level, rgb_settings.filters,
                png_write_settings(Layout::Grey16).filters);
    std::fflush(stdout);

    std::vector<Pipeline> floor_jobs, magick_jobs, pillow_jobs;
    for (const PngFile& f : files) {
        Command c;
        c.argv = {floor_tool, f.path, (floor_out / fs::path(f.path).filename()).string(),
                  std::to_string(f.box.left), std::to_string(f.box.top),
                  std::to_string(f.box.right), std::to_string(f.box.bottom)};
        floor_jobs.push_back({c});
    }
    for (const auto& part : halves(files)) {
        Command magick, pillow;
        magick.argv = {"mogrify", "-path", magick_out.string(), "-trim", "+repage"};
        pillow.argv = {"/usr/bin/python3", (work / "pillow_trim.py").string(), pillow_out.string()};
        for (const std::string& p : part) magick.argv.push_back(p), pillow.argv.push_back(p);
        magick_jobs.push_back({magick});
        pillow_jobs.push_back({pillow});
    }
    Command trim;
    trim.argv = {trim_tool, "--format", "keep", "--threads", "2", "--no-lossless", "-q", "--"};
    for (const PngFile& f : files) trim.argv.push_back(f.path);

    const std::string load_before = load_average();
    Row floor, velmora, magick, pillow;
    for (int r = 0; r < runs; ++r) {
        const Usage f = run_all(floor_jobs, 2);
        floor.add(f, f);
        fs::remove_all(edited);
        velmora.add(run_all({Pipeline{trim}}, 1, work.string()), f);
        magick.add(run_all(magick_jobs, 2), f);
        pillow.add(run_all(pillow_jobs, 2), f);
    }
    std::printf("  load average %s before these runs, %s after\n", load_before.c_str(), load_average().c_str());
    std::printf("  median of %d runs                                    wall s  x floor    cpu s      faults  peak MiB\n", runs);
    floor.print("floor: libpng read + crop write, 2 at a time");
    velmora.print("velmora-trim --format keep --threads 2");
    magick.print("ImageMagick mogrify -trim, 2 processes");
    pillow.print("Pillow getbbox + crop + save, 2 processes");

    const Sizes ours = sizes_in(edited), theirs = sizes_in(magick_out), pil = sizes_in(pillow_out),
                floor_sizes = sizes_in(floor_out);
    std::uint64_t ours_same = 0, theirs_same = 0;
    int same = 0;
    for (const auto& [name, dims] : ours.dimensions) {
        const auto it = theirs.dimensions.find(name);
        if (it == theirs.dimensions.end() || it->second != dims) continue;
        ++same;
        ours_same += fs::file_size(edited / name);
        theirs_same += fs::file_size(magick_out / name);
    }
    std::printf("  output bytes: velmora %.1f MB, floor %.1f MB, ImageMagick %.1f MB, Pillow %.1f MB\n",
                ours.bytes / 1e6, floor_sizes.bytes / 1e6, theirs.bytes / 1e6, pil.bytes / 1e6);
    std::printf("  on the %d files ImageMagick cut to the same size: velmora / ImageMagick = %.3f\n",
                same, theirs_same ? double(ours_same) / double(theirs_same) : 0.0);
    std::fflush(stdout);
    fs::remove_all(edited);
    fs::remove_all(work);
    return 0;
}
