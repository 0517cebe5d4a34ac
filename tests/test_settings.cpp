// Settings: defaults, odd files, conversions, atomic saves.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <unistd.h>

#include "engine/platform/files.h"
#include "engine/platform/system.h"
#include "engine/program_dir.h"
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

TEST(Settings, TheFileInUseIsNamedAbsolute) {
    TempDir dir;
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    const std::string relative = Settings().file_in_use();
    const std::string expected = (std::filesystem::current_path() / "settings.json").string();
    std::filesystem::current_path(previous);
    EXPECT_EQ(relative, expected);
    EXPECT_EQ(Settings(dir.file("settings.json")).file_in_use(), dir.file("settings.json"));
}

// ---------------------------------------------------------------- where the window keeps them

// A program folder of its own, and the user's settings folder of the platform layer moved into
// the test's folder (XDG_CONFIG_HOME on Linux, APPDATA on Windows).
struct WindowSettingsFile : ::testing::Test {
    TempDir dir;
    const std::filesystem::path program = dir.path() / "program";
    test::ScopedEnv config{file_names_are_bytes() ? "XDG_CONFIG_HOME" : "APPDATA",
                           dir.file("config")};
    const std::filesystem::path user_file =
        utf8_path(user_settings_folder()) / "settings.json";

    WindowSettingsFile() { std::filesystem::create_directories(program); }
};

TEST_F(WindowSettingsFile, WithoutTheInstalledMarkerItIsTheWorkingDirectorys) {
    EXPECT_FALSE(is_installed_program(program.string()));
    EXPECT_EQ(window_settings_path(program.string()), "settings.json");
    // A folder at the marker's name is no marker.
    std::filesystem::create_directory(program / kInstalledMarker);
    EXPECT_FALSE(is_installed_program(program.string()));
    EXPECT_EQ(window_settings_path(program.string()), "settings.json");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "config"));
}

TEST_F(WindowSettingsFile, InstalledItIsTheUsersOwnWhateverTheWorkingDirectory) {
    test::write_text((program / kInstalledMarker).string(), "installed\n");
    EXPECT_TRUE(is_installed_program(program.string()));
    EXPECT_EQ(user_file.parent_path().parent_path(), dir.path() / "config");

    // Started in a folder of pictures that holds a settings.json of its own: not read, not
    // written.
    const std::filesystem::path pictures = dir.path() / "pictures";
    std::filesystem::create_directories(pictures);
    test::write_text((pictures / "settings.json").string(), R"({"jpeg_quality": 20})");
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(pictures);
    const std::string path = window_settings_path(program.string());
    std::filesystem::current_path(previous);
    EXPECT_EQ(path, user_file.string());
    // Its folder is there for the first save.
    EXPECT_TRUE(std::filesystem::is_directory(user_file.parent_path()));

    Settings first(path);
    EXPECT_EQ(first.jpeg_quality.get(), 90);
    first.jpeg_quality = 75;
    first.save();
    EXPECT_EQ(Settings(path).jpeg_quality.get(), 75);
    EXPECT_EQ(Settings(path).file_in_use(), user_file.string());
    EXPECT_EQ(test::read_text((pictures / "settings.json").string()), R"({"jpeg_quality": 20})");
}

// An earlier install kept the window's settings in the home folder (the menu's working
// directory): the first installed start takes them over, and later ones keep their own.
TEST_F(WindowSettingsFile, InstalledItTakesOverTheHomeFoldersSettingsOnce) {
    test::write_text((program / kInstalledMarker).string(), "installed\n");
    const std::filesystem::path home = dir.path() / "home";
    std::filesystem::create_directories(home);
    const test::ScopedEnv home_env{file_names_are_bytes() ? "HOME" : "USERPROFILE", home.string()};
    const std::string earlier = (home / "settings.json").string();
    test::write_text(earlier, R"({"jpeg_quality": 42})");

    const std::string path = window_settings_path(program.string());
    EXPECT_EQ(Settings(path).jpeg_quality.get(), 42);
    {
        Settings mine(path);
        mine.jpeg_quality = 77;
        mine.save();
    }
    test::write_text(earlier, R"({"jpeg_quality": 13})");
    EXPECT_EQ(Settings(window_settings_path(program.string())).jpeg_quality.get(), 77);
    EXPECT_EQ(test::read_text(earlier), R"({"jpeg_quality": 13})");
}

// ---------------------------------------------------------------- the newer settings

// `text` with the line breaks settings.json has on this platform (CR LF on Windows).
std::string platform_breaks(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '\n') out += text_line_break();
        else out += c;
    }
    return out;
}

// kDefaultFile with the newer keys after the six, holding `values` in the table's order.
std::string file_with_extra_keys(const std::vector<std::string>& values) {
    std::string text = kDefaultFile;
    text.replace(text.rfind("\n}"), 2, ",\n");
    const char* keys[] = {"output_format", "margin", "speck_size", "background", "trim_sides",
                          "same_box"};
    for (std::size_t i = 0; i < values.size(); ++i) {
        text += std::string("    \"") + keys[i] + "\": " + values[i];
        text += i + 1 < values.size() ? ",\n" : "\n";
    }
    return platform_breaks(text + "}");
}

const std::vector<std::string> kExtraDefaults = {"\"jpeg\"", "0", "0", "\"corners\"",
                                                 "\"top,right,bottom,left\"", "false"};

