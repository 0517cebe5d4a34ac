// Child processes: exit statuses, signals, no shell, no inherited descriptors.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <system_error>
#include <unistd.h>

#include "engine/platform/child_process.h"
#include "test_support.h"

namespace velmora {
namespace {

// Builds an argv that runs script with /bin/sh -c. The "sh" fills $0, so args become $1, $2 and so
// on: shell("exit 3") gives {"/bin/sh", "-c", "exit 3", "sh"}.
std::vector<std::string> shell(const std::string& script, std::vector<std::string> args = {}) {
    std::vector<std::string> argv = {"/bin/sh", "-c", script, "sh"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

TEST(ChildProcess, ReturnsTheExitStatusOr128PlusTheSignal) {
    const struct {
        const char* script;
        int status;
    } cases[] = {
        {"exit 0", 0},
        {"exit 3", 3},
        {"exit 255", 255},
        {"kill -TERM $$", 128 + 15},
        {"kill -KILL $$", 128 + 9},
    };
    // A child killed by a signal reports 128 plus the signal number, as a shell does: TERM (15)
    // gives 143 and KILL (9) gives 137.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        EXPECT_EQ(run_child_process(shell(c.script)), c.status);
    }
}

TEST(ChildProcess, PassesArgumentsVerbatimWithoutAShell) {
    // Each argument holds something a shell would split, glob, expand or treat as a command
    // separator, and the last is empty. The script exits 0 only if all five arrive unchanged.
    const std::vector<std::string> args = {"a b", "*", "$HOME", "; exit 7", ""};
    EXPECT_EQ(run_child_process(shell(R"([ "$#" = 5 ] && [ "$1" = "a b" ] && [ "$2" = "*" ] &&)"
                                      R"( [ "$3" = '$HOME' ] && [ "$4" = "; exit 7" ] &&)"
                                      R"( [ -z "$5" ])",
                                      args)),
              0);
}

TEST(ChildProcess, StandardStreamsAreDevNullAndOtherDescriptorsAreClosed) {
    test::TempDir dir;
    // Opened without O_CLOEXEC on purpose: only the spawn itself may keep it from the child.
    const int fd = ::open(dir.file("held").c_str(), O_WRONLY | O_CREAT, 0600);
    // At least 3, so the descriptor cannot be one of the standard streams the script checks
    // separately.
    ASSERT_GE(fd, 3);
    // Reads the child's own descriptors through /proc: descriptors 0 to 2 must link to /dev/null,
    // and the parent's descriptor number must not be open in the child.
    const std::string script =
        "for n in 0 1 2; do [ \"$(readlink /proc/$$/fd/$n)\" = /dev/null ] || exit 1; done; "
        "[ -e /proc/$$/fd/" + std::to_string(fd) + " ] && exit 2; exit 0";
    const int status = run_child_process(shell(script));
    ::close(fd);
    EXPECT_EQ(status, 0) << "1: a standard stream is not /dev/null, 2: a descriptor leaked";
}

TEST(ChildProcess, FailuresToStartThrowTheSystemsError) {
    test::TempDir dir;
    test::write_text(dir.file("not-executable"), "#!/bin/sh\nexit 0\n");
    const struct {
        std::string program;
        int error;
    } cases[] = {
        {dir.file("missing"), ENOENT},
        {"sh", ENOENT},  // a bare name is a path relative to the working directory, not PATH
        {dir.file("not-executable"), EACCES},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        try {
            run_child_process({c.program});
            ADD_FAILURE() << "started";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), c.error);
            EXPECT_NE(std::string(e.what()).find(std::generic_category().message(c.error)),
                      std::string::npos)
                << e.what();
        }
    }
    // An empty argv has no program to start and throws as well.
    EXPECT_THROW(run_child_process({}), std::system_error);
}

TEST(ChildProcess, HugePageEnvironmentKeepsTheRestAndMergesGlibcTunables) {
    // The child checks its own environment; the exit status says what it found.
    const std::string script =
        R"([ "$VELMORA_PROBE" = "kept value" ] || exit 1; [ "$GLIBC_TUNABLES" = "$1" ] || exit 2)";
    const struct {
        const char* tunables;  // nullptr: unset
        const char* expected;
    } cases[] = {
        {nullptr, "glibc.malloc.hugetlb=1"},
        {"", "glibc.malloc.hugetlb=1"},
        {"glibc.malloc.arena_max=2", "glibc.malloc.arena_max=2:glibc.malloc.hugetlb=1"},
        {"glibc.malloc.hugetlb=0", "glibc.malloc.hugetlb=0"},  // the user's own choice stays
    };
    // Saved so that the test's changes to the process environment can be undone at the end.
    const char* original = std::getenv("GLIBC_TUNABLES");
    const std::optional<std::string> saved = original ? std::optional<std::string>(original) : std::nullopt;
    ::setenv("VELMORA_PROBE", "kept value", 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tunables ? c.tunables : "(unset)");
        if (c.tunables) ::setenv("GLIBC_TUNABLES", c.tunables, 1);
        else ::unsetenv("GLIBC_TUNABLES");
        // Rebuilt after each change, because each case expects a result that depends on the
        // GLIBC_TUNABLES value set just before.
        const std::vector<std::string> environment = environment_with_huge_pages();
        // The list is passed as the child's whole environment. Exit 1 or 2 tells which check in
        // the script failed.
        EXPECT_EQ(run_child_process(shell(script, {c.expected}), &environment), 0)
            << "1: another variable was lost, 2: GLIBC_TUNABLES is wrong";
    }
    if (saved) ::setenv("GLIBC_TUNABLES", saved->c_str(), 1);
    else ::unsetenv("GLIBC_TUNABLES");
    ::unsetenv("VELMORA_PROBE");
}

}  // namespace
}  // namespace velmora
