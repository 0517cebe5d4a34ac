// velmora-trim: option parsing and end-to-end runs of the real executable.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "cli/cli_options.h"
#include "engine/codecs/codecs.h"
#include "engine/processor.h"
#include "engine/platform/system.h"
#include "engine/settings.h"
#include "test_support.h"

namespace velmora {
namespace {

using test::quoted;
using test::split_lines;

namespace fs = std::filesystem;

// ---------------------------------------------------------------- argument parsing

TEST(CliOptions, ValuesInBothFormsFlagsAndPathsInOrder) {
    // Options and paths interleave. Values come either as the next argument or after "=", and a
    // lone "-" is kept as a path in its given place.
    const CliOptions o = parse_cli_options(
        {"--threshold", "12", "a.jpg", "--quality=70", "--threads", "-3", "--mode=local",
         "--lossless", "--no-lossless", "--strip-metadata", "-", "dir/"});
    EXPECT_FALSE(o.help);
    EXPECT_EQ(o.threshold, 12);
    EXPECT_EQ(o.quality, 70);
    EXPECT_EQ(o.threads, -3);  // range is the engine's business, like the same value in the file
    EXPECT_EQ(o.save_mode, "local");
    EXPECT_EQ(o.lossless, false);  // the later flag wins
    EXPECT_EQ(o.strip_metadata, true);
    EXPECT_EQ(o.paths, (std::vector<std::string>{"a.jpg", "-", "dir/"}));
}

TEST(CliOptions, ScriptOptionsAndAListInPlaceOfPaths) {
    // --files-from given twice collects both values. The second parse uses --null where this one
    // uses -0, and both set null_separated.
    CliOptions o = parse_cli_options({"--files-from", "list.txt", "--report=-", "--dry-run", "-0",
                                      "--no-progress", "--quiet", "--files-from=-"});
    // --files-from stands in for paths, so no PATH is required here. --report and --dry-run alone
    // are not enough, as the usage-error cases show.
    EXPECT_TRUE(o.paths.empty());
    EXPECT_EQ(o.files_from, (std::vector<std::string>{"list.txt", "-"}));
    EXPECT_EQ(o.report, "-");
    EXPECT_TRUE(o.dry_run);
    EXPECT_TRUE(o.null_separated);
    EXPECT_EQ(o.progress, false);
    EXPECT_TRUE(o.quiet);

    o = parse_cli_options({"--null", "--progress", "-q", "--report", "r.jsonl", "a.jpg"});
    EXPECT_TRUE(o.null_separated);
    EXPECT_EQ(o.progress, true);
    EXPECT_TRUE(o.quiet);
    EXPECT_EQ(o.report, "r.jsonl");
    EXPECT_FALSE(o.dry_run);
    EXPECT_TRUE(o.files_from.empty());

    o = parse_cli_options({"a.jpg"});
    EXPECT_EQ(o.progress, std::nullopt);  // left to whether standard error is a terminal
    EXPECT_FALSE(o.quiet);
    EXPECT_FALSE(o.report.has_value());
}

TEST(CliOptions, DoubleDashMakesEveryLaterArgumentAPath) {
    // Before "--", --keep-metadata clears strip_metadata. After it, even --help and a second "--"
    // are taken as paths.
    const CliOptions o = parse_cli_options({"--keep-metadata", "--", "-x.jpg", "--help", "--"});
    EXPECT_FALSE(o.help);
    EXPECT_EQ(o.strip_metadata, false);
    EXPECT_EQ(o.paths, (std::vector<std::string>{"-x.jpg", "--help", "--"}));
}

TEST(CliOptions, FormatOverridesForOneRun) {
    // Each --format becomes one ordered override of output_format, so both are kept and the later
    // one comes last.
    const CliOptions o = parse_cli_options({"--format", "keep", "a.png", "--format=jpeg"});
    using Override = std::pair<std::string, nlohmann::json>;
    EXPECT_EQ(o.setting_overrides,
              (std::vector<Override>{{"output_format", "keep"}, {"output_format", "jpeg"}}));
    test::TempDir dir;
    Settings s(dir.file("settings.json"));
    // Applying writes into the Settings object for this run only: no settings.json is created.
    apply_cli_options(parse_cli_options({"--format=keep", "a.png"}), s);
    EXPECT_TRUE(s.keeps_source_format());
    EXPECT_FALSE(fs::exists(dir.file("settings.json")));
}

TEST(CliOptions, TrimOptionsOverrideForOneRun) {
    test::TempDir dir;
    Settings s(dir.file("settings.json"));
    apply_cli_options(parse_cli_options({"--margin", "4", "--speck=8", "--background", "#FFFFF0",
                                         "--sides", "top,bottom", "--same-box", "a.jpg"}),
                      s);
    DetectionOptions expected;
    // 30 is the threshold the settings already held, since no --threshold was given.
    expected.threshold = 30;
    expected.margin = 4;
    expected.speck_size = 8;
    // "#FFFFF0" parses into its three channels: 255, 255 and 240.
    expected.background = RgbColor{255, 255, 240};
    // "top,bottom" turns on the first and third entries of sides, so those two positions stand for
    // top and bottom.
    expected.sides = {true, false, true, false};
    EXPECT_EQ(detection_options_from(s), expected);
    EXPECT_TRUE(s.same_box.is_true());
    // A second apply to the same settings: --no-same-box clears same_box, and "corners" leaves no
    // fixed background colour.
    apply_cli_options(parse_cli_options({"--no-same-box", "--background=corners", "a.jpg"}), s);
    EXPECT_FALSE(s.same_box.is_true());
    EXPECT_EQ(detection_options_from(s).background, std::nullopt);
    EXPECT_FALSE(fs::exists(dir.file("settings.json")));
}

TEST(CliOptions, HelpNeedsNoPathAndStopsParsing) {
    // Help is detected wherever it stands. An unknown option after it, such as --bogus, causes no
    // error, and no PATH is needed.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--help"}, {"-h"}, {"a.jpg", "--help", "--bogus"}, {"--mode", "local", "-h"}}) {
        EXPECT_TRUE(parse_cli_options(args).help) << args.front();
    }
}

TEST(CliOptions, UsageErrorsNameTheProblem) {
    // Each case pairs the arguments with the exact message. An out-of-range number counts as no
    // whole number, --threads accepts -3 while --margin rejects -1, and --speck rejects 10001.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--foo", "a.jpg"}, "unknown option --foo"},
        {{"-x", "a.jpg"}, "unknown option -x"},
        {{"--foo=1", "a.jpg"}, "unknown option --foo"},
        {{"a.jpg", "--threshold"}, "option --threshold needs a value"},
        {{"--quality", "high", "a.jpg"}, "option --quality needs a whole number, not 'high'"},
        {{"--threads=2.5", "a.jpg"}, "option --threads needs a whole number, not '2.5'"},
        {{"--threads=", "a.jpg"}, "option --threads needs a whole number, not ''"},
        {{"--threshold", "99999999999999999999", "a.jpg"},
         "option --threshold needs a whole number, not '99999999999999999999'"},
        {{"--mode", "cloud", "a.jpg"}, "option --mode needs desktop or local, not 'cloud'"},
        {{"--lossless=yes", "a.jpg"}, "option --lossless takes no value"},
        {{"--threads", "2"}, "no PATH given"},
        {{}, "no PATH given"},
        {{"--dry-run", "--report", "r.jsonl"}, "no PATH given"},
        {{"a.jpg", "--report"}, "option --report needs a value"},
        {{"--report=", "a.jpg"}, "option --report needs a file name, not ''"},
        {{"--files-from", ""}, "option --files-from needs a file name, not ''"},
        {{"--dry-run=1", "a.jpg"}, "option --dry-run takes no value"},
        {{"--null=yes", "a.jpg"}, "option --null takes no value"},
        {{"-00", "a.jpg"}, "unknown option -00"},
        {{"--format", "png", "a.png"}, "option --format needs jpeg|keep, not 'png'"},
        {{"a.png", "--format"}, "option --format needs a value"},
        {{"--no-format", "a.png"}, "unknown option --no-format"},
        {{"--margin", "-1", "a.png"}, "option --margin needs N, not '-1'"},
        {{"--speck", "10001", "a.png"}, "option --speck needs N, not '10001'"},
        {{"--background", "white", "a.png"}, "option --background needs corners|#RRGGBB, not 'white'"},
        {{"--sides", "top,up", "a.png"}, "option --sides needs LIST, not 'top,up'"},
        {{"--same-box=yes", "a.png"}, "option --same-box takes no value"},
    };
    for (const auto& [args, message] : cases) {
        SCOPED_TRACE(message);
        try {
            parse_cli_options(args);
            ADD_FAILURE() << "no UsageError";
        } catch (const UsageError& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
}

TEST(CliOptions, OverridesReachOnlyTheSettingsThatWereGiven) {
    test::TempDir dir;
    Settings settings(dir.file("settings.json"));
    // The serialized form before any override, compared after a run that gives only a path.
    const std::string before = settings.serialize();
    apply_cli_options(parse_cli_options({"x.jpg"}), settings);
    EXPECT_EQ(settings.serialize(), before);

    apply_cli_options(parse_cli_options({"--threshold=5", "--quality=60", "--threads=3",
                                         "--mode=local", "--no-lossless", "--strip-metadata",
                                         "x.jpg"}),
                      settings);
    EXPECT_EQ(settings.bg_threshold.get(), 5);
    EXPECT_EQ(settings.jpeg_quality.get(), 60);
    EXPECT_EQ(settings.thread_count.get(), 3);
    EXPECT_EQ(settings.save_mode.get(), "local");
    EXPECT_EQ(settings.use_lossless.get(), false);
    EXPECT_EQ(settings.remove_metadata.get(), true);
    // Overrides change only the settings in memory, never the file.
    EXPECT_FALSE(fs::exists(dir.file("settings.json")));
}

// ---------------------------------------------------------------- the built program

std::string start_line(std::size_t files, long long threads) {
    // Unlike test_batch's helper, this one bounds the count by the cores itself, so callers pass
    // the requested thread count.
    const long long cores = velmora::logical_processor_count();
    return "[並列処理] " + std::to_string(files) + " 枚を並列処理します（スレッド数: " +
           std::to_string(std::min(cores, threads)) + "）";
}

constexpr const char* kEndLine = "[並列処理] 完了しました";
// The program's last line after a batch has run, even when files in it failed. It is absent when
// the batch itself fails or when there is nothing to process.
constexpr const char* kDoneLine = "処理が完了しましたよ。";

struct TrimRun {
    int exit_code;
    // Split into lines, while err is kept whole so its trailing newline can be checked.
    std::vector<std::string> out;  // standard output, line by line
    std::string err;
};

// Each run has its own working directory (for settings.json) and its own HOME, so neither
// the real settings nor the real desktop is ever touched. The name has a quote and a space
// in it to keep the quoting honest.
struct VelmoraTrim : ::testing::Test {
    test::TempDir root;
    // The spaces in "work dir" and the apostrophe in "it's photos" make any quoting mistake in
    // run() break the command.
    fs::path work = root.path() / "work dir";
    fs::path home = root.path() / "home";
    fs::path photos = root.path() / "it's photos";

    VelmoraTrim() {
        fs::create_directories(work);
        fs::create_directories(home);
        fs::create_directories(photos);
    }

    // `args` is pasted as it is: quote paths with quoted().
    TrimRun run(const std::string& args, const std::string& prefix = "") const {
        // Standard error goes to a file, so run_command's output holds only standard output.
        const std::string err_file = (root.path() / "stderr.txt").string();
        // env -u drops the locale variables and XDG_CONFIG_HOME. The prefix goes right before the
        // program, so a test can add variables or wrap the program in a command such as setpriv.
        const std::string line = "cd " + quoted(work.string()) +
                                 // English unless a test's prefix names a locale
                                 " && env -u XDG_CONFIG_HOME -u LC_ALL -u LC_MESSAGES -u LANG HOME=" +
                                 quoted(home.string()) +
                                 " " + prefix + quoted(VELMORA_BUILD_DIR "/velmora-trim") + " " +
                                 args + " 2>" + quoted(err_file);
        const test::CommandResult r = test::run_command(line);
        return {r.exit_code, split_lines(r.out), test::read_text(err_file)};
    }

    // 64 x 48 white with a grey block on whole 16 x 16 blocks, so both crops give 32 x 16.
    static std::vector<std::uint8_t> framed_jpeg() {
        Image img = test::filled_image(64, 48, Layout::RGB, 255);
        test::fill_box(img, {16, 16, 48, 32}, {60});
        return encode_jpeg(img, 92);
    }
    // ASSERT_TRUE returns from this helper only. The calling test goes on after a missing output,
    // but the size checks are skipped.
    static void expect_trimmed_output(const fs::path& path) {
        ASSERT_TRUE(fs::exists(path)) << path;
        const Image out = read_image_file(path.string());
        EXPECT_EQ(out.width(), 32) << path;
        EXPECT_EQ(out.height(), 16) << path;
    }
    // Always writes JPEG bytes whatever the extension, so c.png is JPEG data under a PNG name.
    std::string photo(const std::string& name) const {
        const std::string path = (photos / name).string();
        test::write_bytes(path, framed_jpeg());
        return path;
    }
};

TEST_F(VelmoraTrim, AFolderInLocalModeTakesOnlyItsJpegsAndKeepsTheOutputsInside) {
    // The upper-case .JPEG counts as a JPEG, c.png is left out by its name, and d_EDITED.jpg is
    // left out as though already an output.
    const std::string a = photo("a.jpg"), b = photo("b.JPEG");
    photo("c.png");
    photo("d_EDITED.jpg");

    // Two threads are asked for, and two files are found, so the start line expects start_line(2,
    // 2).
    const TrimRun r = run("--mode local --threads 2 " + quoted(photos.string()));

    EXPECT_EQ(r.exit_code, 0) << r.err;
    ASSERT_GE(r.out.size(), 3u);
    EXPECT_EQ(r.out.front(), start_line(2, 2));
    EXPECT_EQ(r.out.end()[-2], kEndLine);
    EXPECT_EQ(r.out.back(), kDoneLine);
    // The source b.JPEG is expected to save as b.jpg.
    const std::string edited = (photos / "EDITED").string();
    for (const std::string& expected : {"処理中: " + a, "処理中: " + b,
                                        "保存しました: " + edited + "/a.jpg",
                                        "保存しました: " + edited + "/b.jpg"})
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), expected), 1) << expected;
    EXPECT_EQ(std::count_if(r.out.begin(), r.out.end(),
                            [](const std::string& l) { return l.starts_with("処理中: "); }),
              2);
    expect_trimmed_output(photos / "EDITED" / "a.jpg");
    expect_trimmed_output(photos / "EDITED" / "b.jpg");
    EXPECT_FALSE(fs::exists(photos / "EDITED" / "c.jpg"));
    EXPECT_FALSE(fs::exists(photos / "EDITED" / "d_EDITED.jpg"));
    EXPECT_TRUE(r.err.empty());
}

