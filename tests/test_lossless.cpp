// The lossless crop through jpegtran, its fallbacks and its temporary files.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <thread>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "engine/codecs/codecs.h"
#include "engine/log_sink.h"
#include "engine/processor.h"
#include "engine/save_manager.h"
#include "engine/settings.h"
#include "engine/temporary_output.h"
#include "processor_workspace.h"
#include "test_support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

const std::string kBuiltJpegtran = VELMORA_BUILD_DIR "/bin/jpegtran";

std::string warning_line(const std::string& path) {
    return "[警告] jpegtran失敗 → velmora-imageで代替処理: " + path;
}

// --- block alignment ---------------------------------------------------------------------

TEST(LosslessAlignment, WidensTheBoxOutwardToWholeBlocks) {
    const TrimBox content{37, 25, 803, 585};
    const struct {
        int code;
        TrimBox aligned;
        const char* geometry;
    } cases[] = {
        {2, {32, 16, 816, 592}, "784x576+32+16"},
        {1, {32, 24, 816, 592}, "784x568+32+24"},
        {0, {32, 24, 808, 592}, "776x568+32+24"},
        {7, {32, 16, 816, 592}, "784x576+32+16"},  // unknown codes get the largest block
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        const TrimBox aligned = Processor::align_to_dct_blocks(content, c.code);
        EXPECT_EQ(aligned, c.aligned);
        EXPECT_EQ(crop_geometry(aligned), c.geometry);
    }
}

TEST(LosslessAlignment, KeepsAlignedEdgesAndNeverClamps) {
    EXPECT_EQ(Processor::align_to_dct_blocks({0, 16, 32, 48}, 2), (TrimBox{0, 16, 32, 48}));
    // A 1000 x 700 image: the box may end past the image; clamping is the caller's job.
    EXPECT_EQ(Processor::align_to_dct_blocks({1, 1, 1000, 700}, 2), (TrimBox{0, 0, 1008, 704}));
}

// --- block code from the headers ---------------------------------------------------------

// SOI, one DQT segment per table id, a baseline frame header with one component per
// sampling pair (none when empty), a scan header, a few data bytes and EOI.
std::vector<std::uint8_t> handmade_jpeg(const std::vector<std::pair<int, int>>& sampling,
                                        const std::vector<int>& table_ids) {
    std::vector<std::uint8_t> b = {0xFF, 0xD8};
    const auto u16 = [&](int v) {
        b.push_back(static_cast<std::uint8_t>(v >> 8));
        b.push_back(static_cast<std::uint8_t>(v & 0xFF));
    };
    for (int id : table_ids) {
        b.insert(b.end(), {0xFF, 0xDB});
        u16(67);
        b.push_back(static_cast<std::uint8_t>(id));
        b.insert(b.end(), 64, 1);
    }
    const int n = static_cast<int>(sampling.size());
    if (n > 0) {
        b.insert(b.end(), {0xFF, 0xC0});
        u16(8 + 3 * n);
        b.push_back(8);
        u16(32);
        u16(32);
        b.push_back(static_cast<std::uint8_t>(n));
        for (int i = 0; i < n; ++i) {
            b.push_back(static_cast<std::uint8_t>(i + 1));
            b.push_back(static_cast<std::uint8_t>(sampling[i].first << 4 | sampling[i].second));
            b.push_back(i == 0 || table_ids.size() < 2 ? 0 : 1);
        }
    }
    const int scan_components = std::max(n, 1);
    b.insert(b.end(), {0xFF, 0xDA});
    u16(6 + 2 * scan_components);
    b.push_back(static_cast<std::uint8_t>(scan_components));
    for (int i = 0; i < scan_components; ++i)
        b.insert(b.end(), {static_cast<std::uint8_t>(i + 1), 0x00});
    b.insert(b.end(), {0x00, 0x3F, 0x00, 0x12, 0x34, 0xFF, 0x00, 0x56, 0xFF, 0xD9});
    return b;
}

