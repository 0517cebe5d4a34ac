// The output location policy.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "engine/output_format.h"

namespace velmora {

class Settings;

// Decides where each output goes: the "EDITED" folder on the desktop (desktop_directory, of
// the platform layer) or beside the source (inside the registered folder while one is set).
class SaveManager {
public:
    // The folder set by registration, and how many folder registrations led to it.
    struct Folder {
        std::string path;
        std::uint64_t registrations = 0;
    };

    explicit SaveManager(Settings& settings) : _settings(settings) {}
    // A batch's own manager: it saves under `start` (another manager's folder() when the batch
    // starts), whatever is registered there meanwhile; the save mode is still read as it goes.
    SaveManager(Settings& settings, Folder start)
        : _settings(settings), _current_folder(std::move(start.path)), _registrations(start.registrations) {}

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
    Folder folder() const;
    // A batch that started every file has ended: clears the folder, unless one was registered
    // after `start` was taken (its files wait for the next batch, under that folder).
    void reset_unless_registered_since(const Folder& start);

private:
    Settings& _settings;
    mutable std::mutex _mutex;  // guards the two below
    std::string _current_folder;
    std::uint64_t _registrations = 0;
};

// The source's base name without its last extension, plus `extension` ("a.b.c.png" ->
// "a.b.c.jpg", ".profile" -> ".profile.jpg").
std::string output_file_name(const std::string& source, std::string_view extension = ".jpg");

}  // namespace velmora