TEST_F(VelmoraTrim, ASingleFileLogsItsLinesInOrderOnEitherCrop) {
    const std::string source = photo("one.jpg");
    // The default of 4 threads, bounded by the cores, with one file.
    const std::vector<std::string> general = {
        start_line(1, 4), "処理中: " + source,
        "保存しました: " + (photos / "EDITED" / "one.jpg").string(), kEndLine, kDoneLine};

    TrimRun r = run("--mode local --no-lossless " + quoted(source));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, general);
    expect_trimmed_output(photos / "EDITED" / "one.jpg");

    fs::remove_all(photos / "EDITED");
    r = run("--mode local --lossless " + quoted(source));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Lossless adds exactly one line, the jpegtran command, in third place.
    ASSERT_EQ(r.out.size(), general.size() + 1);
    // jpegtran is taken from bin/ beside the program, wherever it was started from.
    const std::string command = r.out[2];
    // VELMORA_BUILD_DIR is a string literal joined to the others at compile time. The run starts
    // from "work dir", not from the build folder.
    EXPECT_TRUE(command.starts_with("jpegtran コマンド: " VELMORA_BUILD_DIR "/bin/jpegtran ")) << command;
    r.out.erase(r.out.begin() + 2);
    EXPECT_EQ(r.out, general);
    expect_trimmed_output(photos / "EDITED" / "one.jpg");
}

