// same_box: every file measured first, then each cut to the union of its size group's boxes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "engine/codecs/codecs.h"
#include "engine/save_manager.h"
#include "processor_workspace.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

struct SameBoxTest : ::testing::Test {
    test::ProcessorWorkspace ws;
    std::mutex mutex;
    std::map<std::size_t, FileReport> reports;
    FileObserver observer = [this](const FileReport& r) {
        std::lock_guard lock(mutex);
        EXPECT_TRUE(reports.emplace(r.index, r).second) << "reported twice: " << r.path;
    };

    SameBoxTest() {
        ws.settings.same_box = true;
        ws.settings.use_lossless = false;
        ws.settings.thread_count = 2;
    }

    // A white picture of `w` x `h` with a dark block over `box`, saved as `name`.
    std::string source(const std::string& name, int w, int h, const TrimBox& box) {
        Image img = test::filled_image(w, h, Layout::RGB, 255);
        test::fill_box(img, box, {20});
        const std::string path = ws.dir.file(name);
        test::write_bytes(path, name.ends_with(".png") ? test::png_bytes(img) : encode_jpeg(img, 95));
        return path;
    }
    std::string output_of(const std::string& path) const {
        return (fs::path(path).parent_path() / "EDITED" / output_file_name(path)).string();
    }
    std::pair<int, int> output_size(const std::string& path) const {
        const Image out = decode_image(test::read_bytes(output_of(path)));
        return {out.width(), out.height()};
    }
    std::vector<std::string> lines_starting(const std::string& prefix) const {
        std::vector<std::string> found;
        for (const std::string& l : ws.log.lines())
            if (l.starts_with(prefix)) found.push_back(l);
        return found;
    }
};

TEST_F(SameBoxTest, FilesOfOneSizeShareTheUnionAndOtherSizesFormTheirOwnGroup) {
    const std::vector<std::string> files = {
        source("a1.png", 40, 30, {5, 8, 20, 12}),
        source("b1.png", 50, 20, {10, 5, 30, 15}),
        source("a2.png", 40, 30, {12, 4, 30, 25}),
        ws.dir.file("missing.png"),
    };
    const BatchResult result = ws.processor.process_batch(files, observer);
    EXPECT_EQ(result.outcomes, (std::vector<FileOutcome>{FileOutcome::Saved, FileOutcome::Saved,
                                                         FileOutcome::Saved, FileOutcome::ReadFailed}));
    EXPECT_EQ(lines_starting("[共通範囲] "),
              (std::vector<std::string>{"[共通範囲] 40 × 30 の画像 2 枚 → 範囲 [5, 4, 30, 25]（25x21）",
                                        "[共通範囲] 50 × 20 の画像 1 枚 → 範囲 [10, 5, 30, 15]（20x10）"}));
    EXPECT_EQ(output_size(files[0]), (std::pair{25, 21}));
    EXPECT_EQ(output_size(files[2]), (std::pair{25, 21}));
    EXPECT_EQ(output_size(files[1]), (std::pair{20, 10}));
    ASSERT_EQ(reports.size(), files.size());
    EXPECT_EQ(reports[0].box, (TrimBox{5, 8, 20, 12}));  // the file's own
    EXPECT_EQ(reports[0].common_box, (TrimBox{5, 4, 30, 25}));
    EXPECT_EQ(reports[3].outcome, FileOutcome::ReadFailed);
    // Every measure comes before the first cut, and each file is read once per pass.
    const auto lines = ws.log.lines();
    const auto last_measure = std::find_if(lines.rbegin(), lines.rend(), [](const std::string& l) {
        return l.starts_with("測定中: ");
    });
    const auto first_cut = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.starts_with("処理中: ");
    });
    EXPECT_LT(lines.rend() - last_measure - 1, first_cut - lines.begin());
    EXPECT_EQ(lines_starting("測定中: ").size(), 4u);
    EXPECT_EQ(lines_starting("処理中: ").size(), 3u);
    EXPECT_EQ(lines_starting("[読み込みエラー] ").size(), 1u);
}

