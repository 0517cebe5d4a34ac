// Batches: worker counts, start and end lines, failures and stop requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "engine/codecs/codecs.h"
#include "engine/log_sink.h"
#include "engine/platform/files.h"
#include "engine/platform/system.h"
#include "engine/processor.h"
#include "engine/save_manager.h"
#include "engine/settings.h"
#include "test_support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

// Last line the tests expect from every batch that runs to its end, a stopped one included, where
// it follows the stop line; a batch that throws never logs it.
constexpr const char* kEndLine = "[並列処理] 完了しました";

// Builds the opening line the tests expect, from the number of files listed and the worker count
// as given. Callers bound the count themselves: 3 files with min(cores(), 4) on an 8-core machine
// gives 3 files and 4 workers. For rejected counts the raw value, such as 0 or -2, is passed,
// because that line is still logged before the count fails.
std::string start_line(std::size_t files, long long workers) {
    return "[並列処理] " + std::to_string(files) + " 枚を並列処理します（スレッド数: " +
           std::to_string(workers) + "）";
}

// What the batch sizes its pool by: the platform's count, which follows the affinity
// (taskset, Windows' affinity mask) where the standard library's may not.
long long cores() { return velmora::logical_processor_count(); }

// Batches of small PNG sources saved beside themselves; jpegtran stays out (no bin/ in the
// program folder, and lossless off).
struct BatchTest : ::testing::Test {
    // Members are constructed in declaration order. settings needs a file in dir, save_manager
    // needs settings, and processor needs all of them, so reordering these lines would hand
    // processor references to members not yet built.
    test::TempDir dir;
    Settings settings{dir.file("settings.json")};
    SaveManager save_manager{settings};
    MemoryLogSink log;
    Processor processor{settings, save_manager, log, dir.str()};

    BatchTest() {
        // The processor already exists here. The tests also change thread_count after construction
        // and expect the new value in the start line, so the settings are taken when a batch
        // starts.
        settings.save_mode = "local";
        settings.use_lossless = false;
        // Only src/ itself is created. Tests that put sources in nested folders create those
        // folders themselves.
        fs::create_directory(dir.path() / "src");
    }

    // Sources named f0.png, f1.png, ...: 24 x 16 white with a grey block.
    std::vector<std::string> png_sources(int count) const {
        // Every source gets the same bytes, encoded once and written count times, so outcomes can
        // differ only by path, never by content.
        Image img = test::filled_image(24, 16, Layout::RGB, 255);
        test::fill_box(img, {4, 4, 20, 12}, {90});
        const std::vector<std::uint8_t> bytes = test::png_bytes(img);
        std::vector<std::string> paths;
        for (int i = 0; i < count; ++i) {
            // Names follow the index. A later call with a smaller count rewrites f0.png and the
            // files after it rather than adding new ones.
            paths.push_back(dir.file("src/f" + std::to_string(i) + ".png"));
            test::write_bytes(paths.back(), bytes);
        }
        return paths;
    }
    // Only right for sources directly in src/, because the EDITED folder is fixed here rather than
    // taken from the source's own folder.
    std::string output_of(const std::string& source) const {
        return dir.file("src/EDITED/" + output_file_name(source));
    }
    // Counts whole lines equal to text in one copy of the log taken at the time of the call.
    std::size_t lines_equal_to(const std::string& text) const {
        const auto lines = log.lines();
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), text));
    }
    std::size_t lines_starting_with(const std::string& prefix) const {
        const auto lines = log.lines();
        return static_cast<std::size_t>(std::count_if(
            lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
    }
};

// Outcomes and reports are checked by list index, and the log lines between the first and the last
// are left unchecked because workers may write them in any order.
TEST_F(BatchTest, FramesTheBatchAndRecordsEachOutcomeAtItsIndex) {
    settings.thread_count = 4;
    std::vector<std::string> files = png_sources(2);
    // A path that does not exist, placed at index 1 between two real files, so index-keyed
    // reporting is checked across a failure.
    files.insert(files.begin() + 1, dir.file("src/missing.png"));

    // Reports may arrive from several workers, so the map is guarded. emplace returning false
    // means one index was reported twice.
    std::mutex reports_mutex;
    std::map<std::size_t, FileReport> reports;
    const BatchResult result = processor.process_batch(files, [&](const FileReport& r) {
        std::lock_guard lock(reports_mutex);
        EXPECT_TRUE(reports.emplace(r.index, r).second) << "reported twice: " << r.path;
    });

    const std::vector<FileOutcome> expected{FileOutcome::Saved, FileOutcome::ReadFailed,
                                            FileOutcome::Saved};
    EXPECT_EQ(result.outcomes, expected);
    // A single ReadFailed is enough to make all_saved false.
    EXPECT_FALSE(result.all_saved());
    // Checked before the loop, because reports[i] would otherwise insert a default report for an
    // index nobody reported.
    ASSERT_EQ(reports.size(), files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(reports[i].path, files[i]);
        EXPECT_EQ(reports[i].outcome, expected[i]);
    }
    const auto lines = log.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.front(), start_line(3, std::min(cores(), 4LL)));
    EXPECT_EQ(lines.back(), kEndLine);
    EXPECT_TRUE(fs::exists(output_of(files[0])));
    EXPECT_TRUE(fs::exists(output_of(files[2])));
}

