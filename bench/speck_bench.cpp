// The speck filter's worst pages: groups exactly as large as speck_size, and millions of
// one-pixel specks. Whole velmora-trim runs on one thread, each paired with the same page
// without the filter in the same round, so the filter's own cost shows as a ratio.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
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

// Bump when a page's recipe changes, so cached ones are made again.
constexpr int kSpeckPagesVersion = 1;

// 2000 x 2000 white, 324 black squares of 100 x 100 on a pitch of 111: each square is a
// group of exactly 10000 pixels, a speck at --speck 10000 and content at 9999.
Image squares_page() {
    Image img(2000, 2000, Layout::Grey);
    for (int y = 0; y < img.height(); ++y) {
        std::uint8_t* row = img.row(y);
        const bool in_band = (y - 6) % 111 < 100 && y >= 6 && y < 6 + 18 * 111;
        for (int x = 0; x < img.width(); ++x)
            row[x] = in_band && x >= 6 && x < 6 + 18 * 111 && (x - 6) % 111 < 100 ? 0 : 255;
    }
    return img;
}

// 4002 x 4002 white with a black dot on every odd column of every odd row: 4 million
// specks of one pixel, none touching another, the corners white.
Image dots_page() {
    Image img(4002, 4002, Layout::Grey);
    for (int y = 0; y < img.height(); ++y) {
        std::uint8_t* row = img.row(y);
        const bool dotted = y % 2 == 1 && y < 4001;
        for (int x = 0; x < img.width(); ++x) row[x] = dotted && x % 2 == 1 && x < 4001 ? 0 : 255;
    }
    return img;
}

// 4000 x 4000 white with a black disc of radius 1900: each row of its upper half moves both
// side scans out, so they meet new content on every row.
Image disc_page() {
    Image img(4000, 4000, Layout::Grey);
    for (int y = 0; y < img.height(); ++y) {
        std::uint8_t* row = img.row(y);
        for (int x = 0; x < img.width(); ++x) {
            const double dx = x - 2000.0, dy = y - 2000.0;
            row[x] = dx * dx + dy * dy < 1900.0 * 1900.0 ? 0 : 255;
        }
    }
    return img;
}

struct SpeckPages {
    fs::path squares, dots;
};

SpeckPages make_speck_pages(const fs::path& cache) {
    const fs::path dir = cache / "specks";
    const SpeckPages pages{dir / "squares.png", dir / "dots.png"};
    std::ifstream stamp(dir / "version.txt");
    int version = 0;
    if (stamp >> version && version == kSpeckPagesVersion && fs::exists(pages.squares) &&
        fs::exists(pages.dots))
        return pages;
    std::printf("  (making the speck pages in %s)\n", dir.c_str());
    std::fflush(stdout);
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (const auto& [path, image] : {std::pair{pages.squares, squares_page()}, std::pair{pages.dots, dots_page()}}) {
        const std::vector<std::uint8_t> bytes = encode_png(image);
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    std::ofstream(dir / "version.txt") << kSpeckPagesVersion << "\n";
    return pages;
}

// velmora-trim on one page with one thread and `speck` as the speck size.
Usage run_page(const std::string& trim, const fs::path& page, const fs::path& work, int speck) {
    fs::remove_all(page.parent_path() / "EDITED");
    Command command;
    command.argv = {trim, "--quiet", "--threads", "1", "--speck", std::to_string(speck), "--",
                    page.string()};
    return run_all({Pipeline{command}}, 1, work.string());
}

// One page at `speck` against the same page at 0, `runs` paired rounds.
void compare(const std::string& label, const std::string& trim, const fs::path& page,
             const fs::path& work, int speck, int runs) {
    std::vector<double> plain_s, speck_s, ratio, plain_f, speck_f, plain_m, speck_m;
    bool ok = true;
    for (int r = 0; r < runs; ++r) {
        const Usage plain = run_page(trim, page, work, 0);
        const Usage specks = run_page(trim, page, work, speck);
        ok = ok && plain.ok && specks.ok;
        plain_s.push_back(plain.seconds), speck_s.push_back(specks.seconds);
        ratio.push_back(specks.seconds / plain.seconds);
        plain_f.push_back(double(plain.minor_faults)), speck_f.push_back(double(specks.minor_faults));
        plain_m.push_back(plain.peak_kib / 1024.0), speck_m.push_back(specks.peak_kib / 1024.0);
    }
    std::printf("  %-40s %8.3f %8.3f %8.2f  %9.0f %9.0f  %7.1f %7.1f %+7.1f%s\n", label.c_str(),
                median(plain_s), median(speck_s), median(ratio), median(plain_f), median(speck_f),
                median(plain_m), median(speck_m), median(speck_m) - median(plain_m),
                ok ? "" : "   SOME RUNS FAILED");
    std::fflush(stdout);
}

// Detection alone on the decoded page: the median of `runs`, in milliseconds.
double detection_ms(const Processor& processor, const Image& img, int speck, int runs) {
    DetectionOptions options;
    options.speck_size = speck;
    std::vector<double> ms;
    for (int r = 0; r < runs; ++r) {
        const auto start = std::chrono::steady_clock::now();
        const TrimBox box = processor.detect_content_box(img, options);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        if (box.width() <= 0) std::abort();  // keeps the call
    }
    return median(ms);
}

}  // namespace

