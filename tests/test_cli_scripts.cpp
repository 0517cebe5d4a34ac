// velmora-trim driven by scripts, through the real executable: dry runs, the JSON report, path
// lists, the progress line, --quiet, and a list split over jobs by GNU parallel.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <sys/stat.h>

#include "engine/codecs/codecs.h"
#include "test_support.h"

namespace velmora {
namespace {

using test::quoted;
using test::split_lines;
using test::exact_path;

namespace fs = std::filesystem;
using nlohmann::json;

std::size_t count_starting(const std::vector<std::string>& lines, const std::string& prefix) {
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
}

// Report lines by exact source path; a source reported twice fails the test.
std::map<std::string, json> parse_report(const std::string& text) {
    std::map<std::string, json> by_source;
    for (const std::string& line : split_lines(text)) {
        const json object = json::parse(line);  // every line whole and strict JSON
        const std::string source = exact_path(object, "source");
        EXPECT_TRUE(by_source.emplace(source, object).second) << "reported twice: " << source;
    }
    return by_source;
}

// 96 x 64 white with a grey band on the 8 x 8 grid: the box is exact in the JPEG and needs
// widening to 4:2:0's 16 x 16 blocks.
constexpr int kBox[4] = {24, 8, 72, 40};
constexpr int kJpegtranBox[4] = {16, 0, 80, 48};

const std::vector<std::uint8_t>& band_jpeg() {
    static const std::vector<std::uint8_t> bytes = [] {
        Image img = test::filled_image(96, 64, Layout::RGB, 255);
        test::fill_box(img, {kBox[0], kBox[1], kBox[2], kBox[3]}, {70});
        return encode_jpeg(img, 95);
    }();
    return bytes;
}

json box_json(const int (&box)[4]) { return json::array({box[0], box[1], box[2], box[3]}); }

struct ScriptRun {
    int exit_code = -1;
    std::string out;
    std::string err;
    std::vector<std::string> lines() const { return split_lines(out); }
};

// The user's folders, and a copy of the program with its own bin/ and temp/: its jpegtran
// fails for sources named "fallback*" and is the real one otherwise.
struct TrimScripts : ::testing::Test {
    test::TempDir root;
    const fs::path user = root.path() / "user";
    const fs::path work = user / "work";
    const fs::path home = user / "home";
    const fs::path scans = user / "my scans";
    const fs::path program = root.path() / "program";

    TrimScripts() {
        for (const fs::path& p : {work, home, scans, program / "bin"}) fs::create_directories(p);
        fs::copy_file(VELMORA_BUILD_DIR "/velmora-trim", program / "velmora-trim");
        test::install_jpegtran_failing_on_fallback_names(program);
    }

    std::string program_path() const { return (program / "velmora-trim").string(); }

    // `args` is pasted into a shell line as it is: quote paths with quoted().
    ScriptRun run(const std::string& args, const std::string& stdin_file = "/dev/null") const {
        const std::string err_file = (root.path() / "stderr.txt").string();
        const test::CommandResult r = test::run_command(
            "cd " + quoted(work.string()) + " && HOME=" + quoted(home.string()) + " " +
            quoted(program_path()) + " " + args + " <" + quoted(stdin_file) + " 2>" +
            quoted(err_file));
        return {r.exit_code, r.out, test::read_text(err_file)};
    }

