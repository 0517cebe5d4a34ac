// velmora-trim run end to end on folders where something is wrong: outputs that cannot be
// written, sources that cannot be read, names a shell would trip over. Every fault must give
// its own line while the rest of the batch is saved, and the user's files must come out
// untouched, with no partial outputs or temporaries left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

#include "engine/codecs/codecs.h"
#include "test_support.h"

extern char** environ;

namespace velmora {
namespace {

using test::split_lines;

namespace fs = std::filesystem;

constexpr const char* kProcessingPrefix = "処理中: ";
constexpr const char* kSavedPrefix = "保存しました: ";
constexpr const char* kSaveErrorPrefix = "[エラー] ";
constexpr const char* kReadErrorPrefix = "[読み込みエラー] ";
constexpr const char* kJpegtranPrefix = "jpegtran コマンド: ";
constexpr const char* kFallbackPrefix = "[警告] jpegtran失敗";
constexpr const char* kDoneLine = "処理が完了しましたよ。";

// What this machine does not allow (mounting, taking root's permission override away); the
// case needing it is skipped while the others still run.
struct Unavailable : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void throw_errno(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

// ---------------------------------------------------------------- running a program

class SpawnActions {
public:
    SpawnActions() { check(posix_spawn_file_actions_init(&_actions), "file actions"); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&_actions); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;

    void open(int fd, const std::string& path, int flags) {
        check(posix_spawn_file_actions_addopen(&_actions, fd, path.c_str(), flags, 0644), path);
    }
    void dup2(int from, int to) {
        check(posix_spawn_file_actions_adddup2(&_actions, from, to), "dup2");
    }
    void chdir(const std::string& folder) {
        check(posix_spawn_file_actions_addchdir_np(&_actions, folder.c_str()), folder);
    }
    const posix_spawn_file_actions_t* get() const { return &_actions; }

private:
    static void check(int rc, const std::string& what) {
        if (rc != 0) throw_errno(rc, what);
    }
    posix_spawn_file_actions_t _actions;
};

std::vector<std::string> environment_with_home(const fs::path& home) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (!std::string_view(*e).starts_with("HOME=")) env.emplace_back(*e);
    env.push_back("HOME=" + home.string());
    return env;
}

std::vector<char*> c_strings(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (std::string& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

std::string read_to_end(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) return text;
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno(errno, "read");
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

int wait_for_exit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) throw_errno(errno, "waitpid");
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct ProgramRun {
    int exit_code = -1;
    std::vector<std::string> out;  // standard output, line by line
    std::string err;
};

// Runs argv (argv[0] looked up in PATH) without a shell, so no name needs quoting.
ProgramRun run_program(std::vector<std::string> argv, const fs::path& cwd, const fs::path& home,
                       const fs::path& err_file) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw_errno(errno, "pipe");
    SpawnActions actions;
    actions.open(0, "/dev/null", O_RDONLY);
    actions.dup2(pipe_fds[1], 1);
    actions.open(2, err_file.string(), O_WRONLY | O_CREAT | O_TRUNC);
    actions.chdir(cwd.string());
    std::vector<std::string> env = environment_with_home(home);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, argv[0].c_str(), actions.get(), nullptr,
                                  c_strings(argv).data(), c_strings(env).data());
    ::close(pipe_fds[1]);
    if (rc != 0) {
        ::close(pipe_fds[0]);
        throw_errno(rc, "cannot start " + argv[0]);
    }
    const std::string out = read_to_end(pipe_fds[0]);
    ::close(pipe_fds[0]);
    ProgramRun run{wait_for_exit(pid), split_lines(out), ""};
    if (err_file != "/dev/null") run.err = test::read_text(err_file.string());
    return run;
}

// Root passes every permission check; with these capabilities gone it meets them like anyone.
const std::vector<std::string> kEnforcePermissions = {
    "setpriv", "--bounding-set=-dac_override,-dac_read_search", "--"};

bool permissions_can_be_enforced_on_root() {
    static const bool can = [] {
        try {
            std::vector<std::string> probe = kEnforcePermissions;
            probe.push_back("true");
            return run_program(probe, "/", "/", "/dev/null").exit_code == 0;
        } catch (const std::system_error&) {
            return false;
        }
    }();
    return can;
}

// ---------------------------------------------------------------- files

// 96 x 64 white with a grey block on whole 16 x 16 blocks, so either crop gives 64 x 32.
const std::vector<std::uint8_t>& small_jpeg() {
    static const std::vector<std::uint8_t> bytes = [] {
        Image img = test::filled_image(96, 64, Layout::RGB, 255);
        test::fill_box(img, {16, 16, 80, 48}, {60});
        return encode_jpeg(img, 92);
    }();
    return bytes;
}
constexpr int kTrimmedWidth = 64;
constexpr int kTrimmedHeight = 32;

// Noise inside a white frame: barely compressible, so the output is hundreds of kilobytes.
const std::vector<std::uint8_t>& large_jpeg() {
    static const std::vector<std::uint8_t> bytes = [] {
        Image img = test::filled_image(640, 640, Layout::RGB, 255);
        std::mt19937 random(7);
        std::uniform_int_distribution<int> sample(0, 200);
        for (int y = 32; y < 608; ++y)
            for (int x = 32; x < 608; ++x)
                for (int c = 0; c < 3; ++c) img.set_sample(x, y, c, sample(random));
        return encode_jpeg(img, 92);
    }();
    return bytes;
}

std::string write_photo(const fs::path& path,
                        const std::vector<std::uint8_t>& bytes = small_jpeg()) {
    fs::create_directories(path.parent_path());
    test::write_bytes(path.string(), bytes);
    return path.string();
}

void expect_trimmed_output(const fs::path& path) {
    try {
        const Image out = read_image_file(path.string());
        EXPECT_EQ(out.width(), kTrimmedWidth) << path;
        EXPECT_EQ(out.height(), kTrimmedHeight) << path;
    } catch (const std::exception& e) {
        ADD_FAILURE() << path << " is no readable image: " << e.what();
    }
}

void make_read_only(const fs::path& path) {
    using fs::perms;
    fs::permissions(path, perms::owner_read | perms::owner_exec | perms::group_read |
                              perms::group_exec | perms::others_read | perms::others_exec);
}

// Enough of lstat to tell that an entry was not rewritten, replaced, moved or re-permitted.
struct Stamp {
    std::uintmax_t device = 0, inode = 0, size = 0, mode = 0;
    long long modified_ns = 0;
    bool operator==(const Stamp&) const = default;
};

std::optional<Stamp> stamp_of(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return Stamp{st.st_dev, st.st_ino, static_cast<std::uintmax_t>(st.st_size), st.st_mode,
                 st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec};
}

using Snapshot = std::map<fs::path, Stamp>;

// Every entry but folders under `top` (folders gain EDITED, which is wanted).
Snapshot snapshot(const fs::path& top) {
    Snapshot entries;
    for (const auto& entry :
         fs::recursive_directory_iterator(top, fs::directory_options::skip_permission_denied))
        if (!fs::is_directory(entry.symlink_status()))
            entries[entry.path()] = *stamp_of(entry.path());
    return entries;
}

void expect_untouched(const Snapshot& before) {
    for (const auto& [path, stamp] : before) {
        const std::optional<Stamp> now = stamp_of(path);
        if (!now) {
            ADD_FAILURE() << path << " is gone";
        } else {
            EXPECT_TRUE(*now == stamp) << path << " was changed";
        }
    }
}

bool is_writer_temporary(const std::string& name) {
    return name.starts_with('.') && name.ends_with(".part");
}

// ---------------------------------------------------------------- the log

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

std::vector<std::string> lines_starting(const std::vector<std::string>& lines,
                                        const std::string& prefix) {
    std::vector<std::string> found;
    for (const std::string& line : lines)
        if (line.starts_with(prefix)) found.push_back(line);
    return found;
}

std::vector<std::string> fault_lines(const std::vector<std::string>& lines) {
    std::vector<std::string> found = lines_starting(lines, kSaveErrorPrefix);
    for (const std::string& line : lines_starting(lines, kReadErrorPrefix)) found.push_back(line);
    return found;
}

// One fault line in the whole log, starting with `prefix` and carrying `description`.
void expect_one_fault_line(const ProgramRun& run, const std::string& prefix,
                           const std::string& description) {
    const std::vector<std::string> faults = fault_lines(run.out);
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_TRUE(faults[0].starts_with(prefix)) << faults[0];
    EXPECT_NE(faults[0].find(description), std::string::npos) << faults[0];
}

// A saved line for each of `outputs` (as logged, relative to `cwd` or absolute) and no other;
// each output a whole trimmed image.
void expect_saved(const ProgramRun& run, const std::vector<fs::path>& outputs,
                  const fs::path& cwd = {}) {
    EXPECT_EQ(lines_starting(run.out, kSavedPrefix).size(), outputs.size());
    for (const fs::path& output : outputs) {
        EXPECT_EQ(std::count(run.out.begin(), run.out.end(), kSavedPrefix + output.string()), 1)
            << output;
        expect_trimmed_output(cwd / output);
    }
}

// The jpegtran lines of a run: each starts this program's own jpegtran, and their last
// arguments are `inputs`, in any order.
void expect_jpegtran_inputs(const ProgramRun& run, const fs::path& jpegtran,
                            const std::vector<std::string>& inputs) {
    std::multiset<std::string> found;
    for (const std::string& command : lines_starting(run.out, kJpegtranPrefix)) {
        EXPECT_TRUE(command.starts_with(kJpegtranPrefix + jpegtran.string() + " ")) << command;
        const auto input = std::find_if(inputs.begin(), inputs.end(), [&](const std::string& i) {
            return command.ends_with(" " + i);
        });
        found.insert(input == inputs.end() ? "not expected: " + command : *input);
    }
    EXPECT_EQ(found, std::multiset<std::string>(inputs.begin(), inputs.end()));
}

// Local mode, one file at a time, so the log follows the order of the paths.
std::vector<std::string> batch_args(bool lossless, const std::vector<std::string>& paths) {
    std::vector<std::string> args = {"--mode", "local", "--threads", "1",
                                     lossless ? "--lossless" : "--no-lossless"};
    args.insert(args.end(), paths.begin(), paths.end());
    return args;
}

// ---------------------------------------------------------------- the fixture

// A mount that is undone when the test ends, however it ends.
class ScopedMount {
public:
    explicit ScopedMount(fs::path target) : _target(std::move(target)) {}
    ~ScopedMount() { ::umount2(_target.c_str(), MNT_DETACH); }
    ScopedMount(const ScopedMount&) = delete;
    ScopedMount& operator=(const ScopedMount&) = delete;

private:
    fs::path _target;
};

enum class Permissions { AsTheTestRuns, Enforced };

// One batch with a fault in it: the paths naming the fault (the fixture adds a good file in a
// folder of its own), the fault's line and the outputs the batch must still save.
struct Fault {
    std::vector<std::string> paths;
    std::string line_prefix;
    std::string description;
    std::vector<fs::path> outputs = {};
    std::optional<fs::path> registered_folder = {};  // takes the loose good file's output
    Permissions permissions = Permissions::AsTheTestRuns;
};

struct CliFaults : ::testing::Test {
    test::TempDir root;
    const fs::path user = root.path() / "user";  // everything a user owns lives here
    const fs::path work = user / "work";
    const fs::path home = user / "home";
    // A copy of the program with its own bin/jpegtran and temp folder, which only this test
    // uses: after a run the temp folder must be empty.
    const fs::path program = root.path() / "program's dir";
    std::vector<std::unique_ptr<ScopedMount>> mounts;  // after `root`: gone before it is removed

