// The taskbar button's progress through the shell's ITaskbarList3. Called on the window's own
// thread; a shell without a taskbar (or one that refuses) leaves every call doing nothing.
#include "engine/platform/taskbar.h"

#include <windows.h>
#include <shobjidl.h>

namespace velmora {
namespace {

class ShellTaskbarProgress : public TaskbarProgress {
public:
    explicit ShellTaskbarProgress(HWND window) : _window(window) {
        // The window's thread has COM already (the toolkit needs it for drag and drop); this
        // call only counts up, and a thread of another apartment model keeps its own.
        const HRESULT init = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        _com_initialised = SUCCEEDED(init);
        if (FAILED(::CoCreateInstance(CLSID_TaskbarList, nullptr, CLSCTX_INPROC_SERVER,
                                      IID_ITaskbarList3, reinterpret_cast<void**>(&_list))))
            _list = nullptr;
        if (_list && FAILED(_list->HrInit())) release();
    }
    ~ShellTaskbarProgress() override {
        clear();
        release();
        if (_com_initialised) ::CoUninitialize();
    }
    ShellTaskbarProgress(const ShellTaskbarProgress&) = delete;
    ShellTaskbarProgress& operator=(const ShellTaskbarProgress&) = delete;

    void show(std::uint64_t done, std::uint64_t total, bool failed) override {
        if (!_list) return;
        _list->SetProgressState(_window, failed ? TBPF_ERROR : TBPF_NORMAL);
        _list->SetProgressValue(_window, done, total);
    }
    void clear() override {
        if (_list) _list->SetProgressState(_window, TBPF_NOPROGRESS);
    }

private:
    void release() {
        if (_list) _list->Release();
        _list = nullptr;
    }

    HWND _window;
    ITaskbarList3* _list = nullptr;
    bool _com_initialised = false;
};

}  // namespace

std::unique_ptr<TaskbarProgress> taskbar_progress_for(std::uintptr_t native_window) {
    return std::make_unique<ShellTaskbarProgress>(reinterpret_cast<HWND>(native_window));
}

}  // namespace velmora
