// The Windows command line built from an argument vector: the quoting that the C runtime's
// parser undoes. Pure string work, so it is checked here on every platform; the Windows tests
// also send the same arguments through a real child that prints its argv back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/platform/child_process.h"

namespace velmora {
namespace {

TEST(WindowsCommandLine, QuotesWhatTheRuntimeWouldSplitOrDropAndEscapesQuotesAndBackslashes) {
    struct Case {
        std::string argument;
        std::string quoted;
    };
    const std::vector<Case> cases = {
        {"plain", "plain"},
        {"-crop", "-crop"},
        {"", "\"\""},                                   // an empty argument must survive
        {"a b", "\"a b\""},
        {"tab\there", "\"tab\there\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"\"", "\"\\\"\""},
        {"C:\\plain\\path", "C:\\plain\\path"},         // backslashes alone stay as they are
        {"C:\\with space\\", "\"C:\\with space\\\\\""},  // trailing backslash before the closing quote
        {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},             // two backslashes and a quote: 4 + 1 + quote
        {"a\\\\b c", "\"a\\\\b c\""},                   // backslashes before other characters
        {"\\\\server\\share\\ x", "\"\\\\server\\share\\ x\""},
        {"写真 テスト (1).jpg", "\"写真 テスト (1).jpg\""},
        {"trailing\\", "trailing\\"},                   // unquoted: its backslash is literal
    };
    for (const Case& c : cases) {
        EXPECT_EQ(windows_command_line({"C:\\p\\jpegtran.exe", c.argument}),
                  "\"C:\\p\\jpegtran.exe\" " + c.quoted)
            << c.argument;
    }
}

TEST(WindowsCommandLine, TheProgramIsQuotedWholeAndArgumentsAreJoinedBySpaces) {
    EXPECT_EQ(windows_command_line({"C:\\Program Files\\V\\bin\\jpegtran.exe"}),
              "\"C:\\Program Files\\V\\bin\\jpegtran.exe\"");
    EXPECT_EQ(windows_command_line({"p.exe", "-copy", "none", "a b"}), "\"p.exe\" -copy none \"a b\"");
    EXPECT_EQ(windows_command_line({}), "");
}

}  // namespace
}  // namespace velmora