TEST_F(VelmoraTrim, PathsAreProcessedInTheOrderGiven) {
    const std::string z = photo("order_z.jpg"), a = photo("order_a.jpg"), m = photo("order_m.jpg");
    // One thread, so files start in the order given, z before a before m, not in sorted order.
    const TrimRun r = run("--mode local --threads=1 " + quoted(z) + " " + quoted(a) + " " + quoted(m));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> started;
    for (const auto& line : r.out)
        if (line.starts_with("処理中: ")) started.push_back(line);
    EXPECT_EQ(started, (std::vector<std::string>{"処理中: " + z, "処理中: " + a, "処理中: " + m}));
}

TEST_F(VelmoraTrim, DesktopModeWritesUnderHome) {
    const std::string source = photo("desk.jpg");
    const TrimRun r = run(quoted(source));  // desktop is the default without a settings file
    EXPECT_EQ(r.exit_code, 0) << r.err;
    expect_trimmed_output(home / "Desktop" / "EDITED" / "desk.jpg");
    EXPECT_FALSE(fs::exists(photos / "EDITED"));
}

TEST_F(VelmoraTrim, ARegisteredFolderTakesTheOutputsOfLooseFilesInLocalMode) {
    photo("in.jpg");
    fs::create_directories(root.path() / "other");
    const std::string loose = (root.path() / "other" / "loose.jpg").string();
    test::write_bytes(loose, framed_jpeg());

    // The folder given as an argument becomes the registered folder, and the loose file from
    // another folder saves into its EDITED too.
    const TrimRun r = run("--mode local " + quoted(photos.string()) + " " + quoted(loose));

    EXPECT_EQ(r.exit_code, 0) << r.err;
    expect_trimmed_output(photos / "EDITED" / "in.jpg");
    expect_trimmed_output(photos / "EDITED" / "loose.jpg");
    EXPECT_FALSE(fs::exists(root.path() / "other" / "EDITED"));
}

