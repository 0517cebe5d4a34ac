// Helpers shared by the engine tests: temporary folders, a fake HOME, test images.
#pragma once

#include <cstdint>
#include <cstdio>  // before jpeglib.h, which uses FILE
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <jpeglib.h>
#include <nlohmann/json_fwd.hpp>

#include "engine/image.h"

namespace velmora::test {

// A fresh folder under the system's temporary directory, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return _path; }
    std::string str() const { return _path.string(); }
    std::string file(const std::string& name) const { return (_path / name).string(); }

private:
    std::filesystem::path _path;
};

// Sets an environment variable of this process, or removes it (nullopt).
void set_environment_variable(const std::string& name, const std::optional<std::string>& value);

// One environment variable set, or removed (nullopt), for one scope.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value) : _name(std::move(name)) {
        if (const char* old = std::getenv(_name.c_str())) _old = old;
        set_environment_variable(_name, value);
    }
    ~ScopedEnv() { set_environment_variable(_name, _old); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string _name;
    std::optional<std::string> _old;
};

// HOME pointed at another folder for one scope, so "desktop" mode never touches the real one;
// the XDG folders that would override what HOME implies (the desktop named in
// ~/.config/user-dirs.dirs, the cache) are unset for the scope too.
class ScopedHome {
public:
    explicit ScopedHome(const std::string& home) : _home("HOME", home) {}

private:
    ScopedEnv _home;
    ScopedEnv _config{"XDG_CONFIG_HOME", std::nullopt};
    ScopedEnv _cache{"XDG_CACHE_HOME", std::nullopt};
};

void write_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes);
void write_text(const std::string& path, const std::string& text);
std::vector<std::uint8_t> read_bytes(const std::string& path);
std::string read_text(const std::string& path);

// Puts a jpegtran into `program_dir`/bin that runs the build's real one, except for sources
// whose name starts with "fallback", where it fails: so a batch can take both roads.
void install_jpegtran_failing_on_fallback_names(const std::filesystem::path& program_dir);

// An image of one layout filled with `background` in every channel, with an optional
// rectangle of `content` values (every channel) over `box`.
Image filled_image(int width, int height, Layout layout, double background);
void fill_box(Image& img, const TrimBox& box, const std::vector<double>& pixel);

// An 8-bit PNG of a grey, grey+alpha, RGB or RGBA image (libpng's simplified writer).
std::vector<std::uint8_t> png_bytes(const Image& img);

// libjpeg used directly, to make files our encoder never writes and to read ours back
// without our decoder in the way. Its default error handler (print and exit) is fine here:
// the inputs are our own.
struct LibjpegFile {
    int width = 32;
    int height = 32;
    J_COLOR_SPACE input_space = JCS_RGB;
    int components = 3;
    std::optional<J_COLOR_SPACE> file_space{};      // libjpeg's default when empty
    std::vector<std::pair<int, int>> sampling{};    // per component; defaults when empty
    bool progressive = false;
    bool arithmetic = false;
    bool one_quantisation_table = false;  // every component on table 0
    int quality = 75;
};

// `pixels` is channel-interleaved, width x height x components samples.
std::vector<std::uint8_t> libjpeg_encode(const LibjpegFile& f, const std::vector<std::uint8_t>& pixels);

// `text` in single quotes for the shell, any single quote inside escaped.
std::string quoted(const std::string& text);
// The lines of `text`, without their line breaks.
std::vector<std::string> split_lines(const std::string& text);
// The exact path a report line names under `key`: from its "_hex" twin when there is one.
std::string exact_path(const nlohmann::json& line, const std::string& key);

// The temporary output named in the first "jpegtran コマンド: " line of `log_lines`: its
// "-outfile" argument, which runs up to the source argument ending the line (given, or the
// next space when empty). "" when there is none.
std::string logged_jpegtran_output(const std::vector<std::string>& log_lines,
                                   const std::string& source_argument = "");
// True for the name the program gives jpegtran's output: "velmora-", 16 hexadecimal digits,
// ".jpg"; and for a save's temporary: ".velmora-", 16 hexadecimal digits, ".part".
bool is_jpegtran_temporary_name(const std::string& file_name);
bool is_save_temporary_name(const std::string& file_name);

// Path of a public test image, or "" when the shared folder is not there.
std::string shared_test_image(const std::string& name);

// Runs a command line through the shell (tests only), capturing standard output.
struct CommandResult {
    int exit_code = -1;
    std::string out;
};
CommandResult run_command(const std::string& command_line);

}  // namespace velmora::test