TEST(LosslessBlockCode, ComesFromTheFirstComponentsSamplingElseTheTableCount) {
    const std::pair<int, int> one{1, 1};
    const struct {
        const char* name;
        std::vector<std::pair<int, int>> sampling;
        std::vector<int> tables;
        int code;
    } cases[] = {
        {"greyscale", {one}, {0}, 0},
        {"4:2:0", {{2, 2}, one, one}, {0, 1}, 2},
        {"4:2:2", {{2, 1}, one, one}, {0, 1}, 1},
        {"4:4:4", {one, one, one}, {0, 1}, 0},
        {"4:2:0 with one table", {{2, 2}, one, one}, {0}, 2},
        {"1x2 with one table", {{1, 2}, one, one}, {0}, 0},
        {"1x2 with two tables", {{1, 2}, one, one}, {0, 1}, 2},
        {"4x1 with three tables", {{4, 1}, one, one}, {0, 1, 2}, 2},
        {"no frame header, one table", {}, {0}, 0},
        {"no frame header, two tables", {}, {0, 1}, 2},
        {"no frame header, no table", {}, {}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Processor::get_subsampling(handmade_jpeg(c.sampling, c.tables)), c.code);
    }
}

TEST(LosslessBlockCode, EncoderOutputGreyIsSingleBlocksColourIsFourTwoZero) {
    const auto code_of = [](Layout layout) {
        return Processor::get_subsampling(encode_jpeg(test::filled_image(40, 30, layout, 90), 90));
    };
    EXPECT_EQ(code_of(Layout::Grey), 0);
    EXPECT_EQ(code_of(Layout::RGB), 2);
}

// No frame header and no tables: the largest blocks. jpegtran then refuses the file itself.
TEST(LosslessBlockCode, DataThatIsNoJpegGetsTheLargestBlocks) {
    const std::vector<std::uint8_t> png_signature = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    EXPECT_EQ(Processor::get_subsampling(png_signature), 2);
}

// The box jpegtran is asked for, from the block code alone as from the file's bytes: a window
// that keeps only the decoded image and the code measures what the batch measures.
TEST(LosslessBlockCode, BoxFromTheBlockCodeEqualsTheBoxFromTheFile) {
    const TrimBox content{37, 25, 95, 58};  // unclamped, the largest blocks would end at 96 x 64
    for (Layout layout : {Layout::Grey, Layout::RGB}) {
        SCOPED_TRACE(layout_name(layout));
        const std::vector<std::uint8_t> bytes = encode_jpeg(test::filled_image(100, 60, layout, 90), 90);
        const Image decoded = decode_image(bytes);
        const int code = Processor::get_subsampling(bytes);
        const TrimBox from_code = Processor::jpegtran_box(code, decoded, content);
        EXPECT_EQ(from_code, Processor::jpegtran_box(bytes, decoded, content));
        TrimBox expected = Processor::align_to_dct_blocks(content, code);
        expected.right = std::min(expected.right, 100);
        expected.bottom = std::min(expected.bottom, 60);
        EXPECT_EQ(from_code, expected);
    }
}

// --- through jpegtran --------------------------------------------------------------------

// White, with a neutral grey texture over `content`. Neutral keeps the chroma flat, so JPEG
// artefacts stay inside the blocks the content touches and the detected box is predictable.
Image margined_photo(int width, int height, const TrimBox& content) {
    Image img = test::filled_image(width, height, Layout::RGB, 255);
    for (int y = content.top; y < content.bottom; ++y) {
        std::uint8_t* row = img.row(y);
        for (int x = content.left; x < content.right; ++x) {
            const auto v = static_cast<std::uint8_t>(10 + (x * 7 + y * 3) % 150);
            std::fill_n(row + 3 * x, 3, v);
        }
    }
    return img;
}

// Running jpegtran by hand on `source`, as a user would.
std::vector<std::uint8_t> cut_by_hand(const std::string& source, const std::string& geometry,
                                      const std::string& scratch) {
    const auto result = test::run_command("'" + kBuiltJpegtran + "' -copy none -crop " + geometry +
                                          " -perfect -outfile '" + scratch + "' '" + source + "'");
    if (result.exit_code != 0) throw std::runtime_error("jpegtran by hand failed");
    return test::read_bytes(scratch);
}

// A program folder of its own, sources under src/, outputs beside them in EDITED/.
struct Workspace : test::ProcessorWorkspace {
    Workspace() {
        settings.use_lossless = true;
        fs::create_directories(dir.path() / "src");
    }

