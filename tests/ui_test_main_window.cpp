// The main window driven through its real widgets, with the choosers replaced.
// Sources that take as long as a test wants are FIFOs, which Windows does not have: the tests
// built on them run on Linux only.
#ifndef _WIN32
#define VELMORA_SLOW_FILES 1
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <QButtonGroup>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QBuffer>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollBar>
#include <QSlider>
#include <QTabWidget>
#include <QTreeView>
#include <QTemporaryDir>
#include <QWindow>
#include <QtTest>

#include <nlohmann/json.hpp>

#include "engine/codecs/codecs.h"
#include "engine/settings.h"
#include "window/registered_files_model.h"
#include "window/registered_list.h"
#include "window/settings_window.h"
#include "window/ui.h"

namespace fs = std::filesystem;
using velmora::AppUI;
using velmora::Settings;
using velmora::WindowLog;

namespace {

// Upper bound for every QTRY wait on a batch's end; each wait returns as soon as its condition
// holds, so this only limits how long a batch that never ends can stall the run.
constexpr int kBatchTimeoutMs = 60000;

// Turns a UTF-8 std::string into a QString, used to build expected log lines from file system
// paths.
QString q(const std::string& text) { return QString::fromStdString(text); }

// Binary mode writes the bytes exactly as given, with no newline translation on Windows; a file
// that cannot be opened is not reported, and simply gets nothing written.
void write_text(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Reads the whole file as raw bytes; a file that cannot be opened yields an empty string, which
// stored_save_mode then turns into "" through the non-throwing JSON parse.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A PNG of one colour, written by Qt.
void write_png(const fs::path& path, int width, int height, QColor color) {
    // RGB888 has no alpha channel and PNG is lossless, so every pixel read back from the saved
    // file equals `color`.
    QImage img(width, height, QImage::Format_RGB888);
    img.fill(color);
    // QVERIFY inside a void helper returns only from the helper; Qt Test still records the
    // failure, and the calling test goes on.
    QVERIFY(img.save(QString::fromStdString(path.string()), "PNG"));
}

// A PNG with a white margin around a dark block, so the batch has something to trim.
void write_framed_png(const fs::path& path) {
    // The block covers x 15 to 44 and y 10 to 29, so the 60 x 40 picture keeps a 15-pixel white
    // margin left and right and 10 pixels above and below.
    QImage img(60, 40, QImage::Format_RGB888);
    img.fill(Qt::white);
    for (int y = 10; y < 30; ++y)
        for (int x = 15; x < 45; ++x) img.setPixelColor(x, y, QColor(30, 60, 90));
    QVERIFY(img.save(QString::fromStdString(path.string()), "PNG"));
}

// The same picture as a JPEG.
void write_framed_jpeg(const fs::path& path) {
    // Every edge of the block (16, 48, 16, 32) lies on a multiple of 8, the size of a JPEG block,
    // so no block mixes margin and dark pixels; quality 95 keeps the colours close.
    QImage img(64, 48, QImage::Format_RGB888);
    img.fill(Qt::white);
    for (int y = 16; y < 32; ++y)
        for (int x = 16; x < 48; ++x) img.setPixelColor(x, y, QColor(30, 60, 90));
    QVERIFY(img.save(QString::fromStdString(path.string()), "JPG", 95));
}

// Reads the widget's text directly, so lines still queued from other threads are not in it; an
// empty log gives an empty list instead of the single empty string that split would return.
QStringList log_lines(AppUI& ui) {
    const QString text = ui.findChild<QPlainTextEdit*>("log")->toPlainText();
    return text.isEmpty() ? QStringList() : text.split('\n');
}

// Applies the log lines queued so far.
QStringList settled_log_lines(AppUI& ui) {
    // Delivers every event posted so far without waiting for new ones, so lines queued before this
    // call show; lines a running batch adds later can still arrive afterwards.
    QCoreApplication::sendPostedEvents();
    return log_lines(ui);
}

// A label with no pixmap gives a null QImage, which the tests take as "no preview shown".
QImage preview_of(AppUI& ui) { return ui.findChild<QLabel*>("preview_label")->pixmap().toImage(); }

// Looks a widget up by object name anywhere below the window; a missing one stops the whole run
// with qFatal rather than failing one test, so callers may dereference the result without
// checking.
template <class W>
W* child(AppUI& ui, const char* name) {
    W* widget = ui.findChild<W*>(name);
    if (!widget) qFatal("no widget named %s", name);
    return widget;
}

// Texts of `W` children of `parent`, top to bottom.
template <class W>
QStringList texts_top_to_bottom(QWidget* parent) {
    // findChildren gives no layout order, so the widgets are sorted by their top edge mapped into
    // `parent`; std::sort is not stable, so widgets on one row come out in no defined order.
    QList<W*> widgets = parent->findChildren<W*>();
    std::sort(widgets.begin(), widgets.end(), [parent](W* a, W* b) {
        return a->mapTo(parent, QPoint()).y() < b->mapTo(parent, QPoint()).y();
    });
    QStringList texts;
    for (W* w : widgets) texts << w->text();
    return texts;
}

// Shows every event of the objects it filters to a function, and lets it through.
class EventSpy final : public QObject {
public:
    // The callback is kept for the filter's lifetime and sees every event of the filtered objects
    // before they do.
    explicit EventSpy(std::function<void(QObject*, QEvent*)> seen) : _seen(std::move(seen)) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        _seen(watched, event);
        // The base eventFilter returns false, so each event always goes on to its target
        // unchanged.
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void(QObject*, QEvent*)> _seen;
};

// Holds a batch on its thread until let_go(); lets go at the latest when it goes out of
// scope, so a failing check never leaves the window waiting for a held batch.
class BatchHold {
public:
    // Each gate holds its own copy of the shared future, so every batch given a gate waits on the
    // same single let_go, and the shared state stays valid even after this object is gone.
    std::function<void()> gate() const {
        // wait() blocks the batch's thread until the promise is set; once it is, every later call
        // returns at once.
        return [released = _released] { released.wait(); };
    }
    // set_value may be called only once on a promise, since a second call throws
    // std::future_error; the flag lets both an explicit let_go and the destructor call it safely
    // in any order.
    void let_go() {
        if (_open) return;
        _open = true;
        _release.set_value();
    }
    // The tests declare the hold after the window, so it is destroyed first and releases the batch
    // before the window's destruction waits for that batch.
    ~BatchHold() { let_go(); }

private:
    std::promise<void> _release;
    // Member order matters: _release is declared first, so the promise exists when get_future is
    // called on it here.
    std::shared_future<void> _released = _release.get_future().share();
    bool _open = false;
};

#ifdef VELMORA_SLOW_FILES
// Sources that take as long as the test wants: FIFOs that deliver a PNG when fed. The test
// holds each one open, so a worker reading it waits for the data instead of seeing its end.
class SlowFiles {
public:
    // Makes `count` FIFOs named slow0.png, slow1.png and so on in `folder`, plus one PNG in memory
    // that feed hands to any of them.
    SlowFiles(const fs::path& folder, int count) {
        for (int i = 0; i < count; ++i) {
            const fs::path path = folder / ("slow" + std::to_string(i) + ".png");
            // mkfifo fails when the name already exists, so each test needs a fresh folder, which
            // init provides; 0600 gives the owner alone read and write.
            QVERIFY(::mkfifo(path.c_str(), 0600) == 0);
            _paths.push_back(path.string());
            // The test's own end counts as a writer, so a worker that opens the FIFO blocks for
            // data instead of reading end-of-file; O_CLOEXEC keeps the descriptor out of any child
            // process.
            _fds.push_back(::open(path.c_str(), O_RDWR | O_CLOEXEC));  // never blocks
            QVERIFY(_fds.back() >= 0);
        }
        // The same 60 x 40 framed picture as write_framed_png, so a slow file is trimmed and saved
        // like any other source.
        QImage img(60, 40, QImage::Format_RGB888);
        img.fill(Qt::white);
        for (int y = 10; y < 30; ++y)
            for (int x = 15; x < 45; ++x) img.setPixelColor(x, y, QColor(30, 60, 90));
        QBuffer buffer(&_png);
        buffer.open(QIODevice::WriteOnly);
        QVERIFY(img.save(&buffer, "PNG"));
        QVERIFY(_png.size() < 4096);  // fits a pipe's buffer: writing never blocks
    }
    // Closing every end still held lets a waiting reader see the end of its file at once.
    ~SlowFiles() {
        // Only ends still open are closed: feed sets each fed descriptor to -1, so none is closed
        // twice.
        for (int fd : _fds)
            if (fd >= 0) ::close(fd);
    }

    // Paths in creation order, slow0 first; the tests register them in this order and rely on it
    // to know which file a worker takes first.
    const std::vector<std::string>& paths() const { return _paths; }

    // Hands file `i` its PNG and waits until a reader has taken all of it, then closes the
    // test's end so that the reader sees the file end. No Qt Test macros: any thread may
    // feed. False when no reader took it within a minute; the end is closed anyway, so a
    // late reader fails at once instead of waiting for ever.
    bool feed(std::size_t i) {
        // One write of the whole PNG; a short write or an error counts as not taken and skips the
        // wait below.
        bool taken = ::write(_fds[i], _png.constData(), _png.size()) == _png.size();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        // FIONREAD reports the bytes still unread in the pipe; the loop polls every millisecond
        // until a reader has drained it, or the minute passes and turns `taken` false, which ends
        // the loop.
        while (taken && unread(_fds[i]) != 0) {
            taken = std::chrono::steady_clock::now() < deadline;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ::close(_fds[i]);
        // Closing just before this lets the reader see end-of-file right after the PNG; the -1
        // keeps the destructor from closing it again.
        _fds[i] = -1;
        return taken;
    }

private:
    // Starts at -1 so that a failing ioctl reads as bytes still unread, and feed keeps waiting
    // until its deadline rather than returning early.
    static int unread(int fd) {
        int bytes = -1;
        ::ioctl(fd, FIONREAD, &bytes);
        return bytes;
    }

    // _paths and _fds run in parallel: index i of each refers to the same FIFO.
    std::vector<std::string> _paths;
    std::vector<int> _fds;
    QByteArray _png;
};
#endif

// Records the window's taskbar calls as "normal 1/3", "error 2/3" and "clear".
class RecordingTaskbar : public velmora::TaskbarProgress {
public:
    // The list is shared with the test, so the recorded calls stay readable while the window owns
    // this object and after it.
    explicit RecordingTaskbar(std::shared_ptr<QStringList> calls) : _calls(std::move(calls)) {}
    void show(std::uint64_t done, std::uint64_t total, bool failed) override {
        // For example show(2, 3, true) appends "error 2/3" and show(0, 3, false) appends "normal
        // 0/3".
        _calls->append(QString("%1 %2/%3").arg(failed ? "error" : "normal").arg(done).arg(total));
    }
    void clear() override { _calls->append("clear"); }

private:
    std::shared_ptr<QStringList> _calls;
};

// Drops `urls` on the window over `target`, as the platform delivers a drag: to the window,
// which hands it to the widget under the pointer that accepts drops.
void drop_on(QWidget& window, QWidget* target, const QList<QUrl>& urls) {
    // The mime data lives on this stack frame; both events are sent synchronously and only borrow
    // it, so it outlives its use.
    QMimeData data;
    data.setUrls(urls);
    // The target's centre in window coordinates; the events go to the window's QWindow, which
    // picks the widget under that point, so the test exercises the real routing and which widget
    // accepts the drop.
    const QPoint at = target->mapTo(&window, target->rect().center());
    // The enter event comes first because Qt hands a drop only to a widget that accepted the drag
    // when it entered.
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window.windowHandle(), &enter);
    // QDropEvent takes a floating-point position where QDragEnterEvent takes an integer one; both
    // name the same point.
    QDropEvent drop(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window.windowHandle(), &drop);
}

// The list of registered files as it stands, once the changes still queued have arrived.
QStringList list_column(AppUI& ui, int column, int role = Qt::DisplayRole) {
    QCoreApplication::sendPostedEvents();
    const auto& model = ui.registered_list().model();
    QStringList texts;
    // Reads one role of one column for every row; toString turns a boolean role into "true" or
    // "false", which taken_rows relies on.
    for (int row = 0; row < model.rowCount(); ++row) texts << model.data(model.index(row, column), role).toString();
    return texts;
}

QList<bool> taken_rows(AppUI& ui) {
    QList<bool> taken;
    // Only the text "true" counts as taken; any other value, an empty one included, counts as not
    // taken.
    for (const QString& row : list_column(ui, 0, velmora::RegisteredFilesModel::TakenRole)) taken << (row == "true");
    return taken;
}

void choose_rows(AppUI& ui, std::initializer_list<int> rows) {
    QCoreApplication::sendPostedEvents();  // the rows of registrations just made
    // Clearing first leaves only the given rows chosen; each setCurrentIndex with Rows selects the
    // whole row, and the last row given ends as the current one.
    QItemSelectionModel* selection = ui.registered_list().view()->selectionModel();
    selection->clear();
    for (int row : rows)
        selection->setCurrentIndex(ui.registered_list().model().index(row, 0),
                                   QItemSelectionModel::Select | QItemSelectionModel::Rows);
}

}  // namespace

// Each test builds its own Settings and window over files in a fresh temporary folder, replaces
// the choosers and batch hooks with lambdas, then checks widgets, the log, the registry and the
// files written on disk.
class MainWindowTest : public QObject {
    Q_OBJECT

