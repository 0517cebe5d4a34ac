// Helpers shared by the engine tests: temporary folders, a fake HOME, test images.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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

// HOME pointed at another folder for one scope, so "desktop" mode never touches the real one.
class ScopedHome {
public:
    explicit ScopedHome(const std::string& home) {
        if (const char* old = std::getenv("HOME")) _old = old;
        ::setenv("HOME", home.c_str(), 1);
    }
    ~ScopedHome() {
        if (_old) ::setenv("HOME", _old->c_str(), 1);
        else ::unsetenv("HOME");
    }
    ScopedHome(const ScopedHome&) = delete;
    ScopedHome& operator=(const ScopedHome&) = delete;

private:
    std::optional<std::string> _old;
};

void write_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes);
void write_text(const std::string& path, const std::string& text);
std::vector<std::uint8_t> read_bytes(const std::string& path);
std::string read_text(const std::string& path);

// An image of one layout filled with `background` in every channel, with an optional
// rectangle of `content` values (every channel) over `box`.
Image filled_image(int width, int height, Layout layout, double background);
void fill_box(Image& img, const TrimBox& box, const std::vector<double>& pixel);

// An 8-bit PNG of a grey, grey+alpha, RGB or RGBA image (libpng's simplified writer).
std::vector<std::uint8_t> png_bytes(const Image& img);

// Path of a public test image, or "" when the shared folder is not there.
std::string shared_test_image(const std::string& name);

// Runs a command line through the shell (tests only), capturing standard output.
struct CommandResult {
    int exit_code = -1;
    std::string out;
};
CommandResult run_command(const std::string& command_line);

}  // namespace velmora::test