// With no files there are no outcomes and all_saved holds, since nothing failed. The batch is
// still framed, and the untouched default thread count gives min(cores(), 4).
TEST_F(BatchTest, AnEmptyListIsStillFramed) {
    const BatchResult result = processor.process_batch({});
    EXPECT_TRUE(result.outcomes.empty());
    EXPECT_TRUE(result.all_saved());
    EXPECT_EQ(log.lines(), (std::vector<std::string>{start_line(0, std::min(cores(), 4LL)), kEndLine}));
}

TEST_F(BatchTest, WorkerCountIsTheWholeThreadCountBoundedByTheCores) {
    struct Case {
        // A json value, so text, fractional numbers, null and booleans can be stored in the
        // setting just as a settings file could hold them.
        nlohmann::json thread_count;
        long long expected;
    };
    // The whole part of the setting is bounded by the cores: 2.9 gives 2, 1.9 gives 1, "3" gives
    // 3, and 16 gives min(cores(), 16).
    const Case cases[] = {
        {16, std::min(cores(), 16LL)},
        {2.9, std::min(cores(), 2LL)},
        {1.9, 1},  // truncated, not rounded
        {"3", std::min(cores(), 3LL)},
        {1, 1},
    };
    const std::vector<std::string> files = png_sources(5);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.thread_count.dump());
        settings.thread_count = c.thread_count;
        MemoryLogSink case_log;
        // A fresh log and processor for each case, so each case's start line is the first line of
        // its own log.
        Processor p(settings, save_manager, case_log, dir.str());
        const BatchResult result = p.process_batch(files);
        EXPECT_TRUE(result.all_saved());
        ASSERT_FALSE(case_log.lines().empty());
        EXPECT_EQ(case_log.lines().front(), start_line(files.size(), c.expected));
        EXPECT_EQ(case_log.lines().back(), kEndLine);
    }
}

TEST_F(BatchTest, FewerThanOneWorkerFailsAfterTheStartLineWithoutTouchingAFile) {
    const std::vector<std::string> files = png_sources(3);
    // Both zero and a negative count are rejected after the start line has been logged with the
    // raw value, and the message ends with that value.
    for (const int count : {0, -2}) {
        SCOPED_TRACE(count);
        settings.thread_count = count;
        MemoryLogSink case_log;
        Processor p(settings, save_manager, case_log, dir.str());
        // The inner catch checks the message and then rethrows, so EXPECT_THROW still sees an
        // invalid_argument.
        EXPECT_THROW(
            try { p.process_batch(files); } catch (const std::invalid_argument& e) {
                EXPECT_EQ(std::string(e.what()), "スレッド数は1以上が必要です: " + std::to_string(count));
                throw;
            },
            std::invalid_argument);
        // The failure leaves exactly one line: no end line follows it.
        EXPECT_EQ(case_log.lines(), std::vector<std::string>{start_line(3, count)});
    }
    // No EDITED folder after either case shows that no file was processed.
    EXPECT_FALSE(fs::exists(dir.path() / "src" / "EDITED"));
}

