// The installed programs: `cmake --install` into a fresh prefix (or under a DESTDIR), a run
// through the link in <prefix>/bin by a user who cannot write the program folder, and the
// uninstall; and the desktop entry and manual page checked by Debian's own tools.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "cli/cli_options.h"
#include "engine/codecs/codecs.h"
#include "test_support.h"

namespace velmora {
namespace {

using test::quoted;

namespace fs = std::filesystem;

const fs::path kBuildDir = VELMORA_BUILD_DIR;
const fs::path kSourceDir = VELMORA_SOURCE_DIR;

bool have_program(const std::string& name) {
    return test::run_command("command -v " + name + " >/dev/null 2>&1").exit_code == 0;
}

unsigned mode_of(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Every file and link under `top`, relative to it (folders left out).
std::set<std::string> files_under(const fs::path& top) {
    std::set<std::string> files;
    if (!fs::exists(top)) return files;
    for (const auto& entry : fs::recursive_directory_iterator(top))
        if (!fs::is_directory(entry.symlink_status()))
            files.insert(entry.path().lexically_relative(top).string());
    return files;
}

// What an install puts under its prefix.
std::set<std::string> expected_files() {
    std::set<std::string> files = {
        "bin/velmora-trim",
        "lib/velmora/velmora-trim",
        "lib/velmora/bin/jpegtran",
        "lib/velmora/installed-files.txt",
        "lib/velmora/installed",
        "share/man/man1/velmora-trim.1",
    };
    if (VELMORA_WITH_WINDOW) {
        files.insert({"bin/velmora", "lib/velmora/velmora", "share/applications/velmora.desktop",
                      "share/icons/hicolor/scalable/apps/velmora.svg",
                      "share/icons/hicolor/256x256/apps/velmora.png",
                      "share/man/man1/velmora.1"});
    }
    return files;
}

// Root passes every permission check; with these capabilities gone it meets them like anyone.
const std::string kEnforcePermissions =
    "setpriv --bounding-set=-dac_override,-dac_read_search -- ";

bool permissions_can_be_enforced() {
    return ::geteuid() != 0 || test::run_command(kEnforcePermissions + "true").exit_code == 0;
}

// 96 x 64 white with a grey block on whole 16 x 16 blocks.
std::vector<std::uint8_t> photo_jpeg() {
    Image img = test::filled_image(96, 64, Layout::RGB, 255);
    test::fill_box(img, {16, 16, 80, 48}, {60});
    return encode_jpeg(img, 92);
}
constexpr const char* kPhotoGeometry = "64x32+16+16";

// One way to install: into a prefix of its own, or staged under a DESTDIR.
struct InstallStyle {
    std::string label;
    bool staged;
};

struct Installation {
    fs::path prefix;   // as the programs were installed for
    fs::path destdir;  // empty when not staged
    fs::path tree() const { return destdir.empty() ? prefix : destdir / prefix.relative_path(); }
    std::string environment() const {
        return destdir.empty() ? "env -u DESTDIR " : "DESTDIR=" + quoted(destdir.string()) + " ";
    }
};

struct InstalledTrim : ::testing::Test {
    test::TempDir root;
    const fs::path user = root.path() / "user";
    const fs::path home = user / "home";
    const fs::path work = user / "work";
    const fs::path photos = user / "my photos";

    InstalledTrim() {
        for (const fs::path& folder : {home, work, photos}) fs::create_directories(folder);
    }

    Installation make_installation(const InstallStyle& style) const {
        if (style.staged) return {"/usr/local", root.path() / "stage"};
        return {root.path() / "prefix", {}};
    }

    static test::CommandResult install(const Installation& at) {
        return test::run_command(at.environment() + quoted(VELMORA_CMAKE) + " --install " +
                                 quoted(kBuildDir.string()) + " --prefix " +
                                 quoted(at.prefix.string()) + " --component velmora 2>&1");
    }
    static test::CommandResult uninstall(const Installation& at) {
        return test::run_command(at.environment() + quoted(VELMORA_CMAKE) + " -DPREFIX=" +
                                 quoted(at.prefix.string()) + " -P " +
                                 quoted((kSourceDir / "cmake" / "uninstall.cmake").string()) +
                                 " 2>&1");
    }

    // How trim() runs the program: as root without its permission override, or (set by a
    // test) as another user.
    std::string as_a_user = ::geteuid() == 0 ? kEnforcePermissions : "";

    // velmora-trim through its link in <prefix>/bin, from the work folder, with this test's
    // HOME and no XDG folders of the caller's.
    test::CommandResult trim(const Installation& at, const std::string& args) const {
        return test::run_command("cd " + quoted(work.string()) +
                                 " && env -u XDG_CACHE_HOME -u XDG_CONFIG_HOME HOME=" +
                                 quoted(home.string()) + " " + as_a_user +
                                 quoted((at.tree() / "bin" / "velmora-trim").string()) + " " +
                                 args + " 2>&1");
    }

    std::vector<std::uint8_t> cut_by_hand(const std::string& source) const {
        const std::string scratch = (root.path() / "by-hand.jpg").string();
        const auto run = test::run_command(quoted(VELMORA_BUILD_DIR "/bin/jpegtran") +
                                           " -copy none -crop " + kPhotoGeometry +
                                           " -perfect -outfile " + quoted(scratch) + " " +
                                           quoted(source));
        EXPECT_EQ(run.exit_code, 0);
        return test::read_bytes(scratch);
    }

    // One lossless crop of `source`: jpegtran's cut saved byte for byte with its temporary
    // output in `temp_folder`, which is left empty; nothing else written beside the source.
    void expect_lossless_crop(const Installation& at, const std::string& source,
                              const fs::path& temp_folder) const {
        const fs::path output = photos / "EDITED" / fs::path(source).filename();
        fs::remove(output);
        const auto run = trim(at, "--mode local --threads 1 --lossless " + quoted(source));
        SCOPED_TRACE("log:\n" + run.out);
        EXPECT_EQ(run.exit_code, 0);

        // The program folder is the real executable's, not the link's.
        const fs::path program_dir = fs::canonical(at.tree() / "lib" / "velmora");
        const std::vector<std::string> lines = lines_of(run.out);
        const fs::path temp_output = test::logged_jpegtran_output(lines);
        EXPECT_TRUE(test::is_jpegtran_temporary_name(temp_output.filename().string())) << temp_output;
        const std::vector<std::string> expected = {
            "処理中: " + source,
            "jpegtran コマンド: " + (program_dir / "bin" / "jpegtran").string() +
                " -copy none -crop " + kPhotoGeometry + " -perfect -outfile " +
                (temp_folder / temp_output.filename()).string() + " " + source,
            "保存しました: " + output.string(),
        };
        ASSERT_GE(lines.size(), 4u);
        EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.begin() + 4), expected);
        EXPECT_EQ(lines.back(), "処理が完了しましたよ。");

        EXPECT_EQ(test::read_bytes(output.string()), cut_by_hand(source));
        EXPECT_TRUE(fs::is_directory(temp_folder));
        EXPECT_TRUE(fs::is_empty(temp_folder));
        std::set<std::string> beside_source;
        for (const auto& e : fs::recursive_directory_iterator(photos))
            beside_source.insert(e.path().lexically_relative(photos).string());
        EXPECT_EQ(beside_source, (std::set<std::string>{fs::path(source).filename().string(),
                                                        "EDITED", "EDITED/" + output.filename().string()}));
    }
};

TEST_F(InstalledTrim, RunsFromAReadOnlyProgramFolderWithAPerUserTempAndUninstallsCleanly) {
    if (!permissions_can_be_enforced())
        GTEST_SKIP() << "setpriv cannot take root's permission override away here";
    const std::string source = (photos / "scan 1.jpg").string();
    test::write_bytes(source, photo_jpeg());

    for (const InstallStyle& style : {InstallStyle{"--prefix", false}, InstallStyle{"DESTDIR", true}}) {
        SCOPED_TRACE(style.label);
        const Installation at = make_installation(style);
        const fs::path tree = at.tree();
        const fs::path program_dir = tree / "lib" / "velmora";

        const auto installed = install(at);
        ASSERT_EQ(installed.exit_code, 0) << installed.out;

        // The layout: links in bin/ lead to the program folder, relative so a staged tree works.
        // Installed onto the machine, the desktop database learns the entry's image types; a
        // staged tree carries no database (a package must not: its system makes its own).
        std::set<std::string> expected = expected_files();
        const bool refreshed = VELMORA_WITH_WINDOW && !style.staged && have_program("update-desktop-database");
        if (refreshed) expected.insert("share/applications/mimeinfo.cache");
        EXPECT_EQ(files_under(tree), expected);
        if (refreshed) {
            const std::string cache = test::read_text((tree / "share/applications/mimeinfo.cache").string());
            for (const char* type : {"image/jpeg", "image/png", "image/tiff", "image/x-portable-pixmap"})
                EXPECT_NE(cache.find(std::string(type) + "=velmora.desktop;"), std::string::npos) << type;
        }
        for (const std::string program : {"velmora-trim", "velmora"}) {
            if (program == "velmora" && !VELMORA_WITH_WINDOW) continue;
            EXPECT_EQ(fs::read_symlink(tree / "bin" / program), fs::path("../lib/velmora") / program);
            EXPECT_EQ(mode_of(program_dir / program) & 0111, 0111u) << program;
        }
        EXPECT_EQ(mode_of(program_dir / "bin" / "jpegtran") & 0111, 0111u);
        std::set<std::string> listed;
        for (const std::string& line :
             lines_of(test::read_text((program_dir / "installed-files.txt").string())))
            listed.insert(line);
        std::set<std::string> all_but_the_list = expected_files();
        all_but_the_list.erase("lib/velmora/installed-files.txt");
        EXPECT_EQ(listed, all_but_the_list);

        const auto version = trim(at, "--version");
        EXPECT_EQ(version.out, "velmora-trim " VELMORA_VERSION "\n");

        // As installed by root for everyone: nobody else can write the program folder, so the
        // temporary output goes to the user's own cache folder.
        fs::permissions(program_dir, fs::perms(0555));
        fs::permissions(program_dir / "bin", fs::perms(0555));
        const fs::path user_temp = home / ".cache" / "velmora" / "temp";
        expect_lossless_crop(at, source, user_temp);
        EXPECT_EQ(mode_of(user_temp), 0700u);
        EXPECT_FALSE(fs::exists(program_dir / "temp"));

        // Installed under a user's own prefix: temp/ beside the program, as in the build folder.
        fs::permissions(program_dir, fs::perms(0755));
        fs::permissions(program_dir / "bin", fs::perms(0755));
        expect_lossless_crop(at, source, fs::canonical(program_dir) / "temp");

        const auto removed = uninstall(at);
        EXPECT_EQ(removed.exit_code, 0) << removed.out;
        EXPECT_EQ(files_under(tree), std::set<std::string>{}) << removed.out;
        EXPECT_FALSE(fs::exists(program_dir));
        fs::remove_all(user_temp);
    }
    // The user's own files are no installation's business.
    EXPECT_TRUE(fs::exists(source));
}

// How a desktop starts the entry for the files chosen in a file manager.
enum class Launcher {
    ExecLine,  // the entry's Exec line with %F replaced, run by a shell
    Gio,       // GLib's own launcher (`gio launch`), as GNOME's file manager and portals use it
};

// The shell command that starts the entry `entry` for `files`.
std::string launch_command(Launcher launcher, const fs::path& entry, const std::vector<fs::path>& files) {
    std::string paths;
    for (const fs::path& file : files) paths += " " + quoted(file.string());
    if (launcher == Launcher::Gio) {
        // gio starts the program and returns; it fails when GLib refuses the entry (a TryExec
        // that names no program, a bad Exec line).
        return "gio launch " + quoted(entry.string()) + paths +
               " || { echo 'gio launch failed'; exit 1; }";
    }
    const std::vector<std::string> lines = lines_of(test::read_text(entry.string()));
    const auto exec = std::find_if(lines.begin(), lines.end(),
                                   [](const std::string& l) { return l.starts_with("Exec="); });
    EXPECT_NE(exec, lines.end());
    if (exec == lines.end()) return "exit 1";
    std::string command = exec->substr(5);
    const std::size_t field = command.find("%F");
    EXPECT_NE(field, std::string::npos) << command;
    if (field == std::string::npos) return "exit 1";
    return command.replace(field, 2, paths.substr(1)) + " &";
}

// The installed window started as a file manager starts it for two chosen files, the program
// found on PATH. It runs on a virtual display; a click on its start button trims both, which
// shows that both were registered. Skipped without Xvfb or xdotool (or gio for its launcher).
void expect_window_registers_both(Launcher launcher, const fs::path& bin, const fs::path& entry,
                                  const fs::path& folder) {
    if (!have_program("xvfb-run") || !have_program("xdotool"))
        GTEST_SKIP() << "xvfb-run (xvfb) or xdotool is not installed";
    if (launcher == Launcher::Gio && !have_program("gio"))
        GTEST_SKIP() << "gio (libglib2.0-bin) is not installed";
    const fs::path chosen_folder = folder / "選んだ 写真";
    fs::create_directories(chosen_folder);
    const std::vector<fs::path> chosen = {chosen_folder / "scan 1.jpg", chosen_folder / "写真 2.jpg"};
    for (const fs::path& file : chosen) test::write_bytes(file.string(), photo_jpeg());
    // Installed, the window reads the user's own settings.json, not the one of the folder it
    // starts in (which would send the outputs to the desktop, ~/Desktop here). The general
    // crop: jpegtran's temporary folder would be made in a program folder that root (running
    // this) can write, and outlive the package.
    const fs::path user_settings = folder / ".config" / "velmora" / "settings.json";
    fs::create_directories(user_settings.parent_path());
    test::write_text(user_settings.string(), R"({"save_mode": "local", "use_lossless": false})");
    const std::string working_folders = R"({"save_mode": "desktop", "use_lossless": false})";
    test::write_text((folder / "settings.json").string(), working_folders);

    const std::string session =
        "cd " + quoted(folder.string()) + " && unset XDG_CONFIG_HOME && export PATH=" +
        quoted(bin.string()) + ":$PATH HOME=" + quoted(folder.string()) + " && " +
        launch_command(launcher, entry, chosen) + "\n"
        // Shown, drawn and focused before the keys: a loaded machine starts Qt slowly.
        "for i in $(seq 300); do w=$(xdotool search --onlyvisible --name '^Velmora$' | head -1); "
        "[ -n \"$w\" ] && break; sleep 0.2; done; sleep 3; "
        // 処理開始 sits at the right end of the save-mode row, 147 pixels down.
        "eval $(xdotool getwindowgeometry --shell \"$w\"); "
        "xdotool mousemove --window \"$w\" $((WIDTH - 88)) 147 click 1; "
        "for i in $(seq 300); do [ -f " + quoted((chosen_folder / "EDITED" / "写真 2.jpg").string()) +
        " ] && [ -f " + quoted((chosen_folder / "EDITED" / "scan 1.jpg").string()) +
        " ] && break; sleep 0.2; done; sleep 1; "
        // The window's own process: gio's child is not the shell's.
        "kill $(xdotool getwindowpid \"$w\")";
    const auto ran = test::run_command("env -u QT_QPA_PLATFORM timeout 240 xvfb-run -a -s '-screen 0 800x900x24' "
                                       "bash -c " + quoted(session) + " 2>&1");
    SCOPED_TRACE(ran.out);
    for (const fs::path& file : chosen) {
        const fs::path output = chosen_folder / "EDITED" / file.filename();
        EXPECT_TRUE(fs::exists(output)) << output;
        if (fs::exists(output)) {
            EXPECT_EQ(decode_jpeg(test::read_bytes(output.string())).width(), 64);
        }
    }
    EXPECT_FALSE(fs::exists(folder / "Desktop" / "EDITED"));
    EXPECT_EQ(test::read_text((folder / "settings.json").string()), working_folders);
}

TEST_F(InstalledTrim, WindowStartedFromItsDesktopEntryRegistersEveryChosenFile) {
    if (!VELMORA_WITH_WINDOW) GTEST_SKIP() << "built without the window";
    const Installation at = make_installation({"--prefix", false});
    const auto installed = install(at);
    ASSERT_EQ(installed.exit_code, 0) << installed.out;
    expect_window_registers_both(Launcher::ExecLine, at.prefix / "bin",
                                 at.prefix / "share/applications/velmora.desktop", work);
    EXPECT_EQ(uninstall(at).exit_code, 0);
}

// GLib reads the entry itself (TryExec, Exec, its field codes) and starts the program: how
// the file manager's 「アプリケーションで開く」 and the desktop portals start it.
TEST_F(InstalledTrim, WindowLaunchedThroughGioWithChosenFilesRegistersEveryOne) {
    if (!VELMORA_WITH_WINDOW) GTEST_SKIP() << "built without the window";
    const Installation at = make_installation({"--prefix", false});
    const auto installed = install(at);
    ASSERT_EQ(installed.exit_code, 0) << installed.out;
    expect_window_registers_both(Launcher::Gio, at.prefix / "bin",
                                 at.prefix / "share/applications/velmora.desktop", work);
    EXPECT_EQ(uninstall(at).exit_code, 0);
}

// Scripts start velmora-trim in the folder whose settings.json they mean, installed or not;
// the user's own settings file of the window is not its business.
TEST_F(InstalledTrim, InstalledTrimReadsTheWorkingDirectorysSettings) {
    const Installation at = make_installation({"--prefix", false});
    ASSERT_EQ(install(at).exit_code, 0);
    ASSERT_TRUE(fs::is_regular_file(at.prefix / "lib" / "velmora" / "installed"));
    const fs::path user_settings = home / ".config" / "velmora" / "settings.json";
    fs::create_directories(user_settings.parent_path());
    test::write_text(user_settings.string(), R"({"save_mode": "desktop", "bg_threshold": 0})");
    test::write_text((work / "settings.json").string(), R"({"save_mode": "local", "use_lossless": false})");
    const std::string source = (photos / "scan 1.jpg").string();
    test::write_bytes(source, photo_jpeg());

    const auto run = trim(at, "--threads 1 " + quoted(source));

    EXPECT_EQ(run.exit_code, 0) << run.out;
    const fs::path output = photos / "EDITED" / "scan 1.jpg";
    EXPECT_NE(run.out.find("保存しました: " + output.string()), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("jpegtran"), std::string::npos) << run.out;
    EXPECT_FALSE(fs::exists(home / "Desktop"));
    EXPECT_EQ(uninstall(at).exit_code, 0);
}

TEST_F(InstalledTrim, UninstallRemovesOnlyWhatTheListNames) {
    const Installation at = make_installation({"--prefix", false});
    ASSERT_EQ(install(at).exit_code, 0);
    // Another program's files in the shared folders, and one of the user's in ours.
    test::write_text((at.prefix / "bin" / "other-tool").string(), "#!/bin/sh\n");
    test::write_text((at.prefix / "share" / "man" / "man1" / "other-tool.1").string(), ".TH X 1\n");
    test::write_text((at.prefix / "lib" / "velmora" / "notes.txt").string(), "mine");
    // A damaged list must not reach outside the prefix.
    const fs::path outside = root.path() / "outside.txt";
    test::write_text(outside.string(), "keep");
    std::ofstream(at.prefix / "lib" / "velmora" / "installed-files.txt", std::ios::app)
        << "../outside.txt\n" << outside.string() << "\n";

    const auto removed = uninstall(at);

    EXPECT_EQ(removed.exit_code, 0) << removed.out;
    EXPECT_EQ(files_under(at.prefix),
              (std::set<std::string>{"bin/other-tool", "share/man/man1/other-tool.1",
                                     "lib/velmora/notes.txt"}));
    EXPECT_EQ(test::read_text(outside.string()), "keep");
    // Nothing listed is left to remove: a second uninstall says so and fails.
    EXPECT_NE(uninstall(at).exit_code, 0);
}

// ---------------------------------------------------------------- the Debian package

bool package_is_installed(const std::string& name) {
    return test::run_command("dpkg-query -W -f='${Status}' " + name + " 2>/dev/null")
               .out.starts_with("install ok installed");
}

// apt-get as a non-interactive root, waiting for another apt or dpkg run to end first.
test::CommandResult apt_get(const std::string& args) {
    return test::run_command("cd " + quoted(kSourceDir.string()) +
                             " && DEBIAN_FRONTEND=noninteractive apt-get -y -q "
                             "-o DPkg::Lock::Timeout=600 " + args + " 2>&1");
}

TEST_F(InstalledTrim, DebianPackageInstallsWithAptRunsForAUserAndPurgesWithoutATrace) {
    if (::geteuid() != 0) GTEST_SKIP() << "not root: packages cannot be installed here";
    if (!have_program("apt-get") || !have_program("dpkg-shlibdeps"))
        GTEST_SKIP() << "apt-get or dpkg-shlibdeps (dpkg-dev) is missing";
    if (package_is_installed("velmora"))
        GTEST_SKIP() << "velmora is installed on this machine; the test would remove it";

    const std::string deb = "dist/velmora_" VELMORA_VERSION "_amd64.deb";
    const auto built = test::run_command(
        "cd " + quoted(kSourceDir.string()) + " && bash scripts/make-deb.sh " +
        quoted(kBuildDir.string() + "-deb") + " dist 2>&1");
    ASSERT_EQ(built.exit_code, 0) << built.out;
    ASSERT_TRUE(fs::exists(kSourceDir / deb)) << built.out;

    const auto installed = apt_get("install --no-install-recommends ./" + deb);
    ASSERT_EQ(installed.exit_code, 0) << installed.out;
    struct PurgeAtEnd {
        ~PurgeAtEnd() { apt_get("purge velmora"); }
    } purge_at_end;
    const std::vector<std::string> owned = lines_of(test::run_command("dpkg -L velmora").out);

    // The layout of `make install PREFIX=/usr`, with dpkg's own bookkeeping in place of the
    // uninstall list, compressed manual pages and the package's documents.
    std::set<std::string> expected;
    for (std::string file : expected_files()) {
        if (file == "lib/velmora/installed-files.txt") continue;
        if (file.starts_with("share/man/")) file += ".gz";
        expected.insert("/usr/" + file);
    }
    expected.insert({"/usr/share/doc/velmora/copyright", "/usr/share/doc/velmora/changelog.gz"});
    std::set<std::string> owned_files;
    for (const std::string& path : owned)
        if (!path.empty() && !fs::is_directory(fs::symlink_status(path))) owned_files.insert(path);
    EXPECT_EQ(owned_files, expected);
    const std::string depends = test::run_command("dpkg-query -W -f='${Depends}' velmora").out;
    for (const char* library : {"libc6", "libjpeg62-turbo", "libpng16-16", "libgif7", "libwebp7"})
        EXPECT_NE(depends.find(library), std::string::npos) << depends;

    // An ordinary user: the program folder belongs to root, so jpegtran's temporary goes to
    // the user's cache folder, and the cut is jpegtran's, byte for byte.
    fs::permissions(root.path(), fs::perms(0755));
    ASSERT_EQ(test::run_command("chown -R nobody:nogroup " + quoted(user.string())).exit_code, 0);
    as_a_user = "setpriv --reuid=nobody --regid=nogroup --clear-groups -- ";
    const std::string source = (photos / "scan 1.jpg").string();
    test::write_bytes(source, photo_jpeg());
    const Installation at{"/usr", {}};
    expect_lossless_crop(at, source, home / ".cache" / "velmora" / "temp");

    if (have_program("desktop-file-validate")) {
        const auto validated = test::run_command(
            "desktop-file-validate /usr/share/applications/velmora.desktop 2>&1");
        EXPECT_EQ(validated.exit_code, 0) << validated.out;
        EXPECT_EQ(validated.out, "");
    }
    for (const Launcher launcher : {Launcher::ExecLine, Launcher::Gio}) {
        const fs::path folder = root.path() / (launcher == Launcher::Gio ? "gio" : "window");
        expect_window_registers_both(launcher, "/usr/bin", "/usr/share/applications/velmora.desktop", folder);
    }
    // Debian's checker has nothing to say: no database of our own in the package, no
    // maintainer script (desktop-file-utils' trigger refreshes the database).
    if (have_program("lintian")) {
        const auto checked = test::run_command("lintian --tag-display-limit 0 " +
                                               quoted((kSourceDir / deb).string()) + " 2>&1");
        EXPECT_EQ(checked.exit_code, 0) << checked.out;
        // Tags only: lintian also says that it does not like to run as root.
        EXPECT_FALSE(std::regex_search(checked.out, std::regex("(^|\n)[EWIXPNO]: "))) << checked.out;
    }
    if (have_program("man")) {
        for (const std::string page : {"velmora-trim", "velmora"}) {
            const auto shown = test::run_command("LC_ALL=C.UTF-8 MANWIDTH=80 MANPAGER=cat man " + page);
            EXPECT_EQ(shown.exit_code, 0) << page;
            std::string title = page + "(1)";
            std::transform(title.begin(), title.end(), title.begin(), ::toupper);
            EXPECT_TRUE(shown.out.starts_with(title)) << shown.out.substr(0, 200);
        }
    }

    const auto purged = apt_get("purge velmora");
    EXPECT_EQ(purged.exit_code, 0) << purged.out;
    EXPECT_FALSE(package_is_installed("velmora"));
    for (const std::string& path : owned) {
        if (!path.empty() && path.find("velmora") != std::string::npos) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path << " is left";
        }
    }
    // The user's own files are no package's business.
    EXPECT_TRUE(fs::exists(source));
}

