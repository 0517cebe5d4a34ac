// Files and folders as the operating system keeps them: reading a source, saving whole,
// telling whether two names are one file, a temporary file one job holds for itself, and
// folders for temporary files. Paths are UTF-8; on Windows they reach the system as UTF-16.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace velmora {

// The path that UTF-8 text names. Every path this program keeps as a std::string is UTF-8 (as
// path::string() gives it back); a std::string handed to std::filesystem::path directly would
// be read in the C library's code page on Windows, so paths are made here.
std::filesystem::path utf8_path(std::string_view text);

// std::fopen of a UTF-8 path (_wfopen on Windows); null with errno set when it fails.
std::FILE* open_file(const std::string& path, const char* mode);

// The line break of text files this program writes: "\n", or "\r\n" on Windows.
std::string_view text_line_break();

// True where a file name is any string of bytes (POSIX), false where names are Unicode text
// (Windows: UTF-16), so that bytes that are not UTF-8 can name no file.
bool file_names_are_bytes();

// A file's new contents, written whole to a temporary of its own in the target's folder (a
// short random name, temporary_save_name) and flushed to the disk; commit() renames it over
// the target, so readers see the old file or the new one whole, never a part. Concurrent
// writers of one path each have their own temporary, and the last commit wins: on Windows a
// rename refused while another handle holds the target (another job's rename or its
// same-file check) is tried again for a few seconds. A temporary that is never committed is
// removed. Failures throw std::system_error with the system's description.
class StagedFile {
public:
    StagedFile(const std::string& path, std::span<const std::uint8_t> bytes);
    ~StagedFile();
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    void commit();

private:
    std::string _path;
    std::string _temp;  // UTF-8, as every path here
    bool _committed = false;
};

// A StagedFile committed at once.
void write_file_atomically(const std::string& path, std::span<const std::uint8_t> bytes);
void write_file_atomically(const std::string& path, const std::string& text);

// What two paths have in common when the file system takes them for one name: the absolute,
// lexically normal path; on Windows also case-blind. Links are not followed.
std::string path_identity(const std::string& path);

// True when both names lead to one existing file: the same name, another spelling of it, a
// link or a hard link. False when either cannot be found.
bool is_same_file(const std::string& a, const std::string& b);

// A file opened for reading, with what kind of thing the name turned out to be. Opening does
// not wait for a writer (a FIFO nobody writes to would stall the caller); reads do.
class InputFile {
public:
    enum class Kind { Regular, Pipe, Folder, Other };

    // Throws std::system_error with the system's description when it cannot be opened.
    explicit InputFile(const std::string& path);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    Kind kind() const { return _kind; }
    // The size of a regular file when it was opened.
    std::uint64_t size() const { return _size; }
    // Up to `count` bytes into `into`; 0 at the end. Throws std::system_error.
    std::size_t read(std::uint8_t* into, std::size_t count);

private:
    std::intptr_t _handle = -1;  // a descriptor, or a HANDLE on Windows
    Kind _kind = Kind::Other;
    std::uint64_t _size = 0;
};

// A file name claimed for one job: opened (created, or taken over from an earlier run that
// left it) without following a link planted at the name, and locked so that no other job, of
// this process or another one, claims it while it is held. Others can still open and write
// it by name, as jpegtran does.
class ClaimedFile {
public:
    enum class Status {
        Claimed,  // ours, emptied of whatever an earlier run left
        NotOurs,  // a link, a folder, a device or a FIFO stands at the name: left as it is
        InUse,    // another job holds it
        Vanished, // its holder deleted it while it was being opened: try again
    };

    // Throws std::system_error when the name can be neither opened nor created.
    explicit ClaimedFile(const std::string& path);
    // A claimed file that is still empty was only a placeholder and is deleted; anything
    // written to it stays for inspection.
    ~ClaimedFile();
    ClaimedFile(const ClaimedFile&) = delete;
    ClaimedFile& operator=(const ClaimedFile&) = delete;

    Status status() const { return _status; }
    // Something was written to it, and the name still leads to it.
    bool has_content() const;
    // Deletes the name while it is still held, so nobody can claim the old file in between. A
    // failed delete is harmless: the next claim empties it.
    void remove();

private:
    bool still_named() const;

    std::string _path;
    std::intptr_t _handle = -1;
    Status _status = Status::NotOurs;
    bool _removed = false;
};

// Creates `folder`, and any missing parents, for this user alone; an existing one is fine
// (another job may be creating it at the same moment). Returns "" when it can then hold
// temporary files nobody else can tamper with, else why not. On POSIX it must be a real
// folder (no symbolic link) that belongs to this user, can be written by them and by nobody
// else, on a writable file system. On Windows it must be a real folder (no junction or
// symbolic link) in which a file can be created.
std::string prepare_private_folder(const std::string& folder);

}  // namespace velmora
