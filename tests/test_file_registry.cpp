// The file registry and folder registration.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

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
    registry.add_folder(folder);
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
        registry.add_folder(folder_with(name, {"a.jpg", "b.JPEG"}));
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

TEST_F(FileRegistryTest, RemoveFirstTakesTheFinishedEntriesAndClearEmpties) {
    for (const char* p : {"a", "b", "c"}) registry.add_file(p);
    registry.remove_first(2);
    EXPECT_EQ(registry.files(), std::vector<std::string>{"c"});
    registry.remove_first(5);
    EXPECT_TRUE(registry.empty());
    registry.add_file("d");
    registry.clear();
    EXPECT_TRUE(registry.files().empty());
}

TEST_F(FileRegistryTest, ReplaceFirstPutsTheKeptEntriesBeforeTheOnesAddedMeanwhile) {
    for (const char* p : {"a", "b", "c", "later"}) registry.add_file(p);
    registry.replace_first(3, {"b", "c"});
    EXPECT_EQ(registry.files(), (std::vector<std::string>{"b", "c", "later"}));
    registry.replace_first(3, {});
    EXPECT_TRUE(registry.empty());
    registry.replace_first(2, {"x"});  // taking more than there are empties the list first
    EXPECT_EQ(registry.files(), std::vector<std::string>{"x"});
}

}  // namespace
}  // namespace velmora