    std::string jpegtran() const { return (program_dir / "bin" / "jpegtran").string(); }
    void use_built_jpegtran() const { fs::create_symlink(kBuiltJpegtran, jpegtran()); }
    void use_script(const std::string& body) const {
        test::write_text(jpegtran(), "#!/bin/sh\n" + body + "\n");
        fs::permissions(jpegtran(), fs::perms::owner_all);
    }

    std::string write_source(const std::string& name,
                             const std::vector<std::uint8_t>& bytes) const {
        const fs::path path = dir.path() / "src" / name;
        fs::create_directories(path.parent_path());
        test::write_bytes(path.string(), bytes);
        return path.string();
    }
    static std::string edited(const std::string& source) {
        const fs::path p(source);
        return (p.parent_path() / "EDITED" / p.filename()).string();
    }
    std::string temp(const std::string& name) const {
        return (program_dir / "temp" / name).string();
    }
    // The temporary output the logged command line names, checked to be one of the program's
    // own short names in the program's temp folder.
    std::string logged_temp() const {
        const std::string temp_output = test::logged_jpegtran_output(log.lines());
        EXPECT_EQ(fs::path(temp_output).parent_path(), program_dir / "temp") << temp_output;
        EXPECT_TRUE(test::is_jpegtran_temporary_name(fs::path(temp_output).filename().string()))
            << temp_output;
        return temp_output;
    }
    std::vector<std::string> temp_entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(program_dir / "temp"))
            names.push_back(e.path().filename().string());
        return names;
    }
    std::string command_line(const std::string& geometry, const std::string& temp_output,
                             const std::string& source_argument) const {
        return "jpegtran コマンド: " + jpegtran() + " -copy none -crop " + geometry +
               " -perfect -outfile " + temp_output + " " + source_argument;
    }
    std::string scratch(const std::string& name) const { return dir.file(name); }
};

// 200 x 150, content (37, 25)-(163, 121): 4:2:0 blocks give (32, 16)-(176, 128).
const TrimBox kPhotoContent{37, 25, 163, 121};
const char* const kPhotoGeometry = "144x112+32+16";

std::vector<std::uint8_t> photo_jpeg() {
    return encode_jpeg(margined_photo(200, 150, kPhotoContent), 90);
}

TEST(LosslessCrop, SavesJpegtransCutAsItIsAndLeavesNoTemporaryFile) {
    Workspace ws;
    ws.use_built_jpegtran();
    const std::string src = ws.write_source("photo.jpg", photo_jpeg());

    EXPECT_EQ(ws.processor.process_single_file(src), FileOutcome::Saved);

    EXPECT_EQ(ws.log.lines(),
              (std::vector<std::string>{
                  "処理中: " + src,
                  ws.command_line(kPhotoGeometry, ws.logged_temp(), src),
                  "保存しました: " + Workspace::edited(src)}));
    EXPECT_EQ(test::read_bytes(Workspace::edited(src)),
              cut_by_hand(src, kPhotoGeometry, ws.scratch("expected.jpg")));
    EXPECT_TRUE(ws.temp_entries().empty());
}

