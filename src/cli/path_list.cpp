// Streaming reader of path lists: UTF-8 (with or without a byte-order mark) or UTF-16.
#include "cli/path_list.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <system_error>
#include <vector>

#include "engine/platform/files.h"

namespace velmora {
namespace {

// Longer than any path a system takes (Windows' 32,767 UTF-16 units are under 100 KB of
// UTF-8): a list without separators must not grow one entry without bound.
constexpr std::size_t kLongestEntry = std::size_t{1} << 20;

// The bytes of a stream, read a block at a time.
class ByteSource {
public:
    explicit ByteSource(std::FILE* in) : _in(in), _block(std::size_t{1} << 16) {}

    // The next byte, or -1 at the end of the stream. Throws std::system_error on a read error.
    int next() {
        if (_at == _end && !refill()) return -1;
        return _block[_at++];
    }
    enum class Stop { Separator, End, TooLong };
    // Appends the bytes up to `separator` (which is consumed, not kept) to `entry`, a block
    // at a time; stops at the end of the stream, or once `entry` would exceed `limit`.
    Stop append_until(std::uint8_t separator, std::string& entry, std::size_t limit) {
        for (;;) {
            if (_at == _end && !refill()) return Stop::End;
            const std::uint8_t* begin = _block.data() + _at;
            const std::size_t available = _end - _at;
            const auto* hit = static_cast<const std::uint8_t*>(std::memchr(begin, separator, available));
            const std::size_t length = hit ? static_cast<std::size_t>(hit - begin) : available;
            if (entry.size() + length > limit) return Stop::TooLong;
            entry.append(reinterpret_cast<const char*>(begin), length);
            _at += hit ? length + 1 : length;
            if (hit) return Stop::Separator;
        }
    }
    // True when the stream starts with `mark`, which is then consumed; otherwise nothing is.
    bool skip_prefix(std::initializer_list<std::uint8_t> mark) {
        while (_end < mark.size() && refill_keeping()) {}
        if (_end < mark.size() || !std::equal(mark.begin(), mark.end(), _block.begin()))
            return false;
        _at = mark.size();
        return true;
    }

private:
    bool refill() {
        _at = _end = 0;
        return refill_keeping();
    }
    // Appends what the stream gives after the bytes already held.
    bool refill_keeping() {
        const std::size_t got = std::fread(_block.data() + _end, 1, _block.size() - _end, _in);
        if (got == 0 && std::ferror(_in))
            throw std::system_error(errno ? errno : EIO, std::generic_category(),
                                    "cannot read the path list");
        _end += got;
        return got > 0;
    }

