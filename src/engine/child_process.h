// Running a helper program (jpegtran) and waiting for its exit status.
#pragma once

#include <string>
#include <vector>

namespace velmora {

// Runs argv[0] directly with the given arguments (no shell), standard input, output and
// error connected to /dev/null, and waits for it. Returns the exit status, or 128 + signal
// number when it was killed. Throws std::system_error when it cannot be started.
int run_child_process(const std::vector<std::string>& argv);

}  // namespace velmora
