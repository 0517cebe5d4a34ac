// The six user settings, safe to read from workers while the window assigns them.
#pragma once

#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace velmora {

// One setting. The value keeps the JSON type it arrived with (a quality written as "80"
// stays a string and is saved back as one); readers convert at the point of use. Reads and
// assignments may come from different threads.
class SettingValue {
public:
    SettingValue(nlohmann::json value) : _value(std::move(value)) {}  // NOLINT: implicit on purpose
    SettingValue(const SettingValue&) = delete;
    SettingValue& operator=(const SettingValue&) = delete;

    SettingValue& operator=(nlohmann::json value);
    nlohmann::json get() const;

    // Number truncated towards zero; a string holding a whole number in decimal also works.
    // Throws std::invalid_argument naming `key` for anything else.
    long long to_integer(const char* key) const;
    // A JSON number; throws std::invalid_argument naming `key` otherwise.
    double to_number(const char* key) const;
    // false, 0, "", null, [] and {} are false; everything else is true.
    bool is_true() const;
    // The string value, or "" when the value is no string.
    std::string text() const;

private:
    mutable std::mutex _mutex;
    nlohmann::json _value;
};

// The six user settings and their file, "settings.json" in the working directory.
class Settings {
public:
    // Loads "settings.json" from the working directory.
    Settings();
    // Loads from `path` instead (tests, tools).
    explicit Settings(std::string path);

    SettingValue jpeg_quality{90};
    SettingValue bg_threshold{30};
    SettingValue save_mode{"desktop"};
    SettingValue remove_metadata{false};
    SettingValue use_lossless{true};
    SettingValue thread_count{4};

    // Resolved against the working directory at every load and save.
    std::string path = "settings.json";

    // Replaces the file whole with the six keys, through a temporary file and a rename.
    // Throws std::system_error with the system's description on failure.
    void save() const;

    // The file's bytes as save() would write them.
    std::string serialize() const;

    // Why the defaults were used although a settings file exists (unreadable, not JSON,
    // not an object); empty when the file was read or did not exist.
    const std::string& load_problem() const { return _load_problem; }

    // Takes the six keys from the text of a settings file; other keys are ignored. Text that
    // is no JSON object leaves every field as it was and sets load_problem().
    void apply_file_text(const std::string& text);

private:
    void load();

    std::string _load_problem;
};

}  // namespace velmora
