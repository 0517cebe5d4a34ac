// The window against velmora-trim on one large batch of small files: does the window slow a
// batch down, and does the batch hold up the window's event loop?
//
//   velmora_window_bench WORK COUNT WIDTH HEIGHT VELMORA_TRIM RUNS
//
// Makes COUNT small JPEGs in WORK/src, then for the re-encoding and the lossless settings
// alternates RUNS batches of velmora-trim and of the real window (Qt's offscreen platform;
// the folder registered through the folder button, the batch started with 「処理開始」). A
// window batch lasts from the click until its last log line is on screen. A 5 ms timer on
// the UI thread measures the event loop: its largest gap between two ticks is the stall, and
// the UI thread's own CPU time within that gap tells the window's work from the time the
// system gave to other threads. The same batch through the engine alone in this process (no
// window, no log) tells the window's own cost from that of a larger process. The window runs
// twice a round: as a start leaves it (the log in view), and with the list of registered
// files brought into view at once after the start. The folder is registered with that list
// in view; the UI thread's CPU time for the click (listing, preview, log line) and for
// filling the list (the events after it, the list's paint included) is reported too.
// Figures are reported, never asserted; WINDOW_BENCH_ONLY=re-encode or lossless runs one
// road.
//
//   velmora_window_bench --x11 WORK COUNT WIDTH HEIGHT VELMORA_TRIM RUNS
//
// The window as a user meets it, on the X display in DISPLAY (bench/run.sh starts one with
// xvfb-run): every window run is a process of its own (this program again, --window-run), as
// velmora-trim is, so its minor faults and peak memory are the window program's alone; its
// buttons and the registered list's tab are pressed with xdotool, through the X server, and
// the window paints, and sends every frame, to that server. The batch is timed from the
// release of 「処理開始」; the window's paint passes are counted, and the X server's CPU time
// when WINDOW_BENCH_X_SERVER gives its process id. Both programs use kThreads workers.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <QApplication>
#include <QEventLoop>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTextBlock>
#include <QProcess>
#include <QTabBar>
#include <QTimer>
#include <QWindow>

#include "engine/codecs/codecs.h"
#include "engine/image.h"
#include "engine/settings.h"
#include "engine/save_manager.h"
#include "engine/file_registry.h"
#include "engine/processor.h"
#include "window/registered_files_model.h"
#include "window/registered_list.h"
#include "window/ui.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kTickMs = 5;
// Both programs' workers, as a user of a small machine sets them.
constexpr int kThreads = 2;