TEST_F(VelmoraTrim, DoubleDashLetsAFileNameStartWithADash) {
    test::write_bytes((work / "-x.jpg").string(), framed_jpeg());
    // -x.jpg is a path relative to the working directory, "work dir".
    const TrimRun r = run("--mode=local -- -x.jpg");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The processing line shows the path as it was given, not made absolute.
    EXPECT_EQ(r.out.at(1), "処理中: -x.jpg");
    expect_trimmed_output(work / "EDITED" / "-x.jpg");
}

TEST_F(VelmoraTrim, SettingsFileInTheWorkingDirectoryIsHonouredAndNeverRewritten) {
    const std::string file = (work / "settings.json").string();
    // The settings file holds jpeg_quality as the string "80", and the run still succeeds with the
    // file's thread count of 1.
    const std::string text = "{\"save_mode\": \"local\", \"thread_count\": 1, \"jpeg_quality\": \"80\"}";
    test::write_text(file, text);
    const std::string source = photo("s.jpg");

    TrimRun r = run(quoted(source));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.at(0), start_line(1, 1));
    expect_trimmed_output(photos / "EDITED" / "s.jpg");

    // Every value given on the command line beats the file for this run: desktop mode and 2
    // threads.
    r = run("--mode desktop --threads 2 --quality 40 --threshold 10 --strip-metadata --no-lossless " +
            quoted(source));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.at(0), start_line(1, 2));
    expect_trimmed_output(home / "Desktop" / "EDITED" / "s.jpg");
    // The file is left byte for byte as written.
    EXPECT_EQ(test::read_text(file), text);
}