    std::string photo(const fs::path& path) const {
        fs::create_directories(path.parent_path());
        test::write_bytes(path.string(), band_jpeg());
        return path.string();
    }
};

// Every entry under `top`, folders included, with what tells a rewrite apart.
std::map<fs::path, std::pair<std::uintmax_t, long long>> tree(const fs::path& top) {
    std::map<fs::path, std::pair<std::uintmax_t, long long>> entries;
    for (const auto& e : fs::recursive_directory_iterator(top)) {
        struct stat st {};
        ::lstat(e.path().c_str(), &st);
        entries[e.path()] = {static_cast<std::uintmax_t>(st.st_size),
                             st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec};
    }
    return entries;
}

TEST_F(TrimScripts, ADryRunOfAFolderWritesNothingAnywhereAndStatesEachBox) {
    const std::string a = photo(scans / "a.jpg"), b = photo(scans / "b.JPEG");
    test::write_bytes((scans / "c.png").string(), band_jpeg());  // not listed from a folder
    for (const std::string mode : {"local", "desktop"}) {
        SCOPED_TRACE(mode);
        const auto before_user = tree(user), before_program = tree(program);

        const ScriptRun r = run("--dry-run --lossless --mode " + mode + " " + quoted(scans.string()));

        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(tree(user), before_user);
        EXPECT_EQ(tree(program), before_program);  // no temp folder either
        const fs::path edited = mode == "local" ? scans / "EDITED" : home / "Desktop" / "EDITED";
        const std::vector<std::string> lines = r.lines();
        for (const std::string& source : {a, b}) {
            const std::string output = (edited / fs::path(source).stem()).string() + ".jpg";
            for (const std::string& expected :
                 {"切り抜き範囲: " + source + " → [24, 8, 72, 40]（48x32）",
                  "jpegtran 範囲: " + source + " → [16, 0, 80, 48]（-crop 64x48+16+0）",
                  "保存予定: " + output})
                EXPECT_EQ(std::count(lines.begin(), lines.end(), expected), 1) << expected;
        }
        EXPECT_EQ(count_starting(lines, "処理中: "), 2u);
        EXPECT_EQ(count_starting(lines, "jpegtran コマンド: "), 0u);
        EXPECT_EQ(count_starting(lines, "保存しました: "), 0u);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), "[ドライラン] 測定のみで、ファイルは何も書き込みません");
        EXPECT_EQ(lines.back(), "処理が完了しましたよ。");
    }
}

TEST_F(TrimScripts, TheReportGivesOutcomeBoxRoadAndSizeOfEachFile) {
    const std::string saved = photo(scans / "saved.jpg");
    const std::string fallback = photo(scans / "fallback.jpg");
    const std::string unreadable = (scans / "unreadable.jpg").string();
    test::write_text(unreadable, "no image at all");
    const std::string report = (work / "report.jsonl").string();

    const ScriptRun r = run("--mode local --threads 2 --lossless --report " + quoted(report) + " " +
                            quoted(saved) + " " + quoted(unreadable) + " " + quoted(fallback));

    EXPECT_EQ(r.exit_code, 1);  // one file could not be read
    const std::map<std::string, json> lines = parse_report(test::read_text(report));
    ASSERT_EQ(lines.size(), 3u) << test::read_text(report);

    const json& s = lines.at(saved);
    EXPECT_EQ(s["outcome"], "saved");
    EXPECT_EQ(s["road"], "lossless");
    EXPECT_EQ(s["width"], 96);
    EXPECT_EQ(s["height"], 64);
    EXPECT_EQ(s["box"], box_json(kBox));
    EXPECT_EQ(s["jpegtran_box"], box_json(kJpegtranBox));
    EXPECT_EQ(s["error"], nullptr);

    const json& f = lines.at(fallback);
    EXPECT_EQ(f["outcome"], "saved");
    EXPECT_EQ(f["road"], "general_after_fallback");
    EXPECT_EQ(f["box"], box_json(kBox));
    EXPECT_EQ(f["jpegtran_box"], box_json(kJpegtranBox));  // what jpegtran was asked for

    for (const json* line : {&s, &f}) {
        const std::string output = (*line)["output"];
        EXPECT_EQ(output, (scans / "EDITED" / fs::path(exact_path(*line, "source")).filename()).string());
        EXPECT_EQ((*line)["output_bytes"], fs::file_size(output));
        EXPECT_GT((*line)["milliseconds"].get<double>(), 0);
        const Image out = read_image_file(output);
        const json& cut = (*line)["road"] == "lossless" ? (*line)["jpegtran_box"] : (*line)["box"];
        EXPECT_EQ(out.width(), cut[2].get<int>() - cut[0].get<int>());
        EXPECT_EQ(out.height(), cut[3].get<int>() - cut[1].get<int>());
    }

    const json& u = lines.at(unreadable);
    EXPECT_EQ(u["outcome"], "read_failed");
    EXPECT_EQ(u["road"], nullptr);
    EXPECT_EQ(u["box"], nullptr);
    EXPECT_EQ(u["output"], nullptr);
    EXPECT_EQ(u["output_bytes"], nullptr);
    ASSERT_TRUE(u["error"].is_string());
    EXPECT_FALSE(u["error"].get<std::string>().empty());
    // The log tells the same story in its own words.
    const std::vector<std::string> log = r.lines();
    EXPECT_EQ(count_starting(log, "[読み込みエラー] " + unreadable + " → "), 1u);
    EXPECT_EQ(count_starting(log, "[警告] jpegtran失敗 → "), 1u);
}

