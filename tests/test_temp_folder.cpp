// Where jpegtran's temporary outputs go: the program folder's temp/ where this user alone can
// use it, else the user's own cache folder; and names taken by links or FIFOs are never
// written through.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "engine/codecs/codecs.h"
#include "engine/log_sink.h"
#include "engine/processor.h"
#include "engine/platform/system.h"
#include "engine/program_dir.h"
#include "engine/save_manager.h"
#include "engine/settings.h"
#include "engine/temporary_output.h"
#include "test_support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

const std::string kBuiltJpegtran = VELMORA_BUILD_DIR "/bin/jpegtran";

unsigned mode_of(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

std::vector<std::string> entries_of(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    return names;
}

// A program folder and a home of their own; XDG_CACHE_HOME is unset (ScopedHome).
struct TempFolderTest : ::testing::Test {
    test::TempDir dir;
    const fs::path program = dir.path() / "program";
    const fs::path home = dir.path() / "home";
    test::ScopedHome scoped_home{home.string()};

    TempFolderTest() {
        fs::create_directories(program);
        fs::create_directories(home);
    }
    fs::path beside_program() const { return program / "temp"; }
    fs::path per_user() const { return home / ".cache" / "velmora" / "temp"; }
};

// How the program folder's temp/ may look, and whether it is used.
struct ProgramTempCase {
    std::string label;
    std::function<void(const fs::path& temp, const fs::path& scratch)> setup;
    bool used;
    bool needs_root = false;
};

TEST_F(TempFolderTest, TheProgramFoldersTempIsUsedOnlyWhenNobodyElseCanWriteIt) {
    const ProgramTempCase cases[] = {
        {"missing: made with mode 0700", [](const fs::path&, const fs::path&) {}, true},
        {"an existing folder of ours, 0755",
         [](const fs::path& temp, const fs::path&) {
             fs::create_directory(temp);
             fs::permissions(temp, fs::perms(0755));
         },
         true},
        {"a symbolic link to a folder of ours",
         [](const fs::path& temp, const fs::path& scratch) {
             fs::create_directory(scratch / "elsewhere");
             fs::create_directory_symlink(scratch / "elsewhere", temp);
         },
         false},
        {"writable by its group",
         [](const fs::path& temp, const fs::path&) {
             fs::create_directory(temp);
             fs::permissions(temp, fs::perms(0770));
         },
         false},
        {"writable by everyone, sticky",
         [](const fs::path& temp, const fs::path&) {
             fs::create_directory(temp);
             fs::permissions(temp, fs::perms(01777));
         },
         false},
        {"not writable by us",
         [](const fs::path& temp, const fs::path&) {
             fs::create_directory(temp);
             fs::permissions(temp, fs::perms(0500));
         },
         false},
        {"a plain file",
         [](const fs::path& temp, const fs::path&) { test::write_text(temp.string(), "notes"); },
         false},
        {"a folder of another user",
         [](const fs::path& temp, const fs::path&) {
             fs::create_directory(temp);
             fs::permissions(temp, fs::perms(0700));
             ASSERT_EQ(::chown(temp.c_str(), 65534, 65534), 0);
         },
         false, true},
    };
    for (const ProgramTempCase& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.needs_root && ::geteuid() != 0) continue;  // only root can give a folder away
        test::TempDir scratch;
        fs::remove_all(beside_program());
        fs::remove_all(home / ".cache");
        c.setup(beside_program(), scratch.path());

        const std::string chosen = prepare_temp_folder(program.string());

        if (c.used) {
            EXPECT_EQ(chosen, beside_program().string());
            EXPECT_FALSE(fs::exists(home / ".cache"));
        } else {
            EXPECT_EQ(chosen, per_user().string());
            // The cache folders made on the way are private as well.
            for (const fs::path& made : {home / ".cache", home / ".cache" / "velmora", per_user()})
                EXPECT_EQ(mode_of(made), 0700u) << made;
        }
        if (c.label.starts_with("missing")) {
            EXPECT_EQ(mode_of(beside_program()), 0700u);
        }
        if (fs::exists(scratch.path() / "elsewhere")) {
            EXPECT_TRUE(fs::is_empty(scratch.path() / "elsewhere"));
        }
    }
}

