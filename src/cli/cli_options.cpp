// velmora-trim's option parser.
#include "cli/cli_options.h"

#include <charconv>

#include "engine/settings.h"

namespace velmora {
namespace {

long long parse_integer(const std::string& option, const std::string& text) {
    long long value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end)
        throw UsageError("option " + option + " needs a whole number, not '" + text + "'");
    return value;
}

std::string parse_mode(const std::string& option, const std::string& text) {
    if (text != "desktop" && text != "local")
        throw UsageError("option " + option + " needs desktop or local, not '" + text + "'");
    return text;
}

std::string parse_file_name(const std::string& option, const std::string& text) {
    if (text.empty()) throw UsageError("option " + option + " needs a file name, not ''");
    return text;
}

bool takes_value(const std::string& name) {
    return name == "--threshold" || name == "--quality" || name == "--threads" ||
           name == "--mode" || name == "--report" || name == "--files-from";
}

void set_value(CliOptions& options, const std::string& name, const std::string& value) {
    if (name == "--threshold") options.threshold = parse_integer(name, value);
    else if (name == "--quality") options.quality = parse_integer(name, value);
    else if (name == "--threads") options.threads = parse_integer(name, value);
    else if (name == "--report") options.report = parse_file_name(name, value);
    else if (name == "--files-from") options.files_from.push_back(parse_file_name(name, value));
    else options.save_mode = parse_mode(name, value);
}

bool is_flag(const std::string& name) {
    return name == "--lossless" || name == "--no-lossless" || name == "--strip-metadata" ||
           name == "--keep-metadata" || name == "--dry-run" || name == "-0" ||
           name == "--null" || name == "--progress" || name == "--no-progress" ||
           name == "--quiet" || name == "-q";
}

void set_flag(CliOptions& options, const std::string& name) {
    if (name == "--lossless") options.lossless = true;
    else if (name == "--no-lossless") options.lossless = false;
    else if (name == "--dry-run") options.dry_run = true;
    else if (name == "-0" || name == "--null") options.null_separated = true;
    else if (name == "--progress") options.progress = true;
    else if (name == "--no-progress") options.progress = false;
    else if (name == "--quiet" || name == "-q") options.quiet = true;
    else options.strip_metadata = name == "--strip-metadata";
}

bool is_option(const std::string& arg) { return arg.size() > 1 && arg[0] == '-'; }

// The newer setting whose option `name` is, with whether it is the flag's --no- form.
struct ExtraOption {
    const ExtraSetting* setting = nullptr;
    bool negated = false;
};

ExtraOption find_extra_option(const std::string& name) {
    for (const ExtraSetting& row : extra_settings()) {
        if (!row.option) continue;
        const std::string option = row.option;
        if (name == option) return {&row, false};
        if (!row.option_value && name == "--no-" + option.substr(2)) return {&row, true};
    }
    return {};
}

// Applies a newer setting's option; the value is the one after the name, if it takes one.
void set_extra_option(CliOptions& options, const ExtraOption& found, const std::string& name,
                      const std::optional<std::string>& value) {
    const ExtraSetting& row = *found.setting;
    if (!row.option_value) {
        if (value) throw UsageError("option " + name + " takes no value");
        options.setting_overrides.emplace_back(row.key, !found.negated);
        return;
    }
    if (!value) throw UsageError("option " + name + " needs a value");
    try {
        options.setting_overrides.emplace_back(row.key, extra_setting_from_text(row, *value));
    } catch (const std::invalid_argument&) {
        throw UsageError("option " + name + " needs " + row.option_value + ", not '" + *value +
                         "'");
    }
}

// The help's lines for the newer settings' options, aligned with the others.
std::string extra_options_help() {
    constexpr std::size_t kDescriptionColumn = 29;
    std::string out;
    for (const ExtraSetting& row : extra_settings()) {
        if (!row.option) continue;
        std::string head = std::string("  ") + row.option;
        if (row.option_value) head += std::string(" ") + row.option_value;
        else head += ", --no-" + std::string(row.option + 2);
        head += head.size() < kDescriptionColumn - 1 ? std::string(kDescriptionColumn - head.size(), ' ')
                                                     : "\n" + std::string(kDescriptionColumn, ' ');
        std::string help = row.option_help;
        for (std::size_t at = help.find('\n'); at != std::string::npos; at = help.find('\n', at + 1))
            help.insert(at + 1, std::string(kDescriptionColumn, ' '));
        out += head + help + "\n";
    }
    return out;
}

}  // namespace

