// The program directory, which holds bin/jpegtran and temp/.
#pragma once

#include <string>

namespace velmora {

// The folder that holds the running executable, asked of the operating system
// (/proc/self/exe), not taken from argv[0] or the working directory.
std::string program_directory();

}  // namespace velmora
