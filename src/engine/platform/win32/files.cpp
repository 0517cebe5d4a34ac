// Files and folders on Windows: UTF-16 names, FlushFileBuffers and MoveFileExW, volume serial
// numbers and file indexes, LockFileEx, reparse points.
#include "engine/platform/files.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <random>

#include "engine/file_names.h"

#include "engine/platform/win32/wide_text.h"

namespace fs = std::filesystem;

namespace velmora {
namespace {

using win32::Handle;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::wstring wide(const std::string& path) { return win32::to_wide(path); }

// A fresh temporary beside the target, created with CREATE_NEW under a random name, so two
// writers of one path (threads or processes) never share one.
Handle create_temporary(const fs::path& target, const std::string& path, std::wstring& temp) {
    for (int attempt = 0;; ++attempt) {
        temp = (target.parent_path() / utf8_path(temporary_save_name())).wstring();
        Handle file(::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
        if (file.valid()) return file;
        const DWORD error = ::GetLastError();
        if (error != ERROR_FILE_EXISTS || attempt == 16) throw win32::error(error, path);
    }
}

// Windows refuses to replace a file while another handle holds it: another job's rename of
// the same target, or the handle of its same-file check. That passes within moments, so such
// a refusal is tried again; a read-only file or a folder at the name stays refused.
bool is_passing_conflict(DWORD error, const std::wstring& target) {
    if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION) return true;
    if (error != ERROR_ACCESS_DENIED) return false;
    const DWORD attributes = ::GetFileAttributesW(target.c_str());
    return attributes == INVALID_FILE_ATTRIBUTES ||
           !(attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY));
}

// How long a replace refused for a passing conflict is tried again: far longer than any
// other job holds the target, short enough that a file held open for good fails soon.
constexpr auto kReplaceRetryTime = std::chrono::seconds(5);

void write_all(HANDLE file, const std::uint8_t* data, std::size_t size, const std::string& path) {
    while (size > 0) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(file, data, chunk, &written, nullptr)) throw win32::last_error(path);
        data += written;
        size -= written;
    }
}

// The identity of the file a name leads to (links followed), or false when it has none.
bool identity_of(const std::wstring& name, BY_HANDLE_FILE_INFORMATION& info, DWORD flags = 0) {
    Handle file(::CreateFileW(name.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr));
    return file.valid() && ::GetFileInformationByHandle(file.get(), &info);
}

bool same_identity(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
           a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
}

std::uint64_t size_of(HANDLE file) {
    LARGE_INTEGER size{};
    return ::GetFileSizeEx(file, &size) ? static_cast<std::uint64_t>(size.QuadPart) : 0;
}

// The claim's lock: one byte far past any image's end. Windows' byte-range locks are binding
// for reads and writes, so the lock must not cover what jpegtran writes; lying beyond the end
// of the file is allowed.
OVERLAPPED lock_position() {
    OVERLAPPED at{};
    at.Offset = 0;
    at.OffsetHigh = 0x7FFFFFFF;
    return at;
}

// Creates `folder` and its missing parents; an existing one is fine. Returns 0 or the error.
DWORD make_folder(const fs::path& folder) {
    if (::CreateDirectoryW(folder.c_str(), nullptr)) return 0;
    DWORD error = ::GetLastError();
    if (error == ERROR_ALREADY_EXISTS) return 0;
    if (error != ERROR_PATH_NOT_FOUND || folder.parent_path() == folder ||
        !folder.has_relative_path())
        return error;
    if (const DWORD parent = make_folder(folder.parent_path()); parent != 0) return parent;
    if (::CreateDirectoryW(folder.c_str(), nullptr)) return 0;
    error = ::GetLastError();
    return error == ERROR_ALREADY_EXISTS ? 0 : error;
}

std::string error_text(DWORD error) { return win32::win32_category().message(static_cast<int>(error)); }

