// What a batch tells its observer about every file, and dry runs, which measure and write
// nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "engine/codecs/codecs.h"
#include "engine/log_sink.h"
#include "engine/processor.h"
#include "engine/save_manager.h"
#include "engine/settings.h"
#include "processor_workspace.h"
#include "test_support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

// 100 x 70 white with a grey band on the 8 x 8 luma grid, so the JPEG holds the box exactly;
// the band reaches the right edge, into the last partial block.
constexpr TrimBox kBand{40, 24, 100, 56};
// On 4:2:0's 16 x 16 blocks the band widens to (32, 16, 112, 64), clamped to the image.
constexpr TrimBox kBandForJpegtran{32, 16, 100, 64};

Image band_image(Layout layout) {
    Image img = test::filled_image(100, 70, layout, 255);
    test::fill_box(img, kBand, {90, 90, 90, 255});
    return img;
}

// Sources in src/, outputs in src/EDITED/, a program folder of its own whose jpegtran fails
// for sources named "fallback*" and is the real one otherwise.
struct ReportsTest : ::testing::Test, test::ProcessorWorkspace {
    ReportsTest() {
        settings.use_lossless = true;
        settings.thread_count = 2;
        fs::create_directories(dir.path() / "src");
        test::install_jpegtran_failing_on_fallback_names(program_dir);
    }

    std::string source(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
        test::write_bytes(dir.file("src/" + name), bytes);
        return dir.file("src/" + name);
    }
    std::string edited(const std::string& name) const { return dir.file("src/EDITED/" + name); }

    std::map<std::size_t, FileReport> run(const std::vector<std::string>& files) {
        std::mutex mutex;
        std::map<std::size_t, FileReport> reports;
        processor.process_batch(files, [&](const FileReport& r) {
            std::lock_guard lock(mutex);
            EXPECT_TRUE(reports.emplace(r.index, r).second) << "reported twice: " << r.path;
        });
        EXPECT_EQ(reports.size(), files.size());
        return reports;
    }

    // Every path under the work folder, folders included.
    std::set<fs::path> tree() const {
        std::set<fs::path> paths;
        for (const auto& e : fs::recursive_directory_iterator(dir.path())) paths.insert(e.path());
        return paths;
    }
};

struct Expected {
    std::string name;
    FileOutcome outcome;
    Road road;
    std::optional<TrimBox> box;
    std::optional<TrimBox> jpegtran_box;
    bool written;
    std::string error_part;  // "" when there must be no error
};

TEST_F(ReportsTest, EveryRoadIsReportedWithItsBoxesOutputSizeAndError) {
    const std::vector<std::uint8_t> jpeg = encode_jpeg(band_image(Layout::RGB), 95);
    const std::vector<Expected> table = {
        {"lossless.jpg", FileOutcome::Saved, Road::Lossless, kBand, kBandForJpegtran, true, ""},
        {"fallback.jpg", FileOutcome::Saved, Road::GeneralAfterFallback, kBand,
         kBandForJpegtran, true, ""},
        {"plain.png", FileOutcome::Saved, Road::General, kBand, std::nullopt, true, ""},
        {"alpha.png", FileOutcome::Failed, Road::General, kBand, std::nullopt, false, "透明部分（アルファチャンネル）を持つ画像のため"},
        {"missing.png", FileOutcome::ReadFailed, Road::None, std::nullopt, std::nullopt, false,
         "No such file or directory"},
    };
    std::vector<std::string> files;
    for (const Expected& e : table) {
        if (e.name.ends_with(".jpg")) files.push_back(source(e.name, jpeg));
        else if (e.name == "plain.png") files.push_back(source(e.name, test::png_bytes(band_image(Layout::RGB))));
        else if (e.name == "alpha.png") files.push_back(source(e.name, test::png_bytes(band_image(Layout::RGBA))));
        else files.push_back(dir.file("src/" + e.name));
    }

    std::map<std::size_t, FileReport> reports = run(files);

    for (std::size_t i = 0; i < table.size(); ++i) {
        const Expected& e = table[i];
        const FileReport& r = reports[i];
        SCOPED_TRACE(e.name);
        EXPECT_EQ(r.path, files[i]);
        EXPECT_EQ(r.outcome, e.outcome);
        EXPECT_EQ(r.road, e.road);
        EXPECT_EQ(r.box, e.box);
        EXPECT_EQ(r.jpegtran_box, e.jpegtran_box);
        const bool decoded = e.outcome != FileOutcome::ReadFailed;
        EXPECT_EQ(r.width, decoded ? 100 : 0);
        EXPECT_EQ(r.height, decoded ? 70 : 0);
        if (e.written) {
            const std::string output = edited(fs::path(e.name).replace_extension(".jpg").string());
            EXPECT_EQ(r.output_path, output);
            ASSERT_TRUE(r.output_size.has_value());
            EXPECT_EQ(*r.output_size, fs::file_size(output));
            const Image out = read_image_file(output);
            const TrimBox cut = e.road == Road::Lossless ? *e.jpegtran_box : *e.box;
            EXPECT_EQ(out.width(), cut.width());
            EXPECT_EQ(out.height(), cut.height());
        } else {
            EXPECT_EQ(r.output_path, "");
            EXPECT_FALSE(r.output_size.has_value());
        }
        if (e.error_part.empty()) {
            EXPECT_EQ(r.error, "");
        } else {
            EXPECT_NE(r.error.find(e.error_part), std::string::npos) << r.error;
        }
        EXPECT_GT(r.milliseconds, 0);
    }
}

