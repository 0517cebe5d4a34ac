// A batch's progress on the program's taskbar button. Windows shows it on the window's button
// (ITaskbarList3); other systems have no such place, and their implementation does nothing.
#pragma once

#include <cstdint>
#include <memory>

namespace velmora {

// The window calls this interface only, so tests can watch the calls through a double.
class TaskbarProgress {
public:
    virtual ~TaskbarProgress() = default;
    // `done` of `total` files have ended; `failed` shows the error state (red on Windows).
    virtual void show(std::uint64_t done, std::uint64_t total, bool failed) = 0;
    // No progress on the button any more.
    virtual void clear() = 0;
};

// The progress of the top-level window `native_window` (its HWND on Windows). Where the system
// has no taskbar progress, or will not give it, every call does nothing.
std::unique_ptr<TaskbarProgress> taskbar_progress_for(std::uintptr_t native_window);

}  // namespace velmora
