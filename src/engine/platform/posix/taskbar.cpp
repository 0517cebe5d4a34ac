// Linux desktops have no progress on a window's taskbar entry that all of them show.
#include "engine/platform/taskbar.h"

namespace velmora {
namespace {

class NoTaskbarProgress : public TaskbarProgress {
public:
    void show(std::uint64_t, std::uint64_t, bool) override {}
    void clear() override {}
};

}  // namespace

std::unique_ptr<TaskbarProgress> taskbar_progress_for(std::uintptr_t) {
    return std::make_unique<NoTaskbarProgress>();
}

}  // namespace velmora
