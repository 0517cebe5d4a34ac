// The ordered list of source paths registered for the next batch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace velmora {

// One registration of a path. The id tells apart two registrations of one path: a batch
// removes the entries it took by id, never by position or by path.
struct RegisteredFile {
    std::uint64_t id = 0;
    std::string path;
    bool operator==(const RegisteredFile&) const = default;
};

// What one change did to the list: entries appended at its end, in order, and entries taken
// out of it, by id.
struct RegistryChange {
    std::vector<RegisteredFile> added;
    std::vector<std::uint64_t> removed;
};

// The ordered list of source paths registered for the next batch. Duplicates are allowed.
// Every operation may be called from any thread. Ids grow with every registration and an
// entry never moves, so the list is always in id order.
class FileRegistry {
public:
    using Observer = std::function<void(const RegistryChange&)>;

    void add_file(const std::string& path);
    // Appends the folder's JPEG entries in listing order and says how many. Throws
    // std::filesystem::filesystem_error, appending nothing, when the folder cannot be listed.
    std::size_t add_folder(const std::string& folder_path);
    // Removes the entries with these ids; ids no longer listed are ignored, so a batch that
    // ends after the user removed some of its entries removes only what is still there.
    void remove(const std::vector<std::uint64_t>& ids);
    void clear();

    // A copy of the list as it stands.
    std::vector<std::string> files() const;
    std::vector<RegisteredFile> entries() const;
    // The whole list, leaving the registry empty: no second copy of a long list.
    std::vector<std::string> take_files();
    bool empty() const;

    // Told of every change that changed something, in the order the changes were made: it is
    // called on the changing thread with the list locked, so it must be quick and must not
    // call back into the registry. It first hears the entries listed when it is set, as one
    // addition. One observer; an empty function removes it.
    void set_observer(Observer observer);

private:
    void append_locked(std::vector<std::string> paths);
    void notify_locked(const RegistryChange& change) const;

    mutable std::mutex _mutex;  // guards everything below
    std::vector<RegisteredFile> _entries;
    std::uint64_t _next_id = 1;
    Observer _observer;
};

}  // namespace velmora
