// The desktop that "desktop" mode saves to: the folder the user's XDG user directories name,
// as xdg-user-dir reads ~/.config/user-dirs.dirs, and ~/Desktop where they name none.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "engine/codecs/codecs.h"
#include "engine/platform/system.h"
#include "engine/save_manager.h"
#include "engine/settings.h"
#include "test_support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

// Fixture: each test gets a temporary home holding an empty .config folder, and ScopedHome points
// HOME at it for the fixture's life. Members are built in declaration order, so dir exists before
// home is derived from it, and home exists before scoped_home takes its string.
struct DesktopFolderTest : ::testing::Test {
    test::TempDir dir;
    const fs::path home = dir.path() / "home";
    test::ScopedHome scoped_home{home.string()};  // XDG_CONFIG_HOME unset: ~/.config is read

    // Creates ~/.config up front so that the one-argument write_user_dirs and the later fs::remove
    // calls find the folder in place.
    DesktopFolderTest() { fs::create_directories(home / ".config"); }
    // Creates config if needed, then writes text as its user-dirs.dirs; each call replaces the
    // whole file, so no case in a loop sees an earlier case's lines.
    void write_user_dirs(const std::string& text, const fs::path& config) const {
        fs::create_directories(config);
        test::write_text((config / "user-dirs.dirs").string(), text);
    }
    void write_user_dirs(const std::string& text) const { write_user_dirs(text, home / ".config"); }
};

// Each case is a complete user-dirs.dirs paired with the path desktop_directory() must return.
// When a key repeats, the last line wins ("first" then "second" gives h/second). Every case after
// the "Nothing usable" comment falls back to h/Desktop: no desktop key, a commented key, a
// relative or empty value, an unclosed quote, $HOMEWARD (not $HOME followed by /), and a key with
// a suffix.
TEST_F(DesktopFolderTest, TheFolderUserDirsNamesAsXdgUserDirReadsIt) {
    const std::string h = home.string();
    const std::pair<std::string, std::string> cases[] = {
        {R"(XDG_DESKTOP_DIR="$HOME/デスクトップ")", h + "/デスクトップ"},
        // As xdg-user-dirs-update writes it: a comment, then one line per folder.
        {"# This file is written by xdg-user-dirs-update\n"
         "XDG_DOWNLOAD_DIR=\"$HOME/ダウンロード\"\n"
         "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n"
         "XDG_MUSIC_DIR=\"$HOME/Musique\"\n",
         h + "/Bureau"},
        {R"(XDG_DESKTOP_DIR="/srv/shared desk/")", "/srv/shared desk"},
        {R"(XDG_DESKTOP_DIR="$HOME")", h},  // the desktop is the home folder itself
        {R"(XDG_DESKTOP_DIR="$HOME/my \"desk\" \\ here")", h + R"(/my "desk" \ here)"},
        {"  XDG_DESKTOP_DIR=$HOME/Schreibtisch  # as the shell reads it", h + "/Schreibtisch"},
        {"XDG_DESKTOP_DIR=\"$HOME/Escritorio\"\r\n", h + "/Escritorio"},
        {"XDG_DESKTOP_DIR=\"$HOME/first\"\nXDG_DESKTOP_DIR=\"$HOME/second\"\n", h + "/second"},
        // Nothing usable named: ~/Desktop.
        {"", h + "/Desktop"},
        {"XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n", h + "/Desktop"},
        {"#XDG_DESKTOP_DIR=\"$HOME/commented\"\n", h + "/Desktop"},
        {R"(XDG_DESKTOP_DIR="Desktop relative")", h + "/Desktop"},
        {R"(XDG_DESKTOP_DIR="")", h + "/Desktop"},
        {R"(XDG_DESKTOP_DIR="$HOME/unclosed)", h + "/Desktop"},
        {R"(XDG_DESKTOP_DIR="$HOMEWARD/x")", h + "/Desktop"},
        {"XDG_DESKTOP_DIR_OLD=\"$HOME/old\"\n", h + "/Desktop"},
    };
    for (const auto& [file, expected] : cases) {
        // Labels any failure with the file text, because every case runs through the same EXPECT.
        SCOPED_TRACE(file);
        write_user_dirs(file);
        EXPECT_EQ(desktop_directory(), expected);
    }
    // With the file gone entirely, the result is the same h/Desktop fallback as for a file that
    // names nothing usable.
    fs::remove(home / ".config" / "user-dirs.dirs");
    EXPECT_EQ(desktop_directory(), h + "/Desktop");
}