TEST_F(BatchTest, AThreadCountThatIsNoWholeNumberFailsBeforeTheStartLine) {
    const std::vector<std::string> files = png_sources(1);
    // Text, a numeric string with a fraction, null and a boolean. Unlike the number 2.9, which is
    // truncated, and the string "3", which is accepted, these throw before anything is logged.
    for (const nlohmann::json& value : {nlohmann::json("abc"), nlohmann::json("2.5"),
                                        nlohmann::json(nullptr), nlohmann::json(true)}) {
        SCOPED_TRACE(value.dump());
        settings.thread_count = value;
        EXPECT_THROW(processor.process_batch(files), std::invalid_argument);
    }
    EXPECT_TRUE(log.lines().empty());
    EXPECT_FALSE(fs::exists(dir.path() / "src" / "EDITED"));
}

TEST_F(BatchTest, EveryListEntryIsHandledExactlyOnceDuplicatesIncluded) {
    settings.thread_count = 8;
    const std::vector<std::string> distinct = png_sources(15);
    std::vector<std::string> files;
    // Round r starts at index r, so f0 is listed once, f1 twice and f2 to f14 three times. That
    // makes 15 + 14 + 13 = 42 entries, and the missing file twice brings the list to 44.
    for (int round = 0; round < 3; ++round)
        for (std::size_t i = round; i < distinct.size(); ++i) files.push_back(distinct[i]);
    files.push_back(dir.file("src/missing.png"));
    files.push_back(dir.file("src/missing.png"));

    const BatchResult result = processor.process_batch(files);

    ASSERT_EQ(result.outcomes.size(), files.size());
    std::map<std::string, std::size_t> listed;
    for (std::size_t i = 0; i < files.size(); ++i) {
        ++listed[files[i]];
        const FileOutcome expected =
            files[i].ends_with("missing.png") ? FileOutcome::ReadFailed : FileOutcome::Saved;
        EXPECT_EQ(result.outcomes[i], expected) << files[i];
    }
    for (const auto& [path, times] : listed)
        EXPECT_EQ(lines_equal_to("処理中: " + path), times) << path;
    EXPECT_EQ(lines_starting_with("処理中: "), files.size());
    // One save line per entry except the two missing ones, which gives 42.
    EXPECT_EQ(lines_starting_with("保存しました: "), files.size() - 2);
}

// Lines about outputs: every one is appended while the batch's outputs are held, so among
// them a warning always comes right after the saved (or planned) line it belongs to.
std::vector<std::string> output_lines(const std::vector<std::string>& lines) {
    // Keeps the filtered lines in log order, so ordering checks can be made on the result.
    std::vector<std::string> kept;
    for (const std::string& l : lines)
        if (l.starts_with("保存しました: ") || l.starts_with("保存予定: ") || l.starts_with("[警告] "))
            kept.push_back(l);
    return kept;
}