TEST_F(VelmoraTrim, OptionsLeaveNoSettingsFileBehind) {
    const TrimRun r = run("--mode local --threads 1 --quality 50 " + quoted(photo("n.jpg")));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(fs::exists(work / "settings.json"));
}

TEST_F(VelmoraTrim, AnUnreadableSettingsFileIsReportedFirstAndDefaultsApply) {
    test::write_text((work / "settings.json").string(), "{ not json");
    const TrimRun r = run("--mode local " + quoted(photo("u.jpg")));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    ASSERT_FALSE(r.out.empty());
    // The settings problem is the first line, before the start line, and the start line then shows
    // the default of 4 threads.
    EXPECT_TRUE(r.out[0].starts_with("[設定] settings.json ")) << r.out[0];
    EXPECT_EQ(r.out.at(1), start_line(1, 4));
}

TEST_F(VelmoraTrim, AFileThatFailsGivesExitOneAfterTheWholeBatch) {
    const std::string good = photo("good.jpg");
    const std::string missing = (photos / "missing.jpg").string();
    // The missing file comes first and one thread is used, giving seven lines: start, missing
    // file, read error, good file, its save, end line and done line.
    const TrimRun r = run("--mode local --no-lossless --threads 1 " + quoted(missing) + " " + quoted(good));
    EXPECT_EQ(r.exit_code, 1);
    ASSERT_EQ(r.out.size(), 7u);
    EXPECT_EQ(r.out[1], "処理中: " + missing);
    EXPECT_TRUE(r.out[2].starts_with("[読み込みエラー] " + missing + " → ")) << r.out[2];
    EXPECT_EQ(r.out[3], "処理中: " + good);
    EXPECT_EQ(r.out[6], kDoneLine);
    expect_trimmed_output(photos / "EDITED" / "good.jpg");
}