TEST_F(TempFolderTest, ThePerUserFolderFollowsXdgCacheHomeWhenItIsAnAbsolutePath) {
    // A plain file where the program folder should be: its temp/ cannot be made.
    const fs::path not_a_folder = dir.path() / "not a folder";
    test::write_text(not_a_folder.string(), "");
    const fs::path cache = dir.path() / "cache";
    const std::pair<std::optional<std::string>, fs::path> cases[] = {
        {std::nullopt, per_user()},
        {cache.string(), cache / "velmora" / "temp"},
        {"", per_user()},
        {"relative/cache", per_user()},  // not a base folder by the XDG rules
    };
    for (const auto& [value, expected] : cases) {
        SCOPED_TRACE(value.value_or("(unset)"));
        test::ScopedEnv xdg_cache("XDG_CACHE_HOME", value);
        EXPECT_EQ(user_temp_folder(), expected.string());
        EXPECT_EQ(prepare_temp_folder(not_a_folder.string()), expected.string());
        EXPECT_EQ(mode_of(expected), 0700u);
    }
}

// An installed window's settings folder follows the XDG rules as the cache folder does.
TEST_F(TempFolderTest, TheSettingsFolderFollowsXdgConfigHomeWhenItIsAnAbsolutePath) {
    const fs::path config = dir.path() / "config";
    const std::pair<std::optional<std::string>, fs::path> cases[] = {
        {std::nullopt, home / ".config" / "velmora"},
        {config.string(), config / "velmora"},
        {"", home / ".config" / "velmora"},
        {"relative/config", home / ".config" / "velmora"},
    };
    for (const auto& [value, expected] : cases) {
        SCOPED_TRACE(value.value_or("(unset)"));
        test::ScopedEnv xdg_config("XDG_CONFIG_HOME", value);
        EXPECT_EQ(user_settings_folder(), expected.string());
    }
}

TEST_F(TempFolderTest, WhenNeitherFolderCanBeUsedTheErrorNamesBothAndWhy) {
    fs::create_directory(dir.path() / "elsewhere");
    fs::create_directory_symlink(dir.path() / "elsewhere", beside_program());
    fs::create_directories(per_user().parent_path());
    fs::create_directory(per_user());
    fs::permissions(per_user(), fs::perms(0777));

    try {
        prepare_temp_folder(program.string());
        ADD_FAILURE() << "no error";
    } catch (const fs::filesystem_error& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find(beside_program().string() + "（シンボリックリンクです）"), std::string::npos)
            << what;
        EXPECT_NE(what.find(per_user().string() + "（ほかのユーザーも書き込めます）"),
                  std::string::npos)
            << what;
    }
    EXPECT_TRUE(fs::is_empty(dir.path() / "elsewhere"));
}

// ---------------------------------------------------------------- through the processor

// 96 x 64 white with a grey block on whole 16 x 16 blocks.
std::vector<std::uint8_t> photo_jpeg() {
    Image img = test::filled_image(96, 64, Layout::RGB, 255);
    test::fill_box(img, {16, 16, 80, 48}, {60});
    return encode_jpeg(img, 92);
}
constexpr const char* kPhotoGeometry = "64x32+16+16";

struct LosslessTempTest : TempFolderTest {
    Settings settings{dir.file("settings.json")};
    SaveManager save_manager{settings};
    MemoryLogSink log;
    Processor processor{settings, save_manager, log, program.string()};
    const fs::path sources = dir.path() / "src";