    CliFaults() {
        fs::create_directories(work);
        fs::create_directories(home);
        fs::create_directories(program / "bin");
        fs::copy_file(VELMORA_BUILD_DIR "/velmora-trim", program / "velmora-trim");
        fs::copy_file(VELMORA_BUILD_DIR "/bin/jpegtran", program / "bin" / "jpegtran");
    }
    void TearDown() override { mounts.clear(); }

    fs::path temp_folder() const { return program / "temp"; }
    fs::path jpegtran() const { return program / "bin" / "jpegtran"; }

    ProgramRun trim(const std::vector<std::string>& args,
                    Permissions permissions = Permissions::AsTheTestRuns,
                    const fs::path& cwd = {}) const {
        std::vector<std::string> argv;
        if (permissions == Permissions::Enforced && ::geteuid() == 0) {
            if (!permissions_can_be_enforced_on_root())
                throw Unavailable("setpriv cannot take root's permission override away here");
            argv = kEnforcePermissions;
        }
        argv.push_back((program / "velmora-trim").string());
        argv.insert(argv.end(), args.begin(), args.end());
        return run_program(argv, cwd.empty() ? work : cwd, home, program / "stderr.txt");
    }

    void mount_tmpfs(const fs::path& at, const std::string& options) {
        if (::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) != 0)
            throw Unavailable("cannot mount a tmpfs: " + std::generic_category().message(errno));
        mounts.push_back(std::make_unique<ScopedMount>(at));
    }

