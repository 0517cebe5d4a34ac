// What the operating system says about this program and its user: where the program is, how
// many processors it may use, and the user's own folders.
#pragma once

#include <string>
#include <string_view>

namespace velmora {

// The running executable's full path, asked of the system (/proc/self/exe, or
// GetModuleFileNameW), not taken from argv[0] or the working directory; "" when it will not
// say.
std::string executable_path();

// What the names of programs end in: "" on POSIX, ".exe" on Windows ("bin/jpegtran",
// "bin\jpegtran.exe").
std::string_view executable_suffix();

// The logical processors this process may run on, at least 1: on Linux the processors the
// machine has online; on Windows those of the process's affinity, across processor groups.
unsigned logical_processor_count();

// The user's home folder: $HOME, else the password database entry; on Windows %USERPROFILE%,
// else the profile folder the shell knows. The working directory when neither says.
std::string home_directory();

// The user's desktop folder, as their desktop shows it. Linux: XDG_DESKTOP_DIR from
// $XDG_CONFIG_HOME/user-dirs.dirs (~/.config/user-dirs.dirs when that variable is unset, empty
// or relative), read as xdg-user-dir reads it; ~/Desktop when the file names none. Windows:
// the shell's desktop folder (FOLDERID_Desktop, which follows a desktop moved by the user or
// by OneDrive's backup), %USERPROFILE%\Desktop when the shell does not answer.
std::string desktop_directory();

// The per-user folder for jpegtran's temporary outputs, not created here. Linux:
// $XDG_CACHE_HOME/velmora/temp, or ~/.cache/velmora/temp when that variable is unset, empty
// or not an absolute path. Windows: %LOCALAPPDATA%\Velmora\temp (the shell's local
// application data folder when the variable is unset or relative).
std::string user_temp_folder();

// The per-user folder of an installed program's settings.json, not created here. Linux:
// $XDG_CONFIG_HOME/velmora, or ~/.config/velmora when that variable is unset, empty or not an
// absolute path. Windows: %APPDATA%\Velmora (the shell's roaming application data folder when
// the variable is unset or relative).
std::string user_settings_folder();

// True when the user's language is Japanese: on POSIX the locale of messages as the C library
// picks it (LC_ALL, else LC_MESSAGES, else LANG; "ja", "ja_JP.UTF-8"...); on Windows the
// user's display language.
bool user_prefers_japanese();

}  // namespace velmora