TEST_F(TrimScripts, ANulSeparatedListCarriesNamesWithNewlinesSpacesAndStrayBytes) {
    const std::vector<std::string> names = {"line\nbreak.jpg", " leading space.jpg",
                                            "tab\tand trailing .jpg", "latin1 \xE9t\xE9.jpg"};
    std::vector<std::string> sources;
    std::string list;
    for (const std::string& name : names) {
        sources.push_back(photo(scans / name));
        list += sources.back() + '\0';
    }
    const fs::path folder = user / "a folder\nwith a newline";
    sources.push_back(photo(folder / "inside.jpg"));
    list += folder.string();  // a folder entry, last and without its NUL
    const std::string list_file = (user / "list0").string();
    test::write_text(list_file, list);

    for (const std::string& how : {"--files-from " + quoted(list_file), std::string("--files-from -")}) {
        SCOPED_TRACE(how);
        fs::remove_all(folder / "EDITED");
        const std::string report = (work / "r.jsonl").string();

        const ScriptRun r = run("-0 " + how + " --mode local --no-lossless --report " + quoted(report),
                                list_file);

        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        const std::map<std::string, json> lines = parse_report(test::read_text(report));
        EXPECT_EQ(lines.size(), sources.size());
        for (const std::string& source : sources) {
            SCOPED_TRACE(source);
            ASSERT_TRUE(lines.contains(source));
            const json& line = lines.at(source);
            EXPECT_EQ(line["outcome"], "saved");
            const std::string output = exact_path(line, "output");
            // The listed folder, registered like a folder argument, takes every output.
            EXPECT_EQ(output,
                      (folder / "EDITED" / (fs::path(source).stem().string() + ".jpg")).string());
            EXPECT_TRUE(fs::exists(output));
        }
    }
}

