// velmora-trim stopped from outside: a SIGINT (a terminal's Ctrl+C, which reaches the whole
// foreground process group) or a SIGTERM (kill, a logout) in the middle of a lossless batch
// starts no further file, lets the files in flight end, leaves no temporary and no partial
// output behind, and ends with 130 / 143. Temporaries that a killed run left are cleared when
// the next run starts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#include "engine/codecs/codecs.h"
#include "engine/temporary_output.h"
#include "test_support.h"

extern char** environ;

namespace velmora {
namespace {

namespace fs = std::filesystem;

constexpr const char* kProcessingPrefix = "処理中: ";
constexpr const char* kSavedPrefix = "保存しました: ";
constexpr const char* kFallbackPrefix = "[警告] jpegtran失敗";
constexpr const char* kDoneLine = "処理が完了しましたよ。";

[[noreturn]] void throw_errno(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

std::size_t count_starting(const std::vector<std::string>& lines, const std::string& prefix) {
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
}

bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

// A program running in a process group of its own, as a shell starts a foreground job, with
// its standard output read line by line.
class RunningTrim {
public:
    RunningTrim(const std::vector<std::string>& args, const fs::path& cwd, const fs::path& home,
                const std::vector<std::string>& extra_env = {}) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) throw_errno(errno, "pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setpgroup(&attributes, 0);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);

        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string_view entry(*e);
            if (!entry.starts_with("HOME=") && !entry.starts_with("XDG_CACHE_HOME="))
                env.emplace_back(entry);
        }
        env.push_back("HOME=" + home.string());
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        std::vector<std::string> argv = args;
        std::vector<char*> argv_c, env_c;
        for (std::string& a : argv) argv_c.push_back(a.data());
        argv_c.push_back(nullptr);
        for (std::string& e : env) env_c.push_back(e.data());
        env_c.push_back(nullptr);

        const int rc = ::posix_spawn(&_pid, argv[0].c_str(), &actions, &attributes, argv_c.data(),
                                     env_c.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        ::close(ends[1]);
        if (rc != 0) {
            ::close(ends[0]);
            throw_errno(rc, "cannot start " + argv[0]);
        }
        _out = ends[0];
    }
    ~RunningTrim() {
        if (_pid > 0) {
            ::kill(-_pid, SIGKILL);
            wait();
        }
        if (_out >= 0) ::close(_out);
    }
    RunningTrim(const RunningTrim&) = delete;
    RunningTrim& operator=(const RunningTrim&) = delete;

    pid_t pid() const { return _pid; }

    // Reads until `count` lines starting with `prefix` have come; false at the end of output.
    bool read_until(const std::string& prefix, std::size_t count) {
        while (count_starting(_lines, prefix) < count)
            if (!read_more()) return false;
        return true;
    }
    // Reads to the end and waits for the exit: the exit status, or -1 when a signal ended it.
    int finish() {
        while (read_more()) {
        }
        return wait();
    }
    const std::vector<std::string>& lines() const { return _lines; }

private:
    bool read_more() {
        char buffer[4096];
        ssize_t n;
        do n = ::read(_out, buffer, sizeof buffer);
        while (n < 0 && errno == EINTR);
        if (n <= 0) return false;
        _partial.append(buffer, static_cast<std::size_t>(n));
        for (std::size_t end; (end = _partial.find('\n')) != std::string::npos;) {
            _lines.push_back(_partial.substr(0, end));
            _partial.erase(0, end + 1);
        }
        return true;
    }
    int wait() {
        int status = 0;
        while (::waitpid(_pid, &status, 0) < 0)
            if (errno != EINTR) throw_errno(errno, "waitpid");
        _pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    pid_t _pid = -1;
    int _out = -1;
    std::string _partial;
    std::vector<std::string> _lines;
};

// 96 x 64 white with a grey block on whole 16 x 16 blocks: either crop gives 64 x 32.
std::vector<std::uint8_t> photo() {
    Image img = test::filled_image(96, 64, Layout::RGB, 255);
    test::fill_box(img, {16, 16, 80, 48}, {60});
    return encode_jpeg(img, 92);
}

// A program folder of its own: velmora-trim, and a jpegtran that takes a while over each
// cut before the build's real one does it, so that cuts are in flight when the signal comes.
struct StopTest : ::testing::Test {
    test::TempDir root;
    const fs::path program = root.path() / "program";
    const fs::path work = root.path() / "work";
    const fs::path home = root.path() / "home";
    const fs::path photos = work / "photos";
    static constexpr int kPhotos = 60;

    StopTest() {
        fs::create_directories(program / "bin");
        fs::create_directories(photos);
        fs::create_directories(home);
        fs::copy_file(VELMORA_BUILD_DIR "/velmora-trim", program / "velmora-trim");
        const fs::path jpegtran = program / "bin" / "jpegtran";
        // Perl, not a shell: a shell unblocks signals when it starts, which jpegtran does not.
        test::write_text(jpegtran.string(),
                         "#!/usr/bin/perl\nselect(undef, undef, undef, 0.2);\n"
                         "exec '" VELMORA_BUILD_DIR "/bin/jpegtran', @ARGV;\n");
        fs::permissions(jpegtran, fs::perms::owner_all);
        const std::vector<std::uint8_t> bytes = photo();
        for (int i = 0; i < kPhotos; ++i)
            test::write_bytes((photos / ("photo" + std::to_string(1000 + i) + ".jpg")).string(), bytes);
    }

    std::vector<std::string> trim_args(std::vector<std::string> extra = {}) const {
        std::vector<std::string> args = {(program / "velmora-trim").string(), "--mode", "local",
                                         "--threads", "4", "--lossless"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(photos.string());
        return args;
    }
    fs::path temp_folder() const { return program / "temp"; }
    fs::path edited() const { return photos / "EDITED"; }
};

// The processes `pid` has started (jpegtran, here its wrapper), from /proc.
std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> children;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::ifstream list(task.path() / "children");
        for (pid_t child; list >> child;) children.push_back(child);
    }
    return children;
}

enum class Target {
    Program,    // kill PID
    Group,      // a terminal's Ctrl+C: every process of the foreground job
    Everything  // a logout: the program and every process it started
};

struct StopCase {
    int signal;
    Target target;
    int exit_status;
    std::string name;
};

void send(const StopCase& stop, pid_t pid) {
    if (stop.target == Target::Everything)
        for (const pid_t child : children_of(pid)) ::kill(child, stop.signal);
    ASSERT_EQ(::kill(stop.target == Target::Group ? -pid : pid, stop.signal), 0);
}

TEST_F(StopTest, ASignalMidBatchEndsTheFilesInFlightLeavesNoTemporaryAndExitsWithItsStatus) {
    const StopCase cases[] = {{SIGTERM, Target::Program, 143, "SIGTERM"},
                              {SIGINT, Target::Group, 130, "SIGINT"},
                              {SIGTERM, Target::Everything, 143, "SIGTERM"}};
    for (const StopCase& stop : cases) {
        SCOPED_TRACE(stop.name + " to " + std::to_string(static_cast<int>(stop.target)));
        fs::remove_all(edited());
        fs::remove_all(temp_folder());
        RunningTrim trim(trim_args(), work, home);
        ASSERT_TRUE(trim.read_until(kSavedPrefix, 4)) << joined(trim.lines());
        send(stop, trim.pid());
        const int status = trim.finish();
        const std::vector<std::string>& lines = trim.lines();
        SCOPED_TRACE("log:\n" + joined(lines));

        EXPECT_EQ(status, stop.exit_status);
        EXPECT_TRUE(contains(lines, "[中止] " + stop.name +
                                        " を受けました。処理中のファイルを終えて停止します"));
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "[中止] " + stop.name + " で停止しました");
        EXPECT_FALSE(contains(lines, kDoneLine));
        // Stopped part-way, and every file that started ended saved: by jpegtran itself, unless
        // the signal ended jpegtran too (then by the general crop, and its cut-off output went).
        const std::size_t started = count_starting(lines, kProcessingPrefix);
        EXPECT_LT(started, static_cast<std::size_t>(kPhotos));
        EXPECT_EQ(count_starting(lines, kSavedPrefix), started);
        if (stop.target != Target::Everything) {
            EXPECT_EQ(count_starting(lines, kFallbackPrefix), 0u);
        }
        EXPECT_TRUE(contains(lines, "[並列処理] 中止しました（未開始: " +
                                        std::to_string(kPhotos - started) + " 枚）"));

        // No temporary anywhere, and every output whole.
        EXPECT_TRUE(!fs::exists(temp_folder()) || fs::is_empty(temp_folder()))
            << fs::directory_iterator(temp_folder())->path();
        std::size_t outputs = 0;
        for (const auto& entry : fs::directory_iterator(edited())) {
            const std::string name = entry.path().filename().string();
            EXPECT_FALSE(test::is_save_temporary_name(name)) << name;
            const Image out = read_image_file(entry.path().string());
            EXPECT_EQ(out.width(), 64) << name;
            EXPECT_EQ(out.height(), 32) << name;
            ++outputs;
        }
        EXPECT_EQ(outputs, started);
    }
}

TEST_F(StopTest, TemporariesAKilledRunLeftGoWhenTheNextRunStarts) {
    fs::create_directories(temp_folder());
    fs::permissions(temp_folder(), fs::perms::owner_all);
    const fs::path left = temp_folder() / "velmora-0123456789abcdef.jpg";
    const fs::path other = temp_folder() / "notes.txt";
    test::write_text(left.string(), "half of a JPEG");
    test::write_text(other.string(), "the user's own");
    // One that a job of another run holds while it works: it must stay.
    const fs::path running = temp_folder() / "velmora-00000000000000ff.jpg";
    const TemporaryOutput held(temp_folder().string(), [&] { return running.filename().string(); });
    test::write_text(running.string(), "jpegtran at work");

    // A dry run changes nothing, not even there.
    {
        RunningTrim dry(trim_args({"--dry-run"}), work, home);
        EXPECT_EQ(dry.finish(), 0) << joined(dry.lines());
        EXPECT_TRUE(fs::exists(left));
    }
    RunningTrim trim(trim_args(), work, home);
    EXPECT_EQ(trim.finish(), 0) << joined(trim.lines());
    EXPECT_FALSE(fs::exists(left));
    EXPECT_EQ(test::read_text(running.string()), "jpegtran at work");
    EXPECT_EQ(test::read_text(other.string()), "the user's own");
}

// True once `pid` has a handler of its own for `signal` (the SigCgt mask of /proc/PID/status).
bool catches(pid_t pid, int signal) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("SigCgt:"))
            return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1;
    return false;
}

// The window quits through its event loop, as closing it does, and ends with the signal's
// status instead of being killed by it.
TEST_F(StopTest, TheWindowQuitsThroughItsEventLoopWithTheSignalsStatus) {
    const fs::path window = VELMORA_BUILD_DIR "/velmora";
    if (!fs::exists(window)) GTEST_SKIP() << "the window program is not built";
    for (const auto& [signal, status] : {std::pair{SIGTERM, 143}, std::pair{SIGINT, 130}}) {
        SCOPED_TRACE(signal);
        RunningTrim velmora({window.string()}, work, home,
                            {"QT_QPA_PLATFORM=offscreen", "XDG_CONFIG_HOME=" + (home / ".config").string()});
        // Until the watch is set up the signal would kill it as it kills any program.
        for (int i = 0; i < 6000 && !catches(velmora.pid(), signal); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(catches(velmora.pid(), signal));
        ASSERT_EQ(::kill(velmora.pid(), signal), 0);
        EXPECT_EQ(velmora.finish(), status);
    }
}

}  // namespace
}  // namespace velmora
