// Settings: defaults, odd files, conversions, atomic saves.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <unistd.h>

#include "engine/settings.h"
#include "test_support.h"

namespace velmora {
namespace {

using test::TempDir;

constexpr const char* kDefaultFile =
    "{\n"
    "    \"jpeg_quality\": 90,\n"
    "    \"bg_threshold\": 30,\n"
    "    \"save_mode\": \"desktop\",\n"
    "    \"remove_metadata\": false,\n"
    "    \"use_lossless\": true,\n"
    "    \"thread_count\": 4\n"
    "}";

TEST(Settings, MissingFileGivesDefaultsAndWritesNothing) {
    TempDir dir;
    Settings s(dir.file("settings.json"));
    EXPECT_EQ(s.jpeg_quality.get(), 90);
    EXPECT_EQ(s.bg_threshold.get(), 30);
    EXPECT_EQ(s.save_mode.get(), "desktop");
    EXPECT_EQ(s.remove_metadata.get(), false);
    EXPECT_EQ(s.use_lossless.get(), true);
    EXPECT_EQ(s.thread_count.get(), 4);
    EXPECT_TRUE(s.load_problem().empty());
    EXPECT_FALSE(std::filesystem::exists(dir.file("settings.json")));
}

TEST(Settings, DefaultsSaveToTheExactLayout) {
    TempDir dir;
    Settings s(dir.file("settings.json"));
    s.save();
    EXPECT_EQ(test::read_text(dir.file("settings.json")), kDefaultFile);
}

TEST(Settings, OneKeyFileKeepsOtherDefaultsAndSavesAllSix) {
    TempDir dir;
    test::write_text(dir.file("settings.json"), R"({"bg_threshold": 10, "colour": "red"})");
    Settings s(dir.file("settings.json"));
    EXPECT_EQ(s.bg_threshold.get(), 10);
    EXPECT_EQ(s.jpeg_quality.get(), 90);
    s.save();
    std::string expected = kDefaultFile;
    expected.replace(expected.find("30"), 2, "10");
    EXPECT_EQ(test::read_text(dir.file("settings.json")), expected);  // "colour" dropped
}

TEST(Settings, ValuesKeepTheirJsonTypeAndNonAsciiIsEscaped) {
    TempDir dir;
    test::write_text(dir.file("settings.json"),
                     R"({"jpeg_quality": "80", "thread_count": 2.9, "save_mode": "デスク",)"
                     R"( "remove_metadata": [1, {"a": null}], "use_lossless": 0})");
    Settings s(dir.file("settings.json"));
    s.save();
    EXPECT_EQ(test::read_text(dir.file("settings.json")),
              "{\n"
              "    \"jpeg_quality\": \"80\",\n"
              "    \"bg_threshold\": 30,\n"
              "    \"save_mode\": \"\\u30c7\\u30b9\\u30af\",\n"
              "    \"remove_metadata\": [\n"
              "        1,\n"
              "        {\n"
              "            \"a\": null\n"
              "        }\n"
              "    ],\n"
              "    \"use_lossless\": 0,\n"
              "    \"thread_count\": 2.9\n"
              "}");
    // Consumers convert at the point of use.
    EXPECT_EQ(s.jpeg_quality.to_integer("jpeg_quality"), 80);
    EXPECT_EQ(s.thread_count.to_integer("thread_count"), 2);
    EXPECT_TRUE(s.remove_metadata.is_true());
    EXPECT_FALSE(s.use_lossless.is_true());
}

TEST(Settings, ConversionsRejectWhatIsNoNumber) {
    TempDir dir;
    Settings s(dir.file("settings.json"));
    s.thread_count = "many";
    EXPECT_THROW(s.thread_count.to_integer("thread_count"), std::invalid_argument);
    s.thread_count = " 3 ";
    EXPECT_EQ(s.thread_count.to_integer("thread_count"), 3);
    s.bg_threshold = "30";
    EXPECT_THROW(s.bg_threshold.to_number("bg_threshold"), std::invalid_argument);
    s.bg_threshold = 12.5;
    EXPECT_DOUBLE_EQ(s.bg_threshold.to_number("bg_threshold"), 12.5);
}

TEST(Settings, UnusableFilesFallBackToDefaultsWithAReason) {
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"not JSON", "{\"jpeg_quality\": 80,"},
        {"not an object", "[1, 2, 3]"},
        {"empty", ""},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        TempDir dir;
        test::write_text(dir.file("settings.json"), text);
        Settings s(dir.file("settings.json"));
        EXPECT_EQ(s.jpeg_quality.get(), 90);
        EXPECT_FALSE(s.load_problem().empty());
    }
    TempDir dir;  // a folder where the file should be cannot be read
    std::filesystem::create_directory(dir.file("settings.json"));
    Settings s(dir.file("settings.json"));
    EXPECT_EQ(s.thread_count.get(), 4);
    EXPECT_FALSE(s.load_problem().empty());
}

TEST(Settings, FailedSaveThrowsAndLeavesNoPartialFile) {
    TempDir dir;
    Settings missing_folder(dir.file("nowhere/settings.json"));
    EXPECT_THROW(missing_folder.save(), std::system_error);

    // A folder in the file's place: the rename fails and the temporary is cleaned up.
    std::filesystem::create_directory(dir.file("settings.json"));
    Settings blocked(dir.file("settings.json"));
    try {
        blocked.save();
        FAIL() << "save over a folder succeeded";
    } catch (const std::system_error& e) {
        EXPECT_NE(std::string(e.what()).find("settings.json"), std::string::npos);
    }
    std::size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        (void)entry;
        ++entries;
    }
    EXPECT_EQ(entries, 1u);  // the settings.json folder and no leftover temporary
}

TEST(Settings, DefaultConstructorUsesTheWorkingDirectory) {
    TempDir dir;
    test::write_text(dir.file("settings.json"), R"({"jpeg_quality": 55})");
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    {
        Settings s;
        EXPECT_EQ(s.jpeg_quality.get(), 55);
        s.thread_count = 8;
        s.save();
    }
    std::filesystem::current_path(previous);
    EXPECT_NE(test::read_text(dir.file("settings.json")).find("\"thread_count\": 8"),
              std::string::npos);
}

// Workers read fields for every file while the window assigns them.
TEST(Settings, FieldsCanBeReadWhileAnotherThreadAssigns) {
    TempDir dir;
    Settings s(dir.file("settings.json"));
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        long long sum = 0;
        while (!stop) {
            sum += s.bg_threshold.to_integer("bg_threshold");
            sum += s.save_mode.text().size();
        }
        EXPECT_GE(sum, 0);
    });
    for (int i = 0; i < 2000; ++i) {
        s.bg_threshold = i % 120 + 1;
        s.save_mode = (i % 2) ? "local" : "desktop";
    }
    stop = true;
    reader.join();
}

}  // namespace
}  // namespace velmora
