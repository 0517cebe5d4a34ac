// The program directory, which holds bin/jpegtran and temp/, the temporary folder, and where
// the window keeps its settings.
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

// The file that the installers (`make install` and so the Debian package, the Windows
// installer) put into the program folder; the portable zip and the build folder have none.
inline constexpr const char* kInstalledMarker = "installed";

// True when `program_dir` holds kInstalledMarker.
bool is_installed_program(const std::string& program_dir);

// Where the window reads and writes its settings: for an installed program one file per user,
// user_settings_folder()/settings.json, however it was started (a menu, a file manager, a
// verb that starts it in the picture's folder); otherwise "settings.json" in the working
// directory, as velmora-trim always does. The per-user folder is created when missing, so
// that the first save finds it; where it cannot be, that save reports why.
std::string window_settings_path(const std::string& program_dir);

}  // namespace velmora
