// Child processes through CreateProcessW: one quoted command line, no console window, the
// standard handles on NUL and no other handle inherited.
#include "engine/platform/child_process.h"

#include <windows.h>

#include <cwchar>
#include <memory>

#include "engine/platform/win32/wide_text.h"

namespace velmora {
namespace {

using win32::Handle;

// NUL, opened so that the child can inherit it.
Handle open_null_device(DWORD access) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle device(::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!device.valid()) throw win32::last_error("NUL");
    return device;
}

// The list of handles the child inherits: only its three standard handles, not whatever
// other threads hold open at this moment (files being written, by a C runtime that makes its
// handles inheritable).
class InheritedHandles {
public:
    explicit InheritedHandles(HANDLE* handles, std::size_t count) {
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        _storage = std::make_unique<unsigned char[]>(size);
        _list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(_storage.get());
        if (!::InitializeProcThreadAttributeList(_list, 1, 0, &size))
            throw win32::last_error("attribute list");
        if (!::UpdateProcThreadAttribute(_list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                         count * sizeof(HANDLE), nullptr, nullptr)) {
            ::DeleteProcThreadAttributeList(_list);
            throw win32::last_error("inherited handles");
        }
    }
    ~InheritedHandles() { ::DeleteProcThreadAttributeList(_list); }
    InheritedHandles(const InheritedHandles&) = delete;
    InheritedHandles& operator=(const InheritedHandles&) = delete;

    LPPROC_THREAD_ATTRIBUTE_LIST get() const { return _list; }

private:
    std::unique_ptr<unsigned char[]> _storage;
    LPPROC_THREAD_ATTRIBUTE_LIST _list = nullptr;
};

// NAME=VALUE entries as the block CreateProcessW takes: each ends in a NUL, and one more
// ends the block.
std::wstring environment_block(const std::vector<std::string>& environment) {
    std::wstring block;
    for (const std::string& variable : environment) {
        block += win32::to_wide(variable);
        block += L'\0';
    }
    if (block.empty()) block += L'\0';
    block += L'\0';
    return block;
}

}  // namespace

std::vector<std::string> environment_with_huge_pages() {
    std::vector<std::string> environment;
    wchar_t* block = ::GetEnvironmentStringsW();
    if (!block) return environment;
    for (const wchar_t* entry = block; *entry; entry += std::wcslen(entry) + 1) {
        // Entries of the form "=C:=C:\..." are the shell's per-drive folders, kept as they are.
        environment.push_back(win32::to_utf8(entry));
    }
    ::FreeEnvironmentStringsW(block);
    return environment;
}

int run_child_process(const std::vector<std::string>& argv,
                      const std::vector<std::string>* environment) {
    if (argv.empty()) throw win32::error(ERROR_INVALID_PARAMETER, "実行するプログラムがありません");

    Handle input = open_null_device(GENERIC_READ);
    Handle output = open_null_device(GENERIC_WRITE);
    Handle errors = open_null_device(GENERIC_WRITE);
    HANDLE inherited[] = {input.get(), output.get(), errors.get()};
    InheritedHandles handle_list(inherited, 3);

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = input.get();
    startup.StartupInfo.hStdOutput = output.get();
    startup.StartupInfo.hStdError = errors.get();
    startup.lpAttributeList = handle_list.get();

    const std::wstring program = win32::to_wide(argv[0]);
    // CreateProcessW may write into the command line, so it gets a copy of its own.
    std::wstring command_line = win32::to_wide(windows_command_line(argv));
    std::wstring variables;
    if (environment) variables = environment_block(*environment);

    PROCESS_INFORMATION process{};
    const DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
    // The program is named on its own, so no search path is walked and nothing of the command
    // line is taken for the program's name.
    if (!::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags,
                          environment ? variables.data() : nullptr, nullptr,
                          &startup.StartupInfo, &process))
        throw win32::last_error(argv[0] + " を起動できません");
    Handle process_handle(process.hProcess);
    Handle thread_handle(process.hThread);

    if (::WaitForSingleObject(process.hProcess, INFINITE) != WAIT_OBJECT_0)
        throw win32::last_error(argv[0] + " の終了を待てません");
    DWORD status = 0;
    if (!::GetExitCodeProcess(process.hProcess, &status))
        throw win32::last_error(argv[0] + " の終了コードを取得できません");
    return static_cast<int>(status);
}

}  // namespace velmora
