// The file registry and folder registration.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <thread>

#include "engine/file_registry.h"
#include "test_support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

struct FileRegistryTest : ::testing::Test {
    test::TempDir dir;
    FileRegistry registry;

    // A folder under the temp dir holding empty files (and sub-folders) of these names.
    std::string folder_with(const std::string& folder, const std::vector<std::string>& files,
                            const std::vector<std::string>& subfolders = {}) const {
        const fs::path p = dir.path() / folder;
        fs::create_directories(p);
        for (const auto& name : files) test::write_text((p / name).string(), "");
        for (const auto& name : subfolders) fs::create_directory(p / name);
        return p.string();
    }
    static std::string in(const std::string& folder, const std::string& name) {
        return (fs::path(folder) / name).string();
    }
};

TEST_F(FileRegistryTest, FolderEntriesAreFilteredByJpegNameAndTheOutputMarker) {
    const std::string folder = folder_with(
        "photos",
        {"photo_EDITED.jpg", "photo_edited.jpg", "x.JPG", "y.Jpeg", "z.jpeg", "x.png",
         "jpg", "notes.jpg.txt", "EDITED.jpeg"},
        {"a.jpg"});
    EXPECT_EQ(registry.add_folder(folder), 5u);  // what it appended
    const std::vector<std::string> got = registry.files();
    const std::set<std::string> expected = {in(folder, "photo_edited.jpg"), in(folder, "x.JPG"),
                                            in(folder, "y.Jpeg"), in(folder, "z.jpeg"),
                                            in(folder, "a.jpg")};
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), expected);
    EXPECT_EQ(got.size(), expected.size());
}

