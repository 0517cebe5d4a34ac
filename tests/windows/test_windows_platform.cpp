// The Win32 side of the platform layer, run under Windows (or Wine): the command line a child
// gets, Japanese names through the real jpegtran.exe, settings.json's line ends, saves that
// fail, and outputs that would be the source under another name.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <atomic>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "engine/batch_outputs.h"
#include "engine/codecs/codecs.h"
#include "engine/log_sink.h"
#include "engine/platform/child_process.h"
#include "engine/platform/files.h"
#include "engine/platform/stop_signals.h"
#include "engine/platform/system.h"
#include "engine/processor.h"
#include "engine/program_dir.h"
#include "engine/save_manager.h"
#include "engine/settings.h"
#include "engine/temporary_output.h"
#include "test_support.h"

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
            EXPECT_NE(std::string(e.what()).find("を起動できません"), std::string::npos) << e.what();
        }
    }
}

// A program folder with the real jpegtran.exe in bin\, and its manifest (UTF-8 code page),
// without which its narrow argv cannot hold Japanese names.
std::string program_with_jpegtran(const WindowsTempDir& dir) {
    const std::string program_dir = dir.file("プログラム 1");
    fs::create_directories(utf8_path(program_dir) / "bin");
    const std::string jpegtran = (utf8_path(program_dir) / "bin" / "jpegtran.exe").string();
    fs::copy_file(utf8_path(built("bin/jpegtran.exe")), utf8_path(jpegtran));
    fs::copy_file(utf8_path(built("bin/jpegtran.exe.manifest")), utf8_path(jpegtran + ".manifest"));
    return program_dir;
}

TEST(WindowsLossless, AJapaneseNameInAJapaneseFolderIsCutByTheRealJpegtranByteForByte) {
    WindowsTempDir dir;
    const std::string program_dir = program_with_jpegtran(dir);
    const std::string jpegtran = (utf8_path(program_dir) / "bin" / "jpegtran.exe").string();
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

    const std::string temp = test::logged_jpegtran_output(log.lines, source);
    EXPECT_EQ(utf8_path(temp).parent_path(), utf8_path(program_dir) / "temp");
    EXPECT_TRUE(test::is_jpegtran_temporary_name(utf8_path(temp).filename().string())) << temp;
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

// An installed window's settings.json: %APPDATA%\Velmora, or the shell's roaming application
// data folder where the variable names no absolute folder.
TEST(WindowsSettings, TheUsersSettingsFolderIsAppDataVelmora) {
    WindowsTempDir dir;
    const std::string roaming = dir.file("ローミング");
    std::string shells;
    {
        test::ScopedEnv unset("APPDATA", std::nullopt);
        shells = user_settings_folder();
    }
    EXPECT_TRUE(shells.ends_with("\\AppData\\Roaming\\Velmora")) << shells;
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {roaming, (utf8_path(roaming) / "Velmora").string()},
        {"", shells},
        {"relative\\folder", shells},
    };
    for (const auto& [value, expected] : cases) {
        SCOPED_TRACE(value.value_or("(unset)"));
        test::ScopedEnv appdata("APPDATA", value);
        EXPECT_EQ(user_settings_folder(), expected);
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

// One output name, as Windows compares names: case-blind, either separator.
TEST(WindowsSameFile, OutputPathsDifferingInCaseOrSeparatorAreOnePath) {
    EXPECT_EQ(path_identity("C:\\写真\\EDITED\\Img_0001.jpg"),
              path_identity("c:/写真/edited/IMG_0001.JPG"));
    EXPECT_EQ(path_identity("C:\\a\\b\\..\\x.jpg"), path_identity("C:\\A\\X.JPG"));
    EXPECT_NE(path_identity("C:\\a\\x.jpg"), path_identity("C:\\a\\y.jpg"));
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

std::size_t lines_starting(const std::vector<std::string>& lines, const std::string& prefix) {
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
}

// Windows refuses to replace a file while another handle holds it (another job's rename, or
// its check that the output is not the source): every one of eight jobs saving one output
// must still be saved, the later rename winning, and each save after the first is told.
void expect_every_job_saved(Processor& processor, const MemoryLogSink& log,
                            const std::vector<std::string>& files, const std::string& output) {
    const BatchResult result = processor.process_batch(files);
    EXPECT_TRUE(result.all_saved());
    const std::vector<std::string> lines = log.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "保存しました: " + output),
              static_cast<std::ptrdiff_t>(files.size()));
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "[警告] この処理で先に保存したファイルを上書きしました: " + output),
              static_cast<std::ptrdiff_t>(files.size() - 1));
    EXPECT_EQ(lines_starting(lines, "[エラー]"), 0u);
    EXPECT_EQ(lines_starting(lines, "[警告] jpegtran失敗"), 0u);
    EXPECT_FALSE(read_bytes(output).empty());
    std::size_t temporaries = 0;
    for (const std::string& name : entries_of(utf8_path(output).parent_path().string()))
        temporaries += name.ends_with(".part");
    EXPECT_EQ(temporaries, 0u);
}

