// The settings window's crop view on a large photo: does dragging the threshold slider hold
// up the event loop, and how soon does the view show the value the slider was moved to?
//
//   velmora_crop_view_bench WORK RUNS [WIDTH HEIGHT]
//
// Makes one photo of WIDTH x HEIGHT (default 6000 x 4000, 24 MP) in WORK: a noisy light
// background almost to its centre, where a small textured subject sits, so detection scans
// nearly the whole image before it meets content (its slowest case). Each run registers the
// photo in a real main window (Qt's offscreen platform), opens the settings window and
//  - sweeps the threshold slider 0 -> 120 -> 0, one step every kStepMs as a fast drag would,
//    while a 5 ms timer on the UI thread records the largest gap between two ticks (the
//    event-loop stall); each move's latency is the time until the view is repainted with
//    that value or a later one;
//  - then moves the slider alone, to a few values one after another, each time waiting until
//    the view is repainted with the new value (the latency of one move).
// Beside them, the floor: the engine's detection alone on the same decoded image, at the
// thresholds the sweep passes, and the decode. Figures are reported, never asserted.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <QApplication>
#include <QEventLoop>
#include <QPushButton>
#include <QSlider>
#include <QTimer>

#include "engine/codecs/codecs.h"
#include "engine/image.h"
#include "engine/processor.h"
#include "engine/save_manager.h"
#include "engine/settings.h"
#include "window/crop_view.h"
#include "window/settings_window.h"
#include "window/ui.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kTickMs = 5;
constexpr int kStepMs = 10;  // a quick drag: 100 slider moves a second
constexpr int kMaxThreshold = 120;

double ui_thread_cpu_ms() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Light paper with noise (within 6 of its level), and a 3 % subject in the middle.
velmora::Image make_photo(int w, int h) {
    velmora::Image img(w, h, velmora::Layout::RGB);
    std::mt19937 random(7);
    std::uniform_int_distribution<int> noise(-6, 6);
    const int sw = w / 6, sh = h / 6;
    const int left = (w - sw) / 2, top = (h - sh) / 2;
    for (int y = 0; y < h; ++y) {
        std::uint8_t* row = img.row(y);
        for (int x = 0; x < w; ++x) {
            const bool subject = x >= left && x < left + sw && y >= top && y < top + sh;
            const int n = noise(random);
            std::uint8_t* px = row + 3 * x;
            if (subject) {
                px[0] = static_cast<std::uint8_t>(40 + (x * 150 / w) + n);
                px[1] = static_cast<std::uint8_t>(60 + ((x ^ y) & 63) + n);
                px[2] = static_cast<std::uint8_t>(90 + (y * 120 / h) + n);
            } else {
                px[0] = static_cast<std::uint8_t>(232 + n);
                px[1] = static_cast<std::uint8_t>(230 + n);
                px[2] = static_cast<std::uint8_t>(224 + n);
            }
        }
    }
    return img;
}

template <class W>
W* child(QWidget& parent, const char* name) {
    W* widget = parent.findChild<W*>(name);
    if (!widget) {
        std::fprintf(stderr, "no widget named %s\n", name);
        std::exit(1);
    }
    return widget;
}

bool shows(const velmora::CropView& view, int threshold) {
    return view.shown_measure() && view.shown_options() && view.shown_options()->detection.threshold == threshold;
}

// Runs the event loop until `done` holds after a repaint of the view, or the timeout.
void wait_for_redraw(velmora::CropView& view, const std::function<bool()>& done, int timeout_ms = 30000) {
    QEventLoop loop;
    QTimer timeout;
    timeout.setSingleShot(true);
    QObject::connect(&timeout, &QTimer::timeout, &loop, &QEventLoop::quit);
    const auto connection = QObject::connect(&view, &velmora::CropView::redrawn, &loop, [&] {
        if (done()) loop.quit();
    });
    timeout.start(timeout_ms);
    if (!done()) loop.exec();
    QObject::disconnect(connection);
}

