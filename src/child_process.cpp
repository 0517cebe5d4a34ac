#include "child_process.h"

#include <cerrno>
#include <spawn.h>
#include <system_error>
#include <sys/wait.h>

extern char** environ;

namespace velmora {

int run_child_process(const std::vector<std::string>&) {
    throw std::system_error(ENOSYS, std::generic_category(), "child processes not built yet");
}

}  // namespace velmora
