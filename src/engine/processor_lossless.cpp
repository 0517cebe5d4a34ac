// Lossless JPEG crop: the content box is widened to whole blocks and cut by jpegtran, so the
// kept pixels are never re-encoded.
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>
#include <system_error>
#include <utility>

#include "engine/child_process.h"
#include "engine/codecs/codecs.h"
#include "engine/codecs/jpeg_headers.h"
#include "engine/log_sink.h"
#include "engine/processor.h"

namespace fs = std::filesystem;

namespace velmora {
namespace {

int floor_to_multiple(int value, int step) {
    int q = value / step;
    if (value % step != 0 && value < 0) --q;
    return q * step;
}

int ceil_to_multiple(int value, int step) { return -floor_to_multiple(-value, step); }

// Block width and height for a code of get_subsampling.
std::pair<int, int> block_size(int block_code) {
    switch (block_code) {
        case 0: return {8, 8};
        case 1: return {16, 8};
        default: return {16, 16};
    }
}

// An argument starting with "-" would be taken for an option.
std::string source_argument(const std::string& path) {
    return path.starts_with('-') ? "./" + path : path;
}

std::string join_with_spaces(const std::vector<std::string>& parts) {
    std::string line;
    for (const std::string& p : parts) {
        if (!line.empty()) line += ' ';
        line += p;
    }
    return line;
}

bool is_frame_marker(std::uint8_t marker) {
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
           marker != 0xCC;
}

bool is_standalone_marker(std::uint8_t marker) {
    return marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7);
}

unsigned read_u16(std::span<const std::uint8_t> bytes, std::size_t pos) {
    return static_cast<unsigned>(bytes[pos]) << 8 | bytes[pos + 1];
}

struct FrameSize {
    unsigned width = 0;
    unsigned height = 0;
};

// Width and height from the first frame header (SOFn), walking the marker segments up to
// the first scan; nullopt when the data holds none there.
std::optional<FrameSize> frame_size(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 2 || bytes[0] != 0xFF || bytes[1] != 0xD8) return std::nullopt;
    std::size_t pos = 2;
    while (pos + 1 < bytes.size()) {
        if (bytes[pos] != 0xFF) return std::nullopt;
        const std::uint8_t marker = bytes[pos + 1];
        if (marker == 0xFF) {  // fill byte before a marker
            ++pos;
            continue;
        }
        pos += 2;
        if (is_standalone_marker(marker)) continue;
        if (marker == 0xDA || marker == 0xD8 || marker == 0xD9 || pos + 2 > bytes.size())
            return std::nullopt;
        const std::size_t length = read_u16(bytes, pos);
        if (length < 2 || pos + length > bytes.size()) return std::nullopt;
        if (is_frame_marker(marker)) {
            if (length < 7) return std::nullopt;
            return FrameSize{read_u16(bytes, pos + 5), read_u16(bytes, pos + 3)};
        }
        pos += length;
    }
    return std::nullopt;
}

// jpegtran may exit 0 after writing a cut-off file or a box it snapped differently; such
// output must not be saved.
void check_jpegtran_output(std::span<const std::uint8_t> bytes, const TrimBox& box,
                           const std::string& temp_path) {
    const std::string requested = std::to_string(box.width()) + "x" + std::to_string(box.height());
    const auto fail = [&](const std::string& why) {
        throw ImageError("jpegtran output is not a complete JPEG of " + requested + " (" + why +
                         "): " + temp_path);
    };
    const std::optional<FrameSize> size = frame_size(bytes);
    if (!size) fail("no frame header");
    if (size->width != static_cast<unsigned>(box.width()) ||
        size->height != static_cast<unsigned>(box.height()))
        fail("frame is " + std::to_string(size->width) + "x" + std::to_string(size->height));
    if (bytes.size() < 2 || bytes[bytes.size() - 2] != 0xFF || bytes.back() != 0xD9)
        fail("no end-of-image marker");
}