    LosslessTempTest() {
        settings.save_mode = "local";
        settings.use_lossless = true;
        fs::create_directories(program / "bin");
        fs::create_symlink(kBuiltJpegtran, program / "bin" / "jpegtran");
        fs::create_directories(sources);
    }
    std::string write_photo(const std::string& name) const {
        const fs::path path = sources / name;
        test::write_bytes(path.string(), photo_jpeg());
        return path.string();
    }
    std::string command_line(const fs::path& temp_output, const std::string& source) const {
        return "jpegtran コマンド: " + (program / "bin" / "jpegtran").string() +
               " -copy none -crop " + kPhotoGeometry + " -perfect -outfile " +
               temp_output.string() + " " + source;
    }
    std::vector<std::uint8_t> cut_by_hand(const std::string& source) const {
        const std::string scratch = dir.file("by-hand.jpg");
        const auto result = test::run_command("'" + kBuiltJpegtran + "' -copy none -crop " +
                                              kPhotoGeometry + " -perfect -outfile '" + scratch +
                                              "' '" + source + "'");
        EXPECT_EQ(result.exit_code, 0);
        return test::read_bytes(scratch);
    }
    static std::string edited(const std::string& source) {
        const fs::path p(source);
        return (p.parent_path() / "EDITED" / p.filename()).string();
    }
};

TEST_F(LosslessTempTest, AProgramTempThatIsALinkGivesWayToThePerUserFolderAndTheCutIsKept) {
    fs::create_directory(dir.path() / "elsewhere");
    fs::create_directory_symlink(dir.path() / "elsewhere", beside_program());
    const std::string src = write_photo("photo.jpg");

    EXPECT_EQ(processor.process_single_file(src), FileOutcome::Saved);

    const std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 3u);
    const fs::path temp_output = test::logged_jpegtran_output(lines);
    EXPECT_EQ(temp_output.parent_path(), per_user());
    EXPECT_TRUE(test::is_jpegtran_temporary_name(temp_output.filename().string())) << temp_output;
    EXPECT_EQ(lines[1], command_line(temp_output, src));
    EXPECT_EQ(lines[2], "保存しました: " + edited(src));
    EXPECT_EQ(test::read_bytes(edited(src)), cut_by_hand(src));
    EXPECT_TRUE(entries_of(per_user()).empty());
    EXPECT_TRUE(fs::is_empty(dir.path() / "elsewhere"));
}

// The names are random, so nobody can plant anything at the next one; should a name drawn
// meet a link or a FIFO all the same, it is left as it is and the next name is taken. The
// names are given here to make them meet.
TEST_F(LosslessTempTest, ANamePlantedInTheTempFolderIsNeverWrittenThrough) {
    const fs::path victim = dir.path() / "victim.txt";
    const fs::path missing_target = dir.path() / "created-through-a-link.txt";
    const std::pair<std::string, std::function<void(const fs::path&)>> plants[] = {
        {"a link to a file", [&](const fs::path& at) { fs::create_symlink(victim, at); }},
        {"a dangling link", [&](const fs::path& at) { fs::create_symlink(missing_target, at); }},
        {"a FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
    };
    for (const auto& [label, plant] : plants) {
        SCOPED_TRACE(label);
        fs::remove_all(beside_program());
        fs::create_directory(beside_program());
        test::write_text(victim.string(), "the user's own file");
        const fs::path planted = beside_program() / "planted.jpg";
        plant(planted);
        const auto planted_type = fs::symlink_status(planted).type();
        std::vector<std::string> names = {"fresh.jpg", "planted.jpg"};
        {
            TemporaryOutput claim(beside_program().string(), [&] {
                const std::string name = names.back();
                names.pop_back();
                return name;
            });
            EXPECT_EQ(claim.path(), (beside_program() / "fresh.jpg").string());
            test::write_text(claim.path(), "jpegtran's output");
        }
        EXPECT_EQ(test::read_text(victim.string()), "the user's own file");
        EXPECT_FALSE(fs::exists(missing_target));
        EXPECT_EQ(fs::symlink_status(planted).type(), planted_type);  // left as it was
        EXPECT_EQ(test::read_text((beside_program() / "fresh.jpg").string()), "jpegtran's output");
    }
}

TEST_F(LosslessTempTest, WithNoUsableTempFolderTheFileTakesTheGeneralCropWithTheWarning) {
    fs::create_directory(beside_program());
    fs::permissions(beside_program(), fs::perms(0777));
    fs::create_directories(per_user().parent_path());
    fs::create_symlink(dir.path(), per_user());
    const std::string src = write_photo("photo.jpg");

    EXPECT_EQ(processor.process_single_file(src), FileOutcome::Saved);

    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "処理中: " + src,
                               "[警告] jpegtran失敗 → velmora-imageで代替処理: " + src,
                               "保存しました: " + edited(src)}));
    const Image out = read_image_file(edited(src));
    EXPECT_EQ(out.width(), 64);
    EXPECT_EQ(out.height(), 32);
    EXPECT_TRUE(fs::is_empty(beside_program()));
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