TEST_F(ReportsTest, ADryRunStatesWhatARealRunDoesAndWritesNothing) {
    const std::string jpeg = source("band.jpg", encode_jpeg(band_image(Layout::RGB), 95));
    const std::string png = source("band.png", test::png_bytes(band_image(Layout::RGB)));
    const std::string missing = dir.file("src/missing.png");
    const std::set<fs::path> before = tree();

    processor.set_dry_run(true);
    std::map<std::size_t, FileReport> dry = run({jpeg, png, missing});

    EXPECT_EQ(tree(), before) << "a dry run created or removed something";
    EXPECT_FALSE(fs::exists(program_dir / "temp"));
    EXPECT_EQ(dry[0].outcome, FileOutcome::Measured);
    EXPECT_EQ(dry[1].outcome, FileOutcome::Measured);
    EXPECT_EQ(dry[2].outcome, FileOutcome::ReadFailed);
    EXPECT_EQ(dry[0].road, Road::Lossless);
    EXPECT_EQ(dry[1].road, Road::General);
    EXPECT_EQ(dry[0].box, kBand);
    EXPECT_EQ(dry[0].jpegtran_box, kBandForJpegtran);
    EXPECT_EQ(dry[1].jpegtran_box, std::nullopt);
    EXPECT_FALSE(dry[0].output_size.has_value());
    const auto lines = log.lines();
    for (const std::string& expected :
         {"切り抜き範囲: " + jpeg + " → [40, 24, 100, 56]（60x32）",
          "jpegtran 範囲: " + jpeg + " → [32, 16, 100, 64]（-crop 68x48+32+16）",
          "切り抜き範囲: " + png + " → [40, 24, 100, 56]（60x32）"})
        EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected;
    // band.jpg and band.png share one output name.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "保存予定: " + edited("band.jpg")), 2);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.starts_with("jpegtran 範囲: "); }),
              1);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) {
                                return l.starts_with("jpegtran コマンド: ") ||
                                       l.starts_with("保存しました: ");
                            }),
              0);

    // The same files for real: jpegtran is asked for the box the dry run named, and the
    // outputs land where it said.
    processor.set_dry_run(false);
    settings.thread_count = 1;  // band.jpg and band.png share an output; keep their order
    std::map<std::size_t, FileReport> real = run({jpeg, png});
    const auto real_lines = log.lines();
    EXPECT_EQ(std::count_if(real_lines.begin(), real_lines.end(),
                            [](const std::string& l) {
                                return l.starts_with("jpegtran コマンド: ") &&
                                       l.find(" -crop 68x48+32+16 ") != std::string::npos;
                            }),
              1);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(real[i].outcome, FileOutcome::Saved);
        EXPECT_EQ(real[i].output_path, dry[i].output_path);
        EXPECT_EQ(real[i].box, dry[i].box);
        EXPECT_EQ(real[i].jpegtran_box, dry[i].jpegtran_box);
    }
}

TEST_F(ReportsTest, ADryRunStillRefusesAnOutputThatIsTheSourceItself) {
    // A source inside EDITED named like its own output: a real run would overwrite it.
    fs::create_directories(dir.path() / "src" / "EDITED");
    const std::string self = dir.file("src/EDITED/self.jpg");
    test::write_bytes(self, encode_jpeg(band_image(Layout::RGB), 95));
    save_manager.set_folder(dir.file("src"));
    processor.set_dry_run(true);

    std::map<std::size_t, FileReport> reports = run({self});

    EXPECT_EQ(reports[0].outcome, FileOutcome::Failed);
    EXPECT_NE(reports[0].error.find("出力先が元のファイルと同じ"), std::string::npos);
}

}  // namespace
}  // namespace velmora