TEST_F(VelmoraTrim, AFailedBatchGivesExitOneWithoutTheCompletionLine) {
    const std::string source = photo("t.jpg");
    // With a thread count of 0 the start line shows 0 and is followed by the error line, with no
    // end or done line, and the exit code is 1.
    const TrimRun r = run("--mode local --threads 0 " + quoted(source));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, (std::vector<std::string>{"[並列処理] 1 枚を並列処理します（スレッド数: 0）",
                                               "[エラー] スレッド数は1以上が必要です: 0"}));
    EXPECT_FALSE(fs::exists(photos / "EDITED"));
}

TEST_F(VelmoraTrim, AFolderThatCannotBeListedIsLoggedTheOthersStillRunAndExitIsOne) {
    const fs::path locked = root.path() / "locked";
    fs::create_directories(locked);
    // No permissions at all, so the folder cannot be listed.
    fs::permissions(locked, fs::perms::none);
    const std::string good = photo("fine.jpg");
    // Root reads any folder; without these capabilities it meets the permissions like anyone.
    const std::string prefix =
        ::geteuid() == 0 ? "setpriv --bounding-set=-dac_override,-dac_read_search " : "";

    const TrimRun r =
        run("--mode local --no-lossless " + quoted(locked.string()) + " " + quoted(good), prefix);

    EXPECT_EQ(r.exit_code, 1);
    // Six lines: the listing error, then start, processing, saved, end and done lines for the one
    // good file. Only that file is counted in the start line.
    ASSERT_EQ(r.out.size(), 6u);
    EXPECT_TRUE(r.out[0].starts_with("[エラー] ")) << r.out[0];
    EXPECT_NE(r.out[0].find(locked.string()), std::string::npos) << r.out[0];
    EXPECT_EQ(r.out[1], start_line(1, 4));
    EXPECT_EQ(r.out[5], kDoneLine);
    expect_trimmed_output(photos / "EDITED" / "fine.jpg");
}

TEST_F(VelmoraTrim, NothingToProcessIsNoFailure) {
    photo("only.png");
    photo("x_EDITED.jpg");
    const TrimRun r = run("--mode local " + quoted(photos.string()));
    EXPECT_EQ(r.exit_code, 0);
    // When nothing is found, a single line is printed, no batch runs and the exit code is 0.
    EXPECT_EQ(r.out, std::vector<std::string>{"処理するファイルがありません。"});
    EXPECT_FALSE(fs::exists(photos / "EDITED"));
}