CliOptions parse_cli_options(const std::vector<std::string>& args) {
    CliOptions options;
    bool only_paths = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (only_paths || !is_option(arg)) {
            options.paths.push_back(arg);
            continue;
        }
        if (arg == "--") {
            only_paths = true;
            continue;
        }
        if (arg == "--help" || arg == "-h") {
            options.help = true;
            return options;
        }
        if (arg == "--version") {
            options.version = true;
            return options;
        }
        const std::size_t eq = arg.find('=');
        const std::string name = arg.substr(0, eq);
        if (const ExtraOption extra = find_extra_option(name); extra.setting) {
            std::optional<std::string> value;
            if (eq != std::string::npos) value = arg.substr(eq + 1);
            else if (extra.setting->option_value && i + 1 < args.size()) value = args[++i];
            set_extra_option(options, extra, name, value);
        } else if (takes_value(name)) {
            if (eq != std::string::npos) {
                set_value(options, name, arg.substr(eq + 1));
            } else {
                if (i + 1 == args.size()) throw UsageError("option " + name + " needs a value");
                set_value(options, name, args[++i]);
            }
        } else if (is_flag(name)) {
            if (eq != std::string::npos) throw UsageError("option " + name + " takes no value");
            set_flag(options, name);
        } else {
            throw UsageError("unknown option " + name);
        }
    }
    if (options.paths.empty() && options.files_from.empty()) throw UsageError("no PATH given");
    return options;
}

void apply_cli_options(const CliOptions& options, Settings& settings) {
    if (options.threshold) settings.bg_threshold = *options.threshold;
    if (options.quality) settings.jpeg_quality = *options.quality;
    if (options.threads) settings.thread_count = *options.threads;
    if (options.save_mode) settings.save_mode = *options.save_mode;
    if (options.lossless) settings.use_lossless = *options.lossless;
    if (options.strip_metadata) settings.remove_metadata = *options.strip_metadata;
    for (const auto& [key, value] : options.setting_overrides) {
        for (const ExtraSetting& row : extra_settings()) {
            if (key == row.key) settings.*row.field = value;
        }
    }
}

namespace {

std::string cli_usage_head() {
    return "Usage: velmora-trim [OPTIONS] PATH...\n"
           "       velmora-trim [OPTIONS] --files-from LIST [PATH...]\n"
           "Trims the uniform margin off every image and saves each as a JPEG (with --format keep,\n"
           "other sources as PNG) in a folder EDITED.\n"
           "A folder PATH adds the JPEG files in it (names containing EDITED are skipped) and, in\n"
           "local mode, takes the outputs; any other PATH is processed as one file.\n"
           "Settings come from settings.json in the working directory; options override them for\n"
           "this run only and are never saved.\n"
           "\n"
           "Options:\n"
           "  --threshold N              colour difference that counts as content\n"
           "  --quality N                JPEG quality of re-encoded outputs (1-100)\n"
           "  --mode desktop|local       save to EDITED on the desktop or beside the sources\n"
           "  --lossless, --no-lossless  cut JPEG sources with jpegtran, or always re-encode\n"
           "  --strip-metadata, --keep-metadata\n"
           "                             drop or keep metadata of re-encoded outputs\n"
           "  --threads N                worker threads (at most the number of cores)\n";
}

std::string cli_usage_tail() {
    return
           "  --dry-run                  decode and measure every file and log the box, the\n"
           "                             jpegtran box and the output path; write nothing but\n"
           "                             the report\n"
           "  --report FILE              one JSON object per line per file, as each file ends;\n"
           "                             FILE - writes it to standard output (the log then goes\n"
           "                             to standard error)\n"
           "  --files-from LIST          read further PATHs from LIST, one a line (- for\n"
           "                             standard input), after the PATH arguments; repeatable\n"
           "  -0, --null                 the lists are NUL-separated (find -print0)\n"
           "  --progress, --no-progress  show or hide the progress line on standard error\n"
           "                             (shown by default when it is a terminal)\n"
           "  -q, --quiet                no log; the report, the progress and the exit status stay\n"
           "  -h, --help                 show this help and exit\n"
           "  --version                  show the name and version and exit\n"
           "  --                         every later argument is a PATH\n"
           "Options also take the form --option=VALUE.\n"
           "\n"
           "Exit status: 0 every file saved (or measured, with --dry-run), 1 a file or the batch\n"
           "failed, a folder or a list could not be read, or the report could not be written,\n"
           "2 usage error.\n";
}

}  // namespace

std::string cli_usage() {
    return cli_usage_head() + extra_options_help() + cli_usage_tail();
}

std::string cli_version() { return "velmora-trim " VELMORA_VERSION "\n"; }

}  // namespace velmora
