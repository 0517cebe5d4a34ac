// Test helpers that need a POSIX system: the environment, a shell, shell scripts.
#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>

#include "test_support.h"

namespace velmora::test {

void set_environment_variable(const std::string& name, const std::optional<std::string>& value) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
}

void install_jpegtran_failing_on_fallback_names(const std::filesystem::path& program_dir) {
    const std::filesystem::path jpegtran = program_dir / "bin" / "jpegtran";
    std::filesystem::create_directories(jpegtran.parent_path());
    write_text(jpegtran.string(),
               "#!/bin/sh\n"
               "for input; do :; done\n"
               "case \"$(basename -- \"$input\")\" in fallback*) exit 1;; esac\n"
               "exec '" VELMORA_BUILD_DIR "/bin/jpegtran' \"$@\"\n");
    std::filesystem::permissions(jpegtran, std::filesystem::perms::owner_all);
}

CommandResult run_command(const std::string& command_line) {
    CommandResult result;
    FILE* pipe = ::popen(command_line.c_str(), "r");
    if (!pipe) throw std::runtime_error("popen failed");
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.out.append(buffer, n);
    const int status = ::pclose(pipe);
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

}  // namespace velmora::test