TEST(WindowsConcurrentSaves, EightJobsOnOneOutputAreAllSavedOnBothRoads) {
    WindowsTempDir dir;
    const std::string program_dir = program_with_jpegtran(dir);
    fs::create_directories(utf8_path(dir.file("src")));
    const std::string source = dir.file("src/rgb.jpg");
    write_bytes(source, margined_photo());
    for (const bool lossless : {false, true}) {
        SCOPED_TRACE(lossless ? "lossless" : "re-encoded");
        Settings settings(dir.file("settings.json"));
        settings.save_mode = "local";
        settings.use_lossless = lossless;
        settings.thread_count = 8;
        SaveManager save_manager(settings);
        MemoryLogSink log;
        Processor processor(settings, save_manager, log, program_dir);
        expect_every_job_saved(processor, log, std::vector<std::string>(8, source),
                               save_manager.output_path(source));
    }
}

// What a killed run left in the temp folder goes; a temporary a running job holds (its byte
// lock taken) stays, and so does anything that is not one of ours.
TEST(WindowsTemporaries, ThoseOfEndedRunsGoAndThoseOfRunningJobsStay) {
    WindowsTempDir dir;
    const std::string folder = dir.file("temp");
    fs::create_directories(utf8_path(folder));
    const std::string left = dir.file("temp/velmora-0123456789abcdef.jpg");
    const std::string running = dir.file("temp/velmora-00000000000000ff.jpg");
    const std::string other = dir.file("temp/notes.txt");
    write_bytes(left, {1, 2, 3});
    write_bytes(other, {4});
    const TemporaryOutput held(folder, [] { return std::string("velmora-00000000000000ff.jpg"); });
    write_bytes(running, {5, 6});

    EXPECT_EQ(remove_abandoned_temporaries(folder), 1);

    EXPECT_FALSE(fs::exists(utf8_path(left)));
    EXPECT_EQ(read_bytes(running), (std::vector<std::uint8_t>{5, 6}));
    EXPECT_EQ(read_bytes(other), std::vector<std::uint8_t>{4});
}

// Ctrl+Break through the console this program shares: the watch's thread gets it once, as an
// interruption (130).
TEST(WindowsStopSignals, CtrlBreakReachesTheWatchOnceAsAnInterruption) {
    std::promise<StopRequest> handed;
    std::atomic<int> calls{0};
    const StopSignalWatch watch([&](const StopRequest& request) {
        if (calls++ == 0) handed.set_value(request);
    });
    EXPECT_FALSE(watch.received());
    if (!::GetConsoleWindow() && !::AttachConsole(ATTACH_PARENT_PROCESS))
        GTEST_SKIP() << "no console to send Ctrl+Break through";
    ASSERT_TRUE(::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0));
    auto request = handed.get_future();
    ASSERT_EQ(request.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const StopRequest got = request.get();
    EXPECT_EQ(got.exit_status, 130);
    EXPECT_EQ(got.name, "Ctrl+Break");
    ASSERT_TRUE(watch.received());
    EXPECT_EQ(watch.received()->exit_status, 130);
    EXPECT_EQ(calls, 1);
}

