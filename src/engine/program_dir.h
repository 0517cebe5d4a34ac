// The program directory, which holds bin/jpegtran and temp/, and the temporary folder.
#pragma once

#include <string>

namespace velmora {

// The folder that holds the running executable, asked of the operating system
// (/proc/self/exe), not taken from argv[0] or the working directory.
std::string program_directory();

// The folder for jpegtran's temporary outputs, created if missing: `program_dir`/temp where
// that can be made and used, otherwise the user's own user_temp_folder(). An installed
// program's folder belongs to root, so every other user takes the second.
// A folder is used only when it is a real folder (not a symbolic link) that belongs to this
// user, can be written by them and by nobody else. Throws std::filesystem::filesystem_error
// naming both folders when neither can be used.
std::string prepare_temp_folder(const std::string& program_dir);

// $XDG_CACHE_HOME/velmora/temp, or ~/.cache/velmora/temp when that variable is unset, empty
// or not an absolute path. Not created here.
std::string user_temp_folder();

}  // namespace velmora