// ---------------------------------------------------------------- desktop entry, icon, manual

TEST(DesktopEntry, PassesDesktopFileValidateAndNamesTheInstalledProgramAndIcon) {
    const fs::path entry = kSourceDir / "data" / "velmora.desktop";
    if (!have_program("desktop-file-validate"))
        GTEST_SKIP() << "desktop-file-validate (desktop-file-utils) is not installed";
    const auto validated = test::run_command("desktop-file-validate " + quoted(entry.string()) + " 2>&1");
    EXPECT_EQ(validated.exit_code, 0) << validated.out;
    EXPECT_EQ(validated.out, "");  // no warnings or hints either

    const std::vector<std::string> lines = lines_of(test::read_text(entry.string()));
    // %F: a file manager's selection reaches one window as paths, every one registered.
    // TryExec names the program alone: GLib takes the whole value as a program name and
    // refuses the entry when none is found.
    for (const char* line : {"Type=Application", "Name=Velmora", "Exec=velmora %F", "TryExec=velmora", "Icon=velmora",
                             "Terminal=false", "Categories=Graphics;Photography;"})
        EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << line;
    // Offered for every format the engine reads, by the types file managers give them.
    const auto mime_line = std::find_if(lines.begin(), lines.end(),
                                        [](const std::string& l) { return l.starts_with("MimeType="); });
    ASSERT_NE(mime_line, lines.end());
    std::set<std::string> declared;
    std::istringstream types(mime_line->substr(std::string("MimeType=").size()));
    for (std::string type; std::getline(types, type, ';');) declared.insert(type);
    for (const char* type : {"image/jpeg", "image/png", "image/gif", "image/webp", "image/bmp", "image/tiff",
                             "image/x-portable-anymap", "image/x-portable-bitmap", "image/x-portable-graymap",
                             "image/x-portable-pixmap"})
        EXPECT_EQ(declared.count(type), 1u) << type;
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.starts_with("Name[ja]="); }));
}