    std::FILE* _in;
    std::vector<std::uint8_t> _block;
    std::size_t _at = 0, _end = 0;
};

enum class Encoding { Utf8, Utf16LE, Utf16BE };

// Where the list is, for its error messages: lines, or entries of a NUL-separated list.
struct Position {
    char separator;
    std::size_t number = 1;
    std::string name() const {
        return (separator == '\n' ? "line " : "entry ") + std::to_string(number);
    }
};

[[noreturn]] void fail(const Position& at, const std::string& problem) {
    throw PathListError(at.name() + " " + problem);
}

constexpr const char* kHowToSave = "; save the list as UTF-8 or UTF-16";

std::string hex_byte(unsigned byte) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    return {'0', 'x', kDigits[byte >> 4], kDigits[byte & 0xF]};
}

// Length of the UTF-8 sequence starting at `text[i]`, or 0 when none starts there (stray
// continuation bytes, overlong forms, surrogates, values past U+10FFFF, cut-off sequences).
std::size_t utf8_sequence_length(const std::string& text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned lead = byte(i);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    unsigned low = 0x80, high = 0xBF;  // the allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) length = 2;
    else if (lead == 0xE0) length = 3, low = 0xA0;
    else if (lead == 0xED) length = 3, high = 0x9F;
    else if (lead >= 0xE1 && lead <= 0xEF) length = 3;
    else if (lead == 0xF0) length = 4, low = 0x90;
    else if (lead == 0xF4) length = 4, high = 0x8F;
    else if (lead >= 0xF1 && lead <= 0xF3) length = 4;
    else return 0;
    if (i + length > text.size()) return 0;
    if (byte(i + 1) < low || byte(i + 1) > high) return 0;
    for (std::size_t k = 2; k < length; ++k)
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
    return length;
}

void check_utf8(const std::string& entry, const Position& at) {
    for (std::size_t i = 0; i < entry.size();) {
        if (static_cast<unsigned char>(entry[i] - 1) < 0x7F) {  // ASCII other than NUL
            ++i;
            continue;
        }
        if (entry[i] == '\0')
            fail(at, std::string("holds a NUL byte (a UTF-16 list without its byte-order mark?)") +
                         kHowToSave);
        const std::size_t length = utf8_sequence_length(entry, i);
        if (length == 0)
            fail(at, "is not UTF-8 (byte " + hex_byte(static_cast<unsigned char>(entry[i])) +
                         " at position " + std::to_string(i + 1) + ")" + kHowToSave);
        i += length;
    }
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Hands the entries over one by one, dropping a "\r" of a "\r\n" line break where that is
// the list's line break, and skipping empty ones.
class EntrySink {
public:
    EntrySink(char separator, bool crlf_lines, const std::function<void(std::string)>& on_path)
        : _at{separator}, _crlf(separator == '\n' && crlf_lines), _on_path(on_path) {}

    const Position& position() const { return _at; }
    void hand_over(std::string& entry) {
        if (_crlf && !entry.empty() && entry.back() == '\r') entry.pop_back();
        if (!entry.empty()) _on_path(std::move(entry));
        entry.clear();
        ++_at.number;
    }
    void check_length(const std::string& entry) const {
        if (entry.size() > kLongestEntry) fail_too_long();
    }
    [[noreturn]] void fail_too_long() const { fail(_at, "is longer than any path (over 1 MiB)"); }

private:
    Position _at;
    bool _crlf;
    const std::function<void(std::string)>& _on_path;
};

void read_utf8(ByteSource& bytes, EntrySink& sink, bool unchecked) {
    const auto separator = static_cast<std::uint8_t>(sink.position().separator);
    for (std::string entry;;) {
        const ByteSource::Stop stop = bytes.append_until(separator, entry, kLongestEntry);
        if (stop == ByteSource::Stop::TooLong) sink.fail_too_long();
        if (stop == ByteSource::Stop::End && entry.empty()) return;  // nothing after the last separator
        if (!unchecked) check_utf8(entry, sink.position());
        sink.hand_over(entry);
        if (stop == ByteSource::Stop::End) return;
    }
}

void read_utf16(ByteSource& bytes, EntrySink& sink, Encoding encoding) {
    const char16_t separator = static_cast<unsigned char>(sink.position().separator);
    std::string entry;
    bool pending = false;
    char16_t high_surrogate = 0;
    const auto unpaired = [&] { fail(sink.position(), "holds half of a UTF-16 surrogate pair"); };
    for (int first; (first = bytes.next()) >= 0;) {
        const int second = bytes.next();
        if (second < 0) fail(sink.position(), "ends in half a UTF-16 character (an odd number of bytes)");
        const char16_t unit = encoding == Encoding::Utf16LE
                                  ? static_cast<char16_t>(first | second << 8)
                                  : static_cast<char16_t>(first << 8 | second);
        if (high_surrogate != 0) {
            if (unit < 0xDC00 || unit > 0xDFFF) unpaired();
            append_utf8(entry, 0x10000 + ((char32_t{high_surrogate} - 0xD800) << 10) + (unit - 0xDC00));
            high_surrogate = 0;
            continue;
        }
        if (unit == separator) {
            sink.hand_over(entry);
            pending = false;
            continue;
        }
        pending = true;
        if (unit == 0) fail(sink.position(), "holds a NUL character");
        if (unit >= 0xDC00 && unit <= 0xDFFF) unpaired();
        if (unit >= 0xD800 && unit <= 0xDBFF) high_surrogate = unit;
        else append_utf8(entry, unit);
        sink.check_length(entry);
    }
    if (high_surrogate != 0) unpaired();
    if (pending) sink.hand_over(entry);
}

}  // namespace

void read_path_list(std::FILE* in, char separator,
                    const std::function<void(std::string)>& on_path) {
    ByteSource bytes(in);
    // The byte-order marks of Windows tools: Notepad's "UTF-8 with BOM", PowerShell 5.1's
    // Out-File -Encoding utf8, and its ">" (UTF-16 LE).
    Encoding encoding = Encoding::Utf8;
    bool marked = true;
    if (bytes.skip_prefix({0xEF, 0xBB, 0xBF})) encoding = Encoding::Utf8;
    else if (bytes.skip_prefix({0xFF, 0xFE})) encoding = Encoding::Utf16LE;
    else if (bytes.skip_prefix({0xFE, 0xFF})) encoding = Encoding::Utf16BE;
    else marked = false;
    EntrySink sink(separator, marked || text_line_break() == "\r\n", on_path);
    if (encoding == Encoding::Utf8)
        read_utf8(bytes, sink, !marked && separator == '\0' && file_names_are_bytes());
    else
        read_utf16(bytes, sink, encoding);
}

}  // namespace velmora