TEST(LosslessCrop, FallsBackToTheGeneralCropWhenJpegtranFailsOrItsOutputIsUnusable) {
    const std::vector<std::uint8_t> source_bytes = photo_jpeg();
    std::vector<std::uint8_t> good_cut;
    {
        Workspace ws;
        good_cut = cut_by_hand(ws.write_source("photo.jpg", source_bytes), kPhotoGeometry,
                               ws.scratch("cut.jpg"));
    }
    const std::vector<std::uint8_t> cut_without_eoi(good_cut.begin(), good_cut.end() - 2);
    const std::vector<std::uint8_t> text = {'n', 'o', 't', ' ', 'a', ' ', 'j', 'p', 'e', 'g'};

    // The script sees: -copy none -crop G -perfect -outfile $7 $8; $PREPARED is written beforehand.
    const struct {
        const char* name;
        std::optional<std::string> script;  // nullopt: no bin/jpegtran at all
        std::vector<std::uint8_t> prepared;
        bool rejected_output_kept;
    } cases[] = {
        {"absent", std::nullopt, {}, false},
        {"exits 1", "exit 1", {}, false},
        {"exits 1 after writing a good cut", "cp \"$PREPARED\" \"$7\"; exit 1", good_cut, false},
        {"exits 0 without output", "exit 0", {}, false},
        {"exits 0, output lacks the end marker", "cp \"$PREPARED\" \"$7\"", cut_without_eoi, true},
        {"exits 0, output is the uncut source", "cp \"$8\" \"$7\"", {}, true},
        {"exits 0, output is no JPEG", "cp \"$PREPARED\" \"$7\"", text, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Workspace ws;
        const std::string src = ws.write_source("photo.jpg", source_bytes);
        const std::string prepared = ws.scratch("prepared.bin");
        test::write_bytes(prepared, c.prepared);
        if (c.script) ws.use_script("PREPARED='" + prepared + "'\n" + *c.script);

        EXPECT_EQ(ws.processor.process_single_file(src), FileOutcome::Saved);

        const std::string temp_output = ws.logged_temp();
        EXPECT_EQ(ws.log.lines(),
                  (std::vector<std::string>{"処理中: " + src,
                                            ws.command_line(kPhotoGeometry, temp_output, src),
                                            warning_line(src),
                                            "保存しました: " + Workspace::edited(src)}));
        const std::vector<std::uint8_t> saved = test::read_bytes(Workspace::edited(src));
        EXPECT_NE(saved, good_cut);
        const Image out = decode_image(saved);
        const Image general = ws.processor.trim_general(decode_image(source_bytes));
        EXPECT_EQ(out.width(), general.width());
        EXPECT_EQ(out.height(), general.height());
        if (c.rejected_output_kept) {
            EXPECT_TRUE(fs::exists(temp_output));
        }
    }
}

TEST(LosslessCrop, PngNamedJpgFallsBackWhenJpegtranRefusesIt) {
    Workspace ws;
    ws.use_built_jpegtran();
    const std::vector<std::uint8_t> png = test::png_bytes(margined_photo(200, 150, kPhotoContent));
    try {
        decode_image(png);
    } catch (const std::exception& e) {
        GTEST_SKIP() << "PNG decoding not available: " << e.what();
    }
    const std::string src = ws.write_source("fake.jpg", png);

    EXPECT_EQ(ws.processor.process_single_file(src), FileOutcome::Saved);

    // No JPEG headers: the largest blocks, as for any file whose layout is unknown.
    EXPECT_EQ(ws.log.lines(),
              (std::vector<std::string>{
                  "処理中: " + src,
                  ws.command_line(kPhotoGeometry, ws.logged_temp(), src),
                  warning_line(src), "保存しました: " + Workspace::edited(src)}));
    EXPECT_TRUE(ws.temp_entries().empty());  // jpegtran wrote nothing, nothing is kept
    const Image out = read_image_file(Workspace::edited(src));
    EXPECT_EQ(out.width(), kPhotoContent.width());
    EXPECT_EQ(out.height(), kPhotoContent.height());
}

// Mismatching pixels of `out` against `src` shifted by (dx, dy), over out's region from
// (x0, y0) to its bottom-right corner.
int mismatches(const Image& out, const Image& src, int dx, int dy, int x0, int y0) {
    int count = 0;
    for (int y = y0; y < out.height(); ++y)
        for (int x = x0; x < out.width(); ++x)
            for (int c = 0; c < out.channels(); ++c)
                if (out.sample(x, y, c) != src.sample(x + dx, y + dy, c)) ++count;
    return count;
}

TEST(LosslessCrop, BoxesReachingThePartialEdgeBlocksAreClampedAndKeepTheirPixels) {
    // 1000 x 700 is no whole number of 16-pixel blocks; the content runs into the last
    // partial block column and row, a two-pixel white strip short of the edge.
    const struct {
        const char* name;
        TrimBox content;
        const char* geometry;
        int dx, dy;
    } cases[] = {
        // Unclamped, the box would run 8 pixels past the right edge: refused.
        {"margins on all sides", {100, 60, 998, 698}, "904x652+96+48", 96, 48},
        // Unclamped, it would be wider than the image: padded and damaged.
        {"full width", {2, 60, 998, 698}, "1000x652+0+48", 0, 48},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Workspace ws;
        ws.use_built_jpegtran();
        const std::vector<std::uint8_t> source_bytes =
            encode_jpeg(margined_photo(1000, 700, c.content), 90);
        const std::string src = ws.write_source("edge.jpg", source_bytes);

        EXPECT_EQ(ws.processor.process_single_file(src), FileOutcome::Saved);

        EXPECT_EQ(ws.log.lines(),
                  (std::vector<std::string>{
                      "処理中: " + src,
                      ws.command_line(c.geometry, ws.logged_temp(), src),
                      "保存しました: " + Workspace::edited(src)}));
        const std::vector<std::uint8_t> saved = test::read_bytes(Workspace::edited(src));
        EXPECT_EQ(saved, cut_by_hand(src, c.geometry, ws.scratch("expected.jpg")));
        // Away from the new top-left edge (where chroma upsampling lacks its old neighbours)
        // the cut decodes to the source's pixels, the last partial blocks included.
        const Image out = decode_image(saved);
        EXPECT_EQ(mismatches(out, decode_image(source_bytes), c.dx, c.dy, 16, 16), 0);
    }
}

// The samples of `img` as libjpeg takes them: all three channels, or the first alone.
std::vector<std::uint8_t> interleaved(const Image& img, int components) {
    std::vector<std::uint8_t> pixels;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            for (int c = 0; c < components; ++c)
                pixels.push_back(static_cast<std::uint8_t>(img.sample(x, y, c)));
    return pixels;
}

TEST(LosslessCrop, EveryChromaSamplingIsCutLosslesslyOnTheFilesOwnGrid) {
    // Content off every grid on every side: left 53 lies in the 8- and 16-pixel block starting
    // at 48, which is off a 32-pixel grid; top 25 lies in the 8-pixel block at 24, off a
    // 16-pixel grid. The geometry is what the block code asks for; where the file's iMCU is
    // coarser, jpegtran moves the left or top edge further down and the cut grows.
    const TrimBox content{53, 25, 163, 121};
    const struct {
        const char* name;
        test::LibjpegFile file;
        const char* geometry;
        int cut_width, cut_height;
    } cases[] = {
        {"1x1", {.sampling = {{1, 1}, {1, 1}, {1, 1}}}, "120x104+48+24", 120, 104},
        {"2x1", {.sampling = {{2, 1}, {1, 1}, {1, 1}}}, "128x104+48+24", 128, 104},
        {"2x2", {.sampling = {{2, 2}, {1, 1}, {1, 1}}}, "128x112+48+16", 128, 112},
        {"1x2", {.sampling = {{1, 2}, {1, 1}, {1, 1}}}, "128x112+48+16", 128, 112},
        {"1x2, one table",
         {.sampling = {{1, 2}, {1, 1}, {1, 1}}, .one_quantisation_table = true},
         "120x104+48+24", 120, 112},
        {"4x1", {.sampling = {{4, 1}, {1, 1}, {1, 1}}}, "128x112+48+16", 144, 112},
        {"4x2", {.sampling = {{4, 2}, {1, 1}, {1, 1}}}, "128x112+48+16", 144, 112},
        {"grey", {.input_space = JCS_GRAYSCALE, .components = 1}, "120x104+48+24", 120, 104},
        // One component is cut on single blocks, whatever factors its header gives.
        {"grey, header says 1x2",
         {.input_space = JCS_GRAYSCALE, .components = 1, .sampling = {{1, 2}}},
         "120x104+48+24", 120, 104},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Workspace ws;
        ws.use_built_jpegtran();
        test::LibjpegFile file = c.file;
        file.width = 200;
        file.height = 150;
        file.quality = 90;
        const std::vector<std::uint8_t> source_bytes =
            test::libjpeg_encode(file, interleaved(margined_photo(200, 150, content), file.components));
        const std::string src = ws.write_source("sampled.jpg", source_bytes);

        EXPECT_EQ(ws.processor.process_single_file(src), FileOutcome::Saved);

        EXPECT_EQ(ws.log.lines(),
                  (std::vector<std::string>{
                      "処理中: " + src,
                      ws.command_line(c.geometry, ws.logged_temp(), src),
                      "保存しました: " + Workspace::edited(src)}));
        const std::vector<std::uint8_t> saved = test::read_bytes(Workspace::edited(src));
        EXPECT_EQ(saved, cut_by_hand(src, c.geometry, ws.scratch("expected.jpg")));
        const Image out = decode_image(saved);
        EXPECT_EQ(out.width(), c.cut_width);
        EXPECT_EQ(out.height(), c.cut_height);
        EXPECT_TRUE(ws.temp_entries().empty());
    }
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t pos = 0, eol; (eol = text.find('\n', pos)) != std::string::npos; pos = eol + 1)
        lines.push_back(text.substr(pos, eol - pos));
    return lines;
}