TEST_F(VelmoraTrim, UsageErrorsGiveExitTwoAndOneLineOnStandardError) {
    const std::string source = quoted(photo("u.jpg"));
    // The cases include --quality with no value, no arguments at all, options with no PATH, and
    // --files-from left without its value.
    const std::string cases[] = {"--foo " + source,          "--quality",
                                 "",                          "--threads x " + source,
                                 "--threshold=1.5 " + source, "--mode nowhere " + source,
                                 "--quiet --dry-run",         "--report " + source + " --files-from"};
    for (const std::string& args : cases) {
        SCOPED_TRACE(args);
        const TrimRun r = run(args);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_TRUE(r.out.empty());
        EXPECT_TRUE(r.err.starts_with("velmora-trim: ")) << r.err;
        EXPECT_TRUE(r.err.ends_with(" (see --help)\n")) << r.err;
        // Exactly one newline, so the message is a single line.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    EXPECT_FALSE(fs::exists(photos / "EDITED"));
    EXPECT_FALSE(fs::exists(home / "Desktop"));
}

// The command's own texts follow a Japanese locale, as the C library picks it; the option
// names stay what they are.
TEST_F(VelmoraTrim, HelpAndUsageErrorsAreJapaneseInAJapaneseLocale) {
    // LC_ALL beats LANG both ways, LC_MESSAGES alone is enough, and LANG=ja without a territory
    // still counts as Japanese.
    const struct {
        const char* environment;
        bool japanese;
    } locales[] = {
        {"LANG=ja_JP.UTF-8 ", true}, {"LC_ALL=ja_JP.UTF-8 LANG=C.UTF-8 ", true},
        {"LC_MESSAGES=ja_JP.UTF-8 ", true}, {"LANG=ja ", true},
        {"LC_ALL=C LANG=ja_JP.UTF-8 ", false}, {"LANG=C.UTF-8 ", false}, {"", false},
    };
    for (const auto& locale : locales) {
        SCOPED_TRACE(locale.environment);
        const TrimRun help = run("--help", locale.environment);
        ASSERT_FALSE(help.out.empty());
        EXPECT_EQ(help.out[0], locale.japanese ? "使い方: velmora-trim [オプション] PATH..."
                                               : "Usage: velmora-trim [OPTIONS] PATH...");
        const TrimRun wrong = run("--mode cloud x.jpg", locale.environment);
        EXPECT_EQ(wrong.exit_code, 2);
        EXPECT_EQ(wrong.err, locale.japanese
                                 ? "velmora-trim: オプション --mode には desktop か local を指定してください"
                                   "（指定された値: 'cloud'）（--help を参照）\n"
                                 : "velmora-trim: option --mode needs desktop or local, not 'cloud' (see --help)\n");
    }
    // Every option of the English help is in the Japanese one.
    const std::string english = cli_usage(CliLanguage::English), japanese = cli_usage(CliLanguage::Japanese);
    // Walks the English help line by line, starting at the first "  -" and then at each newline
    // followed by "  -". Each option runs from its first dash to the next space, comma or newline,
    // so "-0, --null" yields "-0".
    for (std::size_t at = english.find("  -"); at != std::string::npos; at = english.find("\n  -", at + 1)) {
        const std::size_t start = english.find('-', at);
        const std::string option = english.substr(start, english.find_first_of(" ,\n", start) - start);
        EXPECT_NE(japanese.find(option), std::string::npos) << option;
    }
}

TEST_F(VelmoraTrim, HelpPrintsTheUsageAndTouchesNothing) {
    // -h followed by an unknown option still exits 0, because help stops parsing.
    for (const char* args : {"--help", "-h", "-h --no-such-option"}) {
        SCOPED_TRACE(args);
        const TrimRun r = run(args);
        EXPECT_EQ(r.exit_code, 0);
        ASSERT_FALSE(r.out.empty());
        EXPECT_EQ(r.out[0], "Usage: velmora-trim [OPTIONS] PATH...");
        const std::string all = [&] {
            std::string s;
            for (const auto& l : r.out) s += l + "\n";
            return s;
        }();
        for (const char* option : {"--threshold", "--quality", "--mode", "--lossless", "--no-lossless",
                                   "--strip-metadata", "--keep-metadata", "--threads", "--help",
                                   "--dry-run", "--report", "--files-from", "-0, --null",
                                   "--progress", "--no-progress", "--quiet", "--format jpeg|keep",
                                   "--margin N", "--speck N", "--background corners|#RRGGBB",
                                   "--sides LIST", "--same-box, --no-same-box"})
            EXPECT_NE(all.find(option), std::string::npos) << option;
        EXPECT_TRUE(r.err.empty());
    }
    // Help never writes a settings file.
    EXPECT_FALSE(fs::exists(work / "settings.json"));
}

}  // namespace
}  // namespace velmora