// Files of one stored size shown turned differently hold their content in different stored
// places: each orientation is a group of its own, named in its line.
TEST_F(SameBoxTest, EachOrientationOfOneStoredSizeIsAGroupOfItsOwn) {
    const auto turned = [&](const std::string& name, int orientation, const TrimBox& box) {
        Image img = test::filled_image(40, 30, Layout::RGB, 255);
        test::fill_box(img, box, {20});
        img.display.orientation = orientation;
        const std::string path = ws.dir.file(name);
        test::write_bytes(path, encode_png(img));
        return path;
    };
    const std::vector<std::string> files = {
        turned("upright1.png", 1, {5, 8, 20, 12}),
        turned("turned1.png", 6, {12, 4, 30, 25}),
        turned("turned2.png", 6, {20, 10, 35, 20}),
        turned("upright2.png", 1, {10, 2, 15, 20}),
        turned("mirrored.png", 2, {1, 1, 2, 2}),
    };
    ASSERT_TRUE(ws.processor.process_batch(files, observer).all_saved());
    EXPECT_EQ(lines_starting("[共通範囲] "),
              (std::vector<std::string>{
                  "[共通範囲] 40 × 30 の画像 2 枚 → 範囲 [5, 2, 20, 20]（15x18）",
                  "[共通範囲] 40 × 30 の画像（Exif の向き 6）2 枚 → 範囲 [12, 4, 35, 25]（23x21）",
                  "[共通範囲] 40 × 30 の画像（Exif の向き 2）1 枚 → 範囲 [1, 1, 2, 2]（1x1）"}));
    const std::vector<TrimBox> common = {{5, 2, 20, 20}, {12, 4, 35, 25}, {12, 4, 35, 25},
                                         {5, 2, 20, 20}, {1, 1, 2, 2}};
    for (std::size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i]);
        EXPECT_EQ(reports[i].common_box, common[i]);
        const Image out = decode_image(test::read_bytes(output_of(files[i])));
        EXPECT_EQ((std::pair{out.width(), out.height()}), (std::pair{common[i].width(), common[i].height()}));
        EXPECT_EQ(out.display.orientation, i == 4 ? 2 : i % 3 == 0 ? 1 : 6);
    }
}

TEST_F(SameBoxTest, LosslessRoadAlignsTheUnionPerFile) {
    test::install_jpegtran_failing_on_fallback_names(ws.program_dir);
    ws.settings.use_lossless = true;
    const std::vector<std::string> files = {
        source("p1.jpg", 64, 48, {20, 18, 30, 30}),
        source("p2.jpg", 64, 48, {35, 20, 45, 40}),
        source("fallback.jpg", 64, 48, {22, 10, 28, 20}),
    };
    const BatchResult result = ws.processor.process_batch(files, observer);
    ASSERT_TRUE(result.all_saved());
    // The union of the three own boxes (JPEG's ringing may have grown each by a pixel).
    TrimBox common = *reports[0].box;
    for (std::size_t i = 1; i < 3; ++i) {
        common.left = std::min(common.left, reports[i].box->left);
        common.top = std::min(common.top, reports[i].box->top);
        common.right = std::max(common.right, reports[i].box->right);
        common.bottom = std::max(common.bottom, reports[i].box->bottom);
    }
    ASSERT_LE(common.left, 20);
    ASSERT_GE(common.right, 45);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(reports[i].common_box, common);
    // 4:2:0: the union widened to 16 x 16 blocks and clamped, cut by jpegtran alone.
    const TrimBox aligned = Processor::jpegtran_box(2, 64, 48, common);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(reports[i].road, Road::Lossless);
        EXPECT_EQ(reports[i].jpegtran_box, aligned);
        EXPECT_EQ(output_size(files[i]), (std::pair{aligned.width(), aligned.height()}));
    }
    // jpegtran failing: the pixels are decoded now and cut to the union itself.
    EXPECT_EQ(reports[2].road, Road::GeneralAfterFallback);
    EXPECT_EQ(output_size(files[2]), (std::pair{common.width(), common.height()}));
    EXPECT_EQ(lines_starting("[警告] jpegtran失敗").size(), 1u);
}

