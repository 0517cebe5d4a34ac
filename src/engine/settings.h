// The user settings, safe to read from workers while the window assigns them.
#pragma once

#include <mutex>
#include <span>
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

// The user settings and their file, "settings.json" in the working directory: the six
// original keys, then the newer ones of extra_settings().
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

    // The newer settings; each starts at its default from extra_settings().
    SettingValue output_format{nullptr};  // "jpeg", or "keep": non-JPEG sources stay lossless
    SettingValue margin{nullptr};         // pixels of background kept around the content
    SettingValue speck_size{nullptr};     // content smaller than this counts as background
    SettingValue background{nullptr};     // "corners" or "#RRGGBB"
    SettingValue trim_sides{nullptr};     // comma list of top, right, bottom, left
    SettingValue same_box{nullptr};       // one box for the whole batch

    // True when output_format asks to keep non-JPEG sources lossless.
    bool keeps_source_format() const;

    // Resolved against the working directory at every load and save.
    std::string path = "settings.json";

    // The file that load and save use: `path` resolved against the working directory now.
    std::string file_in_use() const;

    // Replaces the file whole with the six keys, followed by the newer ones while any of them
    // differs from its default, through a temporary file and a rename.
    // Throws std::system_error with the system's description on failure.
    void save() const;

    // The file's bytes as save() would write them.
    std::string serialize() const;

    // Why the defaults were used although a settings file exists (unreadable, not JSON,
    // not an object); empty when the file was read or did not exist.
    const std::string& load_problem() const { return _load_problem; }

    // Takes the six keys from the text of a settings file, and the newer keys where their
    // value is valid (an invalid one leaves the default); other keys are ignored. Text that
    // is no JSON object leaves every field as it was and sets load_problem().
    void apply_file_text(const std::string& text);

private:
    void load();
    void reset_extra_settings();

    std::string _load_problem;
};

// One setting beyond the six, declared once: the file, the validation, velmora-trim's option
// and its help all read this row.
struct ExtraSetting {
    const char* key;
    SettingValue Settings::*field;
    nlohmann::json default_value;
    // Whether a value read from the file (or given on the command line) can be used.
    bool (*accepts)(const nlohmann::json& value);
    // velmora-trim's option, or nullptr for none.
    const char* option;
    // The option's value as the help shows it ("jpeg|keep"); nullptr makes the option a
    // flag: --name sets true and --no-name false.
    const char* option_value;
    // The help's description of the option, in English and in Japanese; may hold line breaks.
    const char* option_help;
    const char* option_help_ja;
};

// The newer settings in the order the file lists them after the six.
std::span<const ExtraSetting> extra_settings();

// The value an option's text gives for `setting`: a whole number for numeric settings, the
// text itself otherwise. Throws std::invalid_argument when `accepts` refuses it.
nlohmann::json extra_setting_from_text(const ExtraSetting& setting, const std::string& text);

}  // namespace velmora