TEST_F(FileRegistryTest, AFolderWhosePathCarriesTheMarkerRegistersNothing) {
    for (const std::string name : {"UNEDITED_scans", "out/EDITED", "EDITED/inner"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(registry.add_folder(folder_with(name, {"a.jpg", "b.JPEG"})), 0u);
        EXPECT_TRUE(registry.empty());
    }
}

TEST_F(FileRegistryTest, FolderEntriesKeepTheListingOrder) {
    std::vector<std::string> names;
    for (int i = 0; i < 40; ++i) names.push_back("img" + std::to_string((i * 17) % 40) + ".jpg");
    const std::string folder = folder_with("many", names);
    std::vector<std::string> listed;
    for (const auto& e : fs::directory_iterator(folder))
        listed.push_back((fs::path(folder) / e.path().filename()).string());
    // Created out of name order, so a registry that sorted would be caught.
    ASSERT_FALSE(std::is_sorted(listed.begin(), listed.end()));

    registry.add_folder(folder);
    EXPECT_EQ(registry.files(), listed);
}

TEST_F(FileRegistryTest, RegistrationsAppendInOrderAndKeepDuplicates) {
    const std::string folder = folder_with("one", {"only.jpg"});
    registry.add_file("/x/first.png");
    registry.add_folder(folder);
    registry.add_file("/x/first.png");
    registry.add_folder(folder);
    EXPECT_EQ(registry.files(), (std::vector<std::string>{"/x/first.png", in(folder, "only.jpg"),
                                                         "/x/first.png", in(folder, "only.jpg")}));
}

TEST_F(FileRegistryTest, AFolderThatCannotBeListedThrowsAndAppendsNothing) {
    registry.add_file("/x/kept.jpg");
    test::write_text(dir.file("plain.jpg"), "");
    for (const std::string& path : {dir.file("missing"), dir.file("plain.jpg")}) {
        SCOPED_TRACE(path);
        EXPECT_THROW(registry.add_folder(path), fs::filesystem_error);
        EXPECT_EQ(registry.files(), std::vector<std::string>{"/x/kept.jpg"});
    }
}

std::vector<std::uint64_t> ids_of(const std::vector<RegisteredFile>& entries) {
    std::vector<std::uint64_t> ids;
    for (const RegisteredFile& entry : entries) ids.push_back(entry.id);
    return ids;
}

TEST_F(FileRegistryTest, RemoveTakesOutTheGivenRegistrationsOfAPathAndClearEmpties) {
    for (const char* p : {"a", "b", "a", "c"}) registry.add_file(p);
    const std::vector<RegisteredFile> before = registry.entries();
    ASSERT_EQ(before.size(), 4u);
    EXPECT_NE(before[0].id, before[2].id);  // two registrations of one path stay apart

    registry.remove({before[2].id, before[3].id, 999});  // an unknown id is ignored
    EXPECT_EQ(registry.entries(), (std::vector<RegisteredFile>{before[0], before[1]}));
    registry.remove({before[2].id});  // removed already: nothing happens
    EXPECT_EQ(registry.files(), (std::vector<std::string>{"a", "b"}));

    registry.add_file("d");
    EXPECT_GT(registry.entries().back().id, before[3].id);  // ids are never given twice
    registry.clear();
    EXPECT_TRUE(registry.empty());
    EXPECT_TRUE(registry.files().empty());
}

// A batch takes the list as it stands and, when it ends, removes what it took (after a cancel,
// only what it started): entries registered meanwhile wait for the next batch, in their order,
// and one the user removed meanwhile does not make the batch's end hit another.
TEST_F(FileRegistryTest, ABatchsEndRemovesOnlyTheEntriesItTook) {
    for (const char* p : {"a", "b", "c"}) registry.add_file(p);
    const std::vector<RegisteredFile> taken = registry.entries();
    registry.add_file("later");
    registry.remove({taken[1].id});  // "b" removed while the batch runs

    FileRegistry cancelled;
    for (const char* p : {"a", "b", "c"}) cancelled.add_file(p);
    const std::vector<RegisteredFile> cancelled_taken = cancelled.entries();
    cancelled.add_file("later");

    registry.remove(ids_of(taken));
    EXPECT_EQ(registry.files(), std::vector<std::string>{"later"});
    cancelled.remove({cancelled_taken[0].id});  // only "a" had started
    EXPECT_EQ(cancelled.files(), (std::vector<std::string>{"b", "c", "later"}));
}

TEST_F(FileRegistryTest, TheObserverIsToldOfEveryChangeThatChangedSomething) {
    std::vector<RegistryChange> changes;
    registry.set_observer([&](const RegistryChange& change) { changes.push_back(change); });
    const std::string folder = folder_with("two", {"x.jpg", "y.jpg", "z.png"});
    const std::string empty_folder = folder_with("none", {"z.png"});

    registry.add_file("a");
    registry.add_folder(folder);
    registry.add_folder(empty_folder);  // nothing appended: nothing to tell
    registry.remove({12345});
    const std::vector<RegisteredFile> all = registry.entries();
    registry.remove({all[1].id});
    registry.clear();
    registry.clear();
    registry.add_file("b");
    EXPECT_EQ(registry.take_files(), std::vector<std::string>{"b"});

    ASSERT_EQ(changes.size(), 6u);
    EXPECT_EQ(changes[0].added, std::vector<RegisteredFile>{all[0]});
    EXPECT_EQ(changes[1].added, (std::vector<RegisteredFile>{all[1], all[2]}));  // one change a folder
    EXPECT_EQ(changes[2].removed, std::vector<std::uint64_t>{all[1].id});
    EXPECT_EQ(changes[3].removed, (std::vector<std::uint64_t>{all[0].id, all[2].id}));
    ASSERT_EQ(changes[4].added.size(), 1u);
    EXPECT_EQ(changes[4].added[0].path, "b");
    EXPECT_EQ(changes[5].removed, std::vector<std::uint64_t>{changes[4].added[0].id});
    for (const std::size_t i : {0u, 1u, 4u}) EXPECT_TRUE(changes[i].removed.empty());
    for (const std::size_t i : {2u, 3u, 5u}) EXPECT_TRUE(changes[i].added.empty());

    // An observer set later first hears the entries already there.
    std::vector<RegistryChange> late;
    registry.add_file("c");
    registry.set_observer([&](const RegistryChange& change) { late.push_back(change); });
    ASSERT_EQ(late.size(), 1u);
    EXPECT_EQ(late[0].added, registry.entries());
}

// The window registers on its thread while a batch's end removes on another: replaying the
// changes in the order the observer heard them must give the list as it is.
TEST_F(FileRegistryTest, ChangesFromSeveralThreadsReachTheObserverInTheOrderMade) {
    std::vector<RegisteredFile> replayed;
    registry.set_observer([&](const RegistryChange& change) {
        replayed.insert(replayed.end(), change.added.begin(), change.added.end());
        std::erase_if(replayed, [&](const RegisteredFile& entry) {
            return std::find(change.removed.begin(), change.removed.end(), entry.id) != change.removed.end();
        });
    });
    constexpr int kRounds = 300;
    std::thread registering([&] {
        for (int i = 0; i < kRounds; ++i) {
            registry.add_file("f" + std::to_string(i));
            if (i % 50 == 49) registry.clear();
        }
    });
    std::thread batches([&] {
        for (int i = 0; i < kRounds; ++i) {
            const std::vector<RegisteredFile> taken = registry.entries();
            if (!taken.empty()) registry.remove({taken.front().id, taken.back().id});
        }
    });
    registering.join();
    batches.join();
    EXPECT_EQ(replayed, registry.entries());
}

}  // namespace
}  // namespace velmora
