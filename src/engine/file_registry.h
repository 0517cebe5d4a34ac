// The ordered list of source paths registered for the next batch.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace velmora {

// The ordered list of source paths registered for the next batch. Duplicates are allowed.
class FileRegistry {
public:
    void add_file(const std::string& path);
    // Appends the folder's JPEG entries in listing order. Throws
    // std::filesystem::filesystem_error, appending nothing, when the folder cannot be listed.
    void add_folder(const std::string& folder_path);
    void clear();

    // A copy of the list as it stands.
    std::vector<std::string> files() const;
    // The whole list, leaving the registry empty: no second copy of a long list.
    std::vector<std::string> take_files();
    // Removes the first `count` entries: the ones a finished batch took.
    void remove_first(std::size_t count);
    // Replaces the first `count` entries (the ones a stopped batch took) with `kept` (the ones
    // it never started), in one step: entries registered meanwhile stay behind them.
    void replace_first(std::size_t count, const std::vector<std::string>& kept);
    bool empty() const;

private:
    mutable std::mutex _mutex;
    std::vector<std::string> _files;
};

}  // namespace velmora
