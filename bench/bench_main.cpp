// Benchmarks for the trimming engine. Targets are reported, never asserted: see run.sh.
//
//   velmora_bench single             one 24-megapixel JPEG: stages and the whole pipeline
//   velmora_bench lossless           the jpegtran path against the general path and its floor
//   velmora_bench make-batch DIR N W H    N JPEGs of W x H with a white margin
//   velmora_bench plain-batch DIR THREADS the plain decode + encode of every JPEG in DIR
//   velmora_bench run N -- CMD ARGS...   rate over N files, wall time and peak memory of a command
//   velmora_bench batches CACHE TOOLS RUNS   whole batches on three corpora made in CACHE,
//                                        against djpeg | cjpeg, djpeg and jpegtran
//   velmora_bench specks CACHE TOOLS RUNS  the speck filter's worst pages, with it and without
//   velmora_bench png CACHE TOOLS RUNS   200 screenshot PNGs with --format keep, against
//                                        libpng's floor, ImageMagick and Pillow
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "engine/platform/child_process.h"
#include "engine/codecs/codecs.h"
#include "engine/log_sink.h"
#include "batch_bench.h"
#include "png_bench.h"
#include "plain_jpeg.h"
#include "engine/processor.h"
#include "engine/program_dir.h"
#include "engine/save_manager.h"
#include "engine/settings.h"

namespace fs = std::filesystem;
using namespace velmora;

namespace {

constexpr int kQuality = 90;

double seconds_of(const std::function<void()>& work, int runs = 5) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        work();
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// A photo-like picture (gradients and grain, so JPEG sizes are realistic) inside a white
// margin of `margin` pixels.
Image make_photo(int w, int h, int margin, unsigned seed) {
    Image img(w, h, Layout::RGB);
    for (int y = 0; y < h; ++y) {
        std::uint8_t* row = img.row(y);
        for (int x = 0; x < w; ++x) {
            std::uint8_t* px = row + 3 * x;
            if (x < margin || y < margin || x >= w - margin || y >= h - margin) {
                px[0] = px[1] = px[2] = 255;
                continue;
            }
            seed = seed * 1664525u + 1013904223u;
            const int grain = static_cast<int>(seed >> 27);
            px[0] = static_cast<std::uint8_t>((x * 255 / w + grain) & 0xFF);
            px[1] = static_cast<std::uint8_t>((y * 255 / h + grain) & 0xFF);
            px[2] = static_cast<std::uint8_t>(((x + y) / 16 + grain) & 0xFF);
        }
    }
    return img;
}

struct Engine {
    fs::path dir;
    Settings settings;
    SaveManager save_manager{settings};
    MemoryLogSink log;
    Processor processor{settings, save_manager, log};