    QTemporaryDir _home;
    // Replaced by init before each test, so every test starts in an empty folder and FIFO names
    // never clash; replacing the pointer deletes the previous folder.
    std::unique_ptr<QTemporaryDir> _dir;

    // Joins a name under the per-test folder; path("") yields the folder itself with a trailing
    // separator, which SlowFiles is given.
    fs::path path(const std::string& name) const { return fs::path(_dir->path().toStdString()) / name; }
    std::string settings_path() const { return path("settings.json").string(); }
    // The save mode in the settings file; "" when the file or the key is missing.
    std::string stored_save_mode() const {
        // With a null callback and exceptions off, parse returns a discarded value on bad or empty
        // text instead of throwing, and is_object rejects it.
        const auto doc = nlohmann::json::parse(read_text(settings_path()), nullptr, false);
        // value falls back to "" when the object has no save_mode key.
        return doc.is_object() ? doc.value("save_mode", "") : "";
    }

    // What the drop and command-line tests register: red.png, blue.png, dir/green.jpg and
    // "フォルダ a/緑 (1).jpg".
    void write_arrival_fixture() const {
        // Red and blue are lossless PNGs; green is written as JPEG at quality 100 because a folder
        // registers only JPEG names, as the folder tests show.
        write_png(path("red.png"), 30, 30, Qt::red);
        write_png(path("blue.png"), 30, 30, Qt::blue);
        QImage green(30, 30, QImage::Format_RGB888);
        green.fill(Qt::green);
        // mkdir fails when the folder already exists, so this fixture can be written only once per
        // test folder.
        QVERIFY(QDir(_dir->path()).mkdir("dir"));
        // A folder and a file name with Japanese text, a space and brackets check that paths reach
        // the registry and the log unchanged.
        QVERIFY(QDir(_dir->path()).mkdir("フォルダ a"));
        QVERIFY(green.save(_dir->path() + "/dir/green.jpg", "JPG", 100));
        QVERIFY(green.save(_dir->path() + "/フォルダ a/緑 (1).jpg", "JPG", 100));
    }
    // The preview shows `colour` (near it: the JPEG is not exact), or nothing when invalid.
    static void expect_preview(AppUI& ui, const QColor& colour) {
        // An invalid colour demands a null preview and a valid one demands a shown picture, so one
        // row can expect either.
        const QImage shown = preview_of(ui);
        QCOMPARE(shown.isNull(), !colour.isValid());
        if (!colour.isValid()) return;
        // A pixel near the corner, inside even the smallest fixture picture of 30 x 30.
        const QColor pixel = shown.pixelColor(5, 5);
        // The summed channel difference must stay under 24 to allow for JPEG error; for example
        // (2, 250, 5) against pure green (0, 255, 0) differs by 2 + 5 + 5 = 12 and passes.
        QVERIFY2(std::abs(pixel.red() - colour.red()) + std::abs(pixel.green() - colour.green()) +
                         std::abs(pixel.blue() - colour.blue()) < 24,
                 qPrintable(pixel.name()));
    }

private slots:
    void initTestCase() {
        // Runs once before all tests; the temporary home stays for the whole run.
        QVERIFY(_home.isValid());
        // "desktop" mode writes below $HOME; keep it away from the real desktop.
        qputenv("HOME", _home.path().toUtf8());
        // Unsetting it makes the desktop lookup fall back to the new home as well.
        qunsetenv("XDG_CONFIG_HOME");  // else user-dirs.dirs would be read from there
    }
    void init() {
        // Runs before each test; assigning the new folder deletes the previous one with its
        // contents.
        _dir = std::make_unique<QTemporaryDir>();
        QVERIFY(_dir->isValid());
    }

    // Checks the window top to bottom: loading buttons, the save mode box holding the start
    // button, the log tabs with the progress row, the preview, the status labels and the two
    // bottom buttons.
    void window_has_its_blocks_in_order_with_their_texts() {
        Settings settings(settings_path());
        AppUI ui(settings);
        ui.show();
        // Positions and the frame are settled only once the window is shown and exposed, so the
        // layout checks wait for it.
        QVERIFY(QTest::qWaitForWindowExposed(&ui));

        QCOMPARE(ui.windowTitle(), QString("Velmora"));
        // 520 x 800 where the screen's area holds it with the frame; the offscreen platform's
        // default screen is 800 pixels high, so there the largest height that fits.
        const int frame_height = ui.frameGeometry().height() - ui.height();
        // frame_height is the title bar and borders; for example an available height of 800 with a
        // 30-pixel frame expects 520 x 770, while a tall screen expects 520 x 800.
        QCOMPARE(ui.size(), QSize(520, std::min(800, ui.screen()->availableGeometry().height() - frame_height)));

        QCOMPARE(texts_top_to_bottom<QPushButton>(child<QWidget>(ui, "load_block")),
                 QStringList({"画像を読み込む", "フォルダを読み込む"}));

        QList<QGroupBox*> groups = ui.findChildren<QGroupBox*>();
        std::sort(groups.begin(), groups.end(), [](auto* a, auto* b) { return a->y() < b->y(); });
        QStringList titles;
        for (auto* g : groups) titles << g->title();
        QCOMPARE(titles, QStringList({"保存モード（登録時に固定）", "プレビュー", "現在の設定"}));
        QVERIFY(child<QWidget>(ui, "load_block")->y() < groups.first()->y());
        QVERIFY(child<QWidget>(ui, "bottom_block")->y() > groups.last()->y());

        auto* mode_group = child<QGroupBox>(ui, "save_mode_group");
        QCOMPARE(texts_top_to_bottom<QRadioButton>(mode_group),
                 QStringList({"デスクトップの EDITED フォルダへ保存", "元フォルダ内の EDITED フォルダへ保存"}));
        auto* start = child<QPushButton>(ui, "start_button");
        // The start button sits inside the save mode box, entirely to the right of the local radio
        // button.
        QCOMPARE(start->parentWidget(), mode_group);
        QCOMPARE(start->text(), QString("処理開始"));
        QVERIFY(start->x() > child<QRadioButton>(ui, "local_radio")->geometry().right());

        // The log and the registered files: two tabs between the save mode and the preview,
        // the log shown first.
        auto* tabs = child<QTabWidget>(ui, "log_tabs");
        // The tabs' top, mapped into the window, must lie below the save mode box, and their
        // bottom no lower than the preview box's top.
        QVERIFY(tabs->mapTo(&ui, QPoint()).y() > child<QWidget>(ui, "save_mode_group")->geometry().bottom());
        QVERIFY(tabs->mapTo(&ui, QPoint(0, tabs->height())).y() <= child<QWidget>(ui, "preview_group")->y());
        QCOMPARE(tabs->count(), 2);
        QCOMPARE(tabs->tabText(0), QString("ログ"));
        // The second tab's title carries the number of registered files, here 0; later tests watch
        // it change.
        QCOMPARE(tabs->tabText(1), QString("登録済み（0 枚）"));
        auto* log = child<QPlainTextEdit>(ui, "log");
        QCOMPARE(tabs->currentWidget(), log);
        QCOMPARE(log->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
        // The log must show at least twelve lines of its own font.
        QVERIFY(log->height() >= 12 * log->fontMetrics().lineSpacing());
        // The log stays editable; the drop test checks that it still hands dropped files to the
        // window instead of taking them as text.
        QVERIFY(!log->isReadOnly());
        auto* row = child<QWidget>(ui, "progress_row");
        QVERIFY(child<QWidget>(ui, "log_block")->isAncestorOf(row));
        // The progress row belongs to the log block and lies below the tabs' last pixel row.
        QVERIFY(row->mapTo(&ui, QPoint()).y() > tabs->mapTo(&ui, QPoint(0, tabs->height() - 1)).y());
        // Before any batch the bar reads 0 of 0 and the cancel button stays off.
        QCOMPARE(child<QProgressBar>(ui, "progress_bar")->text(), QString("処理済み 0 / 0 枚"));
        auto* cancel = child<QPushButton>(ui, "cancel_button");
        QCOMPARE(cancel->text(), QString("中止"));
        QVERIFY(!cancel->isEnabled());

        QVERIFY(child<QGroupBox>(ui, "preview_group")->isAncestorOf(child<QLabel>(ui, "preview_label")));
        QVERIFY(preview_of(ui).isNull());

        // The defaults when no settings file exists: quality 90, threshold 30 and JPEG.
        QCOMPARE(texts_top_to_bottom<QLabel>(child<QGroupBox>(ui, "status_group")),
                 QStringList({"画像品質：90", "背景しきい値：30", "保存形式：JPEG"}));

        auto* settings_button = child<QPushButton>(ui, "settings_button");
        auto* close_button = child<QPushButton>(ui, "close_button");
        QCOMPARE(settings_button->text(), QString("設定"));
        QCOMPARE(close_button->text(), QString("閉じる"));
        QVERIFY(settings_button->x() < close_button->x());
        QVERIFY(settled_log_lines(ui).isEmpty());  // no settings file: nothing to report
    }

    // Each row is a settings file's text and the two labels expected from it; the second row
    // stores the quality as a string and the threshold as a fraction, and the labels show them as
    // written.
    void status_labels_show_values_as_stored_data() {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("quality");
        QTest::addColumn<QString>("threshold");
        QTest::newRow("numbers") << R"({"jpeg_quality": 75, "bg_threshold": 12})"
                                 << "画像品質：75" << "背景しきい値：12";
        QTest::newRow("string and fraction") << R"({"jpeg_quality": "80", "bg_threshold": 12.5})"
                                             << "画像品質：80" << "背景しきい値：12.5";
    }
    // The file is written before Settings reads it; the format label reads JPEG in every row.
    void status_labels_show_values_as_stored() {
        QFETCH(QString, file);
        write_text(settings_path(), file.toStdString());
        Settings settings(settings_path());
        AppUI ui(settings);
        // QTEST compares against the named column of the current data row.
        QTEST(child<QLabel>(ui, "label_quality")->text(), "quality");
        QTEST(child<QLabel>(ui, "label_thresh")->text(), "threshold");
        QCOMPARE(child<QLabel>(ui, "label_format")->text(), QString("保存形式：JPEG"));
    }

    void unreadable_settings_file_is_logged_and_defaults_apply() {
        // Text that is not JSON makes Settings record a load problem; the window must log it once
        // with the settings prefix and fall back to quality 90 and the desktop mode.
        write_text(settings_path(), "{ not json");
        Settings settings(settings_path());
        QVERIFY(!settings.load_problem().empty());
        AppUI ui(settings);
        QCOMPARE(settled_log_lines(ui), QStringList({q("[設定] " + settings.load_problem())}));
        QCOMPARE(child<QLabel>(ui, "label_quality")->text(), QString("画像品質：90"));
        QVERIFY(child<QRadioButton>(ui, "desktop_radio")->isChecked());
    }

    // A start with an empty registry logs one line and begins no batch.
    void start_with_nothing_registered_logs_one_line() {
        Settings settings(settings_path());
        AppUI ui(settings);
        QTest::mouseClick(child<QPushButton>(ui, "start_button"), Qt::LeftButton);
        QCOMPARE(settled_log_lines(ui), QStringList({"処理するファイルがありません。"}));
        QVERIFY(!ui.batch_running());
    }

    void picked_files_are_registered_and_the_last_openable_one_previewed() {
        write_png(path("red.png"), 300, 300, Qt::red);
        write_png(path("blue.png"), 50, 40, Qt::blue);
        // Every path comes twice and one of them does not exist, to show that registration checks
        // neither duplicates nor existence.
        const std::vector<std::string> picked = {path("red.png").string(), path("blue.png").string(),
                                                 path("missing.png").string(), path("red.png").string(),
                                                 path("blue.png").string(), path("missing.png").string()};
        Settings settings(settings_path());
        AppUI ui(settings);
        // Stands in for the file dialog: the button calls this and registers what it returns.
        ui.choose_files = [&] { return picked; };

        QTest::mouseClick(child<QPushButton>(ui, "load_files_button"), Qt::LeftButton);

        QCOMPARE(ui.registry.files(), picked);  // a file picked twice is registered twice
        QStringList expected;
        for (const auto& p : picked) expected << q("登録: " + p);
        // Each picked path logs one registration line, in pick order.
        QCOMPARE(settled_log_lines(ui), expected);  // the unopenable file adds no line
        const QImage shown = preview_of(ui);
        // The preview is the last openable file, blue.png, drawn unscaled at 50 x 40 in a 200 x
        // 200 image; missing.png, picked last, did not replace it, and red.png at 300 x 300 is not
        // what is shown.
        QCOMPARE(shown.size(), QSize(200, 200));
        QCOMPARE(shown.pixelColor(10, 10), QColor(Qt::blue));  // full scale: no thumbnail
        QCOMPARE(shown.pixelColor(49, 39), QColor(Qt::blue));
        QCOMPARE(shown.pixelColor(50, 10), QColor(Qt::black));  // beyond the image: zeros
        QCOMPARE(shown.pixelColor(10, 40), QColor(Qt::black));
        // Picking files sets no folder for local output; only a folder registration does.
        QCOMPARE(ui.save_manager.current_folder(), std::string());
    }

    void the_preview_shows_a_turned_photo_upright() {
        // Stored 60 x 40 lying on its side, left half red, right half blue, Orientation 6:
        // viewers show it 40 wide and 60 high, red above blue.
        velmora::Image stored(60, 40, velmora::Layout::RGB);
        // Channel 0 is set to 255 for x below 30 and channel 2 for the rest, giving a red left
        // half and a blue right half.
        for (int y = 0; y < 40; ++y)
            for (int x = 0; x < 60; ++x) stored.set_sample(x, y, x < 30 ? 0 : 2, 255);
        // With this tag the stored left column becomes the displayed top row, so the 60 x 40
        // stored picture shows as 40 wide and 60 high.
        stored.display.orientation = 6;
        // Written with the program's own encoder so that the orientation tag travels in the JPEG.
        const std::vector<std::uint8_t> jpeg = velmora::encode_jpeg(stored, 95);
        std::ofstream(path("portrait.jpg"), std::ios::binary)
            .write(reinterpret_cast<const char*>(jpeg.data()), static_cast<std::streamsize>(jpeg.size()));
        Settings settings(settings_path());
        AppUI ui(settings);
        ui.choose_files = [&] { return std::vector<std::string>{path("portrait.jpg").string()}; };
        QTest::mouseClick(child<QPushButton>(ui, "load_files_button"), Qt::LeftButton);

        const QImage shown = preview_of(ui);
        const auto close_to = [](QColor a, QColor b) {
            return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue()) < 24;
        };
        // After turning, (10, 10) lies in the top half from the red side and (10, 50) in the
        // bottom half from the blue side; x = 45 is past the 40-pixel width and must be black.
        QVERIFY(close_to(shown.pixelColor(10, 10), Qt::red));
        QVERIFY(close_to(shown.pixelColor(10, 50), Qt::blue));
        QCOMPARE(shown.pixelColor(45, 10), QColor(Qt::black));  // the picture is 40 wide
        QVERIFY(close_to(shown.pixelColor(35, 55), Qt::blue));
    }