// Both config folders name a desktop, and XDG_CONFIG_HOME decides which file is read. Only an
// absolute path redirects; unset, empty and relative values all leave ~/.config in use.
TEST_F(DesktopFolderTest, UserDirsIsReadFromXdgConfigHomeWhenThatIsAnAbsolutePath) {
    const fs::path config = dir.path() / "config";
    write_user_dirs(R"(XDG_DESKTOP_DIR="$HOME/from home config")");
    write_user_dirs(R"(XDG_DESKTOP_DIR="$HOME/from XDG_CONFIG_HOME")", config);
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {config.string(), "from XDG_CONFIG_HOME"},
        {std::nullopt, "from home config"},
        {"", "from home config"},
        {"config", "from home config"},  // relative: not a base folder by the XDG rules
    };
    for (const auto& [value, expected] : cases) {
        SCOPED_TRACE(value.value_or("(unset)"));
        // Sets the variable, or unsets it for nullopt, for this iteration only, so no case carries
        // into the next.
        test::ScopedEnv xdg_config("XDG_CONFIG_HOME", value);
        // Both files name $HOME/..., so each expected value is a folder name joined onto home.
        EXPECT_EQ(desktop_directory(), (home / expected).string());
    }
}

// In desktop mode the save path is <desktop>/EDITED/<stem>.jpg, and get_save_path creates EDITED.
// The manager is built before user-dirs.dirs is written, and the second call follows the file's
// removal, so the desktop is looked up at each call rather than fixed at construction.
TEST_F(DesktopFolderTest, DesktopModeSavesIntoTheNamedDesktopsEditedFolder) {
    Settings settings{dir.file("settings.json")};
    settings.save_mode = "desktop";
    SaveManager manager{settings};
    manager.set_folder(dir.file("registered"));  // plays no part in desktop mode

    write_user_dirs("XDG_DESKTOP_DIR=\"$HOME/デスクトップ\"\n");
    EXPECT_EQ(manager.get_save_path("/photos/a.png"), (home / "デスクトップ" / "EDITED" / "a.jpg").string());
    EXPECT_TRUE(fs::is_directory(home / "デスクトップ" / "EDITED"));
    // Naming another desktop must not create ~/Desktop as a side effect.
    EXPECT_FALSE(fs::exists(home / "Desktop"));

    fs::remove(home / ".config" / "user-dirs.dirs");
    EXPECT_EQ(manager.get_save_path("/photos/b.png"), (home / "Desktop" / "EDITED" / "b.jpg").string());
    EXPECT_TRUE(fs::is_directory(home / "Desktop" / "EDITED"));
}

// End to end through the velmora-trim binary. env -u XDG_CONFIG_HOME and HOME make it read the
// temporary ~/.config, and every path is single-quoted so spaces and non-ASCII names reach it
// intact.
TEST_F(DesktopFolderTest, VelmoraTrimInDesktopModeSavesWhereTheDesktopShows) {
    const fs::path work = dir.path() / "work";
    fs::create_directories(work);
    // A 40 x 30 white page with a 16 x 8 block of value 40 at {8, 8, 24, 16}; the trimmed output
    // must be exactly that block.
    Image img = test::filled_image(40, 30, Layout::RGB, 255);
    test::fill_box(img, {8, 8, 24, 16}, {40});
    const std::string source = (dir.path() / "page.png").string();
    test::write_bytes(source, test::png_bytes(img));
    write_user_dirs("XDG_DESKTOP_DIR=\"$HOME/デスクトップ\"\n");

    // VELMORA_BUILD_DIR is a string literal, so it joins the quoted fragment at compile time; the
    // command runs with work as its current folder.
    const auto run = test::run_command("cd '" + work.string() + "' && env -u XDG_CONFIG_HOME HOME='" +
                                       home.string() + "' '" VELMORA_BUILD_DIR "/velmora-trim' " +
                                       "--mode desktop '" + source + "'");

    EXPECT_EQ(run.exit_code, 0) << run.out;
    const fs::path output = home / "デスクトップ" / "EDITED" / "page.jpg";
    // The binary's report must include the full output path ending the line, which proves it
    // resolved the same desktop as the library.
    EXPECT_NE(run.out.find("保存しました: " + output.string() + "\n"), std::string::npos) << run.out;
    const Image out = read_image_file(output.string());
    // 24 - 8 = 16 wide and 16 - 8 = 8 high: only the dark block survives the trim.
    EXPECT_EQ(out.width(), 16);
    EXPECT_EQ(out.height(), 8);
    EXPECT_FALSE(fs::exists(home / "Desktop"));
}

}  // namespace
}  // namespace velmora