double ui_thread_cpu_ms() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// The X server's CPU time, when WINDOW_BENCH_X_SERVER gives its process id (bench/run.sh
// starts the server); 0 otherwise.
double x_server_cpu_ms() {
    const char* pid = std::getenv("WINDOW_BENCH_X_SERVER");
    if (!pid) return 0;
    std::ifstream stat(std::string("/proc/") + pid + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t after_name = text.rfind(')');  // the name may hold spaces
    if (after_name == std::string::npos) return 0;
    unsigned long long utime = 0, stime = 0;
    // After the name: state, then fields 4 to 13, then utime and stime (in clock ticks).
    if (std::sscanf(text.c_str() + after_name + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
                    &stime) != 2)
        return 0;
    return (utime + stime) * 1e3 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// This process's faults and those of the children it has reaped (jpegtran), as wait4 counts
// them for velmora-trim and its jpegtran children.
long minor_faults_so_far() {
    rusage self{}, children{};
    ::getrusage(RUSAGE_SELF, &self);
    ::getrusage(RUSAGE_CHILDREN, &children);
    return self.ru_minflt + children.ru_minflt;
}

// Gradients inside a white margin, so the batch has real work to trim and encode.
void make_sources(const fs::path& folder, int count, int w, int h) {
    fs::create_directories(folder);
    velmora::Image img(w, h, velmora::Layout::RGB);
    const int margin = std::min(w, h) / 10;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t* px = img.row(y) + 3 * x;
            const bool inside = x >= margin && y >= margin && x < w - margin && y < h - margin;
            px[0] = inside ? static_cast<std::uint8_t>(x * 255 / w) : 255;
            px[1] = inside ? static_cast<std::uint8_t>(y * 255 / h) : 255;
            px[2] = inside ? static_cast<std::uint8_t>((x * y) % 251) : 255;
        }
    const std::vector<std::uint8_t> bytes = velmora::encode_jpeg(img, 90);
    for (int i = 0; i < count; ++i) {
        std::ofstream out(folder / ("img_" + std::to_string(10000 + i) + ".jpg"), std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
}

struct Run {
    double seconds = 0;
    long minor_faults = 0;
    double peak_mib = 0;  // velmora-trim's own; for the window, this whole process's so far
    double stall_ms = 0;      // window only
    double stall_cpu_ms = 0;  // the UI thread's CPU time during that stall
    double ui_cpu_ms = 0;     // the UI thread's CPU time during the whole batch
    double cpu_seconds = 0;   // user + system time of the process and its children
    double register_cpu_ms = 0;  // window only: the folder button's click on the UI thread
    double fill_cpu_ms = 0;      // window only: the events after it, until the list is full
    double x_server_cpu_ms = 0;  // window through X only: the X server's CPU time over the batch
    double repaints = 0;         // window only: the window's paint passes over the batch
};

// Counts the window's paint passes: one UpdateRequest paints every widget marked since the last.
class RepaintCounter final : public QObject {
public:
    int count = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::UpdateRequest) ++count;
        return QObject::eventFilter(watched, event);
    }
};

double cpu_seconds(const rusage& usage) {
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// This process's CPU time and that of the children it has reaped.
double cpu_seconds_so_far() {
    rusage self{}, children{};
    ::getrusage(RUSAGE_SELF, &self);
    ::getrusage(RUSAGE_CHILDREN, &children);
    return cpu_seconds(self) + cpu_seconds(children);
}

Run run_trim(const std::string& trim, const std::string& folder) {
    fs::remove_all(fs::path(folder) / "EDITED");
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::execl(trim.c_str(), trim.c_str(), folder.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    return {seconds_since(start), usage.ru_minflt, usage.ru_maxrss / 1024.0, 0, 0, 0, cpu_seconds(usage)};
}

// How the bench presses the window's buttons and tabs: at once through Qt (offscreen), or with
// xdotool through the X server, as a user's mouse would.
class Presser {
public:
    explicit Presser(bool through_x) : _through_x(through_x) {}
    bool through_x() const { return _through_x; }

    // Presses the middle of `widget`'s `local` rectangle; returns once the press has arrived
    // (`arrived` true) or at once for offscreen presses, which are synchronous.
    void press(QWidget& widget, const QRect& local, const std::function<void()>& direct,
               const std::function<bool()>& arrived) {
        if (!_through_x) {
            direct();
            return;
        }
        start_xdotool(widget.mapToGlobal(local.center()));
        wait_for(arrived, "the press");
    }

    // The same press without waiting: the batch's own event loop takes its arrival.
    void press_later(QWidget& widget, const QRect& local) { start_xdotool(widget.mapToGlobal(local.center())); }

    // Runs the event loop until `done` holds (10 s at most).
    static void wait_for(const std::function<bool()>& done, const char* what) {
        const auto start = Clock::now();
        while (!done()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            if (seconds_since(start) > 10) {
                std::fprintf(stderr, "%s never arrived\n", what);
                std::exit(1);
            }
            ::usleep(1000);
        }
    }

private:
    void start_xdotool(QPoint global) {
        _xdotool.waitForFinished(1000);
        _xdotool.start("xdotool", {"mousemove", "--sync", QString::number(global.x()),
                                   QString::number(global.y()), "click", "1"});
    }

    bool _through_x;
    QProcess _xdotool;
};

Run run_window(const std::string& folder, int count, bool list_shown, Presser& presser) {
    fs::remove_all(fs::path(folder) / "EDITED");
    velmora::Settings settings;  // settings.json in the working directory, as velmora-trim
    velmora::AppUI ui(settings);
    ui.choose_folder = [&] { return std::optional(folder); };
    ui.show();
    if (presser.through_x())  // the window mapped and painted once, as the user first sees it
        Presser::wait_for([&] { return ui.windowHandle() && ui.windowHandle()->isExposed(); }, "the window");
    auto* tabs = ui.findChild<QTabWidget*>("log_tabs");
    tabs->setCurrentWidget(&ui.registered_list());
    QCoreApplication::processEvents();
    auto* folder_button = ui.findChild<QPushButton*>("load_folder_button");
    auto* start_button = ui.findChild<QPushButton*>("start_button");
    double after_click = 0;
    QObject::connect(folder_button, &QPushButton::clicked, [&] { after_click = ui_thread_cpu_ms(); });
    const double before_click = ui_thread_cpu_ms();
    presser.press(*folder_button, folder_button->rect(), [&] { folder_button->click(); },
                  [&] { return after_click > 0 && ui.registered_list().model().rowCount() == count; });
    QCoreApplication::processEvents();
    const double filled = ui_thread_cpu_ms();
    if (ui.registered_list().model().rowCount() != count)
        std::fprintf(stderr, "the list holds %d rows, not %d\n", ui.registered_list().model().rowCount(), count);
    auto* log = ui.findChild<QPlainTextEdit*>("log");

    QEventLoop loop;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    tick.setInterval(kTickMs);
    Clock::time_point last_tick;
    double last_cpu = 0, largest_gap = 0, cpu_in_largest_gap = 0;
    bool list_pressed = false;
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const auto now = Clock::now();
        const double cpu = ui_thread_cpu_ms();
        const double gap = std::chrono::duration<double, std::milli>(now - last_tick).count();
        if (gap > largest_gap) {
            largest_gap = gap;
            cpu_in_largest_gap = cpu - last_cpu;
        }
        last_tick = now;
        last_cpu = cpu;
        // Through X the list's tab is pressed once the start has shown the log.
        if (list_shown && !list_pressed && tabs->currentWidget() != &ui.registered_list()) {
            list_pressed = true;
            presser.press_later(*tabs->tabBar(), tabs->tabBar()->tabRect(1));
        }
        if (!ui.batch_running() && log->document()->lastBlock().text() == QString::fromUtf8("処理が完了しましたよ。"))
            loop.quit();
    });

    long faults_before = 0;
    double cpu_before = 0, cpu_at_start = 0, x_server_before = 0;
    Clock::time_point start;
    bool pressed = false;
    RepaintCounter repaints;
    ui.installEventFilter(&repaints);
    // The batch starts as the button is let go (before its click handler runs).
    QObject::connect(start_button, &QPushButton::released, [&] {
        pressed = true;
        faults_before = minor_faults_so_far();
        cpu_before = cpu_seconds_so_far();
        cpu_at_start = ui_thread_cpu_ms();
        x_server_before = x_server_cpu_ms();
        repaints.count = 0;
        start = Clock::now();
    });
    presser.press(*start_button, start_button->rect(), [&] {
        start_button->click();
        if (list_shown) tabs->setCurrentWidget(&ui.registered_list());
        list_pressed = true;
    }, [&] { return pressed; });
    last_tick = Clock::now();
    last_cpu = ui_thread_cpu_ms();
    tick.start();
    loop.exec();
    const double seconds = seconds_since(start);
    const double x_server_ms = x_server_cpu_ms() - x_server_before;
    if (list_shown && tabs->currentWidget() != &ui.registered_list())
        std::fprintf(stderr, "the list was not in view at the batch's end\n");
    rusage self{};
    ::getrusage(RUSAGE_SELF, &self);
    return {seconds, minor_faults_so_far() - faults_before, self.ru_maxrss / 1024.0, largest_gap,
            cpu_in_largest_gap, ui_thread_cpu_ms() - cpu_at_start, cpu_seconds_so_far() - cpu_before,
            after_click - before_click, filled - after_click, x_server_ms, double(repaints.count)};
}

// --window-run: one window batch in this process on the X display, its figures on stdout.
int window_run_main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: velmora_window_bench --window-run FOLDER COUNT log|list\n");
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
    int qt_argc = 1;
    QApplication app(qt_argc, argv);
    Presser presser(true);
    const Run r = run_window(argv[2], std::stoi(argv[3]), std::string(argv[4]) == "list", presser);
    std::printf("%.6f %ld %.6f %.6f %.6f %.6f %.6f %.6f %.6f %.0f\n", r.seconds, r.minor_faults, r.stall_ms,
                r.stall_cpu_ms, r.ui_cpu_ms, r.cpu_seconds, r.register_cpu_ms, r.fill_cpu_ms, r.x_server_cpu_ms,
                r.repaints);
    return 0;
}