TEST(LosslessCrop, ConcurrentJobsWithTheSameBaseNameUseTheirOwnTemporaryOutputs) {
    // Different pictures, so a job that took the other's output would be noticed.
    const std::vector<std::uint8_t> pictures[] = {
        photo_jpeg(), encode_jpeg(margined_photo(200, 150, {70, 40, 130, 100}), 90)};
    const char* const geometries[] = {kPhotoGeometry, "80x80+64+32"};
    const struct {
        const char* name;
        std::string sources[2];
        int picture[2];
    } cases[] = {
        {"one file twice", {"a/x.jpg", "a/x.jpg"}, {0, 0}},
        {"same name in two folders", {"a/x.jpg", "b/x.jpg"}, {0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Workspace ws;
        // Each stand-in records its output and waits until the other job's has started too,
        // so both temporary outputs are in use at once; then the real jpegtran runs. The
        // bounded wait only keeps a broken build from hanging.
        const std::string calls = ws.scratch("calls.txt");
        ws.use_script("echo \"$7\" >> '" + calls + "'\n"
                      "i=0; while [ \"$(wc -l < '" + calls + "')\" -lt 2 ] && [ $i -lt 3000 ]; do\n"
                      "  sleep 0.01; i=$((i + 1)); done\n"
                      "exec '" + kBuiltJpegtran + "' \"$@\"");
        std::string src[2];
        for (int i = 0; i < 2; ++i) src[i] = ws.write_source(c.sources[i], pictures[c.picture[i]]);

        FileOutcome outcome[2];
        {
            std::jthread first([&] { outcome[0] = ws.processor.process_single_file(src[0]); });
            std::jthread second([&] { outcome[1] = ws.processor.process_single_file(src[1]); });
        }

        EXPECT_EQ(outcome[0], FileOutcome::Saved);
        EXPECT_EQ(outcome[1], FileOutcome::Saved);
        const std::vector<std::string> temps = lines_of(test::read_text(calls));
        ASSERT_EQ(temps.size(), 2u);
        EXPECT_NE(temps[0], temps[1]);
        for (const std::string& t : temps) {
            EXPECT_EQ(fs::path(t).parent_path(), ws.program_dir / "temp");
            EXPECT_TRUE(test::is_jpegtran_temporary_name(fs::path(t).filename().string())) << t;
        }
        for (const auto& line : ws.log.lines()) EXPECT_FALSE(line.starts_with("[警告]")) << line;
        EXPECT_TRUE(ws.temp_entries().empty());
        for (int i = 0; i < 2; ++i)
            EXPECT_EQ(test::read_bytes(Workspace::edited(src[i])),
                      cut_by_hand(src[i], geometries[c.picture[i]], ws.scratch("expected.jpg")));

        // Every job draws a fresh name, and leaves nothing behind.
        EXPECT_EQ(ws.processor.process_single_file(src[0]), FileOutcome::Saved);
        const std::vector<std::string> after = lines_of(test::read_text(calls));
        ASSERT_EQ(after.size(), 3u);
        EXPECT_EQ(std::set<std::string>(after.begin(), after.end()).size(), 3u);
        EXPECT_TRUE(ws.temp_entries().empty());
    }
}

// Restores the working directory when the scope ends.
class ScopedCurrentPath {
public:
    explicit ScopedCurrentPath(const fs::path& path) : _old(fs::current_path()) {
        fs::current_path(path);
    }
    ~ScopedCurrentPath() { fs::current_path(_old); }
    ScopedCurrentPath(const ScopedCurrentPath&) = delete;
    ScopedCurrentPath& operator=(const ScopedCurrentPath&) = delete;

private:
    fs::path _old;
};

// Another process working from the same temporary folder holds a name (flock on its own
// open file): a claim that draws that name moves on to the next one and leaves the other's
// file alone. Random names practically never meet, so the names are given here.
TEST(TemporaryOutputName, ANameLockedElsewhereIsNotShared) {
    test::TempDir dir;
    const std::string held = dir.file("held.jpg");
    const int fd = ::open(held.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "busy", 4), 4);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    std::vector<std::string> names = {"fresh.jpg", "held.jpg"};
    const auto next_name = [&] {
        const std::string name = names.back();
        names.pop_back();
        return name;
    };
    {
        TemporaryOutput claim(dir.str(), next_name);
        EXPECT_EQ(claim.path(), dir.file("fresh.jpg"));
        EXPECT_TRUE(fs::exists(claim.path()));  // the placeholder, held for this job
    }
    EXPECT_EQ(test::read_text(held), "busy");
    EXPECT_FALSE(fs::exists(dir.file("fresh.jpg")));  // an empty placeholder goes with the claim
    ::close(fd);
}

// The program's names are short and its own: a fixed prefix and 16 random hex digits.
TEST(TemporaryOutputName, IsShortRandomAndIndependentOfTheSource) {
    test::TempDir dir;
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const TemporaryOutput claim(dir.str());
        const std::string name = fs::path(claim.path()).filename().string();
        EXPECT_TRUE(test::is_jpegtran_temporary_name(name)) << name;
        EXPECT_TRUE(seen.insert(name).second) << "drawn twice: " << name;
    }
    EXPECT_TRUE(test::is_save_temporary_name(temporary_save_name()));
}