struct Run {
    double stall_ms = 0;
    double stall_cpu_ms = 0;  // the UI thread's own CPU time within that stall
    double sweep_latency_median_ms = 0;
    double sweep_latency_max_ms = 0;
    double move_latency_median_ms = 0;
    double move_latency_max_ms = 0;
    double ready_ms = 0;  // from the click on 「画像を読み込む」 to the first measured view
};

Run run_once(const std::string& photo) {
    Run run;
    velmora::Settings settings;  // settings.json in WORK
    velmora::AppUI ui(settings);
    ui.choose_files = [&] { return std::vector<std::string>{photo}; };
    ui.show();
    auto& main_view = *child<velmora::CropView>(ui, "crop_view");
    const auto clicked = Clock::now();
    ui.findChild<QPushButton*>("load_files_button")->click();
    wait_for_redraw(main_view, [&] { return main_view.shown_measure().has_value(); });
    run.ready_ms = ms_between(clicked, Clock::now());

    velmora::SettingsWindow& window = *ui.open_settings();
    auto& view = *child<velmora::CropView>(window, "crop_view");
    auto* slider = child<QSlider>(window, "thresh_slider");
    slider->setValue(0);
    wait_for_redraw(view, [&] { return shows(view, 0); });

    // The sweep.
    std::vector<int> values;
    for (int v = 1; v <= kMaxThreshold; ++v) values.push_back(v);
    for (int v = kMaxThreshold - 1; v >= 0; --v) values.push_back(v);
    std::vector<Clock::time_point> moved(values.size());
    std::vector<double> latency(values.size(), -1);
    std::size_t next = 0, first_unanswered = 0;
    const auto connection = QObject::connect(&view, &velmora::CropView::redrawn, [&] {
        if (!view.shown_measure()) return;
        const int shown = static_cast<int>(view.shown_options()->detection.threshold);
        // The newest move this repaint answers: the last one so far with the value shown.
        std::size_t answered = first_unanswered;
        bool found = false;
        for (std::size_t i = first_unanswered; i < next; ++i)
            if (values[i] == shown) answered = i, found = true;
        if (!found) return;
        const auto now = Clock::now();
        for (std::size_t i = first_unanswered; i <= answered; ++i) latency[i] = ms_between(moved[i], now);
        first_unanswered = answered + 1;
    });

    QEventLoop loop;
    QTimer tick, step;
    tick.setTimerType(Qt::PreciseTimer);
    step.setTimerType(Qt::PreciseTimer);
    Clock::time_point last_tick = Clock::now();
    double last_cpu = ui_thread_cpu_ms();
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const auto now = Clock::now();
        const double cpu = ui_thread_cpu_ms();
        if (ms_between(last_tick, now) > run.stall_ms) {
            run.stall_ms = ms_between(last_tick, now);
            run.stall_cpu_ms = cpu - last_cpu;
        }
        last_tick = now;
        last_cpu = cpu;
        if (next == values.size() && first_unanswered == values.size()) loop.quit();
    });
    QObject::connect(&step, &QTimer::timeout, [&] {
        if (next == values.size()) return step.stop();
        moved[next] = Clock::now();
        slider->setValue(values[next++]);
    });
    last_tick = Clock::now();
    last_cpu = ui_thread_cpu_ms();
    tick.start(kTickMs);
    step.start(kStepMs);
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    loop.exec();
    QObject::disconnect(connection);
    std::vector<double> answered;
    for (double l : latency)
        if (l >= 0) answered.push_back(l);
    if (answered.size() != latency.size())
        std::fprintf(stderr, "  %zu moves never shown\n", latency.size() - answered.size());
    if (!answered.empty()) {
        run.sweep_latency_median_ms = median(answered);
        run.sweep_latency_max_ms = *std::max_element(answered.begin(), answered.end());
    }

    // Single moves, each after the view has settled.
    std::vector<double> moves;
    for (const int v : {60, 120, 30, 90, 0, 45, 110}) {
        QEventLoop settle;
        QTimer::singleShot(120, &settle, &QEventLoop::quit);
        settle.exec();
        const auto start = Clock::now();
        slider->setValue(v);
        wait_for_redraw(view, [&] { return shows(view, v); });
        moves.push_back(ms_between(start, Clock::now()));
    }
    run.move_latency_median_ms = median(moves);
    run.move_latency_max_ms = *std::max_element(moves.begin(), moves.end());
    return run;
}