// A viewer or a virus scanner that keeps an output open makes Windows refuse its replace,
// which is tried again for a few seconds: meanwhile every other output is saved.
TEST(WindowsConcurrentSaves, AnOutputHeldOpenByAViewerHoldsUpNoSaveOfAnotherOutput) {
    WindowsTempDir dir;
    const std::string held = dir.file("held.jpg");
    const std::string other = dir.file("other.jpg");
    write_bytes(held, {1, 2, 3});
    const std::vector<std::uint8_t> fresh = {4, 5, 6, 7};
    // How a viewer opens a picture: for reading, shared for reading only, so the name cannot be
    // replaced while it is open.
    HANDLE viewer = ::CreateFileW(utf8_path(held).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(viewer, INVALID_HANDLE_VALUE);

    BatchOutputs outputs;
    const BatchOutputs::Batch batch(outputs);
    std::promise<void> replacing;
    auto held_save = std::async(std::launch::async, [&] {
        StagedFile staged(held, fresh);
        outputs.record(held, [&](bool) {
            replacing.set_value();
            staged.commit();  // refused until the viewer lets go
        });
    });
    replacing.get_future().wait();

    StagedFile other_staged(other, fresh);
    outputs.record(other, [&](bool) { other_staged.commit(); });
    EXPECT_EQ(read_bytes(other), fresh);
    // The held output's replace is still being tried: the other save did not wait for it.
    EXPECT_EQ(held_save.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    ::CloseHandle(viewer);
    EXPECT_NO_THROW(held_save.get());  // the viewer let go within the retry's time
    EXPECT_EQ(read_bytes(held), fresh);
}

// With the defaults (desktop mode, four threads): one name from two folders, in case apart,
// which Windows takes for one output name.
TEST(WindowsConcurrentSaves, OneNameFromTwoFoldersInDesktopModeIsSavedByEveryJob) {
    WindowsTempDir dir;
    const std::string program_dir = program_with_jpegtran(dir);
    std::string number = dir.path().filename().string();
    number = number.substr(number.find_last_of('-') + 1);
    const std::string sources[] = {dir.file("a/IMG_" + number + ".JPG"),
                                   dir.file("b/img_" + number + ".jpg")};
    std::vector<std::string> files;
    for (int i = 0; i < 8; ++i) files.push_back(sources[i % 2]);  // the folders interleaved
    for (const std::string& source : sources) {
        fs::create_directories(utf8_path(source).parent_path());
        write_bytes(source, margined_photo());
    }
    Settings settings(dir.file("settings.json"));
    SaveManager save_manager(settings);
    MemoryLogSink log;
    Processor processor(settings, save_manager, log, program_dir);
    const std::string first_output = save_manager.output_path(sources[0]);
    const std::vector<std::string> logged_outputs = {first_output, save_manager.output_path(sources[1])};
    const BatchResult result = processor.process_batch(files);
    EXPECT_TRUE(result.all_saved());
    const std::vector<std::string> lines = log.lines();
    EXPECT_EQ(lines_starting(lines, "保存しました: "), files.size());
    EXPECT_EQ(lines_starting(lines, "[警告] この処理で先に保存したファイルを上書きしました: "),
              files.size() - 1);
    EXPECT_EQ(lines_starting(lines, "[エラー]"), 0u);
    EXPECT_TRUE(is_same_file(logged_outputs[0], logged_outputs[1]));
    std::error_code ec;
    fs::remove(utf8_path(first_output), ec);
}

// The output name of a source is its own length (stem + ".jpg"): whenever the system can hold
// the source's name, it can hold the output's, and the temporaries must not get in the way.
// Windows allows 255 UTF-16 units. Under Wine the Unix file system's 255 bytes of UTF-8 are
// the limit: Wine 8 refuses some longer names and cuts others to 255 bytes; names the system
// refuses are left out (and told).
TEST(WindowsLongNames, ASourceWhoseNameTheSystemHoldsIsSavedOnBothRoads) {
    WindowsTempDir dir;
    const std::string program_dir = program_with_jpegtran(dir);
    const auto repeated = [](const std::string& piece, int times) {
        std::string text;
        for (int i = 0; i < times; ++i) text += piece;
        return text;
    };
    const std::string names[] = {
        repeated("n", 251) + ".jpg",        // 255 characters
        repeated("写", 251) + ".jpg",       // 255 characters, 757 bytes of UTF-8
        repeated("写", 83) + ".jpg",        // 87 characters, 253 bytes of UTF-8
    };
    int saved = 0;
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        fs::create_directories(utf8_path(dir.file("src")));
        const std::string source = (utf8_path(dir.file("src")) / utf8_path(name)).string();
        write_bytes(source, margined_photo());
        if (read_bytes(source).empty()) {
            std::cout << "[ note     ] the system refuses a name of "
                      << utf8_path(name).wstring().size() << " characters (" << name.size()
                      << " bytes of UTF-8)\n";
            continue;
        }
        for (const bool lossless : {false, true}) {
            SCOPED_TRACE(lossless ? "lossless" : "re-encoded");
            Settings settings(dir.file("settings.json"));
            settings.save_mode = "local";
            settings.use_lossless = lossless;
            SaveManager save_manager(settings);
            MemoryLogSink log;
            Processor processor(settings, save_manager, log, program_dir);
            EXPECT_EQ(processor.process_single_file(source), FileOutcome::Saved);
            const std::vector<std::string> lines = log.lines();
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.back(), "保存しました: " + save_manager.output_path(source));
            EXPECT_EQ(lines_starting(lines, "[警告]"), 0u);
            EXPECT_FALSE(read_bytes(save_manager.output_path(source)).empty());
        }
        ++saved;
        fs::remove_all(utf8_path(dir.file("src")));
    }
    EXPECT_GE(saved, 2);  // the 255 ASCII characters at least, and the Japanese one that fits
}