// The temporary output of one job. The file is opened (created, or taken over from an earlier
// run that left it) and locked with flock, so no other job — of this process or of another
// one working from the same program folder — writes the same name while it is in use: a
// second claimant moves on to "<name>.2.trimmed.jpg" and so on.
class TempOutputClaim {
public:
    TempOutputClaim(const fs::path& folder, const std::string& base) {
        for (int n = 1, attempts = 0; attempts < 10000; ++attempts) {
            const std::string name =
                n == 1 ? base + ".trimmed.jpg" : base + "." + std::to_string(n) + ".trimmed.jpg";
            _path = (folder / name).string();
            _fd = ::open(_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
            if (_fd < 0) throw std::system_error(errno, std::generic_category(), _path);
            if (::flock(_fd, LOCK_EX | LOCK_NB) != 0) {
                const int error = errno;
                ::close(_fd);
                if (error != EWOULDBLOCK) throw std::system_error(error, std::generic_category(), _path);
                ++n;  // in use by a running job
                continue;
            }
            if (still_named()) {
                // Whatever an earlier run left must not pass for this run's output.
                if (::ftruncate(_fd, 0) != 0) throw std::system_error(errno, std::generic_category(), _path);
                return;
            }
            ::close(_fd);  // its owner deleted it while we opened it: try the name again
        }
        throw std::runtime_error("no free temporary name for " + base);
    }
    ~TempOutputClaim() {
        struct stat st {};
        // An empty file is only our placeholder; anything jpegtran wrote stays for inspection.
        if (!_removed && ::fstat(_fd, &st) == 0 && st.st_size == 0) ::unlink(_path.c_str());
        ::close(_fd);
    }
    TempOutputClaim(const TempOutputClaim&) = delete;
    TempOutputClaim& operator=(const TempOutputClaim&) = delete;

    const std::string& path() const { return _path; }
    bool has_content() const {
        struct stat st {};
        return ::fstat(_fd, &st) == 0 && st.st_size > 0 && still_named();
    }
    // Deleted while still locked, so nobody can claim the old file in between.
    void remove() {
        ::unlink(_path.c_str());  // a failed delete is harmless: the next claim truncates it
        _removed = true;
    }

private:
    bool still_named() const {
        struct stat by_fd {}, by_name {};
        return ::fstat(_fd, &by_fd) == 0 && ::stat(_path.c_str(), &by_name) == 0 &&
               by_fd.st_dev == by_name.st_dev && by_fd.st_ino == by_name.st_ino;
    }

    std::string _path;
    int _fd = -1;
    bool _removed = false;
};

void ensure_directory(const std::string& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    // Another job may have created it in the meantime; only a missing folder is a failure.
    if (ec && !fs::is_directory(folder))
        throw fs::filesystem_error("cannot create the temp folder", folder, ec);
}

}  // namespace

std::string crop_geometry(const TrimBox& box) {
    return std::to_string(box.width()) + "x" + std::to_string(box.height()) + "+" +
           std::to_string(box.left) + "+" + std::to_string(box.top);
}

int Processor::get_subsampling(std::span<const std::uint8_t> jpeg_bytes) {
    JpegHeaderInfo info;  // data that is no JPEG at all has neither frame header nor tables
    try {
        info = read_jpeg_headers(jpeg_bytes);
    } catch (const ImageError&) {
    }
    if (info.first_component_sampling) {
        const auto sampling = *info.first_component_sampling;
        if (sampling == std::pair{1, 1}) return 0;
        if (sampling == std::pair{2, 1}) return 1;
        if (sampling == std::pair{2, 2}) return 2;
    }
    // A single table is taken for a file without subsampled chroma (greyscale, 4:4:4 from
    // some encoders); anything else gets the largest block, which fits every common layout.
    return info.quantisation_table_count == 1 ? 0 : 2;
}

TrimBox Processor::align_to_dct_blocks(const TrimBox& box, int block_code) {
    const auto [bx, by] = block_size(block_code);
    return {floor_to_multiple(box.left, bx), floor_to_multiple(box.top, by),
            ceil_to_multiple(box.right, bx), ceil_to_multiple(box.bottom, by)};
}

std::optional<std::vector<std::uint8_t>> Processor::trim_jpeg_lossless(
    const std::string& path, std::span<const std::uint8_t> jpeg_bytes, const Image& decoded) {
    const BackgroundColor bg = detect_background_color(decoded);
    TrimBox box = align_to_dct_blocks(detect_trim_box(decoded, bg), get_subsampling(jpeg_bytes));
    // Past the edge jpegtran either refuses or pads with grey and damages the last partial
    // blocks while reporting success; a box ending at the edge keeps them intact.
    box.right = std::min(box.right, decoded.width());
    box.bottom = std::min(box.bottom, decoded.height());
    return run_jpegtran(path, box);
}

std::optional<std::vector<std::uint8_t>> Processor::run_jpegtran(const std::string& path,
                                                                 const TrimBox& box) {
    ensure_directory(temp_folder());
    TempOutputClaim claim(temp_folder(), fs::path(path).filename().string());
    const std::string& temp = claim.path();

    const std::vector<std::string> args = {jpegtran_path(), "-copy", "none",
                                           "-crop", crop_geometry(box), "-perfect",
                                           "-outfile", temp, source_argument(path)};
    _log.append("jpegtran コマンド: " + join_with_spaces(args));
    // Huge pages for a large image's coefficient arrays: a tenth of the page faults, the
    // same bytes. A small image's jpegtran would only pay for clearing whole 2 MiB pages.
    constexpr std::int64_t kHugePagePixels = std::int64_t{4} << 20;
    const bool large = std::int64_t{box.width()} * box.height() >= kHugePagePixels;
    const std::vector<std::string> environment = environment_with_huge_pages();
    if (run_child_process(args, large ? &environment : nullptr) != 0 || !claim.has_content()) {
        log_fallback_warning(path);
        return std::nullopt;
    }

    std::vector<std::uint8_t> output = read_file_bytes(temp);
    check_jpegtran_output(output, box, temp);  // a rejected file stays for inspection
    claim.remove();
    return output;
}

}  // namespace velmora