// Why `folder` must not hold temporary outputs, or "" when it may. A junction or symbolic
// link could lead jpegtran's output anywhere.
std::string why_unusable(const fs::path& folder) {
    const DWORD attributes = ::GetFileAttributesW(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return error_text(::GetLastError());
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return "ジャンクションまたはシンボリックリンクです";
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return "フォルダではありません";
    // Whether a file can be made there is only known by making one (access lists, a
    // read-only medium): a probe that goes when it is closed.
    std::random_device random;
    const fs::path probe = folder / (L".velmora-probe-" + std::to_wstring(random()));
    Handle file(::CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
    if (!file.valid()) return "書き込めません: " + error_text(::GetLastError());
    return "";
}

}  // namespace

std::filesystem::path utf8_path(std::string_view text) { return fs::path(win32::to_wide(text)); }

std::FILE* open_file(const std::string& path, const char* mode) {
    return ::_wfopen(wide(path).c_str(), win32::to_wide(mode).c_str());
}

std::string_view text_line_break() { return "\r\n"; }

bool file_names_are_bytes() { return false; }

StagedFile::StagedFile(const std::string& path, std::span<const std::uint8_t> bytes)
    : _path(path) {
    std::wstring temp;
    Handle file = create_temporary(utf8_path(path), path, temp);
    _temp = win32::to_utf8(temp);
    try {
        write_all(file.get(), bytes.data(), bytes.size(), path);
        if (!::FlushFileBuffers(file.get())) throw win32::last_error(path);
    } catch (...) {
        file.reset();
        ::DeleteFileW(temp.c_str());
        throw;
    }
    if (!::CloseHandle(file.release())) {
        const DWORD error = ::GetLastError();
        ::DeleteFileW(temp.c_str());
        throw win32::error(error, path);
    }
}

StagedFile::~StagedFile() {
    if (!_committed) ::DeleteFileW(wide(_temp).c_str());
}

void StagedFile::commit() {
    const std::wstring from = wide(_temp), to = utf8_path(_path).wstring();
    const auto give_up = std::chrono::steady_clock::now() + kReplaceRetryTime;
    for (DWORD pause_ms = 1;; pause_ms = std::min<DWORD>(2 * pause_ms, 50)) {
        if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            _committed = true;
            return;
        }
        const DWORD error = ::GetLastError();
        if (!is_passing_conflict(error, to) || std::chrono::steady_clock::now() >= give_up)
            throw win32::error(error, _path);
        ::Sleep(pause_ms);
    }
}

void write_file_atomically(const std::string& path, std::span<const std::uint8_t> bytes) {
    StagedFile(path, bytes).commit();
}