// Path lists as Notepad and PowerShell 5.1 save them: UTF-8 with a byte-order mark, and
// UTF-16 LE (PowerShell's ">"), each with CR LF line ends and a Japanese name.
TEST(WindowsCommandLineProgram, ReadsPathListsSavedByNotepadAndPowerShell) {
    WindowsTempDir dir;
    const std::string folder = dir.file("フォルダ a");
    fs::create_directories(utf8_path(folder));
    const std::string source = dir.file("フォルダ a/写真 テスト (1).jpg");
    write_bytes(source, margined_photo());
    const std::string output = (utf8_path(folder) / "EDITED" / utf8_path("写真 テスト (1).jpg")).string();
    std::string utf16 = "\xFF\xFE";
    for (const wchar_t unit : utf8_path(source + "\r\n").wstring()) {
        utf16 += static_cast<char>(unit & 0xFF);
        utf16 += static_cast<char>(unit >> 8);
    }
    const std::string utf8_with_mark = "\xEF\xBB\xBF" + source + "\r\n";
    for (const std::string& list_bytes : {utf8_with_mark, utf16}) {
        std::error_code ec;
        fs::remove(utf8_path(output), ec);
        const std::string list = dir.file("リスト.txt");
        write_bytes(list, std::vector<std::uint8_t>(list_bytes.begin(), list_bytes.end()));
        const std::string out = dir.file("出力.txt");
        const auto q = [](const std::string& text) { return "\"" + text + "\""; };
        const std::string command = "cd /d " + q(dir.path().string()) + " && " +
                                    q(built("velmora-trim.exe")) +
                                    " --mode local --no-lossless --files-from " + q(list) + " > " + q(out);
        EXPECT_EQ(_wsystem(utf8_path(command).c_str()), 0) << command;
        const std::vector<std::uint8_t> log_bytes = read_bytes(out);
        const std::string log(log_bytes.begin(), log_bytes.end());
        EXPECT_NE(log.find("処理中: " + source + "\n"), std::string::npos) << log;
        EXPECT_FALSE(read_bytes(output).empty()) << log;
    }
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
