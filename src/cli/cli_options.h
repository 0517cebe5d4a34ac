// velmora-trim's command line: options that override the settings for one run, and the paths.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora {

class Settings;

// The language of the command's own help and usage errors: English, or Japanese when the
// user's locale is Japanese (user_prefers_japanese()). The log is Japanese either way.
enum class CliLanguage { English, Japanese };

// What velmora-trim was asked to do. Every unset override leaves the loaded setting alone.
struct CliOptions {
    bool help = false;
    bool version = false;
    std::optional<long long> threshold;
    std::optional<long long> quality;
    std::optional<long long> threads;
    std::optional<std::string> save_mode;  // "desktop" or "local"
    std::optional<bool> lossless;
    std::optional<bool> strip_metadata;
    // The newer settings' options, as (key, value) in the order given; see extra_settings().
    std::vector<std::pair<std::string, nlohmann::json>> setting_overrides;
    std::vector<std::string> paths;  // in the order given

    // How the run talks to scripts; none of these touch the settings.
    bool dry_run = false;
    std::optional<std::string> report;   // JSON Lines file, "-" for standard output
    std::vector<std::string> files_from;  // path lists, "-" for standard input, read after `paths`
    bool null_separated = false;          // the lists are NUL-separated, not one path a line
    std::optional<bool> progress;         // unset: shown when standard error is a terminal
    bool quiet = false;                   // no log on standard output
};

// A command line that cannot be run; what() is one line for standard error.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Parses the arguments after the program name. --help / -h and --version end parsing at
// once; "--" makes
// every later argument a path. Throws UsageError for an unknown option, a missing or bad
// value, or neither a path nor a path list.
CliOptions parse_cli_options(const std::vector<std::string>& args,
                             CliLanguage language = CliLanguage::English);

// Puts the overrides into `settings` for this run; nothing is saved.
void apply_cli_options(const CliOptions& options, Settings& settings);

// The text --help prints.
std::string cli_usage(CliLanguage language = CliLanguage::English);

// The usage error's line for standard error: the program's name, the message and a pointer
// to --help.
std::string usage_error_line(const UsageError& error, CliLanguage language);

// The line for a report file that cannot be written, for standard error.
std::string report_error_line(const std::string& report, const std::string& reason, CliLanguage language);

// The line --version prints: the program's name and version.
std::string cli_version();

}  // namespace velmora
