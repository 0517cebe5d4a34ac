// velmora-trim: the window's batch without the window. Registers the given paths, runs one
// batch with the log on standard output and reports the result in the exit status.
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "cli/cli_options.h"
#include "engine/file_registry.h"
#include "engine/log_sink.h"
#include "engine/processor.h"
#include "engine/save_manager.h"
#include "engine/settings.h"

namespace velmora {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Registers every path as the window would. Returns false when a folder could not be listed
// (logged); the other paths are still registered.
bool register_paths(const std::vector<std::string>& paths, FileRegistry& registry,
                    SaveManager& save_manager, LogSink& log) {
    bool all_listed = true;
    for (const std::string& path : paths) {
        std::error_code ec;
        if (!std::filesystem::is_directory(path, ec)) {
            registry.add_file(path);  // a missing file ends in its own read error line
            continue;
        }
        try {
            registry.add_folder(path);
            save_manager.set_folder(path);
        } catch (const std::exception& e) {
            log.append(std::string("[エラー] ") + e.what());
            all_listed = false;
        }
    }
    return all_listed;
}

int run_batch(const std::vector<std::string>& files, Processor& processor, LogSink& log) {
    try {
        const BatchResult result = processor.process_batch(files);
        log.append("処理が完了しましたよ。");
        return result.all_saved() ? kExitOk : kExitFailed;
    } catch (const std::exception& e) {
        log.append(std::string("[エラー] ") + e.what());
        return kExitFailed;
    }
}

int run(const CliOptions& options) {
    StdoutLogSink log;
    Settings settings;
    if (!settings.load_problem().empty()) log.append("[設定] " + settings.load_problem());
    apply_cli_options(options, settings);

    SaveManager save_manager(settings);
    FileRegistry registry;
    const bool all_listed = register_paths(options.paths, registry, save_manager, log);
    if (registry.empty()) {
        log.append("処理するファイルがありません。");
        return all_listed ? kExitOk : kExitFailed;
    }

    Processor processor(settings, save_manager, log);
    const int status = run_batch(registry.files(), processor, log);
    save_manager.reset();
    return all_listed ? status : kExitFailed;
}

}  // namespace
}  // namespace velmora

int main(int argc, char** argv) {
    using namespace velmora;
    CliOptions options;
    try {
        options = parse_cli_options(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const UsageError& e) {
        std::cerr << "velmora-trim: " << e.what() << " (see --help)\n";
        return kExitUsage;
    }
    if (options.help) {
        std::cout << cli_usage();
        return kExitOk;
    }
    if (options.version) {
        std::cout << cli_version();
        return kExitOk;
    }
    try {
        return run(options);
    } catch (const std::exception& e) {
        std::cout << "[エラー] " << e.what() << std::endl;
        return kExitFailed;
    }
}
