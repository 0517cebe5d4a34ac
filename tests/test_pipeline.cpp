// One file's road from source to saved output.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "engine/codecs/codecs.h"
#include "engine/log_sink.h"
#include "engine/processor.h"
#include "engine/save_manager.h"
#include "engine/settings.h"
#include "image_fixtures.h"
#include "test_support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using test::fill_box;
using test::filled_image;

// One file through the general crop; jpegtran stays out of it (no bin/ in program_dir).
struct PipelineTest : ::testing::Test {
    test::TempDir dir;
    Settings settings{dir.file("settings.json")};
    SaveManager save_manager{settings};
    MemoryLogSink log;
    Processor processor{settings, save_manager, log, dir.str()};

    PipelineTest() {
        settings.save_mode = "local";
        settings.use_lossless = false;
        fs::create_directory(dir.path() / "src");
    }
    std::string source(const std::string& name) const { return dir.file("src/" + name); }
    std::string output(const std::string& name) const { return dir.file("src/EDITED/" + name); }

    // White 40 x 30 with a dark block at (10, 5)-(30, 20).
    static Image framed(Layout layout = Layout::RGB) {
        Image img = filled_image(40, 30, layout, 255);
        fill_box(img, {10, 5, 30, 20}, {20, 40, 60, 255});
        return img;
    }
};

std::vector<std::string> entries_of(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    return names;
}

TEST_F(PipelineTest, PngIsTrimmedAndSavedAsJpegWithItsLogLines) {
    test::write_bytes(source("photo.png"), test::png_bytes(framed()));
    EXPECT_EQ(processor.process_single_file(source("photo.png")), FileOutcome::Saved);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"処理中: " + source("photo.png"),
                                                     "保存しました: " + output("photo.jpg")}));
    const Image out = read_image_file(output("photo.jpg"));
    EXPECT_EQ(sniff_format(test::read_bytes(output("photo.jpg"))), ImageFormat::Jpeg);
    EXPECT_EQ(out.width(), 20);
    EXPECT_EQ(out.height(), 15);
    EXPECT_EQ(out.layout(), Layout::RGB);
    EXPECT_EQ(entries_of(dir.path() / "src" / "EDITED"), std::vector<std::string>{"photo.jpg"});
}

TEST_F(PipelineTest, UnreadableSourcesEndWithTheReadErrorLine) {
    std::vector<std::uint8_t> jpeg = encode_jpeg(framed(), 90);
    std::vector<std::uint8_t> png = test::png_bytes(framed());
    const std::vector<std::pair<std::string, std::vector<std::uint8_t>>> cases = {
        {"truncated.jpg", {jpeg.begin(), jpeg.begin() + static_cast<long>(jpeg.size() / 2)}},
        {"truncated.png", {png.begin(), png.begin() + static_cast<long>(png.size() / 2)}},
        {"random.jpg", {0x13, 0x37, 0x42, 0x00, 0xFF, 0x10, 0x99, 0x01, 0x02, 0x03}},
        {"empty.png", {}},
    };
    for (const auto& [name, bytes] : cases) test::write_bytes(source(name), bytes);
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(processor.process_single_file(source(name)), FileOutcome::ReadFailed);
        const std::string last = log.lines().back();
        EXPECT_TRUE(last.starts_with("[読み込みエラー] " + source(name) + " → ")) << last;
        EXPECT_GT(last.size(), ("[読み込みエラー] " + source(name) + " → ").size());
    }
    // A device never ends: refused at once, not read until memory runs out.
    fs::create_symlink("/dev/zero", source("endless.jpg"));
    EXPECT_EQ(processor.process_single_file(source("endless.jpg")), FileOutcome::ReadFailed);
    EXPECT_EQ(log.lines().back(),
              "[読み込みエラー] " + source("endless.jpg") + " → 通常のファイルではありません");
    EXPECT_EQ(processor.process_single_file(source("missing.png")), FileOutcome::ReadFailed);
    EXPECT_EQ(log.lines().back(),
              "[読み込みエラー] " + source("missing.png") + " → No such file or directory");
    EXPECT_FALSE(fs::exists(dir.path() / "src" / "EDITED"));
}

