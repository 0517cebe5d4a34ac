// The Win32 side of the platform layer, run under Windows (or Wine): the command line a child
// gets, Japanese names through the real jpegtran.exe, settings.json's line ends, saves that
// fail, and outputs that would be the source under another name.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "engine/codecs/codecs.h"
#include "engine/log_sink.h"
#include "engine/platform/child_process.h"
#include "engine/platform/files.h"
#include "engine/processor.h"
#include "engine/program_dir.h"
#include "engine/save_manager.h"
#include "engine/settings.h"

namespace fs = std::filesystem;

namespace velmora {
namespace {

// A fresh folder of its own under the system's temporary folder, removed afterwards.
class WindowsTempDir {
public:
    WindowsTempDir() {
        std::random_device random;
        _path = fs::temp_directory_path() / (L"velmora-test-" + std::to_wstring(random()));
        fs::create_directories(_path);
    }
    ~WindowsTempDir() {
        std::error_code ec;
        fs::remove_all(_path, ec);
    }
    const fs::path& path() const { return _path; }
    // A UTF-8 path below it.
    std::string file(const std::string& relative) const {
        return (_path / utf8_path(relative)).string();
    }

private:
    fs::path _path;
};

std::vector<std::uint8_t> read_bytes(const std::string& path) {
    std::ifstream in(utf8_path(path), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(utf8_path(path), std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> entries_of(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(utf8_path(folder)))
        names.push_back(e.path().filename().string());
    return names;
}

std::string hex(const std::string& text) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

class MemoryLog : public LogSink {
public:
    void append(std::string_view line) override { lines.emplace_back(line); }
    std::vector<std::string> lines;
};

// White, with a neutral grey texture over (37, 25)-(163, 121): 4:2:0 blocks cut it at
// 144x112+32+16.
std::vector<std::uint8_t> margined_photo() {
    Image img(200, 150, Layout::RGB);
    for (int y = 0; y < 150; ++y) {
        std::uint8_t* row = img.row(y);
        for (int x = 0; x < 200; ++x) {
            const bool content = x >= 37 && x < 163 && y >= 25 && y < 121;
            const auto v = static_cast<std::uint8_t>(content ? 10 + (x * 7 + y * 3) % 150 : 255);
            std::fill_n(row + 3 * x, 3, v);
        }
    }
    return encode_jpeg(img, 90);
}

std::string built(const std::string& name) {
    return (utf8_path(program_directory()) / utf8_path(name)).string();
}

TEST(WindowsChildProcess, EveryArgumentArrivesWholeThroughTheQuotedCommandLine) {
    WindowsTempDir dir;
    const std::string printed = dir.file("引数 一覧.txt");
    const std::vector<std::string> nasty = {
        "plain", "", "a b", "  leading and trailing  ", "tab\there", "\"", "say \"hi\"",
        "\\", "trailing\\", "with space\\", "two\\\\", "a\\\\\"b", "\\\\\"", "\\\\server\\share\\",
        "C:\\Program Files\\x\\", "写真 テスト (1).jpg", "フォルダ a\\", "𠮷 outside the BMP", "",
        "--", "-crop", "a\\b\\\\c d",
    };
    std::vector<std::string> argv = {built("print_argv.exe"), printed};
    argv.insert(argv.end(), nasty.begin(), nasty.end());

    EXPECT_EQ(run_child_process(argv), static_cast<int>(nasty.size()));  // the exit code comes back

    std::ifstream in(utf8_path(printed));
    std::vector<std::string> got;
    for (std::string line; std::getline(in, line);) got.push_back(line);
    ASSERT_EQ(got.size(), nasty.size());
    for (std::size_t i = 0; i < nasty.size(); ++i) EXPECT_EQ(got[i], hex(nasty[i])) << nasty[i];
}

TEST(WindowsChildProcess, AProgramThatCannotStartThrowsTheSystemsError) {
    WindowsTempDir dir;
    for (const std::string& program : {dir.file("missing.exe"), dir.file("")}) {
        try {
            run_child_process({program});
            ADD_FAILURE() << program << " started";
        } catch (const std::system_error& e) {
            EXPECT_NE(std::string(e.what()).find("cannot start"), std::string::npos) << e.what();
        }
    }
}

TEST(WindowsLossless, AJapaneseNameInAJapaneseFolderIsCutByTheRealJpegtranByteForByte) {
    WindowsTempDir dir;
    const std::string program_dir = dir.file("プログラム 1");
    fs::create_directories(utf8_path(program_dir) / "bin");
    const std::string jpegtran = (utf8_path(program_dir) / "bin" / "jpegtran.exe").string();
    fs::copy_file(utf8_path(built("bin/jpegtran.exe")), utf8_path(jpegtran));
    // Its manifest (UTF-8 code page), without which its narrow argv cannot hold these names.
    fs::copy_file(utf8_path(built("bin/jpegtran.exe.manifest")), utf8_path(jpegtran + ".manifest"));
    fs::create_directories(utf8_path(dir.file("フォルダ a")));
    const std::string source = (utf8_path(dir.file("フォルダ a")) / utf8_path("写真 テスト (1).jpg")).string();
    write_bytes(source, margined_photo());

    Settings settings(dir.file("settings.json"));
    settings.save_mode = "local";
    settings.use_lossless = true;
    SaveManager save_manager(settings);
    MemoryLog log;
    Processor processor(settings, save_manager, log, program_dir);
    ASSERT_EQ(processor.process_single_file(source), FileOutcome::Saved);

    const std::string temp = (utf8_path(program_dir) / "temp" /
                             utf8_path("写真 テスト (1).jpg.trimmed.jpg"))
                                .string();
    const std::string output = (utf8_path(dir.file("フォルダ a")) / "EDITED" /
                                utf8_path("写真 テスト (1).jpg")).string();
    // The logged line is the arguments joined by single spaces, as they are, unquoted.
    EXPECT_EQ(log.lines, (std::vector<std::string>{
                             "処理中: " + source,
                             "jpegtran コマンド: " + jpegtran +
                                 " -copy none -crop 144x112+32+16 -perfect -outfile " + temp +
                                 " " + source,
                             "保存しました: " + output}));
    const std::string by_hand = dir.file("by hand.jpg");
    ASSERT_EQ(run_child_process({jpegtran, "-copy", "none", "-crop", "144x112+32+16", "-perfect",
                                 "-outfile", by_hand, source}),
              0);
    const std::vector<std::uint8_t> saved = read_bytes(output);
    EXPECT_FALSE(saved.empty());
    EXPECT_EQ(saved, read_bytes(by_hand));
    EXPECT_TRUE(entries_of((utf8_path(program_dir) / "temp").string()).empty());
}

TEST(WindowsSettings, SavedWithCrLfLineEndsAndReadWithEither) {
    WindowsTempDir dir;
    const std::string path = dir.file("settings.json");
    Settings(path).save();
    const std::vector<std::uint8_t> bytes = read_bytes(path);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()),
              "{\r\n"
              "    \"jpeg_quality\": 90,\r\n"
              "    \"bg_threshold\": 30,\r\n"
              "    \"save_mode\": \"desktop\",\r\n"
              "    \"remove_metadata\": false,\r\n"
              "    \"use_lossless\": true,\r\n"
              "    \"thread_count\": 4\r\n"
              "}");
    for (const std::string line_end : {"\n", "\r\n"}) {
        const std::string text = "{" + line_end + "    \"jpeg_quality\": 70," + line_end +
                                 "    \"save_mode\": \"local\"" + line_end + "}" + line_end;
        write_bytes(path, std::vector<std::uint8_t>(text.begin(), text.end()));
        Settings read(path);
        EXPECT_TRUE(read.load_problem().empty()) << read.load_problem();
        EXPECT_EQ(read.jpeg_quality.get(), 70);
        EXPECT_EQ(read.save_mode.get(), "local");
    }
}

TEST(WindowsAtomicSave, ReplacesTheFileWholeAndAFailedSaveLeavesNothing) {
    WindowsTempDir dir;
    const std::string target = dir.file("出力.jpg");
    write_bytes(target, {1, 2, 3});
    write_file_atomically(target, std::string("new contents"));
    const std::vector<std::uint8_t> replaced = read_bytes(target);
    EXPECT_EQ(std::string(replaced.begin(), replaced.end()), "new contents");

    // A folder in the way, and a folder that does not exist: each fails, and nothing stays.
    fs::create_directories(utf8_path(dir.file("フォルダ")));
    for (const std::string& failing : {dir.file("フォルダ"), dir.file("ない/出力.jpg")}) {
        EXPECT_THROW(write_file_atomically(failing, std::string(100000, 'x')), std::system_error)
            << failing;
    }
    EXPECT_EQ(entries_of(dir.path().string()).size(), 2u);  // 出力.jpg and フォルダ
    EXPECT_TRUE(entries_of(dir.file("フォルダ")).empty());
}

TEST(WindowsSameFile, AnotherSpellingOrAHardLinkIsTheSameFile) {
    WindowsTempDir dir;
    const std::string file = dir.file("元 ファイル.jpg");
    write_bytes(file, {1});
    const std::string other = dir.file("他.jpg");
    write_bytes(other, {1});
    fs::create_hard_link(utf8_path(file), utf8_path(dir.file("リンク.jpg")));
    std::string forward = file;
    std::replace(forward.begin(), forward.end(), '\\', '/');
    std::string upper = file;
    upper.replace(upper.size() - 4, 4, ".JPG");

    EXPECT_TRUE(is_same_file(file, file));
    EXPECT_TRUE(is_same_file(file, forward));
    EXPECT_TRUE(is_same_file(file, upper));
    fs::create_directories(utf8_path(dir.file("サブ")));
    EXPECT_TRUE(is_same_file(file, dir.file("./サブ/../元 ファイル.jpg")));
    EXPECT_TRUE(is_same_file(file, dir.file("リンク.jpg")));
    EXPECT_FALSE(is_same_file(file, other));
    EXPECT_FALSE(is_same_file(file, dir.file("ない.jpg")));
}

TEST(WindowsSameFile, AnOutputThatIsTheSourceUnderAnotherNameIsRefusedAndTheSourceKept) {
    WindowsTempDir dir;
    const std::vector<std::uint8_t> original = margined_photo();
    fs::create_directories(utf8_path(dir.file("src")));
    fs::create_directories(utf8_path(dir.file("EDITED")));
    // The output folder's file is a hard link of the source; and a source spelt in other case
    // inside the output folder.
    const std::string linked = dir.file("src/写真.jpg");
    write_bytes(linked, original);
    fs::create_hard_link(utf8_path(linked), utf8_path(dir.file("EDITED/写真.jpg")));
    const std::string in_output = dir.file("edited/絵.JPG");
    write_bytes(dir.file("EDITED/絵.jpg"), original);

    Settings settings(dir.file("settings.json"));
    settings.save_mode = "local";
    settings.use_lossless = false;
    SaveManager save_manager(settings);
    save_manager.set_folder(dir.path().string());
    MemoryLog log;
    Processor processor(settings, save_manager, log, dir.path().string());
    for (const std::string& source : {linked, in_output}) {
        log.lines.clear();
        EXPECT_EQ(processor.process_single_file(source), FileOutcome::Failed) << source;
        ASSERT_FALSE(log.lines.empty());
        EXPECT_TRUE(log.lines.back().starts_with("[エラー] " + source + " → ")) << log.lines.back();
        EXPECT_EQ(read_bytes(source), original);
    }
    EXPECT_EQ(entries_of(dir.file("EDITED")).size(), 2u);
}

// velmora-trim.exe through the command interpreter, its standard streams into files: what a
// pipe or a file gets.
TEST(WindowsCommandLineProgram, TrimsAJapaneseFolderAndWritesTheLogAsUtf8Bytes) {
    WindowsTempDir dir;
    const std::string folder = dir.file("フォルダ a");
    fs::create_directories(utf8_path(folder));
    const std::string source = dir.file("フォルダ a/写真 テスト (1).jpg");
    write_bytes(source, margined_photo());
    const std::string out = dir.file("出力.txt");
    const std::string err = dir.file("エラー.txt");
    const auto q = [](const std::string& text) { return "\"" + text + "\""; };
    const std::string command = "cd /d " + q(dir.path().string()) + " && " +
                                q(built("velmora-trim.exe")) + " --mode local --threads 1 --progress " +
                                q(folder) + " > " + q(out) + " 2> " + q(err);
    ASSERT_EQ(_wsystem(utf8_path(command).c_str()), 0) << command;

    const std::string output = (utf8_path(folder) / "EDITED" / utf8_path("写真 テスト (1).jpg")).string();
    const std::vector<std::uint8_t> log_bytes = read_bytes(out);
    const std::string log(log_bytes.begin(), log_bytes.end());
    EXPECT_NE(log.find("保存しました: " + output + "\n"), std::string::npos) << log;
    EXPECT_TRUE(log.ends_with("処理が完了しましたよ。\n")) << log;
    EXPECT_EQ(log.find('\r'), std::string::npos) << "no CR LF from text mode";
    const std::vector<std::uint8_t> progress_bytes = read_bytes(err);
    const std::string progress(progress_bytes.begin(), progress_bytes.end());
    EXPECT_TRUE(progress.starts_with("\r[進捗] 0/1 枚")) << progress;
    EXPECT_NE(progress.find("\r[進捗] 1/1 枚  失敗 0 枚"), std::string::npos) << progress;
    EXPECT_FALSE(read_bytes(output).empty());
}

}  // namespace
}  // namespace velmora