    explicit Engine(const fs::path& d) : dir(d), settings((d / "settings.json").string()) {
        settings.save_mode = "local";
        settings.jpeg_quality = kQuality;
    }
};

fs::path bench_folder(const char* name) {
    fs::path dir = fs::temp_directory_path() / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

void write_file(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::exit(3);
    std::fclose(f);
}

fs::path make_large_source(const fs::path& dir) {
    const fs::path source = dir / "large.jpg";
    write_file(source, encode_jpeg(make_photo(6000, 4000, 300, 7), kQuality));
    return source;
}

int bench_single() {
    const fs::path dir = bench_folder("velmora-bench-single");
    const fs::path source = make_large_source(dir);
    const std::vector<std::uint8_t> bytes = read_file_bytes(source);
    Engine engine(dir);
    engine.settings.use_lossless = false;

    Image decoded;
    const double decode = seconds_of([&] { decoded = decode_image(bytes); });
    TrimBox box;
    const double detect = seconds_of([&] {
        box = engine.processor.detect_trim_box(decoded, engine.processor.detect_background_color(decoded));
    });
    const Image cropped = decoded.crop(box);
    const double encode = seconds_of([&] { (void)encode_jpeg(cropped, kQuality); });
    const double pipeline = seconds_of([&] { engine.processor.process_single_file(source); });
    const double plain = seconds_of([&] { (void)plain_decode_encode(bytes, kQuality); });

    std::printf("single 6000x4000 JPEG, white margin 300 px, quality %d\n", kQuality);
    std::printf("  decode                 %8.1f ms\n", decode * 1e3);
    std::printf("  detection              %8.2f ms   box %dx%d+%d+%d\n", detect * 1e3, box.width(),
                box.height(), box.left, box.top);
    std::printf("  encode of the crop     %8.1f ms\n", encode * 1e3);
    std::printf("  process_single_file    %8.1f ms\n", pipeline * 1e3);
    std::printf("  plain decode + encode  %8.1f ms\n", plain * 1e3);
    std::printf("  ratio pipeline / plain %8.3f   (target <= 1.0)\n", pipeline / plain);
    fs::remove_all(dir);
    return 0;
}

int bench_lossless() {
    const fs::path dir = bench_folder("velmora-bench-lossless");
    const fs::path source = make_large_source(dir);
    const std::vector<std::uint8_t> bytes = read_file_bytes(source);
    Engine engine(dir);

    engine.settings.use_lossless = true;
    const double lossless = seconds_of([&] { engine.processor.process_single_file(source); });
    engine.settings.use_lossless = false;
    const double general = seconds_of([&] { engine.processor.process_single_file(source); });

    // The floor: one decode to measure, then jpegtran by hand on the same geometry.
    const Image decoded = decode_image(bytes);
    TrimBox box = Processor::align_to_dct_blocks(
        engine.processor.detect_trim_box(decoded, engine.processor.detect_background_color(decoded)),
        Processor::get_subsampling(bytes));
    box.right = std::min(box.right, decoded.width());
    box.bottom = std::min(box.bottom, decoded.height());
    const std::string geometry = crop_geometry(box);
    const std::string jpegtran = (fs::path(program_directory()) / "bin" / "jpegtran").string();
    const std::string out = (dir / "floor.jpg").string();
    const double floor = seconds_of([&] {
        (void)decode_image(bytes);
        run_child_process({jpegtran, "-copy", "none", "-crop", geometry, "-perfect", "-outfile", out,
                           source.string()});
    });

    bool saved_lossless = false;
    for (const auto& line : engine.log.lines())
        if (line.starts_with("jpegtran コマンド: ")) saved_lossless = true;
    std::printf("lossless crop of a 6000x4000 JPEG (%s)\n",
                saved_lossless ? "through jpegtran" : "JPEGTRAN NOT USED");
    std::printf("  lossless path          %8.1f ms\n", lossless * 1e3);
    std::printf("  general path           %8.1f ms\n", general * 1e3);
    std::printf("  floor: decode+jpegtran %8.1f ms\n", floor * 1e3);
    std::printf("  ratio lossless / floor %8.3f   (target <= 1.05)\n", lossless / floor);
    fs::remove_all(dir);
    return 0;
}

int make_batch(const fs::path& dir, int count, int w, int h) {
    fs::create_directories(dir);
    const std::vector<std::uint8_t> first = encode_jpeg(make_photo(w, h, std::min(w, h) / 12, 1), kQuality);
    for (int i = 0; i < count; ++i) {
        // Distinct files of equal cost: the same picture under different names is enough here.
        write_file(dir / ("img_" + std::to_string(1000 + i) + ".jpg"), first);
    }
    return 0;
}

int plain_batch(const fs::path& dir, int threads) {
    std::vector<std::vector<std::uint8_t>> files;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().extension() == ".jpg") files.push_back(read_file_bytes(e.path()));
    std::atomic<std::size_t> next{0};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            for (std::size_t i; (i = next++) < files.size();) (void)plain_decode_encode(files[i], kQuality);
        });
    for (auto& t : pool) t.join();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.2f images/s (%zu files, %d threads, %.2f s)\n", files.size() / s, files.size(), threads, s);
    return 0;
}

int run_and_measure(int files, char** argv) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::execv(argv[0], argv);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%7.2f images/s  (%.2f s, peak %.1f MiB, exit %d)\n", files / s, s,
                usage.ru_maxrss / 1024.0, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "single") return bench_single();
    if (mode == "lossless") return bench_lossless();
    if (mode == "make-batch" && argc == 6)
        return make_batch(argv[2], std::stoi(argv[3]), std::stoi(argv[4]), std::stoi(argv[5]));
    if (mode == "plain-batch" && argc == 4) return plain_batch(argv[2], std::stoi(argv[3]));
    if ((mode == "batches" || mode == "batches-measure") && argc == 5)
        return bench_batches(argv[2], argv[3], std::stoi(argv[4]), mode == "batches-measure");
    if (mode == "trim-options" && argc == 5)
        return bench_trim_options(argv[2], argv[3], std::stoi(argv[4]));
    if (mode == "specks" && argc == 5) return bench_specks(argv[2], argv[3], std::stoi(argv[4]));
    if ((mode == "png" || mode == "png-measure") && argc == 5)
        return bench_png(argv[2], argv[3], std::stoi(argv[4]), mode == "png-measure");
    if (mode == "run" && argc > 4 && std::strcmp(argv[3], "--") == 0)
        return run_and_measure(std::stoi(argv[2]), argv + 4);
    std::fprintf(stderr, "usage: velmora_bench single|lossless|make-batch DIR N W H|plain-batch DIR THREADS|run N -- CMD...|batches CACHE TOOLS RUNS|png CACHE TOOLS RUNS|trim-options CACHE TOOLS RUNS|specks CACHE TOOLS RUNS\n");
    return 2;
}
