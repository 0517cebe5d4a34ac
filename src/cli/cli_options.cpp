// velmora-trim's option parser.
#include "cli/cli_options.h"

#include <charconv>

#include "engine/settings.h"

namespace velmora {
namespace {

// The command's own texts in each language: %1 is the option, %2 the value given (or, for
// needs_given_value, the form a value must have and %3 the value given).
struct CliTexts {
    const char* needs_whole_number;
    const char* needs_mode;
    const char* needs_file_name;
    const char* needs_value;
    const char* takes_no_value;
    const char* unknown_option;
    const char* no_path;
    const char* see_help;
    const char* cannot_write_report;
    const char* needs_given_value;
};
constexpr CliTexts kEnglish = {
    "option %1 needs a whole number, not '%2'",
    "option %1 needs desktop or local, not '%2'",
    "option %1 needs a file name, not ''",
    "option %1 needs a value",
    "option %1 takes no value",
    "unknown option %1",
    "no PATH given",
    " (see --help)",
    "cannot write the report %1: %2",
    "option %1 needs %2, not '%3'",
};
constexpr CliTexts kJapanese = {
    "オプション %1 には整数を指定してください（指定された値: '%2'）",
    "オプション %1 には desktop か local を指定してください（指定された値: '%2'）",
    "オプション %1 にはファイル名を指定してください（空です）",
    "オプション %1 には値が必要です",
    "オプション %1 は値を取りません",
    "不明なオプション %1 です",
    "PATH が指定されていません",
    "（--help を参照）",
    "レポート %1 を書き込めません: %2",
    "オプション %1 には %2 を指定してください（指定された値: '%3'）",
};

const CliTexts& texts(CliLanguage language) {
    return language == CliLanguage::Japanese ? kJapanese : kEnglish;
}

// `format` with %1, %2 and %3 replaced.
std::string filled(const char* format, const std::string& first, const std::string& second = {},
                   const std::string& third = {}) {
    std::string text;
    for (const char* c = format; *c; ++c) {
        if (c[0] == '%' && c[1] >= '1' && c[1] <= '3') {
            text += c[1] == '1' ? first : c[1] == '2' ? second : third;
            ++c;
        } else {
            text += *c;
        }
    }
    return text;
}

struct Parser {
    const CliTexts& texts;

    long long parse_integer(const std::string& option, const std::string& text) const {
        long long value = 0;
        const char* end = text.data() + text.size();
        const auto [ptr, ec] = std::from_chars(text.data(), end, value);
        if (text.empty() || ec != std::errc() || ptr != end)
            throw UsageError(filled(texts.needs_whole_number, option, text));
        return value;
    }

    std::string parse_mode(const std::string& option, const std::string& text) const {
        if (text != "desktop" && text != "local") throw UsageError(filled(texts.needs_mode, option, text));
        return text;
    }

    std::string parse_file_name(const std::string& option, const std::string& text) const {
        if (text.empty()) throw UsageError(filled(texts.needs_file_name, option));
        return text;
    }

    void set_value(CliOptions& options, const std::string& name, const std::string& value) const {
        if (name == "--threshold") options.threshold = parse_integer(name, value);
        else if (name == "--quality") options.quality = parse_integer(name, value);
        else if (name == "--threads") options.threads = parse_integer(name, value);
        else if (name == "--report") options.report = parse_file_name(name, value);
        else if (name == "--files-from") options.files_from.push_back(parse_file_name(name, value));
        else options.save_mode = parse_mode(name, value);
    }
};

bool takes_value(const std::string& name) {
    return name == "--threshold" || name == "--quality" || name == "--threads" ||
           name == "--mode" || name == "--report" || name == "--files-from";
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
                      const std::optional<std::string>& value, const CliTexts& texts) {
    const ExtraSetting& row = *found.setting;
    if (!row.option_value) {
        if (value) throw UsageError(filled(texts.takes_no_value, name));
        options.setting_overrides.emplace_back(row.key, !found.negated);
        return;
    }
    if (!value) throw UsageError(filled(texts.needs_value, name));
    try {
        options.setting_overrides.emplace_back(row.key, extra_setting_from_text(row, *value));
    } catch (const std::invalid_argument&) {
        throw UsageError(filled(texts.needs_given_value, name, row.option_value, *value));
    }
}

// The help's lines for the newer settings' options, aligned with the others.
std::string extra_options_help(CliLanguage language) {
    constexpr std::size_t kDescriptionColumn = 29;
    std::string out;
    for (const ExtraSetting& row : extra_settings()) {
        if (!row.option) continue;
        std::string head = std::string("  ") + row.option;
        if (row.option_value) head += std::string(" ") + row.option_value;
        else head += ", --no-" + std::string(row.option + 2);
        head += head.size() < kDescriptionColumn - 1 ? std::string(kDescriptionColumn - head.size(), ' ')
                                                     : "\n" + std::string(kDescriptionColumn, ' ');
        std::string help = language == CliLanguage::Japanese ? row.option_help_ja : row.option_help;
        for (std::size_t at = help.find('\n'); at != std::string::npos; at = help.find('\n', at + 1))
            help.insert(at + 1, std::string(kDescriptionColumn, ' '));
        out += head + help + "\n";
    }
    return out;
}

}  // namespace

CliOptions parse_cli_options(const std::vector<std::string>& args, CliLanguage language) {
    const Parser parser{texts(language)};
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
            set_extra_option(options, extra, name, value, parser.texts);
        } else if (takes_value(name)) {
            if (eq != std::string::npos) {
                parser.set_value(options, name, arg.substr(eq + 1));
            } else {
                if (i + 1 == args.size()) throw UsageError(filled(parser.texts.needs_value, name));
                parser.set_value(options, name, args[++i]);
            }
        } else if (is_flag(name)) {
            if (eq != std::string::npos) throw UsageError(filled(parser.texts.takes_no_value, name));
            set_flag(options, name);
        } else {
            throw UsageError(filled(parser.texts.unknown_option, name));
        }
    }
    if (options.paths.empty() && options.files_from.empty()) throw UsageError(parser.texts.no_path);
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