TEST_F(SameBoxTest, DryRunGivesBothBoxesAndWritesNothing) {
    ws.processor.set_dry_run(true);
    const std::vector<std::string> files = {source("a1.png", 40, 30, {5, 8, 20, 12}),
                                            source("a2.png", 40, 30, {12, 4, 30, 25})};
    const BatchResult result = ws.processor.process_batch(files, observer);
    EXPECT_EQ(result.outcomes, (std::vector<FileOutcome>(2, FileOutcome::Measured)));
    EXPECT_EQ(reports[1].box, (TrimBox{12, 4, 30, 25}));
    EXPECT_EQ(reports[1].common_box, (TrimBox{5, 4, 30, 25}));
    EXPECT_EQ(lines_starting("切り抜き範囲: " + files[1]),
              (std::vector<std::string>{"切り抜き範囲: " + files[1] +
                                        " → [12, 4, 30, 25]（共通範囲 [5, 4, 30, 25]、25x21）"}));
    EXPECT_FALSE(fs::exists(ws.dir.path() / "EDITED"));
}

// Asks its processor to stop at the first line that starts with `prefix`.
class StopAt : public LogSink {
public:
    explicit StopAt(std::string prefix) : _prefix(std::move(prefix)) {}
    void append(std::string_view line) override {
        lines.append(line);
        if (line.starts_with(_prefix) && processor) processor->request_stop();
    }
    MemoryLogSink lines;
    Processor* processor = nullptr;

private:
    std::string _prefix;
};

TEST_F(SameBoxTest, AStopWorksInEitherPass) {
    ws.settings.thread_count = 1;
    const std::vector<std::string> files = {source("a1.png", 40, 30, {5, 8, 20, 12}),
                                            source("a2.png", 40, 30, {12, 4, 30, 25}),
                                            source("a3.png", 40, 30, {12, 4, 30, 25})};
    struct Case {
        const char* stop_at;
        std::vector<FileOutcome> expected;
    };
    const Case cases[] = {
        {"測定中: ", std::vector<FileOutcome>(3, FileOutcome::NotRun)},
        {"保存しました: ", {FileOutcome::Saved, FileOutcome::NotRun, FileOutcome::NotRun}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stop_at);
        fs::remove_all(ws.dir.path() / "EDITED");
        reports.clear();
        StopAt sink(c.stop_at);
        Processor stopping(ws.settings, ws.save_manager, sink, ws.program_dir.string());
        sink.processor = &stopping;
        const BatchResult result = stopping.process_batch(files, observer);
        EXPECT_EQ(result.outcomes, c.expected);
        EXPECT_EQ(reports.size(), files.size());
        for (std::size_t i = 0; i < files.size(); ++i)
            EXPECT_EQ(fs::exists(output_of(files[i])), c.expected[i] == FileOutcome::Saved);
        const auto lines = sink.lines.lines();
        EXPECT_EQ(lines.back(), "[並列処理] 完了しました");
    }
}

// Off (the default), the batch measures and cuts each file once, as it always did.
TEST_F(SameBoxTest, OffKeepsTheOneFileRoad) {
    ws.settings.same_box = false;
    const std::vector<std::string> files = {source("a1.png", 40, 30, {5, 8, 20, 12})};
    ws.processor.process_batch(files, observer);
    EXPECT_EQ(ws.log.lines(),
              (std::vector<std::string>{"[並列処理] 1 枚を並列処理します（スレッド数: " +
                                            std::to_string(std::min<long long>(2, std::max(1u, std::thread::hardware_concurrency()))) + "）",
                                        "処理中: " + files[0], "保存しました: " + output_of(files[0]),
                                        "[並列処理] 完了しました"}));
    EXPECT_EQ(reports[0].common_box, std::nullopt);
}

}  // namespace
}  // namespace velmora
