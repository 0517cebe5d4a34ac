// Whole batches: velmora-trim's two roads against libjpeg-turbo's tools on the same files, in
// the same run, so that the machine's speed and load cancel out of the ratios.
#include "batch_bench.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/codecs/codecs.h"
#include "engine/log_sink.h"
#include "engine/processor.h"
#include "engine/save_manager.h"
#include "engine/settings.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace velmora;

namespace {

constexpr int kFloorQuality = 90;
// Bump when the corpora's recipe changes, so cached ones are made again.
constexpr int kCorpusVersion = 1;

// ---------------------------------------------------------------------------------------
// Pictures

bool in_margin(int x, int y, int w, int h, int margin) {
    return x < margin || y < margin || x >= w - margin || y >= h - margin;
}

// Broad gradients with a little grain: what a camera's smooth picture compresses like.
Image smooth_photo(int w, int h, int margin, std::uint32_t seed) {
    Image img = Image::uninitialised(w, h, Layout::RGB);
    for (int y = 0; y < h; ++y) {
        std::uint8_t* px = img.row(y);
        for (int x = 0; x < w; ++x, px += 3) {
            if (in_margin(x, y, w, h, margin)) {
                px[0] = px[1] = px[2] = 255;
                continue;
            }
            const int grain = static_cast<int>(next_random(seed) & 7);
            px[0] = static_cast<std::uint8_t>(20 + x * 200 / w + grain);
            px[1] = static_cast<std::uint8_t>(20 + y * 200 / h + grain);
            px[2] = static_cast<std::uint8_t>(20 + (x + y) * 100 / (w + h) + grain);
        }
    }
    return img;
}

// Fine detail (high-frequency texture that changes across the frame) under sensor-like
// noise in every channel, stronger in luminance than in colour.
Image camera_photo(int w, int h, int margin, std::uint32_t seed) {
    Image img = Image::uninitialised(w, h, Layout::RGB);
    for (int y = 0; y < h; ++y) {
        std::uint8_t* px = img.row(y);
        for (int x = 0; x < w; ++x, px += 3) {
            if (in_margin(x, y, w, h, margin)) {
                px[0] = px[1] = px[2] = 255;
                continue;
            }
            const std::uint32_t r = next_random(seed);
            const int luma_noise = static_cast<int>(r & 31) - 16;
            const int chroma_noise = static_cast<int>((r >> 5) & 7) - 4;
            const int texture = ((x * 7 + y * 3) ^ (x * y >> 6)) & 63;
            const int base = 40 + texture + x * 100 / w;
            px[0] = static_cast<std::uint8_t>(std::clamp(base + luma_noise + chroma_noise, 0, 250));
            px[1] = static_cast<std::uint8_t>(std::clamp(base + luma_noise + y * 60 / h, 0, 250));
            px[2] = static_cast<std::uint8_t>(std::clamp(base + luma_noise - chroma_noise, 0, 250));
        }
    }
    return img;
}

// ---------------------------------------------------------------------------------------
// Corpora

struct CorpusFile {
    std::string path;
    int width = 0, height = 0;
    std::string geometry;  // jpegtran's crop for the content box
};

struct Corpus {
    std::string name;
    std::string title;
    std::vector<CorpusFile> files;
    std::uint64_t file_bytes = 0;