class NullLog final : public velmora::LogSink {
public:
    void append(std::string_view) override {}
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 5) {
        std::fprintf(stderr, "usage: velmora_crop_view_bench WORK RUNS [WIDTH HEIGHT]\n");
        return 2;
    }
    const fs::path work = fs::absolute(argv[1]);
    const int runs = std::stoi(argv[2]);
    const int w = argc == 5 ? std::stoi(argv[3]) : 6000;
    const int h = argc == 5 ? std::stoi(argv[4]) : 4000;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    int qt_argc = 1;
    QApplication app(qt_argc, argv);

    fs::create_directories(work);
    fs::current_path(work);
    std::ofstream("settings.json") << "{\"use_lossless\": true, \"bg_threshold\": 30}";
    const std::string photo = (work / "photo.jpg").string();
    {
        const std::vector<std::uint8_t> bytes = velmora::encode_jpeg(make_photo(w, h), 92);
        std::ofstream(photo, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    // The floor: the engine alone on the same decoded image.
    velmora::Settings settings;
    velmora::SaveManager save_manager(settings);
    NullLog log;
    const velmora::Processor engine(settings, save_manager, log);
    std::vector<double> decodes, detect_slowest, detect_sweep;
    velmora::Image decoded;
    for (int r = 0; r < runs; ++r) {
        const auto start = Clock::now();
        decoded = velmora::read_image_file(photo);
        decodes.push_back(ms_between(start, Clock::now()));
    }
    for (int r = 0; r < runs; ++r) {
        double slowest = 0, total = 0;
        for (int t = 0; t <= kMaxThreshold; t += 10) {
            const auto start = Clock::now();
            engine.detect_trim_box(decoded, engine.detect_background_color(decoded), t);
            const double ms = ms_between(start, Clock::now());
            slowest = std::max(slowest, ms);
            total += ms;
        }
        detect_slowest.push_back(slowest);
        detect_sweep.push_back(total / (kMaxThreshold / 10 + 1));
    }

    std::vector<Run> all;
    for (int r = 0; r < runs; ++r) all.push_back(run_once(photo));
    const auto med = [&](double Run::*field) {
        std::vector<double> v;
        for (const Run& r : all) v.push_back(r.*field);
        return median(v);
    };
    std::printf("crop view on a %d x %d JPEG (%.1f MP, background almost to its centre), median of %d runs\n",
                w, h, w * double(h) / 1e6, runs);
    std::printf("  floor: decode %.0f ms; detection alone %.1f ms at its slowest threshold, %.1f ms on average over 0..120\n",
                median(decodes), median(detect_slowest), median(detect_sweep));
    std::printf("  sweep 0 -> 120 -> 0, a move every %d ms:\n", kStepMs);
    const Run& worst = *std::max_element(all.begin(), all.end(), [](const Run& a, const Run& b) {
        return a.stall_ms < b.stall_ms;
    });
    std::printf("    largest event-loop stall   %6.1f ms (gap between %d ms ticks; target <= 50 ms), "
                "of which UI-thread CPU %.1f ms\n",
                med(&Run::stall_ms), kTickMs, med(&Run::stall_cpu_ms));
    std::printf("      in the worst run         %6.1f ms, of which UI-thread CPU %.1f ms\n",
                worst.stall_ms, worst.stall_cpu_ms);
    std::printf("    move to redrawn view       %6.1f ms median, %6.1f ms the slowest move\n",
                med(&Run::sweep_latency_median_ms), med(&Run::sweep_latency_max_ms));
    std::printf("  one move at a time:\n");
    std::printf("    move to redrawn view       %6.1f ms median, %6.1f ms the slowest (target <= 150 ms)\n",
                med(&Run::move_latency_median_ms), med(&Run::move_latency_max_ms));
    std::printf("  registration to the first measured view %.0f ms (the preview beside it decodes on the UI thread first)\n",
                med(&Run::ready_ms));
    return 0;
}