int bench_specks(const std::string& cache_dir, const std::string& tools_dir, int runs) {
    const std::string trim = (fs::path(tools_dir) / "velmora-trim").string();
    const SpeckPages pages = make_speck_pages(cache_dir);
    const fs::path work = fs::temp_directory_path() / ("velmora-bench-specks-" + std::to_string(::getpid()));
    fs::create_directories(work);
    std::ofstream(work / "settings.json") << "{\"save_mode\": \"local\"}\n";

    std::printf("\n== the speck filter's worst pages: velmora-trim --threads 1, median of %d paired runs ==\n", runs);
    std::printf("  load average %s, %u cores\n", load_average().c_str(), std::thread::hardware_concurrency());
    std::printf("  %-40s %8s %8s %8s  %9s %9s  %7s %7s %7s\n", "", "0 s", "N s", "x", "faults 0",
                "faults N", "MiB 0", "MiB N", "MiB +");
    compare("324 squares of 10000 px, N 10000 (<= 5 x)", trim, pages.squares, work, 10000, runs);
    compare("the same, N 9999 (the squares are content)", trim, pages.squares, work, 9999, runs);
    compare("4 million 1-px dots, N 1 (<= +16 MiB)", trim, pages.dots, work, 1, runs);
    fs::remove_all(pages.squares.parent_path() / "EDITED");
    fs::remove_all(work);

    Settings settings((fs::path(cache_dir) / "unused-settings.json").string());
    SaveManager save_manager(settings);
    MemoryLogSink log;
    const Processor processor(settings, save_manager, log);
    std::printf("  detection alone, median of %d:\n", runs);
    const Image squares = decode_image(read_file_bytes(pages.squares.string()));
    std::printf("    squares: %.2f ms at 0, %.2f ms at 9999, %.2f ms at 10000\n",
                detection_ms(processor, squares, 0, runs), detection_ms(processor, squares, 9999, runs),
                detection_ms(processor, squares, 10000, runs));
    const Image dots = decode_image(read_file_bytes(pages.dots.string()));
    std::printf("    dots: %.2f ms at 0, %.2f ms at 1\n", detection_ms(processor, dots, 0, runs),
                detection_ms(processor, dots, 1, runs));
    const Image disc = disc_page();
    std::printf("    a disc of 11 MP on 16 MP: %.2f ms at 0, %.2f ms at 10000\n",
                detection_ms(processor, disc, 0, runs), detection_ms(processor, disc, 10000, runs));
    std::fflush(stdout);
    return 0;
}
