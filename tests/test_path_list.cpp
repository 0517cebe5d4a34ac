// Path lists as editors and shells write them: UTF-8 with or without a byte-order mark,
// UTF-16 of either byte order, line or NUL separated, and text that is none of these.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cli/path_list.h"
#include "engine/platform/files.h"

namespace velmora {
namespace {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

struct ListResult {
    std::vector<std::string> paths;  // handed over before the end or the error
    std::string error;               // PathListError's text, or ""
};

ListResult read_list(const std::string& bytes, char separator) {
    const std::unique_ptr<std::FILE, FileCloser> file(std::tmpfile());
    EXPECT_TRUE(file);
    std::fwrite(bytes.data(), 1, bytes.size(), file.get());
    std::rewind(file.get());
    ListResult result;
    try {
        read_path_list(file.get(), separator, [&](std::string p) { result.paths.push_back(p); });
    } catch (const PathListError& e) {
        result.error = e.what();
    }
    return result;
}

// UTF-16 code units of `text` (ASCII and BMP characters given as char16_t) in either order.
std::string utf16(const std::u16string& text, bool little_endian, bool with_mark = true) {
    std::u16string units = with_mark ? u"\uFEFF" + text : text;
    std::string bytes;
    for (const char16_t unit : units) {
        const char low = static_cast<char>(unit & 0xFF), high = static_cast<char>(unit >> 8);
        bytes += little_endian ? std::string{low, high} : std::string{high, low};
    }
    return bytes;
}

const std::string kJapanese = "C:\\写真\\猫 1.jpg";   // UTF-8
const std::u16string kJapanese16 = u"C:\\写真\\猫 1.jpg";
const std::string kBom = "\xEF\xBB\xBF";

TEST(PathListEncoding, WindowsEncodingsAreReadAsTheirText) {
    const struct {
        const char* name;
        std::string bytes;
        char separator;
        std::vector<std::string> paths;
    } cases[] = {
        {"UTF-8", kJapanese + "\nb.png\n", '\n', {kJapanese, "b.png"}},
        {"UTF-8 with its mark (Notepad, Out-File -Encoding utf8)", kBom + kJapanese + "\r\nb.png\r\n",
         '\n', {kJapanese, "b.png"}},
        {"only a mark", kBom, '\n', {}},
        {"a name starting with U+FF01, whose bytes begin like a mark", "\xEF\xBC\x81.jpg\n", '\n',
         {"\xEF\xBC\x81.jpg"}},
        {"UTF-16 LE (PowerShell 5.1's >)", utf16(kJapanese16 + u"\r\nb.png\r\n", true), '\n',
         {kJapanese, "b.png"}},
        {"UTF-16 BE, last line without its break", utf16(kJapanese16 + u"\r\n\r\nb.png", false), '\n',
         {kJapanese, "b.png"}},
        {"UTF-16 with a character outside the BMP", utf16(u"\U0001F431.jpg\n", true), '\n',
         {"\xF0\x9F\x90\xB1.jpg"}},
        {"UTF-16 NUL-separated", utf16(kJapanese16 + u'\0' + u"line\nbreak.png" + u'\0', true), '\0',
         {kJapanese, "line\nbreak.png"}},
        {"UTF-8 NUL-separated with a mark", kBom + kJapanese + '\0' + "b.png", '\0',
         {kJapanese, "b.png"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ListResult r = read_list(c.bytes, c.separator);
        EXPECT_EQ(r.error, "");
        EXPECT_EQ(r.paths, c.paths);
    }
}

TEST(PathListEncoding, TextThatIsNoPathListEndsItWithTheProblemNamed) {
    const struct {
        const char* name;
        std::string bytes;
        char separator;
        std::vector<std::string> paths_before;
        std::string error;
    } cases[] = {
        {"Shift JIS (cmd's dir /b on a Japanese system)", "a.jpg\n\x8E\xCA\x90\x5E.jpg\nc.jpg\n", '\n',
         {"a.jpg"},
         "line 2 is not UTF-8 (byte 0x8E at position 1); save the list as UTF-8 or UTF-16"},
        {"Latin-1", "ok.jpg\n\nd\xE9j\xE0.jpg\n", '\n', {"ok.jpg"},
         "line 3 is not UTF-8 (byte 0xE9 at position 2); save the list as UTF-8 or UTF-16"},
        {"an encoded surrogate", "\xED\xA0\x80.jpg\n", '\n', {},
         "line 1 is not UTF-8 (byte 0xED at position 1); save the list as UTF-8 or UTF-16"},
        {"a cut-off sequence at the end", "a.jpg\nb\xE5\x86", '\n', {"a.jpg"},
         "line 2 is not UTF-8 (byte 0xE5 at position 2); save the list as UTF-8 or UTF-16"},
        {"UTF-16 without its mark", utf16(u"a.jpg\r\n", true, false), '\n', {},
         "line 1 holds a NUL byte (a UTF-16 list without its byte-order mark?); save the list as "
         "UTF-8 or UTF-16"},
        {"UTF-8 with its mark, then Latin-1, NUL-separated", kBom + std::string("a\0b\xE9", 4), '\0', {"a"},
         "entry 2 is not UTF-8 (byte 0xE9 at position 2); save the list as UTF-8 or UTF-16"},
        {"UTF-16 cut to an odd length", utf16(u"a.jpg\n", true) + "b", '\n', {"a.jpg"},
         "line 2 ends in half a UTF-16 character (an odd number of bytes)"},
        {"UTF-16 with a lone low surrogate", utf16(u"a\n", false) + std::string("\xDC\x00", 2), '\n', {"a"},
         "line 2 holds half of a UTF-16 surrogate pair"},
        {"UTF-16 with a high surrogate before a line break", utf16(u"\xD83D\n", true), '\n', {},
         "line 1 holds half of a UTF-16 surrogate pair"},
        {"UTF-16 with a NUL inside a line", utf16(std::u16string(u"a") + u'\0' + u"b\n", true), '\n',
         {}, "line 1 holds a NUL character"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ListResult r = read_list(c.bytes, c.separator);
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(r.paths, c.paths_before);
    }
}

// find -print0 lists carry names as the file system has them: on POSIX any bytes, which
// pass unchecked; on Windows names are Unicode, and bytes that are not UTF-8 name nothing.
TEST(PathListEncoding, NulSeparatedBytesPassOnlyWhereNamesAreBytes) {
    const ListResult r = read_list(std::string("d\xE9j\xE0.jpg") + '\0' + "b.png", '\0');
    if (file_names_are_bytes()) {
        EXPECT_EQ(r.error, "");
        EXPECT_EQ(r.paths, (std::vector<std::string>{"d\xE9j\xE0.jpg", "b.png"}));
    } else {
        EXPECT_EQ(r.error,
                  "entry 1 is not UTF-8 (byte 0xE9 at position 2); save the list as UTF-8 or UTF-16");
        EXPECT_TRUE(r.paths.empty());
    }
}

// A line break is "\n"; "\r\n" is taken whole where lists are Windows text: on Windows, and in
// any list with a byte-order mark.
TEST(PathListEncoding, CarriageReturnsBelongToTheLineBreakOnlyInWindowsText) {
    const ListResult plain = read_list("a.jpg\r\nb.jpg\r\n", '\n');
    const std::vector<std::string> stripped = {"a.jpg", "b.jpg"};
    const std::vector<std::string> kept = {"a.jpg\r", "b.jpg\r"};
    EXPECT_EQ(plain.paths, text_line_break() == "\r\n" ? stripped : kept);
    EXPECT_EQ(read_list(kBom + "a.jpg\r\nb.jpg\r\n", '\n').paths, stripped);
    // NUL-separated entries keep every other byte.
    EXPECT_EQ(read_list(std::string("a\r\0b\r", 5), '\0').paths,
              (std::vector<std::string>{"a\r", "b\r"}));
}

TEST(PathListEncoding, AnEntryLongerThanAnyPathEndsTheListWithoutGrowingWithoutBound) {
    const ListResult r = read_list("a.jpg\n" + std::string((1 << 20) + 10, 'x'), '\n');
    EXPECT_EQ(r.paths, std::vector<std::string>{"a.jpg"});
    EXPECT_EQ(r.error, "line 2 is longer than any path (over 1 MiB)");
}

}  // namespace
}  // namespace velmora