// A window run as a process of its own, as velmora-trim runs: its batch's figures from itself,
// its faults and peak memory (the whole process's) from wait4, as GNU time reports them.
Run run_window_process(const std::string& self, const std::string& folder, int count, bool list_shown) {
    int out[2];
    if (::pipe(out) != 0) std::exit(1);
    const std::string count_text = std::to_string(count);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        ::execl(self.c_str(), self.c_str(), "--window-run", folder.c_str(), count_text.c_str(),
                list_shown ? "list" : "log", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char chunk[256];
    for (ssize_t got; (got = ::read(out[0], chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(got));
    ::close(out[0]);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    Run r;
    long batch_faults = 0;  // the process's whole count is the one compared
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        std::sscanf(text.c_str(), "%lf %ld %lf %lf %lf %lf %lf %lf %lf %lf", &r.seconds, &batch_faults,
                    &r.stall_ms, &r.stall_cpu_ms, &r.ui_cpu_ms, &r.cpu_seconds, &r.register_cpu_ms, &r.fill_cpu_ms,
                    &r.x_server_cpu_ms, &r.repaints) != 10) {
        std::fprintf(stderr, "a window run failed (status %d)\n", status);
        std::exit(1);
    }
    r.minor_faults = usage.ru_minflt;
    r.peak_mib = usage.ru_maxrss / 1024.0;
    return r;
}

// The same batch through the engine alone, inside this process: what separates the window's
// own cost from that of running in a larger process than velmora-trim's.
class NullLog final : public velmora::LogSink {
public:
    void append(std::string_view) override {}
};

Run run_engine(const std::string& folder) {
    fs::remove_all(fs::path(folder) / "EDITED");
    velmora::Settings settings;
    velmora::SaveManager save_manager(settings);
    velmora::FileRegistry registry;
    registry.add_folder(folder);
    save_manager.set_folder(folder);
    NullLog log;
    velmora::Processor processor(settings, save_manager, log);
    const double cpu_before = cpu_seconds_so_far();
    const auto start = Clock::now();
    processor.process_batch(registry.files());
    Run run;
    run.seconds = seconds_since(start);
    run.cpu_seconds = cpu_seconds_so_far() - cpu_before;
    return run;
}

double median_of(const std::vector<Run>& runs, double Run::*field) {
    std::vector<double> values;
    for (const Run& r : runs) values.push_back(r.*field);
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

Run median(std::vector<Run> runs) {
    std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.seconds < b.seconds; });
    Run m = runs[runs.size() / 2];
    m.register_cpu_ms = median_of(runs, &Run::register_cpu_ms);
    m.fill_cpu_ms = median_of(runs, &Run::fill_cpu_ms);
    m.ui_cpu_ms = median_of(runs, &Run::ui_cpu_ms);
    m.x_server_cpu_ms = median_of(runs, &Run::x_server_cpu_ms);
    m.repaints = median_of(runs, &Run::repaints);
    for (const Run& r : runs)  // the worst stall of all runs
        if (r.stall_ms > m.stall_ms) {
            m.stall_ms = r.stall_ms;
            m.stall_cpu_ms = r.stall_cpu_ms;
        }
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--window-run") return window_run_main(argc, argv);
    const bool through_x = argc > 1 && std::string(argv[1]) == "--x11";
    if (through_x) {
        --argc;
        ++argv;
    }
    if (argc != 7) {
        std::fprintf(stderr, "usage: velmora_window_bench [--x11] WORK COUNT WIDTH HEIGHT VELMORA_TRIM RUNS\n");
        return 2;
    }
    const fs::path work = fs::absolute(argv[1]);
    const int count = std::stoi(argv[2]);
    const std::string trim = fs::absolute(argv[5]).string();
    const std::string self = fs::canonical("/proc/self/exe").string();
    const int runs = std::stoi(argv[6]);
    if (through_x && qEnvironmentVariableIsEmpty("DISPLAY")) {
        std::fprintf(stderr, "--x11 needs an X display (DISPLAY), e.g. under xvfb-run\n");
        return 2;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    int qt_argc = 1;
    // Through X every window runs in a process of its own; this one only needs the engine.
    std::optional<QApplication> app;
    if (!through_x) app.emplace(qt_argc, argv);
    Presser presser(false);

    const std::string folder = (work / "src").string();
    make_sources(folder, count, std::stoi(argv[3]), std::stoi(argv[4]));
    fs::current_path(work);
    std::printf("window batch against velmora-trim: %d JPEGs of %sx%s, %d threads, median of %d runs each, %s\n",
                count, argv[3], argv[4], kThreads, runs,
                through_x ? "a real window on the X display, pressed with xdotool, one process a run"
                          : "Qt's offscreen platform, inside this process");
    if (through_x)
        std::printf("  (the window's minor faults and peak memory are its whole process's, as velmora-trim's; "
                    "its time and CPU the batch's)\n");
    const char* only = std::getenv("WINDOW_BENCH_ONLY");  // "re-encode" or "lossless"
    for (const bool lossless : {false, true}) {
        if (only && std::string(only) != (lossless ? "lossless" : "re-encode")) continue;
        std::ofstream(work / "settings.json")
            << "{\"save_mode\": \"local\", \"thread_count\": " << kThreads
            << ", \"use_lossless\": " << (lossless ? "true" : "false") << "}";
        std::vector<Run> trims, windows, listed, engines;
        for (int r = 0; r < runs; ++r) {  // alternated, so all see the same machine
            trims.push_back(run_trim(trim, folder));
            windows.push_back(through_x ? run_window_process(self, folder, count, false)
                                        : run_window(folder, count, false, presser));
            listed.push_back(through_x ? run_window_process(self, folder, count, true)
                                       : run_window(folder, count, true, presser));
            engines.push_back(run_engine(folder));
        }
        const Run t = median(trims), w = median(windows), l = median(listed), e = median(engines);
        std::printf("  %s\n", lossless ? "lossless (jpegtran)" : "re-encode");
        std::printf("    velmora-trim             %7.2f s  CPU %6.2f s  %8ld minor faults  peak %6.1f MiB\n",
                    t.seconds, t.cpu_seconds, t.minor_faults, t.peak_mib);
        std::printf("    window                   %7.2f s  CPU %6.2f s  %8ld minor faults  peak %6.1f MiB  "
                    "ratio %.3f (target <= 1.1)\n",
                    w.seconds, w.cpu_seconds, w.minor_faults, w.peak_mib, w.seconds / t.seconds);
        std::printf("    window, list in view     %7.2f s  CPU %6.2f s  %8ld minor faults  peak %6.1f MiB  "
                    "ratio %.3f (target <= 1.1)\n",
                    l.seconds, l.cpu_seconds, l.minor_faults, l.peak_mib, l.seconds / t.seconds);
        std::printf("    engine alone, this process %5.2f s  CPU %6.2f s  (window / engine alone %.3f)\n",
                    e.seconds, e.cpu_seconds, w.seconds / e.seconds);
        std::printf("    largest event-loop stall %6.1f ms (gap between %d ms ticks; target <= 100 ms), "
                    "of which UI-thread CPU %.1f ms; list in view %.1f ms, of which %.1f ms\n",
                    w.stall_ms, kTickMs, w.stall_cpu_ms, l.stall_ms, l.stall_cpu_ms);
        std::printf("    UI-thread CPU over the batch %.0f ms in %.0f paint passes (list in view %.0f ms in %.0f)\n",
                    w.ui_cpu_ms, w.repaints, l.ui_cpu_ms, l.repaints);
        if (std::getenv("WINDOW_BENCH_X_SERVER"))
            std::printf("    X server's CPU over the batch %.0f ms (list in view %.0f ms)\n", w.x_server_cpu_ms,
                        l.x_server_cpu_ms);
        std::printf("    registering the folder, list in view: UI-thread CPU %.1f ms for the click + %.1f ms "
                    "filling the list = %.1f ms (target <= 100 ms)\n",
                    w.register_cpu_ms, w.fill_cpu_ms, w.register_cpu_ms + w.fill_cpu_ms);
    }
    return 0;
}