    // Empty results from both choosers stand for dialogs that were cancelled: nothing registered,
    // no folder set, no log line.
    void cancelled_choosers_change_nothing() {
        Settings settings(settings_path());
        AppUI ui(settings);
        ui.choose_files = [] { return std::vector<std::string>(); };
        ui.choose_folder = [] { return std::optional<std::string>(); };
        QTest::mouseClick(child<QPushButton>(ui, "load_files_button"), Qt::LeftButton);
        QTest::mouseClick(child<QPushButton>(ui, "load_folder_button"), Qt::LeftButton);
        QVERIFY(ui.registry.empty());
        QVERIFY(settled_log_lines(ui).isEmpty());
    }

    // Local mode with two workers; the picked files live elsewhere, yet their outputs must go to
    // folder/EDITED because that folder was registered.
    void batch_logs_in_order_writes_into_the_registered_folder_and_empties_the_list() {
        // A folder without JPEG names registers nothing but sets where "local" output goes.
        fs::create_directory(path("folder"));
        write_png(path("folder/cover.png"), 20, 20, Qt::gray);
        fs::create_directory(path("picked"));
        write_framed_png(path("picked/a.png"));
        write_framed_png(path("picked/b.png"));
        const std::vector<std::string> picked = {path("picked/a.png").string(),
                                                 path("picked/b.png").string()};
        write_text(settings_path(), R"({"save_mode": "local", "thread_count": 2})");
        Settings settings(settings_path());
        AppUI ui(settings);
        ui.choose_folder = [&] { return std::optional(path("folder").string()); };
        ui.choose_files = [&] { return picked; };
        QTest::mouseClick(child<QPushButton>(ui, "load_folder_button"), Qt::LeftButton);
        QTest::mouseClick(child<QPushButton>(ui, "load_files_button"), Qt::LeftButton);
        // Counts the lines the registrations logged, so that only the batch's own lines are
        // checked below.
        const int before = static_cast<int>(settled_log_lines(ui).size());

        QTest::mouseClick(child<QPushButton>(ui, "start_button"), Qt::LeftButton);
        // QTRY processes events while it polls, so the batch's queued lines and results reach the
        // window during the wait.
        QTRY_VERIFY_WITH_TIMEOUT(!ui.batch_running(), kBatchTimeoutMs);

        const QStringList lines = settled_log_lines(ui).mid(before);
        QVERIFY2(!lines.isEmpty(), "the batch logged nothing");
        // The first line names two files and two threads; the final two are the parallel end line
        // and the completion line.
        QCOMPARE(lines.first(), QString("[並列処理] 2 枚を並列処理します（スレッド数: 2）"));
        QCOMPARE(lines.last(), QString("処理が完了しましたよ。"));
        QCOMPARE(lines.at(lines.size() - 2), QString("[並列処理] 完了しました"));
        for (const char* name : {"a", "b"}) {
            const QString source = q(path("picked").string()) + "/" + name + ".png";
            const fs::path output = path("folder") / "EDITED" / (std::string(name) + ".jpg");
            // The two files' lines may interleave, so only that each file's processing line comes
            // before its saved line is checked.
            const qsizetype processing = lines.indexOf("処理中: " + source);
            const qsizetype saved = lines.indexOf(q("保存しました: " + output.string()));
            QVERIFY2(processing >= 0 && saved > processing, qPrintable(lines.join('\n')));
            QVERIFY(fs::exists(output));
        }
        // A finished batch empties the registry and forgets the folder.
        QVERIFY(ui.registry.empty());
        QCOMPARE(ui.save_manager.current_folder(), std::string());
    }

