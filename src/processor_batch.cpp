#include "processor.h"

namespace velmora {

bool BatchResult::all_saved() const {
    for (FileOutcome o : outcomes)
        if (o != FileOutcome::Saved) return false;
    return true;
}

BatchResult Processor::process_batch(const std::vector<std::string>& files) {
    return process_batch_parallel(files);
}

BatchResult Processor::process_batch_parallel(const std::vector<std::string>& files) {
    BatchResult result;
    for (const auto& f : files) result.outcomes.push_back(process_single_file(f));
    return result;
}

}  // namespace velmora