void write_file_atomically(const std::string& path, const std::string& text) {
    write_file_atomically(
        path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::string path_identity(const std::string& path) {
    std::error_code ec;
    const fs::path given = utf8_path(path);
    const fs::path absolute = fs::absolute(given, ec);
    const std::wstring name = (ec ? given : absolute).lexically_normal().make_preferred().wstring();
    // Names differing in case only are one name; the invariant upper-case mapping is the one
    // that comes closest to NTFS's own table, and keeps the length.
    std::wstring upper(name.size(), L'\0');
    if (name.empty() ||
        ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, name.data(),
                        static_cast<int>(name.size()), upper.data(), static_cast<int>(upper.size()),
                        nullptr, nullptr, 0) == 0)
        upper = name;
    return win32::to_utf8(upper);
}

bool is_same_file(const std::string& a, const std::string& b) {
    BY_HANDLE_FILE_INFORMATION first{}, second{};
    return identity_of(wide(a), first) && identity_of(wide(b), second) &&
           same_identity(first, second);
}

InputFile::InputFile(const std::string& path) {
    // Backup semantics let a folder open too, so that it can be told apart; sharing everything
    // keeps a file that another program has open readable.
    Handle file(::CreateFileW(wide(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file.valid()) throw win32::last_error(path);
    switch (::GetFileType(file.get())) {
        case FILE_TYPE_DISK: {
            const BY_HANDLE_FILE_INFORMATION info = win32::file_information(file.get(), path);
            _kind = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? Kind::Folder : Kind::Regular;
            _size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
            break;
        }
        case FILE_TYPE_PIPE: _kind = Kind::Pipe; break;
        default: _kind = Kind::Other; break;  // a console or a device such as NUL
    }
    _handle = reinterpret_cast<std::intptr_t>(file.release());
}

InputFile::~InputFile() { ::CloseHandle(reinterpret_cast<HANDLE>(_handle)); }

std::size_t InputFile::read(std::uint8_t* into, std::size_t count) {
    DWORD got = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(count, 1u << 30));
    if (::ReadFile(reinterpret_cast<HANDLE>(_handle), into, chunk, &got, nullptr)) return got;
    const DWORD error = ::GetLastError();
    if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return 0;  // the writer is gone
    throw win32::error(error, "read");
}

ClaimedFile::ClaimedFile(const std::string& path) : _path(path) {
    const std::wstring name = wide(path);
    // Never through a junction or symbolic link planted at the name (the reparse point itself
    // is opened, and refused below). jpegtran must be able to open and write the file by name
    // while it is held, and to replace its contents: everything is shared.
    Handle file(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                              nullptr));
    if (!file.valid()) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_SHARING_VIOLATION) {
            _status = Status::InUse;
            return;
        }
        // A folder, a read-only file or one being deleted stands at the name.
        if (error == ERROR_ACCESS_DENIED && ::GetFileAttributesW(name.c_str()) != INVALID_FILE_ATTRIBUTES)
            return;
        throw win32::error(error, path);
    }
    if (::GetFileType(file.get()) != FILE_TYPE_DISK) return;  // a device: not ours to write
    const BY_HANDLE_FILE_INFORMATION info = win32::file_information(file.get(), path);
    if (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) return;
    OVERLAPPED at = lock_position();
    if (!::LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                      &at)) {
        const DWORD error = ::GetLastError();
        if (error != ERROR_LOCK_VIOLATION && error != ERROR_IO_PENDING) throw win32::error(error, path);
        _status = Status::InUse;
        return;
    }
    _handle = reinterpret_cast<std::intptr_t>(file.release());
    if (!still_named()) {
        _status = Status::Vanished;  // its holder deleted it while we opened it
        return;
    }
    // Whatever an earlier run left must not pass for this run's output.
    LARGE_INTEGER start{};
    const HANDLE held = reinterpret_cast<HANDLE>(_handle);
    if (!::SetFilePointerEx(held, start, nullptr, FILE_BEGIN) || !::SetEndOfFile(held))
        throw win32::last_error(path);
    _status = Status::Claimed;
}

ClaimedFile::~ClaimedFile() {
    if (_handle == -1) return;
    const HANDLE held = reinterpret_cast<HANDLE>(_handle);
    // An empty file is only our placeholder; anything jpegtran wrote stays for inspection.
    if (_status == Status::Claimed && !_removed && size_of(held) == 0)
        ::DeleteFileW(wide(_path).c_str());
    ::CloseHandle(held);  // the lock goes with it
}

bool ClaimedFile::has_content() const {
    return size_of(reinterpret_cast<HANDLE>(_handle)) > 0 && still_named();
}

void ClaimedFile::remove() {
    ::DeleteFileW(wide(_path).c_str());
    _removed = true;
}

bool ClaimedFile::still_named() const {
    BY_HANDLE_FILE_INFORMATION held{}, by_name{};
    return ::GetFileInformationByHandle(reinterpret_cast<HANDLE>(_handle), &held) &&
           identity_of(wide(_path), by_name, FILE_FLAG_OPEN_REPARSE_POINT) &&
           same_identity(held, by_name);
}

std::string prepare_private_folder(const std::string& folder) {
    const fs::path path = utf8_path(folder);
    if (const DWORD error = make_folder(path); error != 0) return error_text(error);
    return why_unusable(path);
}

}  // namespace velmora