// Lists as Windows tools save them are read; one that is no text of a list ends with its
// error line before any file is processed, and what came before it still runs.
TEST_F(TrimScripts, ListsFromWindowsToolsAreReadAndOthersEndWithTheirErrorFirst) {
    const std::string a = photo(scans / "写真 a.jpg"), b = photo(scans / "b.jpg");
    const auto utf16le = [](const std::string& ascii_lines) {
        std::string bytes = "\xFF\xFE";
        for (const char c : ascii_lines) bytes += std::string{c, '\0'};
        return bytes;
    };
    const std::string list = (user / "list.txt").string();
    const struct {
        const char* name;
        std::string bytes;
        int exit_code;
        std::vector<std::string> saved;  // output names
        std::string error;  // the first line of the log, when there is one
    } cases[] = {
        {"UTF-8 with its mark, CR LF", "\xEF\xBB\xBF" + a + "\r\n" + b + "\r\n", 0,
         {"写真 a.jpg", "b.jpg"}, ""},
        {"UTF-16 LE with its mark", utf16le(b + "\r\n"), 0, {"b.jpg"}, ""},
        {"Latin-1", b + "\n" + scans.string() + "/d\xE9j\xE0.jpg\n", 1, {"b.jpg"},
         "[エラー] パスリストを読み込めません: " + list + " → line 2 is not UTF-8 (byte 0xE9 at "
         "position " + std::to_string(scans.string().size() + 3) + "); save the list as UTF-8 or UTF-16"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(scans / "EDITED");
        test::write_text(list, c.bytes);

        const ScriptRun r = run("--mode local --no-lossless --files-from " + quoted(list));

        EXPECT_EQ(r.exit_code, c.exit_code) << r.out;
        const std::vector<std::string> lines = r.lines();
        ASSERT_FALSE(lines.empty());
        if (!c.error.empty()) {
            EXPECT_EQ(lines.front(), c.error);
        }
        EXPECT_EQ(count_starting(lines, "処理中: "), c.saved.size());
        for (const std::string& name : c.saved) EXPECT_TRUE(fs::exists(scans / "EDITED" / name)) << name;
    }
}

// "scan.jpg" and "scan.png" of one folder have one output: the later save stands, and the log,
// the dry run and the report say that it replaced the earlier one.
TEST_F(TrimScripts, TwoSourcesWithOneOutputAreToldInTheLogTheDryRunAndTheReport) {
    const std::string jpg = photo(scans / "scan.jpg");
    Image img = test::filled_image(60, 40, Layout::RGB, 255);
    test::fill_box(img, {10, 10, 30, 20}, {50});
    const std::string png = (scans / "scan.png").string();
    test::write_bytes(png, test::png_bytes(img));
    const std::string other = photo(scans / "other.jpg");
    const std::string output = (scans / "EDITED" / "scan.jpg").string();
    const std::string report = (work / "r.jsonl").string();
    for (const bool dry_run : {false, true}) {
        SCOPED_TRACE(dry_run ? "dry run" : "run");
        const ScriptRun r = run(std::string(dry_run ? "--dry-run " : "") +
                                "--mode local --threads 2 --report " + quoted(report) + " " +
                                quoted(jpg) + " " + quoted(other) + " " + quoted(png));

        EXPECT_EQ(r.exit_code, 0) << r.out;
        const std::vector<std::string> lines = r.lines();
        const std::string done = (dry_run ? "保存予定: " : "保存しました: ") + output;
        const std::string warning =
            (dry_run ? "[警告] この処理で先に保存予定のファイルを上書きします: "
                     : "[警告] この処理で先に保存したファイルを上書きしました: ") +
            output;
        EXPECT_EQ(std::count(lines.begin(), lines.end(), done), 2);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), warning), 1);
        EXPECT_EQ(count_starting(lines, "[警告]"), 1u);
        const auto second = std::find(std::find(lines.begin(), lines.end(), done) + 1, lines.end(), done);
        const auto warned = std::find(lines.begin(), lines.end(), warning);
        EXPECT_TRUE(warned > second) << "the warning follows the second save";

        const std::map<std::string, json> by_source = parse_report(test::read_text(report));
        ASSERT_EQ(by_source.size(), 3u);
        EXPECT_EQ(by_source.at(other)["overwrote"], false);
        EXPECT_NE(by_source.at(jpg)["overwrote"], by_source.at(png)["overwrote"]);
        if (dry_run) continue;
        // The source told as overwriting is the one on disk: the PNG's cut is 20 x 10, the
        // JPEG's (by jpegtran) 64 x 48.
        const bool png_won = by_source.at(png)["overwrote"] == true;
        EXPECT_EQ(read_image_file(output).width(), png_won ? 20 : 64);
    }
    // A file that could not be read has no output, and so nothing it overwrote.
    const ScriptRun r = run("--mode local --report " + quoted(report) + " " +
                            quoted((scans / "missing.jpg").string()));
    EXPECT_EQ(parse_report(test::read_text(report)).begin()->second["overwrote"], nullptr);
}

TEST_F(TrimScripts, AListThatCannotBeOpenedIsLoggedAndThePathsStillRun) {
    const std::string good = photo(scans / "good.jpg");
    const ScriptRun r = run("--mode local --files-from no-such-list " + quoted(good));
    EXPECT_EQ(r.exit_code, 1);
    const std::vector<std::string> lines = r.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(),
              "[エラー] パスリストを読み込めません: no-such-list → no-such-list: No such file or directory");
    EXPECT_EQ(lines.back(), "処理が完了しましたよ。");
    EXPECT_TRUE(fs::exists(scans / "EDITED" / "good.jpg"));
}

