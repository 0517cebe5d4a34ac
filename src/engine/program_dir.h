// The program directory, which holds bin/jpegtran and temp/, and the temporary folder.
#pragma once

#include <string>

namespace velmora {

// The folder that holds the running executable, asked of the operating system, not taken
// from argv[0] or the working directory (the working directory only when the system will not
// say).
std::string program_directory();

// The folder for jpegtran's temporary outputs, created if missing: `program_dir`/temp where
// that can be made and used, otherwise the user's own user_temp_folder() (of the platform
// layer). An installed program's folder belongs to root on Linux, so every other user takes
// the second; on Windows an installed copy that cannot write its own folder does the same.
// A folder is used only as prepare_private_folder() allows: a real folder, never a link,
// that nobody else can tamper with. Throws std::filesystem::filesystem_error naming both
// folders when neither can be used.
std::string prepare_temp_folder(const std::string& program_dir);

// remove_abandoned_temporaries in each folder that prepare_temp_folder may choose, where it
// exists and prepare_private_folder() allows it; creates nothing. Returns how many went.
int remove_abandoned_temporaries_of(const std::string& program_dir);

}  // namespace velmora