// What ended runs left is cleared at the start; what a running job holds, and anything that is
// not one of our temporaries, stays.
TEST_F(TempFolderTest, TemporariesOfEndedRunsGoAndThoseOfRunningJobsAndOtherFilesStay) {
    for (const fs::path& folder : {beside_program(), per_user()}) {
        SCOPED_TRACE(folder.string());
        fs::remove_all(beside_program());
        fs::remove_all(per_user());
        fs::create_directories(folder);
        fs::permissions(folder, fs::perms::owner_all);
        const fs::path killed_run = folder / "velmora-0123456789abcdef.jpg";
        const fs::path placeholder = folder / "velmora-fedcba9876543210.jpg";
        const fs::path running = folder / "velmora-00000000000000ff.jpg";
        const fs::path link = folder / "velmora-1111111111111111.jpg";
        const fs::path victim = dir.path() / "victim.jpg";
        const std::vector<fs::path> others = {folder / "notes.txt", folder / "velmora-xyz.jpg",
                                              folder / "velmora-0123456789ABCDEF.jpg"};
        test::write_text(killed_run.string(), "half a JPEG");
        test::write_text(placeholder.string(), "");
        test::write_text(victim.string(), "keep me");
        fs::create_symlink(victim, link);
        for (const fs::path& other : others) test::write_text(other.string(), "not ours");
        const TemporaryOutput held(folder.string(), [&] { return running.filename().string(); });
        test::write_text(running.string(), "jpegtran at work");

        EXPECT_EQ(remove_abandoned_temporaries_of(program.string()), 2);

        EXPECT_FALSE(fs::exists(fs::symlink_status(killed_run)));
        EXPECT_FALSE(fs::exists(fs::symlink_status(placeholder)));
        EXPECT_EQ(test::read_text(running.string()), "jpegtran at work");
        EXPECT_TRUE(fs::is_symlink(link));
        EXPECT_EQ(test::read_text(victim.string()), "keep me");
        for (const fs::path& other : others) EXPECT_TRUE(fs::exists(other)) << other;
    }
}

TEST_F(TempFolderTest, ClearingTemporariesMakesNoFolderAndLeavesOneOthersCanWrite) {
    EXPECT_EQ(remove_abandoned_temporaries_of(program.string()), 0);
    EXPECT_FALSE(fs::exists(beside_program()));
    EXPECT_FALSE(fs::exists(per_user()));

    // A temp/ that others can write may hold names planted by anyone: it is not touched.
    fs::create_directories(beside_program());
    fs::permissions(beside_program(), fs::perms::all);
    const fs::path planted = beside_program() / "velmora-0123456789abcdef.jpg";
    test::write_text(planted.string(), "someone else's");
    EXPECT_EQ(remove_abandoned_temporaries_of(program.string()), 0);
    EXPECT_TRUE(fs::exists(planted));
}

}  // namespace
}  // namespace velmora
