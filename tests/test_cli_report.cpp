// velmora-trim's pieces for scripts: the report line, the path-list reader, the progress text.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>

#include "cli/console.h"
#include "cli/path_list.h"
#include "cli/report.h"
#include "test_support.h"

namespace velmora {
namespace {

using test::exact_path;

using nlohmann::json;

FileReport saved_report(const std::string& path, const std::string& output) {
    FileReport r;
    r.index = 7;
    r.path = path;
    r.outcome = FileOutcome::Saved;
    r.width = 640;
    r.height = 480;
    r.box = TrimBox{37, 25, 603, 455};
    r.jpegtran_box = TrimBox{32, 16, 608, 464};
    r.road = Road::Lossless;
    r.output_path = output;
    r.output_size = 123456;
    r.milliseconds = 12.3456789;
    return r;
}

TEST(ReportLine, EveryPathSurvivesARoundTripByteForByte) {
    const std::string paths[] = {
        "/scans/plain.jpg",
        "/scans/a b/\"quoted\" 'single' \\back\\slash.jpg",
        "/scans/写真/ページ 1.jpg",
        "/scans/tab\there\nnewline.jpg",
        std::string("/scans/latin1-\xE9t\xE9.jpg"),     // ISO 8859-1 bytes, no UTF-8
        std::string("/scans/cut-\xE5\x86.jpg"),          // a UTF-8 sequence cut short
        std::string("/scans/\xFF\xFE\x00z.jpg", 15),     // an embedded NUL, too
    };
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        const std::string output = path + "/EDITED/x.jpg";
        const std::string text = report_line(saved_report(path, output));
        EXPECT_EQ(text.find('\n'), std::string::npos) << "one object, one line";

        const json line = json::parse(text);  // throws on anything but strict JSON
        EXPECT_EQ(exact_path(line, "source"), path);
        EXPECT_EQ(exact_path(line, "output"), output);
        const bool utf8 = !line.contains("source_hex");
        EXPECT_EQ(utf8, !line.contains("output_hex"));
        if (utf8) EXPECT_EQ(line["source"], path);  // no second field where none is needed
        else EXPECT_NE(line["source"].get<std::string>().find("\xEF\xBF\xBD"), std::string::npos);
    }
}

TEST(ReportLine, FieldsInOrderWithNullsForWhatTheFileNeverReached) {
    EXPECT_EQ(report_line(saved_report("/a.jpg", "/EDITED/a.jpg")),
              R"({"index":7,"source":"/a.jpg","outcome":"saved","width":640,"height":480,)"
              R"("box":[37,25,603,455],"jpegtran_box":[32,16,608,464],"road":"lossless",)"
              R"("output":"/EDITED/a.jpg","output_bytes":123456,"overwrote":false,"error":null,)"
              R"("milliseconds":12.346})");

    FileReport unread;
    unread.path = "/gone.png";
    unread.outcome = FileOutcome::ReadFailed;
    unread.error = "cannot open /gone.png: No such file or directory";
    EXPECT_EQ(report_line(unread),
              R"({"index":0,"source":"/gone.png","outcome":"read_failed","width":null,)"
              R"("height":null,"box":null,"jpegtran_box":null,"road":null,"output":null,)"
              R"("output_bytes":null,"overwrote":null,)"
              R"("error":"cannot open /gone.png: No such file or directory",)"
              R"("milliseconds":0.0})");
}

TEST(ReportLine, NamesOfOutcomesAndRoads) {
    EXPECT_STREQ(outcome_name(FileOutcome::Saved), "saved");
    EXPECT_STREQ(outcome_name(FileOutcome::ReadFailed), "read_failed");
    EXPECT_STREQ(outcome_name(FileOutcome::Failed), "failed");
    EXPECT_STREQ(outcome_name(FileOutcome::NotRun), "not_run");
    EXPECT_STREQ(outcome_name(FileOutcome::Measured), "measured");
    EXPECT_STREQ(road_name(Road::Lossless), "lossless");
    EXPECT_STREQ(road_name(Road::General), "general");
    EXPECT_STREQ(road_name(Road::GeneralAfterFallback), "general_after_fallback");
}

// ---------------------------------------------------------------- path lists

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

std::vector<std::string> read_list(const std::string& text, char separator) {
    std::string buffer = text;
    std::unique_ptr<std::FILE, FileCloser> in(fmemopen(buffer.data(), buffer.size(), "r"));
    std::vector<std::string> paths;
    read_path_list(in.get(), separator, [&](std::string p) { paths.push_back(std::move(p)); });
    return paths;
}

TEST(PathList, LinesOrNulSeparatedEntriesAsTheyStand) {
    using V = std::vector<std::string>;
    EXPECT_EQ(read_list("a.jpg\n dir with spaces/ \n\n写真.jpg", '\n'),
              (V{"a.jpg", " dir with spaces/ ", "写真.jpg"}));
    EXPECT_EQ(read_list("crlf.jpg\r\n", '\n'), (V{"crlf.jpg\r"}));  // nothing but the separator goes
    static constexpr char kNulList[] = "new\nline.jpg\0tab\t.jpg\0\0last";
    EXPECT_EQ(read_list(std::string(kNulList, sizeof kNulList - 1), '\0'),
              (V{"new\nline.jpg", "tab\t.jpg", "last"}));
    EXPECT_EQ(read_list("", '\n'), V{});
    const std::string long_name(100000, 'x');
    EXPECT_EQ(read_list(long_name + "\nb", '\n'), (V{long_name, "b"}));
}

TEST(PathList, AReadErrorIsThrownAfterWhatCameBefore) {
    std::unique_ptr<std::FILE, FileCloser> folder(std::fopen("/", "r"));  // reading fails: EISDIR
    ASSERT_TRUE(folder);
    int handed = 0;
    EXPECT_THROW(read_path_list(folder.get(), '\n', [&](std::string) { ++handed; }),
                 std::system_error);
    EXPECT_EQ(handed, 0);
}

// ---------------------------------------------------------------- progress

TEST(ProgressText, CountsRateAndTimeLeft) {
    EXPECT_EQ(progress_text(0, 1000, 0, 0), "[進捗] 0/1000 枚  失敗 0 枚  0.0 枚/秒  残り --:--:--");
    EXPECT_EQ(progress_text(250, 1000, 3, 100),
              "[進捗] 250/1000 枚  失敗 3 枚  2.5 枚/秒  残り 0:05:00");
    EXPECT_EQ(progress_text(1, 100000, 0, 2), "[進捗] 1/100000 枚  失敗 0 枚  0.5 枚/秒  残り 55:33:18");
    EXPECT_EQ(progress_text(4, 4, 1, 2), "[進捗] 4/4 枚  失敗 1 枚  2.0 枚/秒  残り 0:00:00");
}

}  // namespace
}  // namespace velmora