    std::uint64_t pixel_bytes(std::size_t i) const {
        return std::uint64_t(files[i].width) * files[i].height * 3;
    }
    std::uint64_t largest_pixel_bytes() const {
        std::uint64_t m = 0;
        for (std::size_t i = 0; i < files.size(); ++i) m = std::max(m, pixel_bytes(i));
        return m;
    }
    double bits_per_pixel() const {
        std::uint64_t pixels = 0;
        for (std::size_t i = 0; i < files.size(); ++i) pixels += pixel_bytes(i) / 3;
        return 8.0 * static_cast<double>(file_bytes) / static_cast<double>(pixels);
    }
};

struct Recipe {
    std::string name;
    std::string title;
    int count;
    double min_megapixels, max_megapixels;  // sizes spread over this range, shuffled
    int quality;
    bool camera;     // camera_photo, else smooth_photo
    bool same_file;  // one picture under every name
};

void write_bytes(const fs::path& path, std::span<const std::uint8_t> bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// jpegtran's crop of `path` for the box velmora's detection finds, on the file's block grid
// and inside the image: what the lossless road asks for.
std::string crop_for(const fs::path& path, Processor& processor) {
    const std::vector<std::uint8_t> bytes = read_file_bytes(path.string());
    const Image decoded = decode_image(bytes);
    TrimBox box = Processor::align_to_dct_blocks(
        processor.detect_trim_box(decoded, processor.detect_background_color(decoded)),
        Processor::get_subsampling(bytes));
    box.right = std::min(box.right, decoded.width());
    box.bottom = std::min(box.bottom, decoded.height());
    return crop_geometry(box);
}

Corpus make_corpus(const fs::path& cache, const Recipe& recipe) {
    const fs::path dir = cache / recipe.name;
    const fs::path index = dir / "index.txt";
    Corpus corpus{recipe.name, recipe.title, {}, 0};
    std::ifstream cached(index);
    int version = 0;
    if (cached >> version && version == kCorpusVersion) {
        CorpusFile f;
        while (cached >> f.path >> f.width >> f.height >> f.geometry) corpus.files.push_back(f);
    }
    if (corpus.files.size() != static_cast<std::size_t>(recipe.count)) {
        std::printf("  (making the %s corpus in %s)\n", recipe.name.c_str(), dir.c_str());
        std::fflush(stdout);
        corpus.files.clear();
        fs::remove_all(dir);
        fs::create_directories(dir);
        Settings settings((dir / "unused-settings.json").string());
        SaveManager save_manager(settings);
        MemoryLogSink log;
        Processor processor(settings, save_manager, log);
        std::vector<std::uint8_t> shared;
        for (int i = 0; i < recipe.count; ++i) {
            // Sizes spread over the range in a shuffled order, so the list mixes them.
            const int step = recipe.count > 1 ? (i * 7) % recipe.count : 0;
            const double mp = recipe.min_megapixels + (recipe.max_megapixels - recipe.min_megapixels) *
                                                          step / std::max(1, recipe.count - 1);
            const int w = static_cast<int>(std::sqrt(mp * 1e6 * 1.5));
            const int h = static_cast<int>(mp * 1e6 / w);
            CorpusFile f{(dir / ("img_" + std::to_string(1000 + i) + ".jpg")).string(), w, h, ""};
            if (!recipe.same_file || shared.empty()) {
                const int margin = std::min(w, h) / 12;
                const auto seed = static_cast<std::uint32_t>(i + 1);
                shared = encode_jpeg(recipe.camera ? camera_photo(w, h, margin, seed)
                                                   : smooth_photo(w, h, margin, seed),
                                     recipe.quality);
            }
            write_bytes(f.path, shared);
            f.geometry = crop_for(f.path, processor);
            corpus.files.push_back(f);
        }
        std::ofstream out(index);
        out << kCorpusVersion << "\n";
        for (const CorpusFile& f : corpus.files)
            out << f.path << " " << f.width << " " << f.height << " " << f.geometry << "\n";
    }
    for (const CorpusFile& f : corpus.files) corpus.file_bytes += fs::file_size(f.path);
    return corpus;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Running commands

namespace {

class Spawner {
public:
    explicit Spawner(std::string cwd = {}) : _cwd(std::move(cwd)) {}

    // Starts every command of `pipeline`, the first one's output feeding the second one.
    std::vector<pid_t> start(const Pipeline& pipeline) {
        std::vector<pid_t> pids;
        int pipe_fds[2] = {-1, -1};
        if (pipeline.size() == 2 && ::pipe2(pipe_fds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        for (std::size_t i = 0; i < pipeline.size(); ++i) {
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            if (!_cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, _cwd.c_str());
            posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
            if (pipeline.size() == 2 && i == 0) posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
            else posix_spawn_file_actions_addopen(&actions, 1, pipeline[i].output.c_str(),
                                                  O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (pipeline.size() == 2 && i == 1) posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], 0);
            std::vector<char*> args;
            for (const std::string& a : pipeline[i].argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            pid_t pid = 0;
            const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
            posix_spawn_file_actions_destroy(&actions);
            if (rc != 0) throw std::runtime_error("cannot start " + pipeline[i].argv[0]);
            pids.push_back(pid);
        }
        if (pipe_fds[0] >= 0) ::close(pipe_fds[0]), ::close(pipe_fds[1]);
        return pids;
    }

private:
    std::string _cwd;
};

}  // namespace

Usage run_all(const std::vector<Pipeline>& jobs, int parallel, const std::string& cwd) {
    Spawner spawner(cwd);
    Usage usage;
    std::map<pid_t, std::size_t> job_of;
    std::vector<int> running_processes(jobs.size(), 0);
    std::size_t next = 0;
    int active = 0;
    const auto start = std::chrono::steady_clock::now();
    auto launch = [&] {
        while (active < parallel && next < jobs.size()) {
            for (pid_t pid : spawner.start(jobs[next])) job_of[pid] = next, ++running_processes[next];
            ++next, ++active;
        }
    };
    launch();
    while (!job_of.empty()) {
        int status = 0;
        rusage ru{};
        const pid_t pid = ::wait4(-1, &status, 0, &ru);
        if (pid < 0) break;
        const auto it = job_of.find(pid);
        if (it == job_of.end()) continue;
        usage.minor_faults += ru.ru_minflt;
        usage.cpu_seconds += ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
                             ru.ru_stime.tv_usec / 1e6;
        usage.peak_kib = std::max(usage.peak_kib, ru.ru_maxrss);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) usage.ok = false;
        if (--running_processes[it->second] == 0) --active;
        job_of.erase(it);
        launch();
    }
    usage.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return usage;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string first;
    in >> first;
    return first.empty() ? "unknown" : first;
}

namespace {

// ---------------------------------------------------------------------------------------
// The measurements

struct Tools {
    std::string trim, jpegtran;
};

std::vector<Pipeline> floor_jobs(const Corpus& c, const fs::path& out) {
    std::vector<Pipeline> jobs;
    for (const CorpusFile& f : c.files) {
        Command decode, encode;
        decode.argv = {"djpeg", f.path};
        encode.argv = {"cjpeg", "-quality", std::to_string(kFloorQuality)};
        encode.output = (out / fs::path(f.path).filename()).string();
        jobs.push_back({decode, encode});
    }
    return jobs;
}

std::vector<Pipeline> djpeg_jobs(const Corpus& c) {
    std::vector<Pipeline> jobs;
    for (const CorpusFile& f : c.files) {
        Command decode;
        decode.argv = {"djpeg", f.path};
        jobs.push_back({decode});
    }
    return jobs;
}

// `huge_pages`: through env(1) with glibc's malloc on transparent huge pages, as velmora-trim
// starts it.
std::vector<Pipeline> jpegtran_jobs(const Corpus& c, const Tools& tools, const fs::path& out,
                                    bool huge_pages = false) {
    std::vector<Pipeline> jobs;
    for (const CorpusFile& f : c.files) {
        Command crop;
        if (huge_pages) crop.argv = {"env", "GLIBC_TUNABLES=glibc.malloc.hugetlb=1"};
        for (const std::string& a : {tools.jpegtran, std::string("-copy"), std::string("none"),
                                     std::string("-crop"), f.geometry, std::string("-perfect"),
                                     std::string("-outfile"),
                                     (out / fs::path(f.path).filename()).string(), f.path})
            crop.argv.push_back(a);
        jobs.push_back({crop});
    }
    return jobs;
}

// One velmora-trim batch over the first `count` files (all when 0), in list order.
Usage run_trim(const Corpus& c, const Tools& tools, const fs::path& work, int threads,
               bool lossless, std::size_t count = 0) {
    fs::remove_all(fs::path(c.files.front().path).parent_path() / "EDITED");
    std::vector<std::string> argv{tools.trim, "--threads", std::to_string(threads),
                                  lossless ? "--lossless" : "--no-lossless", "--"};
    const std::size_t n = count ? count : c.files.size();
    for (std::size_t i = 0; i < n; ++i) argv.push_back(c.files[i].path);
    Command trim;
    trim.argv = argv;
    return run_all({Pipeline{trim}}, 1, work.string());
}

// While one lives, this process and every child it starts are refused transparent huge
// pages, as on a kernel that grants none: what buffer reuse is for.
class NoHugePages {
public:
    NoHugePages() { ::prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0); }
    ~NoHugePages() { ::prctl(PR_SET_THP_DISABLE, 0, 0, 0, 0); }
    NoHugePages(const NoHugePages&) = delete;
    NoHugePages& operator=(const NoHugePages&) = delete;
};

struct Series {
    std::vector<double> seconds, ratio, cpu, cpu_ratio, faults, peak_mib;
    bool ok = true;
    void add(const Usage& u, const Usage& floor) {
        seconds.push_back(u.seconds);
        ratio.push_back(u.seconds / floor.seconds);
        cpu.push_back(u.cpu_seconds);
        cpu_ratio.push_back(u.cpu_seconds / floor.cpu_seconds);
        faults.push_back(static_cast<double>(u.minor_faults));
        peak_mib.push_back(u.peak_kib / 1024.0);
        ok = ok && u.ok;
    }
    void print(const char* label) const {
        std::printf("  %-44s %7.2f  %7.3f  %7.2f  %7.3f  %10.0f  %8.1f%s\n", label, median(seconds),
                    median(ratio), median(cpu), median(cpu_ratio), median(faults), median(peak_mib),
                    ok ? "" : "   SOME RUNS FAILED");
    }
};

// Total work over the batch's span when `workers` take the files in list order, each the
// next file as soon as it is free, and a file costs its pixel count: the tail of the batch,
// one file running while the other worker has nothing left, keeps it below `workers`.
double list_order_bound(const Corpus& c, int workers) {
    std::vector<double> busy(static_cast<std::size_t>(workers), 0);
    double total = 0;
    for (std::size_t i = 0; i < c.files.size(); ++i) {
        const double cost = static_cast<double>(c.pixel_bytes(i));
        *std::min_element(busy.begin(), busy.end()) += cost;
        total += cost;
    }
    return total / *std::max_element(busy.begin(), busy.end());
}

void bench_corpus(const Corpus& c, const Tools& tools, const fs::path& work, int runs,
                  bool scaling) {
    const fs::path floor_out = work / (c.name + "-floor"), jpegtran_out = work / (c.name + "-jpegtran");
    fs::create_directories(floor_out);
    fs::create_directories(jpegtran_out);
    std::printf("\n== %s: %s ==\n", c.name.c_str(), c.title.c_str());
    std::printf("  %zu files, %.1f MB of JPEG, %.2f bits per pixel, largest image %.1f MiB of pixels\n",
                c.files.size(), c.file_bytes / 1e6, c.bits_per_pixel(),
                c.largest_pixel_bytes() / 1048576.0);
    std::fflush(stdout);

    const std::string load_before = load_average();
    Series floor2, floor1, djpeg, jpegtran, jpegtran_huge, general2, lossless2, general1, general1_small;
    std::vector<double> faults_first, faults_first_small, scaling_ratio, floor_scaling;
    for (int r = 0; r < runs; ++r) {
        const Usage f = run_all(floor_jobs(c, floor_out), 2);
        floor2.add(f, f);
        djpeg.add(run_all(djpeg_jobs(c), 2), f);
        jpegtran.add(run_all(jpegtran_jobs(c, tools, jpegtran_out), 2), f);
        jpegtran_huge.add(run_all(jpegtran_jobs(c, tools, jpegtran_out, true), 2), f);
        general2.add(run_trim(c, tools, work, 2, false), f);
        lossless2.add(run_trim(c, tools, work, 2, true), f);
        if (scaling) {
            const Usage f1 = run_all(floor_jobs(c, floor_out), 1);
            floor1.add(f1, f);
            const Usage g1 = run_trim(c, tools, work, 1, false);
            general1.add(g1, f);
            faults_first.push_back(static_cast<double>(run_trim(c, tools, work, 1, false, 1).minor_faults));
            {
                const NoHugePages refused;
                general1_small.add(run_trim(c, tools, work, 1, false), f);
                faults_first_small.push_back(
                    static_cast<double>(run_trim(c, tools, work, 1, false, 1).minor_faults));
            }
            scaling_ratio.push_back(g1.seconds / general2.seconds.back());
            floor_scaling.push_back(f1.seconds / f.seconds);
        }
    }
    std::printf("  load average %s before these runs, %s after (%u cores)\n", load_before.c_str(),
                load_average().c_str(), std::thread::hardware_concurrency());
    std::printf("  median of %d paired runs                       wall s  x floor    cpu s  x floor      faults  peak MiB\n", runs);
    floor2.print("floor: djpeg | cjpeg -quality 90, 2 at a time");
    djpeg.print("djpeg alone, 2 at a time");
    jpegtran.print("jpegtran -crop alone, 2 at a time");
    jpegtran_huge.print("the same, glibc.malloc.hugetlb=1");
    general2.print("velmora-trim --no-lossless --threads 2");
    lossless2.print("velmora-trim --lossless --threads 2");
    if (scaling) {
        general1.print("velmora-trim --no-lossless --threads 1");
        general1_small.print("the same, huge pages refused (4 KiB pages)");
        floor1.print("floor, 1 at a time");
    }
    std::printf("  general road:  %.3f x floor (CPU time: %.3f x)\n", median(general2.ratio),
                median(general2.cpu_ratio));
    std::printf("  lossless road: %.3f x floor (CPU time: %.3f x)\n", median(lossless2.ratio),
                median(lossless2.cpu_ratio));
    const double images_mib = 2.0 * 2 * c.largest_pixel_bytes() / 1048576.0 + 50;
    std::printf("  peak memory, 2 threads: general %.1f MiB, lossless %.1f MiB (cap: 2 images per worker + 50 MiB = %.1f MiB)\n",
                median(general2.peak_mib), median(lossless2.peak_mib), images_mib);
    if (scaling) {
        std::printf("  2 threads vs 1 thread, general road: %.3f x (the floor's own: %.3f x)\n",
                    median(scaling_ratio), median(floor_scaling));
        std::printf("  the most 2 workers can give when files start in list order and cost their "
                    "pixel count: %.3f x\n", list_order_bound(c, 2));
        std::uint64_t later_pixels = 0;
        for (std::size_t i = 1; i < c.files.size(); ++i) later_pixels += c.pixel_bytes(i);
        const double per_file = (median(general1.faults) - median(faults_first)) / (c.files.size() - 1);
        const double chunks_per_file = later_pixels / double(c.files.size() - 1) / 65536.0;
        const double per_64k = per_file / chunks_per_file;
        std::printf("  minor faults per file after the first (1 thread): %.0f = %.3f per 64 KiB of pixels\n",
                    per_file, per_64k);
        const double per_file_small =
            (median(general1_small.faults) - median(faults_first_small)) / (c.files.size() - 1);
        std::printf("  the same with huge pages refused: %.0f = %.3f per 64 KiB of pixels\n",
                    per_file_small, per_file_small / chunks_per_file);
    }
    std::fflush(stdout);
}

// ---------------------------------------------------------------------------------------
// Scan-like pages: the trim options' corpus

// A4 at 200 dpi.
constexpr int kPageWidth = 1654;
constexpr int kPageHeight = 2339;
constexpr int kPageCount = 40;
constexpr int kScanCorpusVersion = 1;

// One page of text on off-white paper with a few specks of 1 to 6 pixels in the margins.
// The text block's edges lie on 16-pixel lines, so JPEG's blocks never carry the text's
// ringing outside it: the box a trim must find is exactly `text`.
struct ScanPage {
    Image image;
    TrimBox text;
};

ScanPage scan_page(std::uint32_t seed, bool with_specks = true) {
    ScanPage page{Image::uninitialised(kPageWidth, kPageHeight, Layout::RGB), {}};
    Image& img = page.image;
    for (int y = 0; y < kPageHeight; ++y) {
        std::uint8_t* px = img.row(y);
        for (int x = 0; x < kPageWidth; ++x, px += 3) {
            const int grain = static_cast<int>(next_random(seed) % 5) - 2;  // paper fibre
            px[0] = static_cast<std::uint8_t>(243 + grain);
            px[1] = static_cast<std::uint8_t>(239 + grain);
            px[2] = static_cast<std::uint8_t>(228 + grain);
        }
    }
    const auto ink = [&img](int x0, int y0, int x1, int y1, int level) {
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) {
                std::uint8_t* px = img.row(y) + 3 * x;
                px[0] = px[1] = px[2] = static_cast<std::uint8_t>(level);
            }
    };
    // The block: 160 to 240 pixels from each edge, on 16-pixel lines.
    const auto inset = [&seed] { return 160 + 16 * static_cast<int>(next_random(seed) % 6); };
    const int left = inset(), top = inset();
    const int right = (kPageWidth - inset()) / 16 * 16, bottom = (kPageHeight - inset()) / 16 * 16;
    page.text = {left, top, right, bottom};
    // Lines 32 pixels apart of glyphs 24 high, each of a stem, a base and a bar (every stroke
    // 3 pixels thick, so no glyph is a speck); each line starts at the left edge, the first
    // runs to the right edge, the last ends on the bottom edge.
    constexpr int kLine = 32, kGlyph = 24, kGlyphHeight = 24;
    for (int line_top = top; line_top + kGlyphHeight <= bottom; line_top += kLine) {
        const bool last = line_top + kLine + kGlyphHeight > bottom;
        const int y0 = last ? bottom - kGlyphHeight : line_top;
        const int end = line_top == top ? right : right - 16 * static_cast<int>(next_random(seed) % 20);
        for (int x = left; x == left || x + kGlyph <= end; x += kGlyph) {
            const bool at_end = x + 2 * kGlyph > end;  // the line's last glyph reaches its end
            const int x1 = at_end ? end : x + kGlyph - 4;
            if (x != left && !at_end && next_random(seed) % 7 == 0) continue;  // a space
            ink(x, y0, x + 3, y0 + kGlyphHeight, 40);
            ink(x, y0 + kGlyphHeight - 3, x1, y0 + kGlyphHeight, 40);
            if (at_end) ink(x1 - 3, y0, x1, y0 + kGlyphHeight, 40);
            else ink(x + 3 + static_cast<int>(next_random(seed) % 8), y0 + 6, x1, y0 + 9, 40);
        }
    }
    // Specks of 1 to 6 pixels of mid grey, rows of up to 3, in the margins away from the
    // corners and the text.
    for (int i = 0; i < (with_specks ? 8 : 0); ++i) {
        const int size = 1 + static_cast<int>(next_random(seed) % 6);
        int x = 0, y = 0;
        do {
            x = 40 + static_cast<int>(next_random(seed) % (kPageWidth - 80));
            y = 40 + static_cast<int>(next_random(seed) % (kPageHeight - 80));
        } while (x > left - 40 && x < right + 40 && y > top - 40 && y < bottom + 40);
        for (int k = 0; k < size; ++k) ink(x + k % 3, y + k / 3, x + k % 3 + 1, y + k / 3 + 1, 150);
    }
    return page;
}

std::uint32_t page_seed(int i) { return static_cast<std::uint32_t>(7919 * (i + 1)); }

struct ScanCorpus {
    std::vector<std::string> paths;
    std::vector<TrimBox> text;  // the box each page must be cut to
};

ScanCorpus make_scan_corpus(const fs::path& cache) {
    const fs::path dir = cache / "scans";
    const fs::path index = dir / "index.txt";
    ScanCorpus corpus;
    std::ifstream cached(index);
    int version = 0;
    if (cached >> version && version == kScanCorpusVersion) {
        std::string path;
        TrimBox box;
        while (cached >> path >> box.left >> box.top >> box.right >> box.bottom)
            corpus.paths.push_back(path), corpus.text.push_back(box);
    }
    if (corpus.paths.size() == static_cast<std::size_t>(kPageCount)) return corpus;
    std::printf("  (making the scans corpus in %s)\n", dir.c_str());
    std::fflush(stdout);
    corpus = {};
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::ofstream out(index);
    out << kScanCorpusVersion << "\n";
    for (int i = 0; i < kPageCount; ++i) {
        const ScanPage page = scan_page(page_seed(i));
        const std::string path = (dir / ("page_" + std::to_string(1000 + i) + ".jpg")).string();
        write_bytes(path, encode_jpeg(page.image, 90));
        corpus.paths.push_back(path);
        corpus.text.push_back(page.text);
        out << path << " " << page.text.left << " " << page.text.top << " " << page.text.right
            << " " << page.text.bottom << "\n";
    }
    return corpus;
}

// Detection alone on decoded pictures, without and with speck_size 8: each picture's median
// of five, summed, so decoding stays out of the figure.
struct DetectionCost {
    double plain_ms = 0, specks_ms = 0;
};

void add_detection_cost(const Image& img, Processor& processor, DetectionCost& cost) {
    DetectionOptions plain, specks;
    specks.speck_size = 8;
    const auto median_ms = [&](const DetectionOptions& o) {
        std::vector<double> ms;
        for (int r = 0; r < 5; ++r) {
            const auto start = std::chrono::steady_clock::now();
            const TrimBox box = processor.detect_content_box(img, o);
            ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
            if (box.width() <= 0) std::abort();  // keeps the call
        }
        return median(ms);
    };
    cost.plain_ms += median_ms(plain);
    cost.specks_ms += median_ms(specks);
}

Usage run_trim_with(const std::vector<std::string>& files, const Tools& tools, const fs::path& work,
                    bool lossless, bool same_box) {
    fs::remove_all(fs::path(files.front()).parent_path() / "EDITED");
    std::vector<std::string> argv{tools.trim, "--threads", "2", lossless ? "--lossless" : "--no-lossless",
                                  same_box ? "--same-box" : "--no-same-box", "--"};
    argv.insert(argv.end(), files.begin(), files.end());
    Command trim;
    trim.argv = argv;
    return run_all({Pipeline{trim}}, 1, work.string());
}

}  // namespace

int bench_trim_options(const std::string& cache_dir, const std::string& tools_dir, int runs) {
    const Tools tools{(fs::path(tools_dir) / "velmora-trim").string(),
                      (fs::path(tools_dir) / "bin" / "jpegtran").string()};
    const ScanCorpus scans = make_scan_corpus(cache_dir);
    Settings settings((fs::path(cache_dir) / "unused-settings.json").string());
    SaveManager save_manager(settings);
    MemoryLogSink log;
    Processor processor(settings, save_manager, log);

    std::printf("\n== trim options: detection with speck_size 8 against without (median of 5 per picture) ==\n");
    std::printf("  load average %s, %u cores\n", load_average().c_str(), std::thread::hardware_concurrency());
    DetectionCost scan_cost, spotless_cost;
    int cut_to_text = 0, cut_without_specks = 0;
    for (std::size_t i = 0; i < scans.paths.size(); ++i) {
        const Image img = decode_image(read_file_bytes(scans.paths[i]));
        add_detection_cost(img, processor, scan_cost);
        // Without the filter the scans stop at the first speck, short of the true margin: the
        // same page made without specks shows what scanning the whole margin costs.
        add_detection_cost(decode_image(encode_jpeg(scan_page(page_seed(static_cast<int>(i)), false).image, 90)),
                           processor, spotless_cost);
        DetectionOptions specks;
        specks.speck_size = 8;
        if (processor.detect_content_box(img, specks) == scans.text[i]) ++cut_to_text;
        if (processor.detect_content_box(img, DetectionOptions{}) == scans.text[i]) ++cut_without_specks;
    }
    std::printf("  %-44s %8.2f ms  %8.2f ms  %6.3f x\n", "40 scan-like pages, A4 200 dpi, q90",
                scan_cost.plain_ms, scan_cost.specks_ms, scan_cost.specks_ms / scan_cost.plain_ms);
    std::printf("  %-44s %8.2f ms  %8.2f ms  %6.3f x\n", "the same pages made without specks",
                spotless_cost.plain_ms, spotless_cost.specks_ms,
                spotless_cost.specks_ms / spotless_cost.plain_ms);
    std::printf("  %-44s %8.2f ms  %8.2f ms  %6.3f x\n", "specks 8 on the pages / without on spotless",
                spotless_cost.plain_ms, scan_cost.specks_ms, scan_cost.specks_ms / spotless_cost.plain_ms);
    std::printf("  pages cut to their text block: %d of %zu with speck_size 8, %d without\n",
                cut_to_text, scans.paths.size(), cut_without_specks);
    // The batch bench's photo corpora, where they were made (make bench makes them).
    for (const char* name : {"large", "camera", "small"}) {
        const fs::path index = fs::path(cache_dir) / name / "index.txt";
        std::ifstream in(index);
        int version = 0;
        if (!(in >> version)) {
            // Not made in this cache yet: a few pictures of the corpus's recipe, in memory.
            const bool camera = std::string(name) == "camera";
            const int count = std::string(name) == "small" ? 20 : 3;
            const double mp = std::string(name) == "small" ? 0.516 : camera ? 16 : 12;
            const int w = static_cast<int>(std::sqrt(mp * 1e6 * 1.5)), h = static_cast<int>(mp * 1e6 / w);
            DetectionCost cost;
            for (int i = 0; i < count; ++i) {
                const auto seed = static_cast<std::uint32_t>(i + 1);
                const Image photo = camera ? camera_photo(w, h, std::min(w, h) / 12, seed)
                                           : smooth_photo(w, h, std::min(w, h) / 12, seed);
                add_detection_cost(decode_image(encode_jpeg(photo, camera ? 95 : 92)), processor, cost);
            }
            std::printf("  %-44s %8.2f ms  %8.2f ms  %6.3f x\n",
                        (std::string(name) + " recipe (" + std::to_string(count) + " made here)").c_str(),
                        cost.plain_ms, cost.specks_ms, cost.specks_ms / cost.plain_ms);
            continue;
        }
        DetectionCost cost;
        CorpusFile f;
        int count = 0;
        while (in >> f.path >> f.width >> f.height >> f.geometry && count < 40) {
            add_detection_cost(decode_image(read_file_bytes(f.path)), processor, cost);
            ++count;
        }
        std::printf("  %-44s %8.2f ms  %8.2f ms  %6.3f x\n", (std::string(name) + " corpus (" +
                    std::to_string(count) + " files)").c_str(), cost.plain_ms, cost.specks_ms,
                    cost.specks_ms / cost.plain_ms);
    }
    std::fflush(stdout);

    const fs::path work = fs::temp_directory_path() / ("velmora-bench-trim-" + std::to_string(::getpid()));
    fs::create_directories(work);
    {
        std::ofstream s(work / "settings.json");
        s << "{\"save_mode\": \"local\", \"jpeg_quality\": " << kFloorQuality << "}\n";
    }
    {
        // The whole command, as a user runs it: every page's box in the report must be its
        // text block (on the lossless road the block's 16-pixel edges need no widening).
        fs::remove_all(fs::path(scans.paths.front()).parent_path() / "EDITED");
        const fs::path report = work / "speck-report.jsonl";
        Command trim;
        trim.argv = {tools.trim, "--quiet", "--speck", "8", "--report", report.string(), "--"};
        trim.argv.insert(trim.argv.end(), scans.paths.begin(), scans.paths.end());
        const Usage u = run_all({Pipeline{trim}}, 1, work.string());
        std::ifstream lines(report);
        std::string line;
        int right = 0, saved = 0;
        while (std::getline(lines, line)) {
            const auto j = nlohmann::json::parse(line);
            const auto i = j["index"].get<std::size_t>();
            const TrimBox& t = scans.text[i];
            saved += j["outcome"] == "saved";
            right += j["box"] == nlohmann::json::array({t.left, t.top, t.right, t.bottom}) &&
                     j["jpegtran_box"] == j["box"];
        }
        std::printf("  velmora-trim --speck 8: %d of %zu pages saved, %d cut to their text block (%.2f s)%s\n",
                    saved, scans.paths.size(), right, u.seconds, u.ok ? "" : "  FAILED");
    }
    std::printf("\n== same_box on the scans: velmora-trim --threads 2, median of %d paired runs ==\n", runs);
    std::printf("  %-34s %8s %8s %8s  %10s %10s  %8s %8s\n", "", "off s", "on s", "x", "faults off",
                "faults on", "MiB off", "MiB on");
    for (const bool lossless : {true, false}) {
        std::vector<double> off_s, on_s, ratio, off_f, on_f, off_m, on_m;
        bool ok = true;
        for (int r = 0; r < runs; ++r) {
            const Usage off = run_trim_with(scans.paths, tools, work, lossless, false);
            const Usage on = run_trim_with(scans.paths, tools, work, lossless, true);
            ok = ok && off.ok && on.ok;
            off_s.push_back(off.seconds), on_s.push_back(on.seconds);
            ratio.push_back(on.seconds / off.seconds);
            off_f.push_back(double(off.minor_faults)), on_f.push_back(double(on.minor_faults));
            off_m.push_back(off.peak_kib / 1024.0), on_m.push_back(on.peak_kib / 1024.0);
        }
        std::printf("  %-34s %8.2f %8.2f %8.3f  %10.0f %10.0f  %8.1f %8.1f%s\n",
                    lossless ? "lossless road (target <= 1.05 x)" : "general road (target <= 1.7 x)",
                    median(off_s), median(on_s), median(ratio), median(off_f), median(on_f),
                    median(off_m), median(on_m), ok ? "" : "   SOME RUNS FAILED");
    }
    fs::remove_all(fs::path(scans.paths.front()).parent_path() / "EDITED");
    fs::remove_all(work);
    return 0;
}

namespace {
}  // namespace

int bench_batches(const std::string& cache_dir, const std::string& tools_dir, int runs,
                  bool measure) {
    const std::vector<Recipe> recipes = {
        {"large", "16 smooth photos, 12-20 MP, 4:2:0 quality 92, white margin", 16, 12, 20, 92, false, false},
        {"camera", "12 camera-like photos, 16-24 MP, fine detail and noise, 4:2:0 quality 95, white margin",
         12, 16, 24, 95, true, false},
        {"small", "200 files of 0.5 MP, 4:2:0 quality 92, white margin", 200, 0.516, 0.516, 92, false, true},
    };
    const Tools tools{(fs::path(tools_dir) / "velmora-trim").string(),
                      (fs::path(tools_dir) / "bin" / "jpegtran").string()};
    std::vector<Corpus> corpora;
    for (const Recipe& r : recipes) corpora.push_back(make_corpus(cache_dir, r));
    if (!measure) {
        // Making the pictures left this process large, and a child started from it reports
        // that size as its own peak: measure from a fresh image of this program instead.
        std::fflush(stdout);
        const std::string runs_text = std::to_string(runs);
        const char* args[] = {"velmora_bench", "batches-measure", cache_dir.c_str(),
                              tools_dir.c_str(), runs_text.c_str(), nullptr};
        ::execv("/proc/self/exe", const_cast<char**>(args));
        std::perror("execv");
        return 1;
    }
    const fs::path work = fs::temp_directory_path() / ("velmora-bench-batches-" + std::to_string(::getpid()));
    fs::create_directories(work);
    {
        std::ofstream settings(work / "settings.json");
        settings << "{\"save_mode\": \"local\", \"jpeg_quality\": " << kFloorQuality << "}\n";
    }
    // BENCH_CORPORA (e.g. "large,small") picks corpora; all of them by default.
    const char* picked = std::getenv("BENCH_CORPORA");
    for (const Corpus& c : corpora)
        if (!picked || ("," + std::string(picked) + ",").find("," + c.name + ",") != std::string::npos)
            bench_corpus(c, tools, work, runs, c.name == "large");
    for (const Corpus& c : corpora) fs::remove_all(fs::path(c.files.front().path).parent_path() / "EDITED");
    fs::remove_all(work);
    return 0;
}
