// A batch: every file of the list through process_single_file on a pool of workers.
#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "engine/log_sink.h"
#include "engine/platform/system.h"
#include "engine/processor.h"
#include "engine/settings.h"
#include "engine/worker_buffers.h"
#include "engine/worker_pool.h"

namespace velmora {
namespace {

// thread_count bounded by the logical processors this process may use. Throws
// std::invalid_argument when the setting is no whole number.
long long worker_count(const Settings& settings) {
    const long long cores = logical_processor_count();
    return std::min(cores, settings.thread_count.to_integer("thread_count"));
}

}  // namespace

bool BatchResult::all_saved() const {
    return std::all_of(outcomes.begin(), outcomes.end(),
                       [](FileOutcome o) { return o == FileOutcome::Saved; });
}

BatchResult Processor::process_batch(const std::vector<std::string>& files,
                                     const FileObserver& on_file_end) {
    return process_batch_parallel(files, on_file_end);
}

BatchResult Processor::process_batch_parallel(const std::vector<std::string>& files,
                                              const FileObserver& on_file_end) {
    const long long workers = worker_count(_settings);
    _log.append("[並列処理] " + std::to_string(files.size()) + " 枚を並列処理します（スレッド数: " +
                std::to_string(workers) + "）");
    if (workers < 1)
        throw std::invalid_argument("スレッド数は1以上が必要です: " + std::to_string(workers));

    const BatchOutputs::Batch counted_outputs(_outputs);
    BatchResult result;
    result.outcomes.resize(files.size());
    {
        // Declared after `result`: on a failure the pool's destructor waits for the running
        // jobs, which still write into it.
        BufferShelf buffers;  // outlives the pool: running jobs hold sets from it
        WorkerPool pool(static_cast<std::size_t>(workers));
        std::vector<WorkerPool::Ticket> tickets;
        tickets.reserve(files.size());
        for (std::size_t i = 0; i < files.size(); ++i)
            tickets.push_back(pool.submit([this, &files, &result, &on_file_end, &buffers, i] {
                FileReport report;
                report.index = i;
                report.path = files[i];
                if (!_stop_requested) {
                    const auto start = std::chrono::steady_clock::now();
                    process_single_file(files[i], report, *buffers.take());
                    report.milliseconds = std::chrono::duration<double, std::milli>(
                                              std::chrono::steady_clock::now() - start)
                                              .count();
                }
                result.outcomes[i] = report.outcome;
                if (on_file_end) on_file_end(report);
            }));
        for (const WorkerPool::Ticket t : tickets) pool.wait(t);
    }
    // A stop ends the batch like any other: the files it kept from starting are in the
    // outcomes as NotRun, so the caller can keep them for the next batch.
    if (_stop_requested) {
        const auto not_started = std::count(result.outcomes.begin(), result.outcomes.end(),
                                            FileOutcome::NotRun);
        _log.append("[並列処理] 中止しました（未開始: " + std::to_string(not_started) + " 枚）");
    }
    _log.append("[並列処理] 完了しました");
    return result;
}

}  // namespace velmora
