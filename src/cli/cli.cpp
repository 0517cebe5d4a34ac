// velmora-trim: the window's batch without the window. Registers the given paths (and the
// paths of any lists), runs one batch with the log on standard output and reports the result
// in the exit status, and per file in the JSON report and the progress line.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "cli/cli_options.h"
#include "cli/console.h"
#include "cli/path_list.h"
#include "cli/report.h"
#include "engine/file_registry.h"
#include "engine/log_sink.h"
#include "engine/platform/console.h"
#include "engine/platform/files.h"
#include "engine/platform/stop_signals.h"
#include "engine/platform/system.h"
#include "engine/processor.h"
#include "engine/program_dir.h"
#include "engine/save_manager.h"
#include "engine/settings.h"

namespace velmora {
namespace {

CliLanguage cli_language() {
    return user_prefers_japanese() ? CliLanguage::Japanese : CliLanguage::English;
}

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Registers one path as the window would. Returns false when a folder could not be listed
// (logged); a missing file is registered and ends in its own read error line.
bool register_path(const std::string& path, FileRegistry& registry, SaveManager& save_manager,
                   LogSink& log) {
    std::error_code ec;
    if (!std::filesystem::is_directory(utf8_path(path), ec)) {
        registry.add_file(path);
        return true;
    }
    try {
        registry.add_folder(path);
        save_manager.set_folder(path);
        return true;
    } catch (const std::exception& e) {
        log.append(std::string("[エラー] ") + e.what());
        return false;
    }
}

// Registers every path of one list as it is read. Returns false when the list could not be
// opened or read to its end (logged); what was read before is still registered.
bool register_list(const std::string& list, char separator, FileRegistry& registry,
                   SaveManager& save_manager, LogSink& log) {
    bool all_listed = true;
    const auto on_path = [&](const std::string& path) {
        all_listed = register_path(path, registry, save_manager, log) && all_listed;
    };
    try {
        if (list == "-") {
            read_path_list(stdin, separator, on_path);
        } else {
            const FilePtr file(open_file(list, "rb"));
            if (!file) throw std::system_error(errno, std::generic_category(), list);
            read_path_list(file.get(), separator, on_path);
        }
    } catch (const std::exception& e) {  // a read error, or text that is no path list
        log.append("[エラー] パスリストを読み込めません: " + list + " → " + e.what());
        return false;
    }
    return all_listed;
}

bool register_all(const CliOptions& options, FileRegistry& registry, SaveManager& save_manager,
                  LogSink& log) {
    bool all_listed = true;
    for (const std::string& path : options.paths)
        all_listed = register_path(path, registry, save_manager, log) && all_listed;
    const char separator = options.null_separated ? '\0' : '\n';
    for (const std::string& list : options.files_from)
        all_listed = register_list(list, separator, registry, save_manager, log) && all_listed;
    return all_listed;
}

bool is_failure(FileOutcome outcome) {
    return outcome != FileOutcome::Saved && outcome != FileOutcome::Measured;
}

// Runs the batch with every file's end going to the report and the progress line. Returns
// the exit status: 0 when every file was saved (or measured).
int run_batch(std::vector<std::string> files, Processor& processor, LogSink& log,
              ReportWriter* report, Console& console, bool show_progress,
              const StopSignalWatch& stop_signals) {
    std::optional<ProgressMeter> meter;
    if (show_progress) meter.emplace(console, files.size());
    std::atomic<std::size_t> failed{0};
    const FileObserver on_file_end = [&](const FileReport& r) {
        const bool file_failed = is_failure(r.outcome);
        if (file_failed) ++failed;
        if (report) report->write(r);
        if (meter) meter->file_ended(file_failed);
    };
    int status = kExitOk;
    try {
        processor.process_batch(files, on_file_end);
        if (!stop_signals.received()) log.append("処理が完了しましたよ。");
        if (failed > 0) status = kExitFailed;
    } catch (const std::exception& e) {
        log.append(std::string("[エラー] ") + e.what());
        status = kExitFailed;
    }
    if (meter) meter->finish();
    if (const auto stop = stop_signals.received()) log.append("[中止] " + stop->name + " で停止しました");
    return status;
}

// The report's stream: standard output for "-", else the named file, created or emptied.
std::FILE* open_report(const std::string& name, FilePtr& owned) {
    if (name == "-") return stdout;
    owned.reset(open_file(name, "wb"));
    return owned.get();
}

int run(const CliOptions& options) {
    const bool report_to_stdout = options.report == "-";
    // Standard output belongs to the report when it goes there; the log moves aside.
    std::FILE* log_stream = options.quiet ? nullptr : report_to_stdout ? stderr : stdout;
    const bool show_progress = options.progress.value_or(is_terminal(stderr));
    Console console(show_progress);
    ConsoleLogSink log(console, log_stream);

    FilePtr report_file;
    std::optional<ReportWriter> report;
    if (options.report) {
        std::FILE* stream = open_report(*options.report, report_file);
        if (!stream) {
            // Said on standard error even with --quiet: nothing was done.
            write_text(stderr, report_error_line(*options.report, std::strerror(errno), cli_language()));
            return kExitFailed;
        }
        report.emplace(console, stream);
    }

    Settings settings;
    if (!settings.load_problem().empty()) log.append("[設定] " + settings.load_problem());
    apply_cli_options(options, settings);

    SaveManager save_manager(settings);
    Processor processor(settings, save_manager, log);
    // From here a SIGINT or SIGTERM (Ctrl+C, a closed console) starts no further file: the
    // files in flight end whole, their temporaries go, and the program ends with 130 / 143.
    const StopSignalWatch stop_signals([&](const StopRequest& request) {
        log.append("[中止] " + request.name + " を受けました。処理中のファイルを終えて停止します");
        processor.request_stop();
    });
    FileRegistry registry;
    const bool all_listed = register_all(options, registry, save_manager, log);
    if (registry.empty()) {
        log.append("処理するファイルがありません。");
        if (const auto stop = stop_signals.received()) return stop->exit_status;
        return all_listed ? kExitOk : kExitFailed;
    }

    processor.set_dry_run(options.dry_run);
    if (options.dry_run) {
        log.append("[ドライラン] 測定のみで、ファイルは何も書き込みません");
    } else {
        // Silently, as the window does: runs beside each other share the folder, and a line
        // that depends on what another run left would make one run's log differ from the next.
        remove_abandoned_temporaries_of(program_directory());
    }
    int status = run_batch(registry.take_files(), processor, log, report ? &*report : nullptr,
                           console, show_progress, stop_signals);
    save_manager.reset();
    if (report && report->failed()) {
        log.append("[エラー] レポートを書き込めません: " + *options.report);
        status = kExitFailed;
    }
    if (const auto stop = stop_signals.received()) return stop->exit_status;
    return all_listed ? status : kExitFailed;
}

}  // namespace
}  // namespace velmora

int main(int argc, char** argv) {
    using namespace velmora;
    prepare_standard_streams();
    CliOptions options;
    try {
        options = parse_cli_options(program_arguments(argc, argv), cli_language());
    } catch (const UsageError& e) {
        write_text(stderr, usage_error_line(e, cli_language()));
        return kExitUsage;
    }
    if (options.help) {
        write_text(stdout, cli_usage(cli_language()));
        return kExitOk;
    }
    if (options.version) {
        write_text(stdout, cli_version());
        return kExitOk;
    }
    try {
        return run(options);
    } catch (const std::exception& e) {
        write_text(stdout, std::string("[エラー] ") + e.what() + "\n");
        return kExitFailed;
    }
}
