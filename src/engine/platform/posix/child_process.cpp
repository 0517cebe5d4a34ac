// Child processes through posix_spawn: argv only, no shell, no inherited descriptors.
#include "engine/platform/child_process.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <system_error>
#include <sys/wait.h>

extern char** environ;

namespace velmora {
namespace {

// posix_spawn_file_actions_t with its cleanup; each step throws on failure.
class SpawnFileActions {
public:
    SpawnFileActions() { check(posix_spawn_file_actions_init(&_actions), "file actions"); }
    ~SpawnFileActions() { posix_spawn_file_actions_destroy(&_actions); }
    SpawnFileActions(const SpawnFileActions&) = delete;
    SpawnFileActions& operator=(const SpawnFileActions&) = delete;

    void open_dev_null(int fd, int flags) {
        check(posix_spawn_file_actions_addopen(&_actions, fd, "/dev/null", flags, 0),
              "redirect to /dev/null");
    }
    // Descriptors other threads opened without O_CLOEXEC (files being written, pipes)
    // must not live on in the child.
    void close_from(int fd) {
        check(posix_spawn_file_actions_addclosefrom_np(&_actions, fd), "close descriptors");
    }
    const posix_spawn_file_actions_t* get() const { return &_actions; }

private:
    static void check(int rc, const char* what) {
        if (rc != 0) throw std::system_error(rc, std::generic_category(), what);
    }
    posix_spawn_file_actions_t _actions;
};

// posix_spawnattr_t with its cleanup. The child gets a process group of its own: a terminal's
// Ctrl+C goes to its foreground group, and must reach only this program, which lets the cut
// in flight end rather than see jpegtran killed half-way. SIGINT is blocked in the child too:
// one that comes while the child is being started, still in this program's group, would
// otherwise stay pending across the exec and end it as soon as it runs.
class SpawnAttributes {
public:
    SpawnAttributes() {
        check(posix_spawnattr_init(&_attributes), "spawn attributes");
        check(posix_spawnattr_setpgroup(&_attributes, 0), "process group");
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGINT);
        check(posix_spawnattr_setsigmask(&_attributes, &blocked), "signal mask");
        check(posix_spawnattr_setflags(&_attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK),
              "spawn flags");
    }
    ~SpawnAttributes() { posix_spawnattr_destroy(&_attributes); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;

    const posix_spawnattr_t* get() const { return &_attributes; }

private:
    static void check(int rc, const char* what) {
        if (rc != 0) throw std::system_error(rc, std::generic_category(), what);
    }
    posix_spawnattr_t _attributes;
};

int wait_for_exit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
    }
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

}  // namespace

std::vector<std::string> environment_with_huge_pages() {
    constexpr std::string_view kName = "GLIBC_TUNABLES=";
    constexpr std::string_view kTunable = "glibc.malloc.hugetlb";
    std::vector<std::string> environment;
    bool seen = false;
    for (char** entry = environ; *entry; ++entry) {
        std::string variable = *entry;
        if (variable.starts_with(kName)) {
            seen = true;
            // A hugetlb setting of the user's own stays as it is.
            if (variable.find(kTunable) == std::string::npos)
                variable += (variable.size() > kName.size() ? ":" : "") + std::string(kTunable) + "=1";
        }
        environment.push_back(std::move(variable));
    }
    if (!seen) environment.push_back(std::string(kName) + std::string(kTunable) + "=1");
    return environment;
}

int run_child_process(const std::vector<std::string>& argv,
                      const std::vector<std::string>* environment) {
    if (argv.empty())
        throw std::system_error(EINVAL, std::generic_category(), "実行するプログラムがありません");

    SpawnFileActions actions;
    actions.open_dev_null(0, O_RDONLY);
    actions.open_dev_null(1, O_WRONLY);
    actions.open_dev_null(2, O_WRONLY);
    actions.close_from(3);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    std::vector<char*> variables;
    if (environment) {
        variables.reserve(environment->size() + 1);
        for (const std::string& v : *environment) variables.push_back(const_cast<char*>(v.c_str()));
        variables.push_back(nullptr);
    }

    const SpawnAttributes attributes;
    pid_t pid = 0;
    // glibc reports a failed exec (missing file, no permission) as the return value.
    if (const int rc = ::posix_spawn(&pid, argv[0].c_str(), actions.get(), attributes.get(),
                                     args.data(), environment ? variables.data() : environ);
        rc != 0)
        throw std::system_error(rc, std::generic_category(), argv[0] + " を起動できません");
    return wait_for_exit(pid);
}

}  // namespace velmora