std::string usage_error_line(const UsageError& error, CliLanguage language) {
    return std::string("velmora-trim: ") + error.what() + texts(language).see_help + "\n";
}

std::string report_error_line(const std::string& report, const std::string& reason, CliLanguage language) {
    return "velmora-trim: " + filled(texts(language).cannot_write_report, report, reason) + "\n";
}

namespace {

std::string usage_head(CliLanguage language) {
    if (language == CliLanguage::Japanese)
        return "使い方: velmora-trim [オプション] PATH...\n"
           "        velmora-trim [オプション] --files-from LIST [PATH...]\n"
           "画像ごとに周りの均一な余白を取り除き、EDITED フォルダに JPEG で保存します。\n"
           "フォルダの PATH はその中の JPEG ファイルを加え（名前に EDITED を含むものは除きます）、\n"
           "local モードでは出力先にもなります。ほかの PATH は 1 つのファイルとして処理します。\n"
           "設定は作業フォルダの settings.json から読みます。オプションはこの実行に限って設定を\n"
           "上書きし、保存されることはありません。\n"
           "\n"
           "オプション:\n"
           "  --threshold N              内容とみなす色の差\n"
           "  --quality N                再エンコードする出力の JPEG 品質（1-100）\n"
           "  --mode desktop|local       デスクトップの EDITED か、元ファイルの隣の EDITED に保存\n"
           "  --lossless, --no-lossless  JPEG を jpegtran で切り抜くか、常に再エンコードするか\n"
           "  --strip-metadata, --keep-metadata\n"
           "                             再エンコードする出力のメタデータを除くか残すか\n"
           "  --threads N                作業スレッドの数（コア数まで）\n";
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

std::string usage_tail(CliLanguage language) {
    if (language == CliLanguage::Japanese)
        return
           "  --dry-run                  すべてのファイルをデコードして測り、切り抜き範囲、\n"
           "                             jpegtran の範囲と出力先を記録する。レポートのほかは\n"
           "                             何も書き込まない\n"
           "  --report FILE              ファイルごとに 1 行の JSON を、ファイルが終わるたびに\n"
           "                             書く。FILE が - なら標準出力へ（ログは標準エラーへ）\n"
           "  --files-from LIST          LIST から 1 行に 1 つずつ PATH を読み、PATH 引数の後に\n"
           "                             加える（- は標準入力）。繰り返し指定できる\n"
           "  -0, --null                 リストが NUL 区切り（find -print0）\n"
           "  --progress, --no-progress  標準エラーの進捗行を表示する・しない\n"
           "                             （既定では端末のとき表示）\n"
           "  -q, --quiet                ログを出さない。レポート、進捗と終了コードはそのまま\n"
           "  -h, --help                 このヘルプを表示して終了\n"
           "  --version                  名前とバージョンを表示して終了\n"
           "  --                         以降の引数はすべて PATH\n"
           "オプションは --option=VALUE の形でも指定できます。\n"
           "\n"
           "終了コード: 0 すべてのファイルを保存した（--dry-run では測った）、1 ファイルか処理全体が\n"
           "失敗した、フォルダかリストを読めなかった、またはレポートを書けなかった、2 使い方の誤り。\n";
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

std::string cli_usage(CliLanguage language) {
    return usage_head(language) + extra_options_help(language) + usage_tail(language);
}

std::string cli_version() { return "velmora-trim " VELMORA_VERSION "\n"; }

}  // namespace velmora