    // `from` seen read-only at `at`.
    void mount_read_only_view(const fs::path& from, const fs::path& at) {
        if (::mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0)
            throw Unavailable("cannot bind-mount: " + std::generic_category().message(errno));
        mounts.push_back(std::make_unique<ScopedMount>(at));
        if (::mount(nullptr, at.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
            throw Unavailable("cannot remount read-only: " +
                              std::generic_category().message(errno));
    }

    // EDITED folders under `scope` hold exactly `outputs`, no writer's temporary is anywhere
    // and the program's temp folder is empty.
    void expect_no_strays(const fs::path& scope, const std::vector<fs::path>& outputs) const {
        const std::set<fs::path> expected(outputs.begin(), outputs.end());
        const auto options = fs::directory_options::skip_permission_denied;
        for (const auto& entry : fs::recursive_directory_iterator(scope, options)) {
            const fs::path& path = entry.path();
            EXPECT_FALSE(is_writer_temporary(path.filename().string())) << path;
            if (!fs::is_directory(entry.symlink_status()) &&
                path.parent_path().filename() == "EDITED") {
                EXPECT_TRUE(expected.contains(path)) << "stray output " << path;
            }
        }
        EXPECT_TRUE(!fs::exists(temp_folder()) || fs::is_empty(temp_folder()))
            << "left in the temp folder: " << fs::directory_iterator(temp_folder())->path();
    }

    // Runs the fault's paths followed by a good file in a folder of its own through one batch
    // and checks everything a faulty batch must give.
    void expect_faulty_batch(const fs::path& scope, Fault fault, bool lossless) {
        const std::string good = write_photo(scope / "good" / "good.jpg");
        fault.paths.push_back(good);
        fault.outputs.push_back(fault.registered_folder.value_or(scope / "good") / "EDITED" /
                                "good.jpg");
        const Snapshot before = snapshot(scope);

        const ProgramRun run = trim(batch_args(lossless, fault.paths), fault.permissions);

        SCOPED_TRACE("log:\n" + joined(run.out) + "stderr:\n" + run.err);
        EXPECT_EQ(run.exit_code, 1);
        expect_one_fault_line(run, fault.line_prefix, fault.description);
        expect_saved(run, fault.outputs);
        ASSERT_FALSE(run.out.empty());
        EXPECT_EQ(run.out.back(), kDoneLine);  // the batch ran to its end
        EXPECT_EQ(lines_starting(run.out, kFallbackPrefix).size(), 0u);
        expect_untouched(before);
        expect_no_strays(scope, fault.outputs);
    }
};

using FaultSetup = std::function<Fault(const fs::path& dir)>;

// Runs every case on both crops in a folder of its own. A case needing what this machine
// does not allow is left out; the test is reported skipped after the others have run.
void run_fault_table(CliFaults& fixture,
                     const std::vector<std::pair<std::string, FaultSetup>>& cases) {
    std::vector<std::string> unavailable;
    for (const bool lossless : {false, true}) {
        for (const auto& [name, setup] : cases) {
            const std::string label = name + (lossless ? " (lossless)" : " (re-encoded)");
            SCOPED_TRACE(label);
            const fs::path scope = fixture.user / label;
            fs::create_directories(scope / "faulty");
            try {
                fixture.expect_faulty_batch(scope, setup(scope / "faulty"), lossless);
            } catch (const Unavailable& e) {
                unavailable.push_back(label + ": " + e.what());
            }
        }
    }
    if (!unavailable.empty()) GTEST_SKIP() << joined(unavailable);
}

// ---------------------------------------------------------------- the cases

TEST_F(CliFaults, AnOutputFolderThatCannotBeMadeFailsOnlyItsFile) {
    run_fault_table(*this, {
        {"a plain file named EDITED", [](const fs::path& dir) {
             test::write_text((dir / "EDITED").string(), "the user's own notes");
             const std::string source = write_photo(dir / "a.jpg");
             return Fault{{source}, kSaveErrorPrefix + source + " → ", "Not a directory"};
         }},
        {"a read-only folder", [](const fs::path& dir) {
             const std::string source = write_photo(dir / "a.jpg");
             make_read_only(dir);
             return Fault{{source}, kSaveErrorPrefix + source + " → ", "Permission denied", {}, {},
                          Permissions::Enforced};
         }},
        {"a read-only mount", [this](const fs::path& dir) {
             write_photo(dir / "files" / "a.jpg");
             fs::create_directories(dir / "view");
             mount_read_only_view(dir / "files", dir / "view");
             const std::string source = (dir / "view" / "a.jpg").string();
             return Fault{{source}, kSaveErrorPrefix + source + " → ", "Read-only file system"};
         }},
    });
}

TEST_F(CliFaults, AFullDiskFailsTheOutputThatDoesNotFitAndSavesTheOneThatDoes) {
    ASSERT_GT(large_jpeg().size(), 4u * 64 * 1024);  // far more than the disk holds
    run_fault_table(*this, {
        {"a full disk", [this](const fs::path& dir) {
             fs::create_directories(dir / "EDITED");
             mount_tmpfs(dir / "EDITED", "size=64k");
             const std::string large = write_photo(dir / "large.jpg", large_jpeg());
             // Processed after the failure: it fits only if the failed write gave its space back.
             const std::string small = write_photo(dir / "small.jpg");
             return Fault{{large, small}, kSaveErrorPrefix + large + " → ",
                          "No space left on device", {dir / "EDITED" / "small.jpg"}};
         }},
    });
}

TEST_F(CliFaults, SourcesThatCannotBeReadAndFoldersThatCannotBeListedAreReported) {
    run_fault_table(*this, {
        {"a named file that is gone", [](const fs::path& dir) {
             const std::string source = write_photo(dir / "gone.jpg");
             fs::remove(source);
             return Fault{{source}, kReadErrorPrefix + source + " → ", "No such file or directory"};
         }},
        {"a named folder that is gone", [](const fs::path& dir) {
             const std::string folder = (dir / "gone folder").string();
             return Fault{{folder}, kReadErrorPrefix + folder + " → ", "No such file or directory"};
         }},
        {"a listed entry whose file is gone", [](const fs::path& dir) {
             write_photo(dir / "kept.jpg");
             fs::create_symlink(dir / "deleted.jpg", dir / "gone.jpg");
             return Fault{{dir.string()}, kReadErrorPrefix + (dir / "gone.jpg").string() + " → ",
                          "No such file or directory", {dir / "EDITED" / "kept.jpg"}, dir};
         }},
        {"a listed folder named like a JPEG", [](const fs::path& dir) {
             write_photo(dir / "kept.jpg");
             fs::create_directories(dir / "album.jpg");
             return Fault{{dir.string()}, kReadErrorPrefix + (dir / "album.jpg").string() + " → ",
                          "Is a directory", {dir / "EDITED" / "kept.jpg"}, dir};
         }},
        {"a listed FIFO nobody writes to", [](const fs::path& dir) {
             write_photo(dir / "kept.jpg");
             const fs::path fifo = dir / "pipe.jpg";
             if (::mkfifo(fifo.c_str(), 0644) != 0) throw_errno(errno, fifo.string());
             return Fault{{dir.string()}, kReadErrorPrefix + fifo.string() + " → ", "空のファイルです",
                          {dir / "EDITED" / "kept.jpg"}, dir};
         }},
        {"an unreadable file", [](const fs::path& dir) {
             const std::string source = write_photo(dir / "locked.jpg");
             fs::permissions(source, fs::perms::none);
             return Fault{{source}, kReadErrorPrefix + source + " → ", "Permission denied", {}, {},
                          Permissions::Enforced};
         }},
        {"a folder that cannot be listed", [](const fs::path& dir) {
             write_photo(dir / "hidden.jpg");
             fs::permissions(dir, fs::perms::none);
             return Fault{{dir.string()}, kSaveErrorPrefix,
                          "Permission denied [" + dir.string() + "]", {}, {}, Permissions::Enforced};
         }},
    });
}

TEST_F(CliFaults, ASourceDeletedAfterItsFolderWasListedIsAReadErrorAndTheOtherIsSaved) {
    // This jpegtran removes the other sources of its input's folder before it cuts, so the
    // file the batch reaches second was listed but is gone when its turn comes.
    fs::remove(jpegtran());
    test::write_text(jpegtran().string(),
                     "#!/bin/sh\n"
                     "for input; do :; done\n"
                     "for f in \"$(dirname -- \"$input\")\"/*.jpg; do\n"
                     "  [ \"$f\" = \"$input\" ] || rm -f -- \"$f\"\n"
                     "done\n"
                     "exec '" VELMORA_BUILD_DIR "/bin/jpegtran' \"$@\"\n");
    fs::permissions(jpegtran(), fs::perms::owner_all);
    const fs::path dir = user / "vanishing";
    write_photo(dir / "one.jpg");
    write_photo(dir / "two.jpg");
    Snapshot before = snapshot(dir);

    const ProgramRun run = trim(batch_args(true, {dir.string()}));

    SCOPED_TRACE("log:\n" + joined(run.out) + "stderr:\n" + run.err);
    const bool one_kept = fs::exists(dir / "one.jpg");
    ASSERT_NE(one_kept, fs::exists(dir / "two.jpg")) << "exactly one source must be deleted";
    const fs::path kept = dir / (one_kept ? "one.jpg" : "two.jpg");
    const fs::path deleted = dir / (one_kept ? "two.jpg" : "one.jpg");
    EXPECT_EQ(run.exit_code, 1);
    expect_one_fault_line(run, kReadErrorPrefix + deleted.string() + " → ",
                          "No such file or directory");
    expect_saved(run, {dir / "EDITED" / kept.filename()});
    ASSERT_FALSE(run.out.empty());
    EXPECT_EQ(run.out.back(), kDoneLine);
    before.erase(deleted);
    expect_untouched(before);
    expect_no_strays(dir, {dir / "EDITED" / kept.filename()});
}

// One way of naming sources: where the program runs, what it is given, what it must log.
struct Naming {
    std::string label;
    fs::path cwd;
    std::vector<std::string> args;
    std::vector<std::string> sources;          // as the processing lines show them
    std::vector<std::string> jpegtran_inputs;  // the last argument jpegtran gets
    std::vector<fs::path> outputs;             // as the saved lines show them
};

TEST_F(CliFaults, NamesWithSpacesQuotesJapaneseAndALeadingDashPassBothCrops) {
    const fs::path dir = user / "my scans 写真 'q' \"dq\"";
    const std::vector<std::string> names = {"-dash.jpg", "a b.jpg", "写真.jpg", "it's \"x\".jpg"};
    for (const std::string& name : names) write_photo(dir / name);
    const auto in_dir = [&](const std::vector<std::string>& files) {
        std::vector<std::string> paths;
        for (const std::string& f : files) paths.push_back((dir / f).string());
        return paths;
    };
    const auto in_edited = [&](const std::vector<std::string>& files) {
        std::vector<fs::path> paths;
        for (const std::string& f : files) paths.push_back(dir / "EDITED" / f);
        return paths;
    };
    const Naming namings[] = {
        {"the folder", work, {dir.string()}, in_dir(names), in_dir(names), in_edited(names)},
        {"absolute paths", work, in_dir({"-dash.jpg", "a b.jpg"}), in_dir({"-dash.jpg", "a b.jpg"}),
         in_dir({"-dash.jpg", "a b.jpg"}), in_edited({"-dash.jpg", "a b.jpg"})},
        // Handed on as is, "-dash.jpg" would be one of jpegtran's options.
        {"a relative path after --", dir, {"--", "-dash.jpg"}, {"-dash.jpg"}, {"./-dash.jpg"},
         {fs::path("EDITED") / "-dash.jpg"}},
    };
    for (const bool lossless : {false, true}) {
        for (const Naming& naming : namings) {
            SCOPED_TRACE(naming.label + (lossless ? " (lossless)" : " (re-encoded)"));
            fs::remove_all(dir / "EDITED");
            const Snapshot before = snapshot(dir);

            const ProgramRun run =
                trim(batch_args(lossless, naming.args), Permissions::AsTheTestRuns, naming.cwd);

            SCOPED_TRACE("log:\n" + joined(run.out) + "stderr:\n" + run.err);
            EXPECT_EQ(run.exit_code, 0);
            EXPECT_TRUE(run.err.empty());
            EXPECT_TRUE(fault_lines(run.out).empty());
            EXPECT_TRUE(lines_starting(run.out, kFallbackPrefix).empty());  // jpegtran did cut
            for (const std::string& source : naming.sources)
                EXPECT_EQ(std::count(run.out.begin(), run.out.end(), kProcessingPrefix + source), 1)
                    << source;
            expect_saved(run, naming.outputs, naming.cwd);

            expect_jpegtran_inputs(run, jpegtran(),
                                   lossless ? naming.jpegtran_inputs : std::vector<std::string>{});
            expect_untouched(before);
            std::vector<fs::path> files;
            for (const fs::path& output : naming.outputs) files.push_back(naming.cwd / output);
            expect_no_strays(dir, files);
        }
    }
}

}  // namespace
}  // namespace velmora