    void failed_batch_keeps_the_list_and_the_folder() {
        fs::create_directory(path("folder"));
        write_framed_png(path("a.png"));
        // thread_count 0 is expected to fail the batch at once: the log shows only its start line
        // and one error line.
        write_text(settings_path(), R"({"save_mode": "local", "thread_count": 0})");
        Settings settings(settings_path());
        AppUI ui(settings);
        ui.choose_folder = [&] { return std::optional(path("folder").string()); };
        ui.choose_files = [&] { return std::vector{path("a.png").string()}; };
        QTest::mouseClick(child<QPushButton>(ui, "load_folder_button"), Qt::LeftButton);
        QTest::mouseClick(child<QPushButton>(ui, "load_files_button"), Qt::LeftButton);
        const int before = static_cast<int>(settled_log_lines(ui).size());

        QTest::mouseClick(child<QPushButton>(ui, "start_button"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!ui.batch_running(), kBatchTimeoutMs);

        const QStringList lines = settled_log_lines(ui).mid(before);
        QCOMPARE(lines.size(), 2);
        QVERIFY(lines[0].startsWith("[並列処理] 1 枚を並列処理します"));
        QVERIFY(lines[1].startsWith("[エラー] "));
        // After the failure the file stays registered, the folder stays set and no EDITED folder
        // is made.
        QCOMPARE(ui.registry.files(), std::vector{path("a.png").string()});
        QCOMPARE(ui.save_manager.current_folder(), path("folder").string());
        QVERIFY(!fs::exists(path("folder/EDITED")));
    }

    void batch_keeps_files_registered_meanwhile_and_refuses_a_second_start() {
        write_framed_png(path("first.png"));
        write_framed_png(path("later.png"));
        write_text(settings_path(), R"({"save_mode": "local"})");
        Settings settings(settings_path());
        AppUI ui(settings);
        BatchHold hold;  // after ui: lets go before the window waits for its batch
        // The window's batch calls this gate and waits on it, so the batch stays running until
        // let_go while the test clicks.
        ui.batch_gate = hold.gate();
        std::string next = path("first.png").string();
        // Returns whatever `next` holds at click time, so the second click registers a different
        // file.
        ui.choose_files = [&] { return std::vector{next}; };
        auto* start = child<QPushButton>(ui, "start_button");

        QTest::mouseClick(child<QPushButton>(ui, "load_files_button"), Qt::LeftButton);
        QTest::mouseClick(start, Qt::LeftButton);
        // The batch counts as running right after the click, before any event is processed.
        QVERIFY(ui.batch_running());
        next = path("later.png").string();
        QTest::mouseClick(child<QPushButton>(ui, "load_files_button"), Qt::LeftButton);
        // A second start while running must log one refusal and start nothing.
        QTest::mouseClick(start, Qt::LeftButton);
        hold.let_go();
        QTRY_VERIFY_WITH_TIMEOUT(!ui.batch_running(), kBatchTimeoutMs);

        // Only later.png remains: the batch removed the file it took and kept the one registered
        // while it ran.
        QCOMPARE(ui.registry.files(), std::vector{path("later.png").string()});
        const QStringList lines = settled_log_lines(ui);
        // One refusal, one start line and one processing line, for first.png only.
        QCOMPARE(lines.filter("[並列処理] 処理中のため開始できません").size(), 1);
        QCOMPARE(lines.filter("枚を並列処理します").size(), 1);
        QCOMPARE(lines.filter("処理中: ").size(), 1);
        QVERIFY(lines.contains(q("処理中: " + path("first.png").string())));
        QCOMPARE(lines.last(), QString("処理が完了しましたよ。"));
        QVERIFY(fs::exists(path("EDITED/first.jpg")));
        QVERIFY(!fs::exists(path("EDITED/later.jpg")));
    }

    // A folder registered while a batch runs counts from the next batch: the running one saves
    // every file where it would have at its start, and its end leaves the new folder set.
    void a_folder_registered_during_a_batch_moves_none_of_its_outputs() {
        for (const char* folder : {"first", "second", "elsewhere"}) fs::create_directory(path(folder));
        // JPEG files because a folder registers only JPEG names; the picked PNG comes from a third
        // folder.
        for (const char* name : {"first/a.jpg", "first/b.jpg", "second/c.jpg"}) write_framed_jpeg(path(name));
        write_framed_png(path("elsewhere/picked.png"));
        write_text(settings_path(), R"({"save_mode": "local", "thread_count": 1})");
        Settings settings(settings_path());
        AppUI ui(settings);
        BatchHold hold;  // after ui: lets go before the window waits for its batch
        ui.batch_gate = hold.gate();
        ui.register_folder(path("first").string());
        // A picked file in local mode also saves under the folder set when the batch starts.
        ui.register_files({path("elsewhere/picked.png").string()});  // saved under "first" too

        QTest::mouseClick(child<QPushButton>(ui, "start_button"), Qt::LeftButton);
        QVERIFY(ui.batch_running());
        // Registers second/c.jpg and makes "second" current while the batch is held; the running
        // batch must keep saving under "first".
        ui.register_folder(path("second").string());
        hold.let_go();
        QTRY_VERIFY_WITH_TIMEOUT(!ui.batch_running(), kBatchTimeoutMs);

        // Sorted file names in a folder; a folder never made gives an empty list rather than an
        // error from directory_iterator.
        const auto outputs_in = [](const fs::path& folder) {
            QStringList names;
            if (fs::exists(folder))
                for (const auto& entry : fs::directory_iterator(folder)) names << q(entry.path().filename().string());
            names.sort();
            return names;
        };
        QCOMPARE(outputs_in(path("first/EDITED")), QStringList({"a.jpg", "b.jpg", "picked.jpg"}));
        QCOMPARE(outputs_in(path("second/EDITED")), QStringList());
        QCOMPARE(outputs_in(path("elsewhere/EDITED")), QStringList());
        // The folder registered meanwhile stays set for its files, which the next batch takes.
        QCOMPARE(ui.save_manager.current_folder(), path("second").string());
        QCOMPARE(ui.registry.files(), std::vector{(path("second") / "c.jpg").string()});

        // The second batch takes c.jpg into second/EDITED and then clears the folder and the
        // registry.
        QTest::mouseClick(child<QPushButton>(ui, "start_button"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!ui.batch_running(), kBatchTimeoutMs);
        QCOMPARE(outputs_in(path("second/EDITED")), QStringList({"c.jpg"}));
        QCOMPARE(ui.save_manager.current_folder(), std::string());
        QVERIFY(ui.registry.empty());
    }

    void progress_reaches_all_files_and_counts_the_failed_one() {
        write_framed_png(path("a.png"));
        write_framed_png(path("b.png"));
        // broken.png holds text, so it cannot be decoded; placed in the middle, files both before
        // and after the failure are seen.
        write_text(path("broken.png"), "no image");
        const std::vector<std::string> picked = {path("a.png").string(), path("broken.png").string(),
                                                 path("b.png").string()};
        write_text(settings_path(), R"({"save_mode": "local", "thread_count": 1})");
        Settings settings(settings_path());
        AppUI ui(settings);
        BatchHold hold;
        ui.batch_gate = hold.gate();
        ui.choose_files = [&] { return picked; };
        auto* bar = child<QProgressBar>(ui, "progress_bar");
        auto* failed = child<QLabel>(ui, "progress_failed");
        auto* cancel = child<QPushButton>(ui, "cancel_button");
        QTest::mouseClick(child<QPushButton>(ui, "load_files_button"), Qt::LeftButton);

        QTest::mouseClick(child<QPushButton>(ui, "start_button"), Qt::LeftButton);
        // Right after the start the bar reads 0 of 3 and cancel is on, while the hold keeps the
        // batch at its gate.
        QCOMPARE(bar->text(), QString("処理済み 0 / 3 枚"));
        QVERIFY(cancel->isEnabled());
        hold.let_go();
        QTRY_VERIFY_WITH_TIMEOUT(!ui.batch_running(), kBatchTimeoutMs);
        // Delivers the last queued progress updates, which may still be waiting after
        // batch_running turned false.
        QCoreApplication::sendPostedEvents();

        // Saved or not, every file that ended counts; the failure stands out.
        QCOMPARE(bar->value(), bar->maximum());
        QCOMPARE(bar->text(), QString("処理済み 3 / 3 枚"));
        QCOMPARE(failed->text(), QString("失敗 1 枚"));
        // A failure gives the failed label a stylesheet with a colour; the next clean batch
        // empties it.
        QVERIFY(failed->styleSheet().contains("color"));
        // With one worker the files end in registration order, so the last one shown is b.png.
        QCOMPARE(child<QLabel>(ui, "progress_file")->text(), QString("b.png"));  // one worker: in order
        QVERIFY(!cancel->isEnabled());

        // The next batch starts the count again, and a clean one shows no alarm.
        ui.choose_files = [&] { return std::vector{path("a.png").string()}; };
        QTest::mouseClick(child<QPushButton>(ui, "load_files_button"), Qt::LeftButton);
        QTest::mouseClick(child<QPushButton>(ui, "start_button"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!ui.batch_running(), kBatchTimeoutMs);
        QCoreApplication::sendPostedEvents();
        QCOMPARE(bar->text(), QString("処理済み 1 / 1 枚"));
        QCOMPARE(failed->text(), QString("失敗 0 枚"));
        QVERIFY(failed->styleSheet().isEmpty());
    }

    // The taskbar button follows the row: normal while the batch runs, the error state from
    // the first failed file on, cleared at the end, or at once when the batch is cancelled.
    void taskbar_progress_follows_the_batch_and_its_failures() {
        write_framed_png(path("a.png"));
        write_framed_png(path("b.png"));
        write_text(path("broken.png"), "no image");
        write_text(settings_path(), R"({"save_mode": "local", "thread_count": 1})");
        Settings settings(settings_path());
        AppUI ui(settings);
        auto calls = std::make_shared<QStringList>();
        int made = 0;
        // Counts the factory's calls; the test expects exactly one for the window's whole life, by
        // the time of the first start.
        ui.make_taskbar_progress = [&] {
            ++made;
            return std::make_unique<RecordingTaskbar>(calls);
        };
        BatchHold hold;
        ui.batch_gate = hold.gate();
        ui.register_files({path("a.png").string(), path("broken.png").string(), path("b.png").string()});

        QTest::mouseClick(child<QPushButton>(ui, "start_button"), Qt::LeftButton);
        // At the start the batch shows 0 of 3 as normal, before any file has ended.
        QCOMPARE(*calls, QStringList{"normal 0/3"});
        hold.let_go();
        QTRY_VERIFY_WITH_TIMEOUT(!ui.batch_running(), kBatchTimeoutMs);
        QCoreApplication::sendPostedEvents();
        // Results arrive coalesced, so the steps between vary; their order does not.
        QCOMPARE(calls->last(), QString("clear"));
        // The last show before the clear is error 3/3: all three ended and one failed.
        QCOMPARE(calls->at(calls->size() - 2), QString("error 3/3"));
        // The window's log gives the failure in Japanese, as the command's does.
        QVERIFY(settled_log_lines(ui).contains(
            QString::fromStdString("[読み込みエラー] " + path("broken.png").string() +
                                   " → 画像ファイルとして認識できません（対応していない形式です）")));
        // a.png ends normally before broken.png and "normal 0/3" is entry 0, so the first error
        // entry must come after it.
        const qsizetype first_error = calls->indexOf(QRegularExpression("error .*"));  // whole entries
        QVERIFY(first_error > 0);
        // Each entry before the first error starts with normal and each later one, except the
        // final clear, with error: once failed, the state never returns to normal.
        for (qsizetype i = 0; i < calls->size() - 1; ++i)
            QVERIFY2(calls->at(i).startsWith(i < first_error ? "normal" : "error"), qPrintable(calls->join(", ")));

        // A clean batch starts normal again; a cancel clears the button before the end.
        calls->clear();
        BatchHold second_hold;
        ui.batch_gate = second_hold.gate();
        ui.register_files({path("a.png").string()});
        QTest::mouseClick(child<QPushButton>(ui, "start_button"), Qt::LeftButton);
        // Cancel while the batch is still held clears the button at once, before the batch ends.
        QTest::mouseClick(child<QPushButton>(ui, "cancel_button"), Qt::LeftButton);
        QCOMPARE(*calls, (QStringList{"normal 0/1", "clear"}));
        second_hold.let_go();
        QTRY_VERIFY_WITH_TIMEOUT(!ui.batch_running(), kBatchTimeoutMs);
        QCoreApplication::sendPostedEvents();
        // The batch's end adds nothing after a cancel: no second clear and no further show.
        QCOMPARE(*calls, (QStringList{"normal 0/1", "clear"}));
        QCOMPARE(made, 1);  // one for the window's lifetime
    }

#ifdef VELMORA_SLOW_FILES
    void cancel_finishes_the_files_in_flight_and_keeps_the_others_registered() {
        write_text(settings_path(), R"({"save_mode": "local", "thread_count": 2})");
        // The test assumes the batch runs as many workers as min(thread_count, cores);
        // hardware_concurrency may report 0, which max raises to 1, so 8 cores give 2 and 1 core
        // gives 1.
        const std::size_t workers = std::min(2u, std::max(1u, std::thread::hardware_concurrency()));
        // Four FIFOs directly in the test folder, since path("") is the folder itself.
        SlowFiles slow(path(""), 4);
        write_framed_png(path("last.png"));
        write_framed_png(path("later.png"));
        std::vector<std::string> picked = slow.paths();
        picked.push_back(path("last.png").string());  // the one the preview opens
        Settings settings(settings_path());
        AppUI ui(settings);
        std::vector<std::string> next = picked;
        ui.choose_files = [&] { return next; };
        auto* start = child<QPushButton>(ui, "start_button");
        auto* cancel = child<QPushButton>(ui, "cancel_button");
        QTest::mouseClick(child<QPushButton>(ui, "load_files_button"), Qt::LeftButton);

        QTest::mouseClick(start, Qt::LeftButton);
        // Waits until each worker has logged its first file; those workers are then blocked
        // reading their FIFOs.
        for (std::size_t i = 0; i < workers; ++i)
            QTRY_VERIFY_WITH_TIMEOUT(log_lines(ui).contains(q("処理中: " + picked[i])), kBatchTimeoutMs);
        next = {path("later.png").string()};
        QTest::mouseClick(child<QPushButton>(ui, "load_files_button"), Qt::LeftButton);
        // The cancel comes while the workers are blocked; the button must turn off at once even
        // though their files are still in flight.
        QTest::mouseClick(cancel, Qt::LeftButton);
        QVERIFY(!cancel->isEnabled());
        // Feeding only the files in flight lets those workers finish; the others are never opened
        // by this batch, so their FIFOs stay unfed.
        for (std::size_t i = 0; i < workers; ++i) QVERIFY(slow.feed(i));
        QTRY_VERIFY_WITH_TIMEOUT(!ui.batch_running(), kBatchTimeoutMs);

        // Files never started: with two workers and five picked files, 3.
        const std::size_t unstarted = picked.size() - workers;
        const QStringList lines = settled_log_lines(ui);
        QCOMPARE(lines.filter("処理中: ").size(), qsizetype(workers));
        // The last three lines: the cancel line with the unstarted count, then the parallel end
        // and completion lines.
        QCOMPARE(lines.mid(lines.size() - 3),
                 QStringList({q("[並列処理] 中止しました（未開始: " + std::to_string(unstarted) + " 枚）"),
                              "[並列処理] 完了しました", "処理が完了しましたよ。"}));
        for (std::size_t i = 0; i < picked.size(); ++i) {
            const fs::path output = path("EDITED") / fs::path(picked[i]).filename().replace_extension(".jpg");
            // Only the first `workers` files, the ones in flight, got an output.
            QCOMPARE(fs::exists(output), i < workers);
        }
        std::vector<std::string> left(picked.begin() + workers, picked.end());
        left.push_back(path("later.png").string());
        // What is left: the unstarted files in their original order, then later.png registered
        // during the batch.
        QCOMPARE(ui.registry.files(), left);
        // The bar keeps this batch's counts; with two workers it reads 2 of 5.
        QCOMPARE(child<QProgressBar>(ui, "progress_bar")->text(),
                 q("処理済み " + std::to_string(workers) + " / " + std::to_string(picked.size()) + " 枚"));
        QVERIFY(!cancel->isEnabled());

        // Ready again: the next start takes the files that were left.
        QTest::mouseClick(start, Qt::LeftButton);
        // Each feed returns once a worker has read that FIFO's PNG, so the FIFOs are handed over
        // in the order the batch opens them.
        for (std::size_t i = workers; i < slow.paths().size(); ++i) QVERIFY(slow.feed(i));
        QTRY_VERIFY_WITH_TIMEOUT(!ui.batch_running(), kBatchTimeoutMs);
        QVERIFY(ui.registry.empty());
        QCOMPARE(settled_log_lines(ui).last(), QString("処理が完了しましたよ。"));
        for (const std::string& source : left)
            QVERIFY(fs::exists(path("EDITED") / fs::path(source).filename().replace_extension(".jpg")));
    }

    // Closing the window during a batch must finish the file in flight and start no other.
    void closing_during_a_batch_finishes_the_file_in_flight() {
        write_text(settings_path(), R"({"save_mode": "local", "thread_count": 1})");
        SlowFiles slow(path(""), 2);
        write_framed_png(path("last.png"));
        std::vector<std::string> picked = slow.paths();
        picked.push_back(path("last.png").string());
        Settings settings(settings_path());
        {
            AppUI ui(settings);
            // Returns the two FIFOs, then last.png.
            ui.choose_files = [&] { return picked; };
            ui.show();
            QTest::mouseClick(child<QPushButton>(ui, "load_files_button"), Qt::LeftButton);
            QTest::mouseClick(child<QPushButton>(ui, "start_button"), Qt::LeftButton);
            QTRY_VERIFY_WITH_TIMEOUT(log_lines(ui).contains(q("処理中: " + picked[0])), kBatchTimeoutMs);
            // The close button hides the window while the batch keeps running.
            QTest::mouseClick(child<QPushButton>(ui, "close_button"), Qt::LeftButton);
            QVERIFY(!ui.isVisible());
            // The file in flight gets its data from another thread while the window waits.
            bool fed = false;
            // stop_batch blocks this thread until the batch ends, so the data must come from
            // another thread; `fed` is read only after join, which orders the write before the
            // read.
            std::thread feeder([&] { fed = slow.feed(0); });
            // Waits for the worker holding slow0; the checks after the window's destruction show
            // it started neither slow1 nor last.png.
            ui.stop_batch();
            feeder.join();
            QVERIFY(fed);
        }
        // The window was destroyed at the closing brace; only slow0 has an output.
        QVERIFY(fs::exists(path("EDITED/slow0.jpg")));
        QVERIFY(!fs::exists(path("EDITED/slow1.jpg")));
        QVERIFY(!fs::exists(path("EDITED/last.jpg")));
    }

#endif

    // Each row: names in the test folder or https URLs, the paths expected in the registry, the
    // expected log lines, and the preview colour, invalid for none.
    void drops_register_like_the_choosers_in_the_order_dropped_data() {
        QTest::addColumn<QStringList>("dropped");  // names in the test folder, or URLs
        QTest::addColumn<QStringList>("registered");
        QTest::addColumn<QStringList>("logged");  // "@" stands for the test folder
        QTest::addColumn<QColor>("preview");
        // Dropped files register like picked ones, duplicates and missing files included; the
        // preview is blue.png, the last one that opens.
        QTest::newRow("files") << QStringList{"red.png", "missing.png", "blue.png", "missing.png"}
                               << QStringList{"red.png", "missing.png", "blue.png", "missing.png"}
                               << QStringList{"登録: @/red.png", "登録: @/missing.png", "登録: @/blue.png",
                                              "登録: @/missing.png"}
                               << QColor(Qt::blue);
        // A dropped folder registers its JPEG and logs one folder line; the preview is its green
        // picture.
        QTest::newRow("folder") << QStringList{"dir"} << QStringList{"dir/green.jpg"}
                                << QStringList{"フォルダ登録: @/dir"} << QColor(Qt::green);
        QTest::newRow("mix") << QStringList{"blue.png", "dir", "red.png"}
                             << QStringList{"blue.png", "dir/green.jpg", "red.png"}
                             << QStringList{"登録: @/blue.png", "フォルダ登録: @/dir", "登録: @/red.png"}
                             << QColor(Qt::red);
        QTest::newRow("Japanese folder") << QStringList{"フォルダ a"} << QStringList{"フォルダ a/緑 (1).jpg"}
                                         << QStringList{"フォルダ登録: @/フォルダ a"} << QColor(Qt::green);
        // A folder dropped last puts its image in the preview although red.png was registered
        // before it.
        QTest::newRow("folder last") << QStringList{"red.png", "dir"}
                                     << QStringList{"red.png", "dir/green.jpg"}
                                     << QStringList{"登録: @/red.png", "フォルダ登録: @/dir"}
                                     << QColor(Qt::green);
        // A URL that is not a local file is logged and skipped: nothing registered and no preview.
        QTest::newRow("url") << QStringList{"https://example.com/photo.jpg"} << QStringList{}
                             << QStringList{"[ドロップ] ローカルのファイルではないため登録しません: "
                                            "https://example.com/photo.jpg"}
                             << QColor();
        QTest::newRow("url among files") << QStringList{"red.png", "https://example.com/x.jpg", "blue.png"}
                                         << QStringList{"red.png", "blue.png"}
                                         << QStringList{"登録: @/red.png",
                                                        "[ドロップ] ローカルのファイルではないため登録しません: "
                                                        "https://example.com/x.jpg",
                                                        "登録: @/blue.png"}
                                         << QColor(Qt::blue);
    }
    void drops_register_like_the_choosers_in_the_order_dropped() {
        QFETCH(QStringList, dropped);
        QFETCH(QStringList, registered);
        QFETCH(QStringList, logged);
        QFETCH(QColor, preview);
        write_arrival_fixture();
        const QString folder = _dir->path();
        Settings settings(settings_path());
        AppUI ui(settings);
        ui.show();
        QVERIFY(QTest::qWaitForWindowExposed(&ui));

        QList<QUrl> urls;
        // Local names become file URLs, so the window has to turn them back into paths.
        for (const QString& item : dropped)
            urls << (item.startsWith("https:") ? QUrl(item) : QUrl::fromLocalFile(folder + "/" + item));
        // Over the log, which must hand file drops to the window rather than take them as text.
        drop_on(ui, child<QPlainTextEdit>(ui, "log"), urls);

        // Registered and logged with the platform's separators (backslashes on Windows).
        std::vector<std::string> expected_files;
        // toNativeSeparators gives backslashes on Windows and leaves slashes as they are
        // elsewhere.
        for (const QString& name : registered)
            expected_files.push_back(QDir::toNativeSeparators(folder + "/" + name).toStdString());
        QCOMPARE(ui.registry.files(), expected_files);
        QStringList expected_log;
        // For example "登録: @/red.png" becomes the same line with the test folder's native path in
        // place of "@/".
        for (QString line : logged) expected_log << line.replace("@/", QDir::toNativeSeparators(folder + "/"));
        QCOMPARE(settled_log_lines(ui), expected_log);
        // No file URL text may reach the log, which an editor taking the drop as text would
        // insert.
        QVERIFY(child<QPlainTextEdit>(ui, "log")->toPlainText().count("file://") == 0);
        expect_preview(ui, preview);
    }

    // Same columns as the drop data, but "@/" entries are handed over as the program's command
    // line would give them.
    void command_line_paths_register_as_if_dropped_data() {
        QTest::addColumn<QStringList>("arguments");  // "@" stands for the test folder
        QTest::addColumn<QStringList>("registered");
        QTest::addColumn<QStringList>("logged");
        QTest::addColumn<QColor>("preview");
        QTest::newRow("files") << QStringList{"@/red.png", "@/blue.png"}
                               << QStringList{"@/red.png", "@/blue.png"}
                               << QStringList{"登録: @/red.png", "登録: @/blue.png"} << QColor(Qt::blue);
        QTest::newRow("folder between files")
            << QStringList{"@/blue.png", "@/dir", "@/red.png"}
            << QStringList{"@/blue.png", "@/dir/green.jpg", "@/red.png"}
            << QStringList{"登録: @/blue.png", "フォルダ登録: @/dir", "登録: @/red.png"} << QColor(Qt::red);
        // A missing path logs a startup line, while an https argument is logged with the drop
        // prefix.
        QTest::newRow("missing path") << QStringList{"@/red.png", "@/missing.png", "https://example.com/x.jpg"}
                                      << QStringList{"@/red.png"}
                                      << QStringList{"登録: @/red.png",
                                                     "[起動] ファイルまたはフォルダが見つからないため登録しません: "
                                                     "@/missing.png",
                                                     "[ドロップ] ローカルのファイルではないため登録しません: "
                                                     "https://example.com/x.jpg"}
                                      << QColor(Qt::red);
        // A drive-letter path is just a missing path on Linux and is reported the same way on
        // Windows.
        QTest::newRow("missing folder and drive path")
            << QStringList{"@/no such folder", "C:/no such folder/x.jpg"} << QStringList{}
            << QStringList{"[起動] ファイルまたはフォルダが見つからないため登録しません: @/no such folder",
                           "[起動] ファイルまたはフォルダが見つからないため登録しません: C:/no such folder/x.jpg"}
            << QColor();
        // A file and then its own folder: the file is registered twice.
        QTest::newRow("Japanese names") << QStringList{"@/フォルダ a/緑 (1).jpg", "@/フォルダ a"}
                                        << QStringList{"@/フォルダ a/緑 (1).jpg", "@/フォルダ a/緑 (1).jpg"}
                                        << QStringList{"登録: @/フォルダ a/緑 (1).jpg", "フォルダ登録: @/フォルダ a"}
                                        << QColor(Qt::green);
        // No arguments: nothing registered, nothing logged, no preview.
        QTest::newRow("nothing") << QStringList{} << QStringList{} << QStringList{} << QColor();
    }
    void command_line_paths_register_as_if_dropped() {
        QFETCH(QStringList, arguments);
        QFETCH(QStringList, registered);
        QFETCH(QStringList, logged);
        QFETCH(QColor, preview);
        write_arrival_fixture();
        // The folder in native form, so that every expected path is built with the platform's
        // separators.
        const QString folder = QDir::toNativeSeparators(_dir->path());
        // As the command line gives them: UTF-8, with the platform's own separators.
        const auto native = [&](QString text) {
            // Only "@/" entries are rewritten; URLs and drive paths pass as given, and
            // "@/dir/green.jpg" becomes the folder, a separator and "dir\green.jpg" on Windows.
            return text.startsWith("@/") ? folder + QDir::separator() + QDir::toNativeSeparators(text.mid(2))
                                         : text;
        };
        std::vector<std::string> given;
        for (const QString& argument : arguments) given.push_back(native(argument).toStdString());
        Settings settings(settings_path());
        AppUI ui(settings);
        ui.register_arguments(given);  // before the window shows, as the program's start does

        std::vector<std::string> expected_files;
        for (const QString& name : registered) expected_files.push_back(native(name).toStdString());
        QCOMPARE(ui.registry.files(), expected_files);
        QStringList expected_log;
        for (const QString& line : logged) {  // each line's path runs to its end
            // Everything from "@/" on is a path, so the rest of the line is rewritten as a whole.
            const qsizetype at = line.indexOf("@/");
            expected_log << (at < 0 ? line : line.left(at) + native(line.mid(at)));
        }
        QCOMPARE(settled_log_lines(ui), expected_log);
        expect_preview(ui, preview);
    }

    // The main window's side of the settings window's interface: where it opens, what its
    // "OK" refreshes, where a failed save is told.
    void every_settings_press_opens_another_window_over_the_main_one_and_refreshes_the_status() {
        Settings settings(settings_path());
        AppUI ui(settings);
        // Changed after the window was built, so the label shows 55 only if a press refreshes the
        // status labels.
        settings.jpeg_quality = 55;  // changed in memory only: the press shows it
        auto* button = child<QPushButton>(ui, "settings_button");
        QTest::mouseClick(button, Qt::LeftButton);
        QTest::mouseClick(button, Qt::LeftButton);
        // Two presses make two settings windows, both children of the main window.
        const QList<velmora::SettingsWindow*> windows = ui.findChildren<velmora::SettingsWindow*>();
        QCOMPARE(windows.size(), 2);
        for (velmora::SettingsWindow* w : windows) QCOMPARE(w->parentWidget(), &ui);
        QCOMPARE(child<QLabel>(ui, "label_quality")->text(), QString("画像品質：55"));
    }

    void settings_ok_refreshes_the_status_labels() {
        Settings settings(settings_path());
        AppUI ui(settings);
        // Opens the settings window directly so that the test can set its sliders and press its OK
        // button.
        velmora::SettingsWindow& w = *ui.open_settings();
        w.findChild<QSlider*>("thresh_slider")->setValue(45);
        w.findChild<QSlider*>("quality_slider")->setValue(70);
        QTest::mouseClick(w.findChild<QPushButton*>("ok_button"), Qt::LeftButton);
        QCOMPARE(child<QLabel>(ui, "label_quality")->text(), QString("画像品質：70"));
        QCOMPARE(child<QLabel>(ui, "label_thresh")->text(), QString("背景しきい値：45"));
    }

    void settings_ok_that_cannot_write_is_logged() {
        // A settings path inside a folder that does not exist, so saving fails.
        Settings settings(path("no such folder/settings.json").string());
        AppUI ui(settings);
        velmora::SettingsWindow& w = *ui.open_settings();
        w.findChild<QSlider*>("quality_slider")->setValue(70);
        QTest::mouseClick(w.findChild<QPushButton*>("ok_button"), Qt::LeftButton);
        const QStringList lines = settled_log_lines(ui);
        QCOMPARE(lines.size(), 1);
        QVERIFY(lines[0].startsWith("[設定] 保存できませんでした: "));
        // After a failed save the settings window stays open.
        QVERIFY(w.isVisible());
    }

    void save_mode_click_rewrites_the_file_and_logs_every_time() {
        Settings settings(settings_path());
        AppUI ui(settings);
        auto* local = child<QRadioButton>(ui, "local_radio");
        for (int click = 1; click <= 2; ++click) {
            // Removing the file before each click shows that every click writes it anew, even when
            // the mode is already chosen.
            fs::remove(settings_path());
            local->click();  // the second click hits the button already chosen
            QVERIFY(local->isChecked());
            QCOMPARE(stored_save_mode(), std::string("local"));
            // The number of change lines equals the click number: one line per click.
            QCOMPARE(settled_log_lines(ui).filter("[設定] 保存モードを変更しました → local").size(), click);
        }
        QCOMPARE(settings.save_mode.text(), std::string("local"));
        child<QRadioButton>(ui, "desktop_radio")->click();
        QCOMPARE(settled_log_lines(ui).last(), QString("[設定] 保存モードを変更しました → desktop"));
        QCOMPARE(stored_save_mode(), std::string("desktop"));
    }

    void save_mode_that_cannot_be_written_is_reported_and_kept_in_memory() {
        // The write fails, yet the mode in memory must still change to local.
        Settings settings(path("no such folder/settings.json").string());
        AppUI ui(settings);
        child<QRadioButton>(ui, "local_radio")->click();
        const QStringList lines = settled_log_lines(ui);
        QCOMPARE(lines.size(), 1);
        QVERIFY(lines[0].startsWith("[設定] 保存できませんでした: "));
        QCOMPARE(settings.save_mode.text(), std::string("local"));
    }

    void stored_save_mode_selects_its_radio_button_data() {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<bool>("desktop");
        QTest::addColumn<bool>("local");
        // Only the exact lowercase strings select a button; "Local" or a number selects neither.
        QTest::newRow("desktop") << R"("desktop")" << true << false;
        QTest::newRow("local") << R"("local")" << false << true;
        QTest::newRow("other case") << R"("Local")" << false << false;
        QTest::newRow("number") << "1" << false << false;
    }
    void stored_save_mode_selects_its_radio_button() {
        QFETCH(QString, stored);
        // The stored value is put into the JSON raw, so string rows carry their own quotes.
        write_text(settings_path(), "{\"save_mode\": " + stored.toStdString() + "}");
        Settings settings(settings_path());
        AppUI ui(settings);
        QTEST(child<QRadioButton>(ui, "desktop_radio")->isChecked(), "desktop");
        QTEST(child<QRadioButton>(ui, "local_radio")->isChecked(), "local");
    }

    void folder_preview_takes_the_first_listed_image_although_it_is_not_registered() {
        const fs::path folder = path("mixed");
        fs::create_directory(folder);
        write_png(folder / "shown.png", 30, 30, Qt::green);
        // Listing order is the file system's: pick a JPEG name that comes after the PNG.
        const std::string jpeg = jpeg_name_listed_after(folder, "shown.png");
        // The JPEG is registered but cannot be decoded; the preview must show the PNG, which the
        // listing gives first.
        QVERIFY2(!jpeg.empty(), "no JPEG name is listed after the PNG here");
        write_text(folder / jpeg, "not decodable: the preview must not reach it");

        Settings settings(settings_path());
        AppUI ui(settings);
        ui.choose_folder = [&] { return std::optional(folder.string()); };
        QTest::mouseClick(child<QPushButton>(ui, "load_folder_button"), Qt::LeftButton);

        // Only the JPEG is registered; the PNG is shown but never registered.
        QCOMPARE(ui.registry.files(), std::vector{(folder / jpeg).string()});
        QCOMPARE(settled_log_lines(ui), QStringList({q("フォルダ登録: " + folder.string())}));
        QCOMPARE(preview_of(ui).pixelColor(5, 5), QColor(Qt::green));
        QCOMPARE(ui.save_manager.current_folder(), folder.string());
    }

    void folder_preview_failure_is_logged_and_the_registration_stands() {
        const fs::path folder = path("broken");
        fs::create_directory(folder);
        // A JPEG name holding text: registration stands, the preview fails and logs an error.
        write_text(folder / "bad.jpg", "no image");
        Settings settings(settings_path());
        AppUI ui(settings);
        ui.choose_folder = [&] { return std::optional(folder.string()); };
        QTest::mouseClick(child<QPushButton>(ui, "load_folder_button"), Qt::LeftButton);

        QCOMPARE(ui.registry.files(), std::vector{(folder / "bad.jpg").string()});
        const QStringList lines = settled_log_lines(ui);
        QCOMPARE(lines.size(), 2);
        QCOMPARE(lines[0], q("フォルダ登録: " + folder.string()));
        QVERIFY(lines[1].startsWith("[プレビューエラー] "));
        QVERIFY(preview_of(ui).isNull());
    }

    // A folder that gives no JPEG file says so, and how other formats are registered; the
    // folder is still the one "local" outputs go to.
    void folder_without_jpeg_files_says_how_others_register_data() {
        // A row registers only with a JPEG name, extension case ignored; "a EDITED.jpg" is
        // expected to be skipped as an earlier output.
        QTest::addColumn<QStringList>("names");  // files in the folder
        QTest::addColumn<bool>("registers");
        QTest::newRow("empty") << QStringList{} << false;
        QTest::newRow("other formats") << QStringList{"a.png", "b.gif", "c.tif"} << false;
        QTest::newRow("outputs only") << QStringList{"a EDITED.jpg"} << false;
        QTest::newRow("one JPEG") << QStringList{"a.png", "b.JPEG"} << true;
    }
    void folder_without_jpeg_files_says_how_others_register() {
        QFETCH(QStringList, names);
        QFETCH(bool, registers);
        const fs::path folder = path("folder");
        fs::create_directory(folder);
        // Each file holds just "x": registration is decided by names, so no row needs decodable
        // contents.
        for (const QString& name : names) write_text(folder / name.toStdString(), "x");
        Settings settings(settings_path());
        AppUI ui(settings);
        ui.choose_folder = [&] { return std::optional(folder.string()); };
        QTest::mouseClick(child<QPushButton>(ui, "load_folder_button"), Qt::LeftButton);

        QStringList expected{q("フォルダ登録: " + folder.string())};
        if (!registers)
            expected << "[フォルダ登録] JPEG ファイルが見つかりませんでした"
                        "（JPEG 以外の形式は「画像を読み込む」かドロップで登録できます）";
        // Only the folder lines are compared, so a preview error for an undecodable file in a row
        // does not matter.
        QCOMPARE(settled_log_lines(ui).filter(QRegularExpression("^(フォルダ登録|\\[フォルダ登録\\])")),
                 expected);
        QCOMPARE(ui.registry.empty(), !registers);
        QCOMPARE(ui.save_manager.current_folder(), folder.string());
    }

    void folder_that_cannot_be_listed_is_reported_before_registering() {
        Settings settings(settings_path());
        AppUI ui(settings);
        // A folder that does not exist: one error line, nothing registered and no folder set.
        ui.choose_folder = [&] { return std::optional(path("missing").string()); };
        QTest::mouseClick(child<QPushButton>(ui, "load_folder_button"), Qt::LeftButton);

        const QStringList lines = settled_log_lines(ui);
        QCOMPARE(lines.size(), 1);
        QVERIFY(lines[0].startsWith("[エラー] "));
        QVERIFY(ui.registry.empty());
        QCOMPARE(ui.save_manager.current_folder(), std::string());
    }

    void lines_from_other_threads_arrive_whole_in_order_and_scrolled_into_view() {
        Settings settings(settings_path());
        AppUI ui(settings);
        ui.show();
        QVERIFY(QTest::qWaitForWindowExposed(&ui));
        // Two threads append 300 lines each at the same time.
        constexpr int kLines = 300;
        const auto writer = [&ui](char name) {
            for (int i = 0; i < kLines; ++i)
                ui.log().append(std::string(1, name) + " 行 " + std::to_string(i));
        };
        std::thread a(writer, 'a'), b(writer, 'b');
        a.join();
        b.join();

        const QStringList lines = settled_log_lines(ui);
        // No line is lost, split or merged: 600 lines in all.
        QCOMPARE(lines.size(), 2 * kLines);
        for (const QString prefix : {"a", "b"}) {
            // Each thread's lines keep their own order, while the two threads may interleave
            // freely.
            const QStringList own = lines.filter(QRegularExpression("^" + prefix + " "));
            QCOMPARE(own.size(), kLines);
            for (int i = 0; i < kLines; ++i) QCOMPARE(own[i], prefix + " 行 " + QString::number(i));
        }
        QScrollBar* bar = child<QPlainTextEdit>(ui, "log")->verticalScrollBar();
        // QTRY because the scroll to the bottom may follow on a later event.
        QTRY_VERIFY(bar->maximum() > 0 && bar->value() == bar->maximum());
    }

    // A batch that ended while the window was busy must not end the next batch's row when
    // its end finally arrives: cancel stays usable and the count is the new batch's.
    void a_late_end_of_one_batch_leaves_the_next_batchs_row_alone() {
        write_framed_png(path("a.png"));
        write_text(settings_path(), R"({"save_mode": "local", "thread_count": 1})");
        Settings settings(settings_path());
        AppUI ui(settings);
        ui.register_files({path("a.png").string()});
        // Starts without an event loop running; the batch works on another thread and posts its
        // end.
        ui.start_processing();
        // No event is processed meanwhile, so the first batch's end is still on its way.
        while (ui.batch_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

        BatchHold hold;
        ui.batch_gate = hold.gate();
        // The second batch is held and takes the same file twice.
        ui.register_files({path("a.png").string(), path("a.png").string()});
        ui.start_processing();
        // Delivers both batches' queued events, the first batch's late end among them; the row
        // must still belong to the second batch.
        QCoreApplication::sendPostedEvents();
        QVERIFY(child<QPushButton>(ui, "cancel_button")->isEnabled());
        QCOMPARE(child<QProgressBar>(ui, "progress_bar")->text(), QString("処理済み 0 / 2 枚"));

        hold.let_go();
        QTRY_VERIFY_WITH_TIMEOUT(!ui.batch_running(), kBatchTimeoutMs);
        QCoreApplication::sendPostedEvents();
        QVERIFY(!child<QPushButton>(ui, "cancel_button")->isEnabled());
        // The second batch's count, 2 of 2, and cancel off only now.
        QCOMPARE(child<QProgressBar>(ui, "progress_bar")->text(), QString("処理済み 2 / 2 枚"));
    }

    // A batch's workers log several lines a file: the area takes them in a few updates a
    // second, not one each, and a line of the window's own is shown at once, after theirs.
    void a_flood_of_worker_lines_is_shown_in_few_updates_and_a_window_line_at_once() {
        Settings settings(settings_path());
        AppUI ui(settings);
        ui.show();
        QVERIFY(QTest::qWaitForWindowExposed(&ui));
        // One contentsChanged per update of the log's document.
        int updates = 0;
        QObject::connect(child<QPlainTextEdit>(ui, "log")->document(), &QTextDocument::contentsChanged,
                         [&updates] { ++updates; });

        constexpr int kBursts = 20, kLinesPerBurst = 100;
        std::atomic<bool> done{false};
        QElapsedTimer clock;
        clock.start();
        std::thread worker([&] {
            for (int i = 0; i < kBursts * kLinesPerBurst; ++i) {
                ui.log().append("行 " + std::to_string(i));
                // Pauses 10 ms at every hundredth line, making bursts of 100.
                if (i % kLinesPerBurst == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            done = true;
        });
        while (!done) QCoreApplication::processEvents();  // the event loop runs throughout
        // The event loop ran during the whole append, so the log could show lines as they came.
        worker.join();
        QTRY_COMPARE(log_lines(ui).size(), kBursts * kLinesPerBurst);
        const qint64 interval = WindowLog::kShowInterval.count();
        // At most one update per show interval of elapsed time, plus two; were the interval 100
        // ms, a 400 ms run would allow 6 updates for the 2000 lines.
        QVERIFY2(updates <= clock.elapsed() / interval + 2,
                 qPrintable(QString("%1 updates in %2 ms").arg(updates).arg(clock.elapsed())));

        // A worker's line is queued, then a window line is appended on the window's thread with no
        // event between; both must show at once, the queued one first.
        std::thread([&ui] { ui.log().append("作業スレッドの行"); }).join();
        ui.log().append("ウィンドウの行");  // no event processed in between
        QCOMPARE(log_lines(ui).mid(kBursts * kLinesPerBurst), QStringList({"作業スレッドの行", "ウィンドウの行"}));
    }

    // While a batch runs, its lines and its counts reach the screen together: every paint
    // pass that shows the progress bar shows the log's new lines too, so a large batch costs
    // the window one pass a turn rather than one for the log and more for the row.
    void a_batchs_lines_and_counts_are_painted_in_the_same_passes() {
        // A 900 x 900 PNG with varied colours is costly to process, so the batch spans several
        // turns of the event loop.
        QImage picture(900, 900, QImage::Format_RGB888);  // slow enough for several turns
        picture.fill(Qt::white);
        for (int y = 100; y < 800; ++y)
            for (int x = 100; x < 800; ++x) picture.setPixelColor(x, y, QColor(x % 256, y % 256, 90));
        QVERIFY(picture.save(q(path("big.png").string()), "PNG"));
        write_text(settings_path(), R"({"save_mode": "local", "thread_count": 1})");
        Settings settings(settings_path());
        AppUI ui(settings);
        ui.show();
        QVERIFY(QTest::qWaitForWindowExposed(&ui));
        // The same file 24 times gives 24 jobs for the one worker.
        ui.register_files(std::vector<std::string>(24, path("big.png").string()));
        QWidget* bar = child<QProgressBar>(ui, "progress_bar");
        QWidget* lines = child<QPlainTextEdit>(ui, "log")->viewport();

        // Which of the two each pass painted: a pass is one UpdateRequest of the window.
        struct Pass {
            bool bar = false, lines = false;
        };
        std::vector<Pass> passes;
        bool recording = false;
        // Each UpdateRequest to the window opens a pass; paints of the bar or the log's viewport
        // count towards the latest pass, and paints before the first pass are ignored.
        EventSpy spy([&](QObject* watched, QEvent* event) {
            if (!recording) return;
            if (watched == &ui && event->type() == QEvent::UpdateRequest) passes.emplace_back();
            if (event->type() != QEvent::Paint || passes.empty()) return;
            if (watched == bar) passes.back().bar = true;
            if (watched == lines) passes.back().lines = true;
        });
        // Installed on the application, the filter sees events of every object.
        qApp->installEventFilter(&spy);
        ui.start_processing();
        recording = true;  // after the start's own pass, which shows the empty row
        QTRY_VERIFY_WITH_TIMEOUT(!ui.batch_running(), kBatchTimeoutMs);
        QTRY_COMPARE(log_lines(ui).last(), QString("処理が完了しましたよ。"));
        QTest::qWait(50);  // the passes the end asked for
        recording = false;

        int bar_passes = 0;
        for (const Pass& pass : passes) {
            if (!pass.bar) continue;
            ++bar_passes;
            // Every pass that painted the bar must have painted the log's lines too.
            QVERIFY2(pass.lines, "the progress bar was painted in a pass of its own");
        }
        // At least two passes with the bar, so that the check above has something to check.
        QVERIFY2(bar_passes >= 2, qPrintable(QString("%1 passes showed the bar").arg(bar_passes)));
        QCOMPARE(child<QProgressBar>(ui, "progress_bar")->text(), QString("処理済み 24 / 24 枚"));
    }

    // Every way of registering shows in the list at once, in registration order: pick,
    // folder, drop, and the registry itself (as the command line does at start).
    void the_list_follows_every_registration() {
        write_png(path("a.png"), 10, 10, Qt::red);
        fs::create_directory(path("dir"));
        write_png(path("dir/x.jpg"), 10, 10, Qt::green);
        write_text(path("dir/broken.jpg"), "no image: the list opens nothing");
        Settings settings(settings_path());
        AppUI ui(settings);
        ui.show();
        QVERIFY(QTest::qWaitForWindowExposed(&ui));
        // Spelled as the window's own choosers and drops give paths, so that every registration
        // of one file has one spelling on Windows too.
        const auto native = [&](const char* name) { return path(name).make_preferred().string(); };
        // Choosers return paths with preferred separators, as the real dialogs do on Windows.
        ui.choose_files = [&] { return std::vector{native("a.png")}; };
        ui.choose_folder = [&] { return std::optional(native("dir")); };
        auto* tabs = child<QTabWidget>(ui, "log_tabs");

        QTest::mouseClick(child<QPushButton>(ui, "load_files_button"), Qt::LeftButton);
        QTest::mouseClick(child<QPushButton>(ui, "load_folder_button"), Qt::LeftButton);
        // Registering leaves the current tab as it was: the log stays in view.
        QCOMPARE(tabs->currentIndex(), 0);  // registering leaves the log in view
        // Dropped over the list, which hands file drops to the window as the log does.
        tabs->setCurrentWidget(&ui.registered_list());
        // A drop over the list's viewport is handed to the window like a drop over the log.
        drop_on(ui, ui.registered_list().view()->viewport(), {QUrl::fromLocalFile(q(path("a.png").string()))});
        ui.registry.add_file(native("dir/x.jpg"));

        std::vector<std::string> registered = ui.registry.files();
        // a.png picked, broken.jpg and x.jpg from the folder, a.png dropped and x.jpg added
        // directly: five entries.
        QCOMPARE(registered.size(), std::size_t(5));
        QStringList paths, names, folders;
        for (const std::string& file : registered) {
            paths << q(file);
            names << q(fs::path(file).filename().string());
            folders << q(fs::path(file).parent_path().string());
        }
        QCOMPARE(list_column(ui, 0, velmora::RegisteredFilesModel::PathRole), paths);
        // a.png and x.jpg are registered twice each, so their names get the mark; broken.jpg
        // appears once.
        for (QString& name : names)
            if (name != "broken.jpg") name = "［2 回登録］" + name;
        QCOMPARE(list_column(ui, velmora::RegisteredFilesModel::Name), names);
        QCOMPARE(list_column(ui, velmora::RegisteredFilesModel::Folder), folders);
        QCOMPARE(tabs->tabText(1), QString("登録済み（5 枚）"));
        // The tab the test chose stays current after the registrations.
        QCOMPARE(tabs->currentWidget(), &ui.registered_list());
    }

    // A path registered twice is processed twice: each of its rows says so, until one goes.
    void a_duplicate_is_marked_on_each_of_its_rows() {
        write_png(path("a.png"), 10, 10, Qt::red);
        write_png(path("b.png"), 10, 10, Qt::blue);
        Settings settings(settings_path());
        AppUI ui(settings);
        ui.register_files({path("a.png").string(), path("b.png").string()});
        QCOMPARE(list_column(ui, velmora::RegisteredFilesModel::Name), QStringList({"a.png", "b.png"}));
        // Registering a.png again marks both its rows; b.png stays plain.
        ui.register_files({path("a.png").string()});
        QCOMPARE(list_column(ui, velmora::RegisteredFilesModel::Name),
                 QStringList({"［2 回登録］a.png", "b.png", "［2 回登録］a.png"}));
        QVERIFY(list_column(ui, 0, Qt::ToolTipRole)[0].contains("2 回登録されています"));
        QVERIFY(!list_column(ui, 0, Qt::ToolTipRole)[1].contains("登録されています"));

        // Removing the third row leaves one a.png, so the mark goes from the remaining row too.
        choose_rows(ui, {2});
        ui.registered_list().remove_chosen();
        QCOMPARE(list_column(ui, velmora::RegisteredFilesModel::Name), QStringList({"a.png", "b.png"}));
        QCOMPARE(ui.registry.files(), (std::vector{path("a.png").string(), path("b.png").string()}));
    }

    // 「削除」 and the Delete key take the chosen rows out, 「すべて削除」 empties the list once
    // confirmed: the next batch processes what is left and nothing else.
    void remove_and_remove_all_change_what_the_next_batch_takes() {
        for (const char* name : {"a", "b", "c", "d"}) write_framed_png(path(std::string(name) + ".png"));
        write_text(settings_path(), R"({"save_mode": "local"})");
        Settings settings(settings_path());
        AppUI ui(settings);
        ui.show();
        QVERIFY(QTest::qWaitForWindowExposed(&ui));
        ui.register_files({path("a.png").string(), path("b.png").string(), path("c.png").string(),
                           path("d.png").string()});
        auto* remove = child<QPushButton>(ui, "remove_button");
        auto* remove_all = child<QPushButton>(ui, "remove_all_button");
        QCOMPARE(remove->text(), QString("削除"));
        QCOMPARE(remove_all->text(), QString("すべて削除"));
        // With no row chosen, remove is off.
        QVERIFY(!remove->isEnabled());  // nothing chosen

        // Rows 1 and 2 are b.png and c.png.
        choose_rows(ui, {1, 2});
        QVERIFY(remove->isEnabled());
        QTest::mouseClick(remove, Qt::LeftButton);
        QCOMPARE(ui.registry.files(), (std::vector{path("a.png").string(), path("d.png").string()}));
        QCOMPARE(child<QTabWidget>(ui, "log_tabs")->tabText(1), QString("登録済み（2 枚）"));
        // The row that took their place is chosen, so Delete goes on with it.
        QCOMPARE(ui.registered_list().view()->selectionModel()->selectedRows().size(), 1);
        // Delete removes the row now chosen, d.png, leaving only a.png.
        QTest::keyClick(ui.registered_list().view(), Qt::Key_Delete);
        QCOMPARE(ui.registry.files(), std::vector{path("a.png").string()});

        QTest::mouseClick(child<QPushButton>(ui, "start_button"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!ui.batch_running(), kBatchTimeoutMs);
        QVERIFY(fs::exists(path("EDITED/a.jpg")));
        for (const char* name : {"b", "c", "d"}) QVERIFY(!fs::exists(path("EDITED") / (std::string(name) + ".jpg")));
        QVERIFY(list_column(ui, 0).isEmpty());
        // An empty list turns remove all off.
        QVERIFY(!remove_all->isEnabled());

        ui.register_files({path("b.png").string(), path("c.png").string()});
        QCoreApplication::sendPostedEvents();  // the list takes them in at the next turn of the loop
        QList<int> asked;
        bool answer = false;
        // Stands in for the confirmation dialog; it gets the number of files and decides.
        ui.registered_list().confirm_remove_all = [&](int count) {
            asked << count;
            return answer;
        };
        QTest::mouseClick(remove_all, Qt::LeftButton);
        QCOMPARE(ui.registry.files().size(), std::size_t(2));  // "no": nothing changes
        answer = true;
        QTest::mouseClick(remove_all, Qt::LeftButton);
        // Asked twice, with 2 files each time.
        QCOMPARE(asked, QList<int>({2, 2}));
        QVERIFY(ui.registry.empty());
        QCOMPARE(child<QTabWidget>(ui, "log_tabs")->tabText(1), QString("登録済み（0 枚）"));
        QTest::mouseClick(child<QPushButton>(ui, "start_button"), Qt::LeftButton);
        // An empty registry gives the nothing-to-process line on start.
        QCOMPARE(settled_log_lines(ui).last(), QString("処理するファイルがありません。"));
    }

    // While a batch runs the list marks what it took and cannot be edited; files registered
    // meanwhile are listed unmarked, and stay for the next batch.
    void the_list_is_locked_during_a_batch_and_marks_what_it_took() {
        write_framed_png(path("a.png"));
        write_framed_png(path("b.png"));
        write_framed_png(path("later.png"));
        write_text(settings_path(), R"({"save_mode": "local"})");
        Settings settings(settings_path());
        AppUI ui(settings);
        BatchHold hold;
        ui.batch_gate = hold.gate();
        ui.register_files({path("a.png").string(), path("b.png").string()});
        auto* tabs = child<QTabWidget>(ui, "log_tabs");
        tabs->setCurrentWidget(&ui.registered_list());
        // A row is chosen before the start, so the lock must also keep remove off while a
        // selection exists.
        choose_rows(ui, {0});

        QTest::mouseClick(child<QPushButton>(ui, "start_button"), Qt::LeftButton);
        QCOMPARE(tabs->currentWidget(), child<QPlainTextEdit>(ui, "log"));  // a start shows the log
        QCOMPARE(taken_rows(ui), QList<bool>({true, true}));
        QVERIFY(ui.registered_list().locked());
        QVERIFY(!child<QPushButton>(ui, "remove_button")->isEnabled());
        QVERIFY(!child<QPushButton>(ui, "remove_all_button")->isEnabled());
        // The Delete key, remove_chosen and remove_all each change nothing while the list is
        // locked.
        QTest::keyClick(ui.registered_list().view(), Qt::Key_Delete);
        ui.registered_list().remove_chosen();
        ui.registered_list().remove_all();
        QCOMPARE(ui.registry.files().size(), std::size_t(2));
        // The state label names the 2 files the batch is processing.
        QVERIFY(child<QLabel>(ui, "registered_state")->text().contains("2 枚を処理中"));

        ui.register_files({path("later.png").string()});
        // later.png is listed as a third row without the taken mark.
        QCOMPARE(taken_rows(ui), QList<bool>({true, true, false}));
        hold.let_go();
        QTRY_VERIFY_WITH_TIMEOUT(!ui.batch_running(), kBatchTimeoutMs);
        // After the batch only later.png remains, unmarked and editable.
        QCOMPARE(list_column(ui, velmora::RegisteredFilesModel::Name), QStringList({"later.png"}));
        QCOMPARE(taken_rows(ui), QList<bool>({false}));
        QVERIFY(!ui.registered_list().locked());
        QVERIFY(child<QPushButton>(ui, "remove_all_button")->isEnabled());
    }

    // A cancelled batch leaves the files it did not start registered: they stay listed, in
    // their order, unlocked, ahead of one registered meanwhile.
    void a_cancel_before_the_first_file_keeps_every_file_listed() {
        write_framed_png(path("a.png"));
        write_framed_png(path("b.png"));
        write_framed_png(path("later.png"));
        Settings settings(settings_path());
        AppUI ui(settings);
        BatchHold hold;
        ui.batch_gate = hold.gate();
        ui.register_files({path("a.png").string(), path("b.png").string()});
        QTest::mouseClick(child<QPushButton>(ui, "start_button"), Qt::LeftButton);
        // Registered after the start, while the batch waits at its gate.
        ui.register_files({path("later.png").string()});
        // The cancel comes before the held batch takes any file, so nothing is processed.
        QTest::mouseClick(child<QPushButton>(ui, "cancel_button"), Qt::LeftButton);
        hold.let_go();
        QTRY_VERIFY_WITH_TIMEOUT(!ui.batch_running(), kBatchTimeoutMs);
        // All three listed in their order, none marked taken.
        QCOMPARE(list_column(ui, velmora::RegisteredFilesModel::Name), QStringList({"a.png", "b.png", "later.png"}));
        QCOMPARE(taken_rows(ui), QList<bool>({false, false, false}));
        QVERIFY(!ui.registered_list().locked());
    }

#ifdef VELMORA_SLOW_FILES
    void after_a_cancel_the_list_shows_the_files_not_started() {
        write_text(settings_path(), R"({"save_mode": "local", "thread_count": 1})");
        // Three FIFOs and one worker; last.png comes after them.
        SlowFiles slow(path(""), 3);
        write_framed_png(path("last.png"));
        std::vector<std::string> picked = slow.paths();
        picked.push_back(path("last.png").string());  // the one the preview opens
        Settings settings(settings_path());
        AppUI ui(settings);
        ui.register_files(picked);
        QTest::mouseClick(child<QPushButton>(ui, "start_button"), Qt::LeftButton);
        // The worker is blocked on slow0.
        QTRY_VERIFY_WITH_TIMEOUT(log_lines(ui).contains(q("処理中: " + slow.paths()[0])), kBatchTimeoutMs);
        QTest::mouseClick(child<QPushButton>(ui, "cancel_button"), Qt::LeftButton);
        // Fed after the cancel, so the worker finishes slow0 and starts nothing else.
        QVERIFY(slow.feed(0));
        QTRY_VERIFY_WITH_TIMEOUT(!ui.batch_running(), kBatchTimeoutMs);

        // slow0 went with the batch; the three files not started stay listed.
        QCOMPARE(list_column(ui, velmora::RegisteredFilesModel::Name), QStringList({"slow1.png", "slow2.png", "last.png"}));
        QCOMPARE(taken_rows(ui), QList<bool>({false, false, false}));
        QCOMPARE(child<QTabWidget>(ui, "log_tabs")->tabText(1), QString("登録済み（3 枚）"));
        QVERIFY(child<QPushButton>(ui, "remove_all_button")->isEnabled());
    }
#endif

private:
    // Tries view0.jpg to view63.jpg, each written empty, until the listing's first entry is
    // `first`; each unsuitable name is removed before the next try, and "" comes back when no name
    // works.
    static std::string jpeg_name_listed_after(const fs::path& folder, const std::string& first) {
        // Names after `first` in name order too, for file systems that list that way (NTFS).
        for (int i = 0; i < 64; ++i) {
            const std::string name = "view" + std::to_string(i) + ".jpg";
            write_text(folder / name, "");
            std::vector<std::string> order;
            for (const auto& e : fs::directory_iterator(folder)) order.push_back(e.path().filename().string());
            // The listing is never empty, since it holds at least the file just written.
            if (order.front() == first) return name;
            fs::remove(folder / name);
        }
        return {};
    }
};

// QTEST_MAIN creates the QApplication that widgets need and runs each private slot as a test, with
// each "_data" slot supplying the rows of its test.
QTEST_MAIN(MainWindowTest)
#include "ui_test_main_window.moc"