TEST_F(BatchTest, ASecondOutputToOnePathWinsAndIsToldOnceInTheLogAndTheReport) {
    settings.thread_count = 4;
    // Three sources of one base name from three folders, all saved into the registered
    // folder's EDITED (one picture each, told apart by its cut), and one other file.
    const int widths[] = {8, 12, 16};
    std::vector<std::string> files;
    for (int i = 0; i < 3; ++i) {
        Image img = test::filled_image(24, 16, Layout::RGB, 255);
        test::fill_box(img, {2, 2, 2 + widths[i], 12}, {90});
        // Builds src/a/scan.png, src/b/scan.png and src/c/scan.png, three folders with one base
        // name.
        files.push_back(dir.file("src/" + std::string(1, char('a' + i)) + "/scan.png"));
        fs::create_directories(fs::path(files.back()).parent_path());
        test::write_bytes(files.back(), test::png_bytes(img));
    }
    // Reuses src/f0.png as a fourth source whose output name differs from the others.
    files.push_back(png_sources(1).front());
    // With src registered, the three sources in its subfolders save into src/EDITED, so three
    // writes in each batch target one path.
    save_manager.set_folder(dir.file("src"));
    for (const bool dry_run : {false, true}) {
        SCOPED_TRACE(dry_run ? "dry run" : "run");
        MemoryLogSink batch_log;
        // A new processor and log per mode, so the dry run's lines are not mixed with the real
        // run's.
        Processor batch(settings, save_manager, batch_log, dir.str());
        batch.set_dry_run(dry_run);
        std::mutex reports_mutex;
        // Sized up front and written by index, so the second batch replaces the first batch's
        // reports and only the last batch is examined below.
        std::vector<FileReport> reports(files.size());
        // If outputs carried over from the first batch, the second batch's first save of the
        // shared path would also be told as overwriting, giving 3 instead of 2.
        for (int round = 0; round < 2; ++round) {  // a new batch forgets the last one's outputs
            const BatchResult result = batch.process_batch(files, [&](const FileReport& r) {
                std::lock_guard lock(reports_mutex);
                reports[r.index] = r;
            });
            EXPECT_EQ(result.outcomes, std::vector<FileOutcome>(
                                           4, dry_run ? FileOutcome::Measured : FileOutcome::Saved));
        }

        const std::string shared = reports[0].output_path;
        EXPECT_EQ(reports[1].output_path, shared);
        EXPECT_EQ(reports[2].output_path, shared);
        EXPECT_FALSE(reports[3].overwrote);
        const auto overwriting = std::count_if(reports.begin(), reports.begin() + 3,
                                               [](const FileReport& r) { return r.overwrote; });
        EXPECT_EQ(overwriting, 2);  // of the last batch: every save after the first

        const std::string done = dry_run ? "保存予定: " : "保存しました: ";
        const std::string warning = dry_run
                                        ? "[警告] この処理で先に保存予定のファイルを上書きします: "
                                        : "[警告] この処理で先に保存したファイルを上書きしました: ";
        // The expected shared-path lines: the first save stands alone, and each later save is
        // followed at once by its warning. The fourth file's line is placed last here but may fall
        // anywhere.
        std::vector<std::string> one_batch = {done + shared, done + shared, warning + shared,
                                              done + shared, warning + shared,
                                              done + reports[3].output_path};
        const std::vector<std::string> lines = output_lines(batch_log.lines());
        // Two batches, six lines each, twelve in all.
        ASSERT_EQ(lines.size(), 2 * one_batch.size());
        // Within each batch the other file's line may come anywhere; the rest is fixed.
        for (const std::size_t start : {std::size_t{0}, one_batch.size()}) {
            std::vector<std::string> of_shared, of_other;
            for (std::size_t i = start; i < start + one_batch.size(); ++i)
                (lines[i].ends_with(shared) ? of_shared : of_other).push_back(lines[i]);
            EXPECT_EQ(of_shared, std::vector<std::string>(one_batch.begin(), one_batch.end() - 1));
            EXPECT_EQ(of_other, std::vector<std::string>{one_batch.back()});
        }
        if (dry_run) {
            // The dry run measured without writing: nothing exists at the shared path, because the
            // real run's folder was removed at the end of its pass.
            EXPECT_FALSE(fs::exists(shared));
            continue;
        }
        // The save that stands is one that was told as overwriting, never the first one.
        std::set<int> overwriting_widths;
        for (int i = 0; i < 3; ++i)
            if (reports[i].overwrote) overwriting_widths.insert(widths[i]);
        // Which save finishes last depends on worker timing, so the width of the file read back
        // only has to match one of the two overwriting sources.
        EXPECT_TRUE(overwriting_widths.contains(read_image_file(shared).width()));
        // Removing src/EDITED lets the dry run that follows show it wrote nothing.
        fs::remove_all(fs::path(shared).parent_path());
    }
}

