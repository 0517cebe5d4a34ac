// The output location policy.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "engine/output_format.h"

namespace velmora {

class Settings;

// Decides where each output goes: the "EDITED" folder on the desktop (desktop_directory, of
// the platform layer) or beside the source (inside the registered folder while one is set).
class SaveManager {
public:
    explicit SaveManager(Settings& settings) : _settings(settings) {}

    // The output path for `source` written as `format`; creates the output folder (and its
    // parents) on the way. Throws std::filesystem::filesystem_error when the folder cannot
    // be created.
    std::string get_save_path(const std::string& source, OutputFormat format = OutputFormat::Jpeg);
    // The same path, creating nothing (a dry run's answer).
    std::string output_path(const std::string& source,
                            OutputFormat format = OutputFormat::Jpeg) const;

    void set_folder(const std::string& folder);
    void reset();
    std::string current_folder() const;

private:
    Settings& _settings;
    mutable std::mutex _mutex;
    std::string _current_folder;
};

// The source's base name without its last extension, plus `extension` ("a.b.c.png" ->
// "a.b.c.jpg", ".profile" -> ".profile.jpg").
std::string output_file_name(const std::string& source, std::string_view extension = ".jpg");

}  // namespace velmora
