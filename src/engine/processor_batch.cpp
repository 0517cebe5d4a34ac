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

// Time since construction.
class Stopwatch {
public:
    double milliseconds() const {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - _start)
            .count();
    }

private:
    std::chrono::steady_clock::time_point _start = std::chrono::steady_clock::now();
};

// Runs `job(i, buffers)` for every i below `count` on a pool of `workers` threads, in list
// order, each job with a worker's buffers from `shelf`; returns when all have ended, and
// rethrows the first job failure as the pool reports it.
template <typename Job>
void run_on_pool(std::size_t count, long long workers, BufferShelf& shelf, const Job& job) {
    WorkerPool pool(static_cast<std::size_t>(workers));
    std::vector<WorkerPool::Ticket> tickets;
    tickets.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        tickets.push_back(pool.submit([&job, &shelf, i] {
            BufferShelf::Lease lease = shelf.take();
            job(i, *lease);
        }));
    for (const WorkerPool::Ticket t : tickets) pool.wait(t);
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
    if (common_box_wanted()) {
        run_common_box_batch(files, workers, on_file_end, result);
    } else {
        BufferShelf buffers;  // outlives the pool: running jobs hold sets from it
        run_on_pool(files.size(), workers, buffers, [&](std::size_t i, WorkerBuffers& set) {
            FileReport report;
            report.index = i;
            report.path = files[i];
            if (!_stop_requested) {
                const Stopwatch watch;
                process_single_file(files[i], report, set);
                report.milliseconds = watch.milliseconds();
            }
            result.outcomes[i] = report.outcome;
            if (on_file_end) on_file_end(report);
        });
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

void Processor::run_common_box_batch(const std::vector<std::string>& files, long long workers,
                                     const FileObserver& on_file_end, BatchResult& result) {
    std::vector<FileReport> reports(files.size());
    std::vector<std::optional<PresetCut>> cuts(files.size());
    std::vector<char> ended(files.size(), 0);  // failed in the first pass, already reported
    BufferShelf buffers;  // serves both passes
    const auto report_end = [&](std::size_t i) {
        result.outcomes[i] = reports[i].outcome;
        if (on_file_end) on_file_end(reports[i]);
    };

    // First pass: decode and measure, writing nothing.
    run_on_pool(files.size(), workers, buffers, [&](std::size_t i, WorkerBuffers& set) {
        reports[i].index = i;
        reports[i].path = files[i];
        if (_stop_requested) return;
        const Stopwatch watch;
        cuts[i] = measure_for_common_box(files[i], reports[i], set);
        reports[i].milliseconds = watch.milliseconds();
        if (!cuts[i]) ended[i] = 1, report_end(i);
    });

    if (!_stop_requested) log_common_boxes(cuts);

    // Second pass: each file cut to its group's box.
    run_on_pool(files.size(), workers, buffers, [&](std::size_t i, WorkerBuffers& set) {
        if (ended[i]) return;
        if (cuts[i] && !_stop_requested) {
            const Stopwatch watch;
            process_single_file(files[i], reports[i], set, *cuts[i]);
            reports[i].milliseconds += watch.milliseconds();
        } else {
            reports[i].outcome = FileOutcome::NotRun;
        }
        report_end(i);
    });
}

void Processor::log_common_boxes(std::vector<std::optional<PresetCut>>& cuts) {
    // Groups by stored size and orientation, in the order of each group's first file.
    struct Group {
        int width, height, orientation;
        std::vector<PresetCut*> members;
    };
    std::vector<Group> groups;
    for (auto& cut : cuts) {
        if (!cut) continue;
        auto group = std::find_if(groups.begin(), groups.end(), [&](const Group& g) {
            return g.width == cut->width && g.height == cut->height && g.orientation == cut->orientation;
        });
        if (group == groups.end())
            group = groups.insert(groups.end(), {cut->width, cut->height, cut->orientation, {}});
        group->members.push_back(&*cut);
    }
    for (Group& group : groups) {
        TrimBox common = group.members.front()->own;
        for (const PresetCut* member : group.members) {
            common.left = std::min(common.left, member->own.left);
            common.top = std::min(common.top, member->own.top);
            common.right = std::max(common.right, member->own.right);
            common.bottom = std::max(common.bottom, member->own.bottom);
        }
        for (PresetCut* member : group.members) member->common = common;
        // Pictures shown as stored keep the plain line; the others name their orientation.
        const std::string turned =
            group.orientation == 1 ? " " : "（Exif の向き " + std::to_string(group.orientation) + "）";
        _log.append("[共通範囲] " + std::to_string(group.width) + " × " + std::to_string(group.height) +
                    " の画像" + turned + std::to_string(group.members.size()) + " 枚 → 範囲 " +
                    box_text(common) + "（" + std::to_string(common.width()) + "x" +
                    std::to_string(common.height()) + "）");
    }
}

}  // namespace velmora

namespace velmora {

bool Processor::common_box_wanted() const { return _settings.same_box.is_true(); }

}  // namespace velmora