// Output paths are told apart as the file system tells names apart: spellings of one path
// are one path, whether relative or absolute.
TEST(PathIdentity, SpellingsOfOnePathAreOne) {
    const fs::path here = fs::current_path();
    const std::string plain = (here / "out" / "EDITED" / "x.jpg").string();
    const fs::path dotted = here / "out" / "." / "EDITED" / "x.jpg";
    // "out/sub/.." is relative to the current directory and resolves to the same place as
    // here/out, so all three spellings name one file.
    const fs::path relative = fs::path("out") / "sub" / ".." / "EDITED" / "x.jpg";
    EXPECT_EQ(path_identity(plain), path_identity(dotted.string()));
    EXPECT_EQ(path_identity(plain), path_identity(relative.string()));
    // The same folder with a different file name must give a different identity.
    EXPECT_NE(path_identity(plain), path_identity((here / "out" / "EDITED" / "y.jpg").string()));
}

TEST_F(BatchTest, ManyWorkersWritingAtOnceNeverSplitALine) {
    settings.thread_count = 8;
    // 80 files across 8 workers, so appends to the log from several threads at once are likely.
    const std::vector<std::string> files = png_sources(80);

    const BatchResult result = processor.process_batch(files);

    EXPECT_TRUE(result.all_saved());
    // A multiset leaves the order free, but every line must appear whole and as often as expected.
    // A split or interleaved line would match no entry.
    std::multiset<std::string> expected = {start_line(files.size(), std::min(cores(), 8LL)), kEndLine};
    for (const auto& f : files) {
        expected.insert("処理中: " + f);
        expected.insert("保存しました: " + output_of(f));
    }
    const auto lines = log.lines();
    EXPECT_EQ(std::multiset<std::string>(lines.begin(), lines.end()), expected);
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

// Asks its processor to stop as soon as the first file is saved.
class StopAfterFirstSave : public LogSink {
public:
    // The line is stored before the stop is requested, so the saved line is in the log even though
    // it triggers the stop.
    void append(std::string_view line) override {
        lines.append(line);
        if (line.starts_with("保存しました: ") && processor) processor->request_stop();
    }
    MemoryLogSink lines;
    // Null until the test wires it. The processor needs the sink at construction, so the sink
    // cannot hold the processor from the start.
    Processor* processor = nullptr;
};

TEST_F(BatchTest, AStopLetsTheRunningFileFinishAndStartsNoOther) {
    StopAfterFirstSave sink;
    Processor stopping(settings, save_manager, sink, dir.str());
    sink.processor = &stopping;
    // One worker, so when the first save asks for the stop no other file is running and exactly
    // four remain unstarted.
    settings.thread_count = 1;
    const std::vector<std::string> files = png_sources(5);
    std::mutex mutex;
    std::vector<FileReport> reports;

    // The batch ends normally: the files it kept from starting come back as NotRun.
    const BatchResult result = stopping.process_batch(files, [&](const FileReport& r) {
        std::lock_guard lock(mutex);
        reports.push_back(r);
    });

    const std::vector<FileOutcome> expected = {FileOutcome::Saved, FileOutcome::NotRun,
                                               FileOutcome::NotRun, FileOutcome::NotRun,
                                               FileOutcome::NotRun};
    EXPECT_EQ(result.outcomes, expected);
    ASSERT_EQ(reports.size(), files.size());
    for (const FileReport& r : reports) EXPECT_EQ(r.outcome, expected[r.index]) << r.path;
    const auto lines = sink.lines.lines();
    // Only one processing line, so the stop was seen before any second file started.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.starts_with("処理中: "); }),
              1);
    ASSERT_GE(lines.size(), 2u);
    // The stop line with the unstarted count of 4 comes right before the usual end line.
    EXPECT_EQ(lines[lines.size() - 2], "[並列処理] 中止しました（未開始: 4 枚）");
    EXPECT_EQ(lines.back(), kEndLine);
    EXPECT_TRUE(fs::exists(output_of(files[0])));
    for (std::size_t i = 1; i < files.size(); ++i) EXPECT_FALSE(fs::exists(output_of(files[i])));
}

}  // namespace
}  // namespace velmora