void expect_newer_settings_at_defaults(const Settings& s) {
    for (const ExtraSetting& row : extra_settings())
        EXPECT_EQ((s.*row.field).get(), row.default_value) << row.key;
}

TEST(SettingsBeyondTheSix, AtTheirDefaultsTheFileIsTheSixKeysByteForByte) {
    TempDir dir;
    Settings s(dir.file("settings.json"));
    EXPECT_EQ(s.output_format.get(), "jpeg");
    EXPECT_EQ(s.margin.get(), 0);
    EXPECT_EQ(s.speck_size.get(), 0);
    EXPECT_EQ(s.background.get(), "corners");
    EXPECT_EQ(s.trim_sides.get(), "top,right,bottom,left");
    EXPECT_EQ(s.same_box.get(), false);
    EXPECT_FALSE(s.keeps_source_format());
    s.save();
    EXPECT_EQ(test::read_text(dir.file("settings.json")), platform_breaks(kDefaultFile));

    // A file that lists them at their defaults is written back without them.
    test::write_text(dir.file("settings.json"), file_with_extra_keys(kExtraDefaults));
    Settings reread(dir.file("settings.json"));
    reread.save();
    EXPECT_EQ(test::read_text(dir.file("settings.json")), platform_breaks(kDefaultFile));
}

TEST(SettingsBeyondTheSix, OneChangedKeyWritesThemAllAfterTheSixAndReadsBack) {
    const std::vector<std::pair<const char*, nlohmann::json>> changes = {
        {"output_format", "keep"},  {"margin", 12},      {"speck_size", "3"},
        {"background", "#FFfF00"},  {"trim_sides", "left, top"}, {"same_box", true},
    };
    for (std::size_t i = 0; i < changes.size(); ++i) {
        const auto& [key, value] = changes[i];
        SCOPED_TRACE(key);
        TempDir dir;
        Settings s(dir.file("settings.json"));
        s.*extra_settings()[i].field = value;
        s.save();
        std::vector<std::string> expected = kExtraDefaults;
        expected[i] = value.dump();
        EXPECT_EQ(test::read_text(dir.file("settings.json")), file_with_extra_keys(expected));

        Settings reread(dir.file("settings.json"));
        EXPECT_EQ((reread.*extra_settings()[i].field).get(), value);  // a string stays a string
        EXPECT_TRUE(reread.load_problem().empty());
    }
}

TEST(SettingsBeyondTheSix, InvalidOrMissingValuesReadAsTheDefault) {
    TempDir dir;
    test::write_text(dir.file("settings.json"),
                     R"({"output_format": "png", "margin": -1, "speck_size": 2.5,)"
                     R"( "background": "#12345", "trim_sides": "top,top", "same_box": "yes",)"
                     R"( "jpeg_quality": "80"})");
    Settings s(dir.file("settings.json"));
    expect_newer_settings_at_defaults(s);
    EXPECT_EQ(s.jpeg_quality.get(), "80");  // the six keep taking values as they stand

    const std::vector<std::pair<const char*, nlohmann::json>> refused = {
        {"margin", "1e3"}, {"margin", 1000001}, {"margin", nullptr}, {"trim_sides", ""},
        {"trim_sides", "top,"}, {"trim_sides", "up"}, {"background", "red"},
        {"background", "#12345G"}, {"output_format", "KEEP"}, {"same_box", 1},
    };
    for (const auto& [key, value] : refused) {
        SCOPED_TRACE(std::string(key) + " " + value.dump());
        Settings t(dir.file("missing.json"));
        t.apply_file_text(nlohmann::json{{key, value}}.dump());
        expect_newer_settings_at_defaults(t);
    }
}

// What today's reader of the six keys does with a newer file: exactly what it did before
// the newer keys existed with any unknown key.
TEST(SettingsBeyondTheSix, AReaderOfTheSixDropsThem) {
    TempDir dir;
    Settings newer(dir.file("settings.json"));
    newer.output_format = "keep";
    newer.same_box = true;
    newer.jpeg_quality = 75;
    newer.save();

    const nlohmann::json doc = nlohmann::json::parse(test::read_text(dir.file("settings.json")));
    nlohmann::json six;
    for (const char* key : {"jpeg_quality", "bg_threshold", "save_mode", "remove_metadata",
                            "use_lossless", "thread_count"})
        six[key] = doc.at(key);
    EXPECT_EQ(doc.size(), six.size() + extra_settings().size());

    Settings older_view(dir.file("other.json"));
    older_view.apply_file_text(six.dump());
    older_view.save();
    std::string expected = kDefaultFile;
    expected.replace(expected.find("90"), 2, "75");
    EXPECT_EQ(test::read_text(dir.file("other.json")), platform_breaks(expected));
}

TEST(SettingsBeyondTheSix, OptionTextsBecomeTypedValues) {
    const auto row = [](const char* key) -> const ExtraSetting& {
        for (const ExtraSetting& r : extra_settings())
            if (std::string(r.key) == key) return r;
        throw std::logic_error(key);
    };
    EXPECT_EQ(extra_setting_from_text(row("output_format"), "keep"), "keep");
    EXPECT_EQ(extra_setting_from_text(row("margin"), "7"), 7);
    EXPECT_EQ(extra_setting_from_text(row("trim_sides"), "bottom"), "bottom");
    EXPECT_THROW(extra_setting_from_text(row("output_format"), "png"), std::invalid_argument);
    EXPECT_THROW(extra_setting_from_text(row("margin"), "-2"), std::invalid_argument);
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