TEST_F(TrimScripts, ReportToStandardOutputLeavesItToTheReportAlone) {
    const std::string good = photo(scans / "good.jpg");
    const std::string missing = (scans / "missing.jpg").string();
    const std::string args = "--mode local --report - " + quoted(good) + " " + quoted(missing);

    ScriptRun r = run("--quiet " + args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "");  // no log, and no progress into a file
    std::map<std::string, json> lines = parse_report(r.out);
    ASSERT_EQ(lines.size(), 2u) << r.out;
    EXPECT_EQ(lines.at(good)["outcome"], "saved");
    EXPECT_EQ(lines.at(missing)["outcome"], "read_failed");

    // Without --quiet the log moves to standard error; standard output stays pure JSON.
    r = run(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(parse_report(r.out).size(), 2u);
    EXPECT_TRUE(r.err.ends_with("処理が完了しましたよ。\n")) << r.err;
}

TEST_F(TrimScripts, ProgressCanBeForcedIntoAPipeAndIsOffThereByDefault) {
    const std::string files = quoted(photo(scans / "a.jpg")) + " " + quoted(photo(scans / "b.jpg")) +
                              " " + quoted((scans / "missing.jpg").string());

    ScriptRun r = run("--progress --quiet --mode local " + files);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("\r[進捗] 0/3 枚  失敗 0 枚  0.0 枚/秒  残り --:--:--")) << r.err;
    const std::string last = r.err.substr(r.err.rfind('\r'));
    EXPECT_TRUE(last.starts_with("\r[進捗] 3/3 枚  失敗 1 枚  ")) << last;
    EXPECT_TRUE(last.ends_with(" 残り 0:00:00\n")) << last;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line, rewritten";

    // Log lines sharing standard error with the progress start lines of their own.
    r = run("--progress --report - --mode local " + files);
    for (const std::string& line : split_lines(r.err))
        EXPECT_FALSE(line.find("[進捗]") != std::string::npos && line.find("処理") != std::string::npos)
            << line;

    for (const char* off : {"--no-progress", "--progress --no-progress", ""}) {
        r = run(std::string(off) + " --quiet --mode local " + files);
        EXPECT_EQ(r.err, "") << off;
    }
}

TEST_F(TrimScripts, ProgressIsShownByDefaultOnATerminalAndRewrittenInPlace) {
    if (test::run_command("command -v script >/dev/null 2>&1").exit_code != 0)
        GTEST_SKIP() << "no script(1) to run the program on a terminal";
    const std::string command = "HOME=" + quoted(home.string()) + " " + quoted(program_path()) +
                                " --mode local " + quoted(photo(scans / "a.jpg"));
    // script(1) gives the program a terminal of its own and copies what it shows.
    const test::CommandResult r = test::run_command(
        "cd " + quoted(work.string()) + " && script -qec " + quoted(command) + " /dev/null </dev/null");
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(r.out.find("\r[進捗] 1/1 枚  失敗 0 枚  "), std::string::npos) << r.out;
    // Each log line first takes the progress line away, so none is glued to it.
    EXPECT_NE(r.out.find("\r\033[K処理中: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\r\033[K処理が完了しましたよ。"), std::string::npos) << r.out;
}

TEST_F(TrimScripts, GnuParallelSplitsAListOverTwoJobsAndTheJoinedReportsNameEachFileOnce) {
    if (test::run_command("command -v parallel >/dev/null 2>&1").exit_code != 0)
        GTEST_SKIP() << "GNU parallel is not installed (Debian package parallel)";
    std::set<std::string> sources;
    std::string list;
    for (int i = 0; i < 12; ++i) {
        sources.insert(photo(scans / ("page " + std::to_string(i) + ".jpg")));
        list += (scans / ("page " + std::to_string(i) + ".jpg")).string() + "\n";
    }
    const std::string list_file = (user / "list.txt").string();
    test::write_text(list_file, list);
    fs::create_directories(work / "shards");

    // Three names a job on two local job slots, each job a velmora-trim of its own.
    const test::CommandResult r = test::run_command(
        "cd " + quoted(work.string()) + " && HOME=" + quoted(home.string()) +
        " parallel --will-cite -j2 --pipe -N3 " + quoted(program_path()) +
        " --mode local --threads 1 --quiet --files-from - --report shards/shard-{#}.jsonl <" +
        quoted(list_file) + " 2>&1");
    EXPECT_EQ(r.exit_code, 0) << r.out;

    std::string joined;
    std::size_t shards = 0;
    for (const auto& e : fs::directory_iterator(work / "shards")) {
        joined += test::read_text(e.path().string());
        ++shards;
    }
    EXPECT_EQ(shards, 4u);
    const std::map<std::string, json> lines = parse_report(joined);
    std::set<std::string> reported;
    for (const auto& [source, line] : lines) {
        reported.insert(source);
        EXPECT_EQ(line["outcome"], "saved") << source;
        EXPECT_TRUE(fs::exists(exact_path(line, "output"))) << source;
    }
    EXPECT_EQ(reported, sources);
}

}  // namespace
}  // namespace velmora