// A source whose name the file system can just hold (250 of 255 bytes here, Japanese in
// UTF-8) is saved on both roads: no temporary name is made from it.
TEST(LosslessCrop, ASourceWithA250ByteNameIsSavedOnBothRoads) {
    std::string stem;
    while (stem.size() + 3 <= 246) stem += "写";  // 3 bytes each
    stem += std::string(246 - stem.size(), 'x');
    const std::string name = stem + ".jpg";
    ASSERT_EQ(name.size(), 250u);
    for (const bool lossless : {true, false}) {
        SCOPED_TRACE(lossless ? "lossless" : "re-encoded");
        Workspace ws;
        ws.use_built_jpegtran();
        ws.settings.use_lossless = lossless;
        const std::string src = ws.write_source(name, photo_jpeg());

        EXPECT_EQ(ws.processor.process_single_file(src), FileOutcome::Saved);

        const std::vector<std::string> lines = ws.log.lines();
        ASSERT_EQ(lines.size(), lossless ? 3u : 2u);
        if (lossless) {
            EXPECT_EQ(lines[1], ws.command_line(kPhotoGeometry, ws.logged_temp(), src));
        }
        EXPECT_EQ(lines.back(), "保存しました: " + Workspace::edited(src));
        const Image out = read_image_file(Workspace::edited(src));
        EXPECT_EQ(out.width(), lossless ? 144 : kPhotoContent.width());
        if (lossless) {
            EXPECT_TRUE(ws.temp_entries().empty());
        }
        // Nothing but the output beside it: no temporary was left in the output folder.
        EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(Workspace::edited(src)).parent_path()),
                                fs::directory_iterator()),
                  1);
    }
}

TEST(LosslessCrop, RelativeSourceStartingWithADashIsNotTakenForAnOption) {
    Workspace ws;
    ws.use_built_jpegtran();
    const std::string src = ws.write_source("-dash.jpg", photo_jpeg());
    const std::vector<std::uint8_t> expected =
        cut_by_hand(src, kPhotoGeometry, ws.scratch("expected.jpg"));
    std::vector<std::string> log;
    {
        const ScopedCurrentPath cwd(ws.dir.path() / "src");
        EXPECT_EQ(ws.processor.process_single_file("-dash.jpg"), FileOutcome::Saved);
        log = ws.log.lines();
    }
    const std::string logged_temp = ws.logged_temp();
    EXPECT_EQ(log, (std::vector<std::string>{
                       "処理中: -dash.jpg",
                       ws.command_line(kPhotoGeometry, logged_temp, "./-dash.jpg"),
                       "保存しました: EDITED/-dash.jpg"}));
    EXPECT_EQ(test::read_bytes(ws.dir.file("src/EDITED/-dash.jpg")), expected);
}

}  // namespace
}  // namespace velmora