// The faults people meet, each with its whole line in Japanese: our own descriptions, and the
// libraries' by their codes (libjpeg's message codes, giflib's and libwebp's error codes).
TEST_F(PipelineTest, FaultsAreDescribedInJapaneseInTheirLines) {
    const std::vector<std::uint8_t> jpeg = encode_jpeg(framed(), 90);
    const auto bytes = [](std::string_view text) { return std::vector<std::uint8_t>(text.begin(), text.end()); };
    const auto joined = [](std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
        const char* tag;
        const char* description;
    } cases[] = {
        {"notes.jpg", bytes("not a picture at all"), "[読み込みエラー] ",
         "画像ファイルとして認識できません（対応していない形式です）"},
        {"empty.png", {}, "[読み込みエラー] ", "空のファイルです"},
        {"cut.jpg", {jpeg.begin(), jpeg.begin() + static_cast<long>(jpeg.size() / 2)}, "[読み込みエラー] ",
         "JPEG ファイルが途中で終わっています"},
        // A frame header whose length does not match its one component.
        {"bogus-length.jpg", joined({0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x0C, 8, 0, 16, 0, 16, 1}, std::vector<std::uint8_t>(64, 1)),
         "[読み込みエラー] ",
         "マーカーの長さが不正です"},
        {"cut.gif", joined(bytes("GIF89a"), {10, 0, 10, 0, 0, 0, 0}), "[読み込みエラー] ",
         "GIF データを読み込めません"},
        {"broken.webp", joined(joined(bytes("RIFF"), {0x1A, 0, 0, 0}), joined(bytes("WEBPVP8 "), joined({0x0E, 0, 0, 0}, std::vector<std::uint8_t>(14, 0x55)))),
         "[読み込みエラー] ", "WebP のデコードに失敗しました: データが壊れています"},
        {"cut.bmp", joined(bytes("BM"), {0x40, 0, 0, 0}), "[読み込みエラー] ", "BMP のヘッダーが途中で切れています"},
        {"cut.ppm", joined(bytes("P6 4 4 255\n"), std::vector<std::uint8_t>(40, 1)), "[読み込みエラー] ",
         "PNM: ファイルが途中で切れています"},
        {"two-colours.tif", test::tiff_bytes({.samples = 2, .photometric = PHOTOMETRIC_RGB}), "[読み込みエラー] ",
         "対応していない TIFF の画素形式です（1 画素 2 サンプル、8 ビット、photometric 2）"},
        {"alpha.png", test::png_bytes(framed(Layout::RGBA)), "[エラー] ",
         "透明部分（アルファチャンネル）を持つ画像のため、JPEG に保存できません"},
    };
    for (const bool lossless : {false, true}) {  // the same lines on both roads
        settings.use_lossless = lossless;
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (lossless ? ", lossless" : ", re-encoded"));
            test::write_bytes(source(c.name), c.bytes);
            processor.process_single_file(source(c.name));
            EXPECT_EQ(log.lines().back(), c.tag + source(c.name) + " → " + c.description);
        }
    }
}

TEST_F(PipelineTest, LayoutsJpegCannotHoldFailWithoutOutput) {
    test::write_bytes(source("alpha.png"), test::png_bytes(framed(Layout::RGBA)));
    EXPECT_EQ(processor.process_single_file(source("alpha.png")), FileOutcome::Failed);
    const std::string last = log.lines().back();
    EXPECT_TRUE(last.starts_with("[エラー] " + source("alpha.png") + " → ")) << last;
    // The output folder is made before encoding; it stays empty.
    EXPECT_TRUE(entries_of(dir.path() / "src" / "EDITED").empty());
}