TEST(ProgramIcon, PngIs256PixelsSquareBesideItsSvg) {
    const Image png = read_image_file((kSourceDir / "data" / "icons" / "velmora.png").string());
    EXPECT_EQ(png.width(), 256);
    EXPECT_EQ(png.height(), 256);
    const std::string svg = test::read_text((kSourceDir / "data" / "icons" / "velmora.svg").string());
    EXPECT_NE(svg.find("<svg"), std::string::npos);
    EXPECT_NE(svg.find("viewBox=\"0 0 256 256\""), std::string::npos);
}

TEST(ManPage, RendersWithoutWarningsAndDescribesEveryOptionOfTheHelp) {
    if (!have_program("man")) GTEST_SKIP() << "man (man-db) is not installed";
    const std::string page = (kBuildDir / "velmora-trim.1").string();
    const std::string err_file = (kBuildDir / "man-warnings.txt").string();
    const auto rendered = test::run_command("LC_ALL=C MANWIDTH=80 MANPAGER=cat man --warnings -l " +
                                            quoted(page) + " 2>" + quoted(err_file));
    EXPECT_EQ(rendered.exit_code, 0);
    EXPECT_EQ(test::read_text(err_file), "");
    fs::remove(err_file);

    EXPECT_TRUE(rendered.out.starts_with("VELMORA-TRIM(1)")) << rendered.out.substr(0, 200);
    EXPECT_NE(rendered.out.find("velmora-trim " VELMORA_VERSION), std::string::npos);
    // Every option the help lists has an entry of its own in OPTIONS (the tag lines there
    // are indented by seven columns).
    const auto options_in = [](const std::string& text, const std::regex& token) {
        std::set<std::string> found;
        for (auto it = std::sregex_iterator(text.begin(), text.end(), token);
             it != std::sregex_iterator(); ++it)
            found.insert((*it)[2]);
        return found;
    };
    const std::regex option_token(R"((^|[ ,])(-h|--[a-z][a-z-]*)(?![=a-z-]))");
    const std::set<std::string> in_help = options_in(cli_usage(), option_token);
    ASSERT_TRUE(in_help.contains("--threshold") && in_help.contains("--version"));
    const std::size_t start = rendered.out.find("\nOPTIONS\n");
    const std::size_t end = rendered.out.find("\nEXIT STATUS\n");
    ASSERT_TRUE(start != std::string::npos && end != std::string::npos && start < end);
    std::string tag_lines;
    for (const std::string& line : lines_of(rendered.out.substr(start, end - start)))
        if (line.starts_with("       -")) tag_lines += line.substr(6) + "\n";
    const std::set<std::string> described = options_in(tag_lines, option_token);
    for (const std::string& o : in_help) EXPECT_TRUE(described.contains(o)) << o << " is not described";
}

}  // namespace
}  // namespace velmora
