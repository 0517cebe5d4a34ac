// Output locations and names.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <filesystem>
#include <thread>

#include "engine/save_manager.h"
#include "engine/settings.h"
#include "test_support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

TEST(OutputFileName, KeepsTheStemAndAlwaysEndsInLowerCaseJpg) {
    const std::pair<const char*, const char*> cases[] = {
        {"/x/a.b.c.png", "a.b.c.jpg"}, {"/x/.hidden", ".hidden.jpg"},
        {"scan.JPEG", "scan.jpg"},     {"/x/noext", "noext.jpg"},
        {"/x/..x", "..x.jpg"},         {"/x/a.", "a.jpg"},
        {"/x.d/photo", "photo.jpg"},   {"/x/写真.webp", "写真.jpg"},
    };
    for (const auto& [source, expected] : cases) EXPECT_EQ(output_file_name(source), expected) << source;
}

struct SaveManagerTest : ::testing::Test {
    test::TempDir dir;
    Settings settings{dir.file("settings.json")};
    SaveManager manager{settings};
};

TEST_F(SaveManagerTest, LocalModeWritesBesideTheSourceAndCreatesTheFolder) {
    settings.save_mode = "local";
    const std::string out = manager.get_save_path(dir.file("scan.JPEG"));
    EXPECT_EQ(out, (dir.path() / "EDITED" / "scan.jpg").string());
    EXPECT_TRUE(fs::is_directory(dir.path() / "EDITED"));
}

TEST_F(SaveManagerTest, RegisteredFolderTakesEveryOutputInLocalModeUntilReset) {
    settings.save_mode = "anything but desktop";  // behaves as local
    fs::create_directory(dir.path() / "registered");
    manager.set_folder(dir.file("registered"));
    EXPECT_EQ(manager.get_save_path("/elsewhere/b.png"),
              (dir.path() / "registered" / "EDITED" / "b.jpg").string());
    manager.reset();
    EXPECT_EQ(manager.get_save_path(dir.file("c.png")), (dir.path() / "EDITED" / "c.jpg").string());
}

// A batch's own manager keeps the folder set when it started; the registrations made
// meanwhile decide whether the batch's end clears the folder.
TEST_F(SaveManagerTest, ABatchsManagerKeepsItsStartFolderAndItsEndClearsOnlyThatOne) {
    settings.save_mode = "local";
    for (const char* name : {"first", "second"}) fs::create_directory(dir.path() / name);
    manager.set_folder(dir.file("first"));
    const SaveManager::Folder start = manager.folder();
    SaveManager batch(settings, start);
    manager.set_folder(dir.file("second"));  // during the batch
    EXPECT_EQ(batch.get_save_path("/elsewhere/a.png"), (dir.path() / "first" / "EDITED" / "a.jpg").string());
    EXPECT_EQ(manager.get_save_path("/elsewhere/a.png"), (dir.path() / "second" / "EDITED" / "a.jpg").string());

    manager.reset_unless_registered_since(start);
    EXPECT_EQ(manager.current_folder(), dir.file("second"));
    // The same folder registered again counts as a registration too: its files wait for it.
    manager.set_folder(dir.file("second"));
    const SaveManager::Folder next = manager.folder();
    manager.set_folder(dir.file("second"));
    manager.reset_unless_registered_since(next);
    EXPECT_EQ(manager.current_folder(), dir.file("second"));
    manager.reset_unless_registered_since(manager.folder());  // nothing since
    EXPECT_EQ(manager.current_folder(), std::string());
}

TEST_F(SaveManagerTest, DesktopModeUsesTheHomeFolderAndIgnoresTheRegisteredFolder) {
    test::ScopedHome home(dir.str());
    manager.set_folder("/somewhere/else");
    EXPECT_EQ(manager.get_save_path("/photos/a.gif"),
              (dir.path() / "Desktop" / "EDITED" / "a.jpg").string());
    EXPECT_TRUE(fs::is_directory(dir.path() / "Desktop" / "EDITED"));
}

TEST_F(SaveManagerTest, OutputPathNamesWhatGetSavePathGivesAndCreatesNothing) {
    test::ScopedHome home(dir.str());
    fs::create_directory(dir.path() / "registered");
    const struct {
        const char* mode;
        bool registered;
        fs::path folder;
    } cases[] = {
        {"local", false, dir.path() / "src" / "EDITED"},
        {"local", true, dir.path() / "registered" / "EDITED"},
        {"desktop", true, dir.path() / "Desktop" / "EDITED"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + (c.registered ? " with a folder" : ""));
        settings.save_mode = c.mode;
        if (c.registered) manager.set_folder(dir.file("registered"));
        else manager.reset();
        const std::string source = dir.file("src/a.b.png");
        const std::string named = manager.output_path(source);
        EXPECT_EQ(named, (c.folder / "a.b.jpg").string());
        EXPECT_FALSE(fs::exists(c.folder));
        EXPECT_EQ(manager.get_save_path(source), named);
        EXPECT_TRUE(fs::is_directory(c.folder));
    }
}

TEST_F(SaveManagerTest, ManyWorkersCreatingTheFolderAtOnceAllSucceed) {
    settings.save_mode = "local";
    std::vector<std::thread> workers;
    std::atomic<int> failures{0};
    for (int i = 0; i < 8; ++i)
        workers.emplace_back([&, i] {
            try {
                manager.get_save_path(dir.file("deep/er/f" + std::to_string(i) + ".png"));
            } catch (...) {
                ++failures;
            }
        });
    for (auto& t : workers) t.join();
    EXPECT_EQ(failures, 0);
    EXPECT_TRUE(fs::is_directory(dir.path() / "deep" / "er" / "EDITED"));
}

TEST_F(SaveManagerTest, AFileInTheFolderPlaceFails) {
    settings.save_mode = "local";
    test::write_text(dir.file("EDITED"), "not a folder");
    EXPECT_THROW(manager.get_save_path(dir.file("a.png")), fs::filesystem_error);
}

}  // namespace
}  // namespace velmora