TEST_F(PipelineTest, OutputThatIsTheSourceItselfIsRefused) {
    test::ScopedHome home(dir.str());
    settings.save_mode = "desktop";
    fs::create_directories(dir.path() / "Desktop" / "EDITED");
    const std::string picked = dir.file("Desktop/EDITED/shot.jpg");
    const std::vector<std::uint8_t> original = encode_jpeg(framed(), 90);
    test::write_bytes(picked, original);

    EXPECT_EQ(processor.process_single_file(picked), FileOutcome::Failed);
    const std::string last = log.lines().back();
    EXPECT_TRUE(last.starts_with("[エラー] " + picked + " → ")) << last;
    EXPECT_EQ(test::read_bytes(picked), original);
    EXPECT_EQ(entries_of(dir.path() / "Desktop" / "EDITED"), std::vector<std::string>{"shot.jpg"});
}

TEST_F(PipelineTest, QualityAndMetadataRemovalAreReadForEveryFile) {
    Image img = framed();
    img.comments = {"scanned by the office copier"};
    test::write_bytes(source("a.jpg"), encode_jpeg(img, 95));
    auto saved = [&] { return test::read_bytes(output("a.jpg")); };
    auto has_comment = [](const std::vector<std::uint8_t>& b) {
        const std::string text(b.begin(), b.end());
        return text.find("office copier") != std::string::npos;
    };

    settings.jpeg_quality = 95;
    processor.process_single_file(source("a.jpg"));
    const auto high = saved();
    EXPECT_TRUE(has_comment(high));

    settings.jpeg_quality = "10";  // a string in the file still counts
    settings.remove_metadata = true;
    processor.process_single_file(source("a.jpg"));
    const auto low = saved();
    EXPECT_LT(low.size(), high.size());
    EXPECT_FALSE(has_comment(low));
}

TEST_F(PipelineTest, RemoveMetadataKeepsPixelsOnly) {
    Image img = framed(Layout::Palette);
    img.palette = {{1, 2, 3, 255}};
    img.comments = {"note"};
    const Image fresh = Processor::remove_metadata(img);
    EXPECT_EQ(fresh.layout(), img.layout());
    EXPECT_EQ(fresh.bytes(), img.bytes());
    EXPECT_EQ(fresh.palette, img.palette);
    EXPECT_TRUE(fresh.comments.empty());
}

// a.jpg and a.png map to one output; saved at once from two threads, the file is always one
// of the two whole results and no temporary is left behind.
TEST_F(PipelineTest, TwoWritersOfOneOutputLeaveOneWholeFile) {
    test::write_bytes(source("a.png"), test::png_bytes(framed()));
    Image other = filled_image(40, 30, Layout::RGB, 255);
    fill_box(other, {2, 2, 7, 7}, {0});
    test::write_bytes(source("a.jpg"), test::png_bytes(other));  // decoded by content
    for (int round = 0; round < 5; ++round) {
        std::thread t1([&] { processor.process_single_file(source("a.png")); });
        std::thread t2([&] { processor.process_single_file(source("a.jpg")); });
        t1.join();
        t2.join();
        const Image out = read_image_file(output("a.jpg"));
        EXPECT_TRUE((out.width() == 20 && out.height() == 15) ||
                    (out.width() == 5 && out.height() == 5));
        EXPECT_EQ(entries_of(dir.path() / "src" / "EDITED"), std::vector<std::string>{"a.jpg"});
    }
}

TEST(IsJpeg, LooksAtTheNameOnly) {
    EXPECT_TRUE(Processor::is_jpeg("/a/b.JPG"));
    EXPECT_TRUE(Processor::is_jpeg("x.Jpeg"));
    EXPECT_FALSE(Processor::is_jpeg("x.jpg.png"));
    EXPECT_FALSE(Processor::is_jpeg("jpg"));
}

}  // namespace
}  // namespace velmora
