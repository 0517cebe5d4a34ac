// The settings window driven through its widgets, opened over a test's own host: it is built
// and tested without the main window (whose side of the interface its own test checks).
#include <filesystem>
#include <fstream>
#include <vector>

#include <QAbstractSpinBox>
#include <QCheckBox>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QTemporaryDir>
#include <QtTest>

#include <nlohmann/json.hpp>

#include "engine/log_sink.h"
#include "engine/platform/files.h"
#include "engine/processor.h"
#include "engine/save_manager.h"
#include "engine/settings.h"
#include "window/crop_picture_store.h"
#include "window/settings_window.h"
#include "window/settings_window_host.h"

// JSON values print as their text when a comparison fails. Without this, Qt Test's generic
// printer probes every conversion json offers, which on Windows runs into the incomplete MSG.
namespace QTest {
// qstrdup returns a heap copy, as Qt Test expects of toString, and Qt Test frees it after printing
// the failure.
template <>
inline char* toString(const nlohmann::json& value) {
    return qstrdup(value.dump().c_str());
}
}  // namespace QTest

namespace fs = std::filesystem;
using nlohmann::json;
using velmora::Settings;
using velmora::SettingsWindow;

namespace {

// The settings window's owner here: a plain window that hands out what the interface asks
// for and records what comes back.
class TestHost : public QWidget, public velmora::SettingsWindowHost {
public:
    // Members are built in declaration order, and _saves and _processor take _settings while
    // _processor also takes _log, so _log and _saves must stay declared before _processor.
    explicit TestHost(Settings& settings)
        : _settings(settings), _saves(settings), _processor(settings, _saves, _log) {}
    // The settings windows' crop views measure with the members below: they go first.
    ~TestHost() override { qDeleteAll(findChildren<SettingsWindow*>(Qt::FindDirectChildrenOnly)); }

    // Each call makes another window over the same settings. It is not deleted here: the window
    // test checks that its parent is this host, so the destructor's sweep of direct SettingsWindow
    // children frees it.
    SettingsWindow* open_settings() { return new SettingsWindow(*this, *this, _settings); }

    velmora::CropPictureStore& crop_pictures() override { return _pictures; }
    const velmora::Processor& crop_processor() const override { return _processor; }
    // Counts successful saves; tests compare it with the number of OKs that wrote the file.
    void settings_saved() override { ++saved; }
    // Keeps each failure's message, so a test can check that exactly one came and that it says
    // something.
    void report_save_failure(const std::exception& e) override { failures << e.what(); }

    int saved = 0;         // calls of settings_saved
    QStringList failures;  // what report_save_failure was told

private:
    Settings& _settings;
    velmora::SaveManager _saves;
    velmora::MemoryLogSink _log;
    velmora::Processor _processor;
    velmora::CropPictureStore _pictures;
};

// Binary mode writes the text byte for byte, so a later read_text comparison sees no line-ending
// changes.
void write_text(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Reads the whole file unchanged; a missing file yields an empty string, which stored() then
// parses as discarded.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Searches all descendants by object name and stops the run with qFatal when none matches, so a
// renamed widget fails loudly instead of crashing on null.
template <class W>
W* child(QWidget& parent, const char* name) {
    W* widget = parent.findChild<W*>(name);
    if (!widget) qFatal("no widget named %s", name);
    return widget;
}

// Object names the tests rely on; renaming a widget in the settings window means renaming it here.
QSlider* threshold_slider(SettingsWindow& w) { return child<QSlider>(w, "thresh_slider"); }
QSlider* quality_slider(SettingsWindow& w) { return child<QSlider>(w, "quality_slider"); }
QString guidance(SettingsWindow& w) { return child<QLabel>(w, "thresh_label")->text(); }

// Types as a user would into the spin box's inner line edit: select all and Backspace clear the
// old text, then each character arrives as a key press, so the box's own validation sees the
// typing. An empty text leaves the field empty.
void type_thread_count(SettingsWindow& w, const QString& text) {
    auto* edit = child<QAbstractSpinBox>(w, "thread_box")->findChild<QLineEdit*>();
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Backspace);
    QTest::keyClicks(edit, text);
}

// A real mouse click, so the button's clicked signal fires as it does for the user.
void press(SettingsWindow& w, const char* button) {
    QTest::mouseClick(child<QPushButton>(w, button), Qt::LeftButton);
}

}  // namespace

// Each test gets a new temporary folder from init and builds its settings and host in it through
// main_window or by hand; cleanup then destroys the host before the settings it refers to, while
// _home serves as HOME for the whole run.
class SettingsWindowTest : public QObject {
    Q_OBJECT

    QTemporaryDir _home;
    // Replaced in init, so no settings file carries over from one test to the next.
    std::unique_ptr<QTemporaryDir> _dir;
    std::unique_ptr<Settings> _settings;
    // Declared after _settings, so even without cleanup it would be destroyed first.
    std::unique_ptr<TestHost> _ui;

    // The settings path inside the current test's folder; init must have run.
    fs::path settings_file() const { return fs::path(_dir->path().toStdString()) / "settings.json"; }

    // The host over settings read from `file_text` (no file when empty).
    TestHost& main_window(const std::string& file_text = {}) {
        if (!file_text.empty()) write_text(settings_file(), file_text);
        // The file is written before Settings is built, so the text is in place when it is built.
        _settings = std::make_unique<Settings>(settings_file().string());
        _ui = std::make_unique<TestHost>(*_settings);
        return *_ui;
    }
    // The settings file as JSON; discarded when it is missing or unreadable.
    json stored() const { return json::parse(read_text(settings_file()), nullptr, false); }
    // One key of the settings file; null when the file or the key is missing.
    json stored(const char* key) const {
        const json doc = stored();
        // doc[key] on a const json needs the key present, hence the contains check first; a
        // discarded parse is no object and gives null.
        return doc.is_object() && doc.contains(key) ? doc[key] : json();
    }

private slots:
    // HOME points at an empty temporary folder, so whatever is looked up under it does not come
    // from the real home.
    void initTestCase() {
        QVERIFY(_home.isValid());
        qputenv("HOME", _home.path().toUtf8());
        qunsetenv("XDG_CONFIG_HOME");  // else user-dirs.dirs would be read from there
    }
    // init runs before every test function and every data row, so each row starts in its own empty
    // folder.
    void init() {
        _dir = std::make_unique<QTemporaryDir>();
        QVERIFY(_dir->isValid());
    }
    void cleanup() {
        // The host goes before the settings it holds a reference to.
        _ui.reset();
        _settings.reset();
    }

    // Under the options, the file 「OK」 writes: whole where it fits and with its middle left
    // out where it would widen the window; the tool tip holds it whole.
    void settings_file_line_names_the_file_in_use() {
        const QString caption = QString::fromUtf8("設定ファイル：\n");
        // Named only: a settings file that does not exist yet reads as the defaults.
        const fs::path deep = fs::path(_dir->path().toStdString()) / std::string(60, 'a') /
                              std::string(60, 'b') / std::string(60, 'c');
        std::vector<int> widths;
        // Two runs: the short path in the test folder, then one three 60-character folders deeper,
        // over 180 characters and so likely too wide for the detail group.
        for (const fs::path& file : {settings_file(), deep / "settings.json"}) {
            _settings = std::make_unique<Settings>(file.string());
            _ui = std::make_unique<TestHost>(*_settings);
            SettingsWindow& w = *_ui->open_settings();
            const auto* label = child<QLabel>(w, "settings_file_label");
            // The label is expected to show native separators, backslashes on Windows.
            const QString shown = QDir::toNativeSeparators(QString::fromStdString(file.string()));
            QCOMPARE(label->toolTip(), shown);
            const int room = child<QGroupBox>(w, "detail_group")->width();
            // The branch is chosen by measuring with the label's own font, not by assuming which
            // path fits.
            if (label->fontMetrics().horizontalAdvance(shown) <= room) {
                QCOMPARE(label->text(), caption + shown);
            } else {
                // The middle left out: what stays is the path's own start and end.
                QVERIFY2(label->text().startsWith(caption), qPrintable(label->text()));
                // U+2026 is the ellipsis; splitting the shortened path at it must give exactly two
                // parts, the kept start and end.
                const QStringList kept = label->text().mid(caption.size()).split(QChar(0x2026));
                QCOMPARE(kept.size(), 2);
                QVERIFY2(shown.startsWith(kept[0]) && shown.endsWith(kept[1]), qPrintable(label->text()));
                // At least three characters are kept at each end.
                QVERIFY(kept[0].size() >= 3 && kept[1].size() >= 3);
            }
            QVERIFY(label->width() <= room);
            widths.push_back(w.width());
            w.close();
            // Host before settings, as in cleanup, before the next path is tried.
            _ui.reset();
            _settings.reset();
        }
        QCOMPARE(widths[1], widths[0]);  // a long path does not widen the window
    }

    void window_shows_the_stored_values_in_its_blocks() {
        // thread_count 2.9 checks that the spin box shows the stored text as it is, "2.9", rather
        // than a rounded number.
        TestHost& ui = main_window(R"({"bg_threshold": 12, "jpeg_quality": 77, "remove_metadata": true,
                                    "use_lossless": false, "thread_count": 2.9})");
        SettingsWindow& w = *ui.open_settings();

        QCOMPARE(w.windowTitle(), QString(" 設定 "));
        // Its contents' size: wider than 420 where 「詳細設定」 beside the crop view needs it.
        QVERIFY(w.width() >= 420);
        QCOMPARE(w.minimumSize(), w.maximumSize());  // its contents' size, not resizable
        QVERIFY(w.isWindow() && w.isVisible());
        QCOMPARE(w.parentWidget(), &ui);
        QCOMPARE(w.windowModality(), Qt::NonModal);

        QList<QGroupBox*> groups = w.findChildren<QGroupBox*>();
        // Sorted by top edge, then left edge, so the titles read in layout order and the last
        // group is the lowest one, the crop view.
        std::sort(groups.begin(), groups.end(), [](auto* a, auto* b) {
            return std::pair(a->y(), a->x()) < std::pair(b->y(), b->x());
        });
        QStringList titles;
        for (auto* g : groups) titles << g->title();
        QCOMPARE(titles, QStringList({"背景しきい値", "JPEG品質（保存時）", "処理オプション", "詳細設定",
                                      "切り抜きプレビュー"}));
        // 「詳細設定」 sits beside the crop view, neither over the other, both inside.
        QGroupBox* detail = child<QGroupBox>(w, "detail_group");
        QVERIFY(!detail->geometry().intersects(groups.last()->geometry()));
        QVERIFY(detail->geometry().bottom() < w.height() && detail->geometry().right() < w.width());
        QVERIFY(groups.last()->geometry().right() < w.width());
        // The crop view takes the window's lower part, below the buttons.
        QVERIFY(groups.last()->y() > child<QPushButton>(w, "ok_button")->mapTo(&w, QPoint(0, 0)).y());
        QVERIFY(groups.last()->geometry().bottom() < w.height());

        QCOMPARE(threshold_slider(w)->minimum(), 0);
        QCOMPARE(threshold_slider(w)->maximum(), 120);
        QCOMPARE(threshold_slider(w)->value(), 12);
        QCOMPARE(child<QLabel>(w, "thresh_slider_value")->text(), QString("12"));
        // 12 falls in the 6–20 row of the guidance table, the safe mode.
        QCOMPARE(guidance(w), QString("安全モード（写真・ロゴ向け）\n用途：写真・イラスト・ロゴ\n"
                                      "注意：薄い背景は削り残し／削り過ぎの可能性"));
        QCOMPARE(quality_slider(w)->minimum(), 1);
        QCOMPARE(quality_slider(w)->maximum(), 100);
        QCOMPARE(quality_slider(w)->value(), 77);
        QCOMPARE(child<QLabel>(w, "quality_slider_value")->text(), QString("77"));

        auto* exif = child<QCheckBox>(w, "exif_check");
        auto* lossless = child<QCheckBox>(w, "lossless_check");
        QCOMPARE(exif->text(), QString("不要メタデータ（Exif）を削除する"));
        QCOMPARE(lossless->text(), QString("JPEGロスレス処理を有効にする（画質劣化なし）"));
        QVERIFY(exif->isChecked());
        QVERIFY(!lossless->isChecked());
        QCOMPARE(child<QLabel>(w, "thread_label")->text(),
                 QString("並列処理スレッド数（マルチコアCPUによる高速化）"));
        QCOMPARE(child<QAbstractSpinBox>(w, "thread_box")->text(), QString("2.9"));

        auto* ok = child<QPushButton>(w, "ok_button");
        auto* cancel = child<QPushButton>(w, "cancel_button");
        QCOMPARE(ok->text(), QString("OK"));
        QCOMPARE(cancel->text(), QString("キャンセル"));
        QVERIFY(ok->x() < cancel->x());
        // groups[2] is 「処理オプション」 in the sorted order.
        QVERIFY(ok->mapTo(&w, QPoint()).y() > groups[2]->geometry().bottom());  // below the options
        QVERIFY(child<QRadioButton>(w, "format_jpeg_radio")->isChecked());
        QCOMPARE(child<QLabel>(w, "format_label")->text(), QString("出力形式："));
        QCOMPARE(child<QRadioButton>(w, "format_keep_radio")->text(),
                 QString("元の形式を保つ（JPEG 以外は PNG）"));
    }

    // 「出力形式」 starts from the stored choice and is saved with 「OK」; back at JPEG the file
    // is the six keys again.
    void output_format_choice_is_saved_with_ok() {
        // Stored as "keep", so the keep radio must start checked.
        TestHost& ui = main_window(R"({"output_format": "keep"})");
        SettingsWindow& w = *ui.open_settings();
        QVERIFY(child<QRadioButton>(w, "format_keep_radio")->isChecked());
        QTest::mouseClick(child<QRadioButton>(w, "format_jpeg_radio"), Qt::LeftButton);
        press(w, "ok_button");
        // Compared through dump(), which prints both sides as text when they differ.
        QCOMPARE(_settings->output_format.get().dump(), json("jpeg").dump());
        const std::string text = read_text(settings_file());
        QVERIFY(text.find("output_format") == std::string::npos);
        // Back at jpeg the key is left out, and the file ends with thread_count, the line break
        // that text_line_break() gives, and the closing brace.
        QVERIFY(text.ends_with("\"thread_count\": 4" + std::string(velmora::text_line_break()) + "}"));
    }

    // Both sides of every row boundary are checked: 0–5 single colour, 6–20 safe, 21–50 practical,
    // 51–80 firm, 81–100 strong, 101–120 destroy.
    void guidance_names_the_row_of_the_value_data() {
        QTest::addColumn<int>("value");
        QTest::addColumn<QString>("text");
        const QString single = "シングルカラーモード（単色背景向け）\n用途：CG・単色フチの画像\n"
                               "注意：単色でない場合はほとんど削れない可能性";
        const QString safe = "安全モード（写真・ロゴ向け）\n用途：写真・イラスト・ロゴ\n"
                             "注意：薄い背景は削り残し／削り過ぎの可能性";
        const QString practical = "実用モード（スキャン画像向け）\n用途：スキャン画像、写真の余白除去\n"
                                  "注意：淡い色が削られる可能性";
        const QString firm = "しっかりモード（影が強い画像）\n用途：影が強い・ノイズが多い画像\n"
                             "注意：淡い色の端が削られる可能性";
        const QString strong = "強力モード（汚れたスキャン向け）\n用途：汚れたスキャン画像\n"
                               "注意：元画像が見切れる可能性";
        const QString destroy = "デストロイモード（危険）\n用途：特になし\n注意：ほぼ確実に元画像が見切れる";
        const std::pair<int, QString> rows[] = {
            {0, single},  {5, single},    {6, safe},     {20, safe},     {21, practical},
            {50, practical}, {51, firm},  {80, firm},    {81, strong},   {100, strong},
            {101, destroy},  {120, destroy},
        };
        // Each row is named by its value, so a failure names the threshold that went wrong.
        for (const auto& [value, text] : rows)
            QTest::addRow("%d", value) << value << text;
    }
    void guidance_names_the_row_of_the_value() {
        QFETCH(int, value);
        SettingsWindow& w = *main_window().open_settings();
        // The guidance label must follow setValue, not only a drag by the user.
        threshold_slider(w)->setValue(value);
        QTEST(guidance(w), "text");
        QCOMPARE(child<QLabel>(w, "thresh_slider_value")->text(), QString::number(value));
    }

    void cancel_leaves_settings_and_file_untouched() {
        // The unknown key "extra" makes the file-text comparison below catch any rewrite at all,
        // not just changed values.
        const std::string file = R"({"bg_threshold": 30, "jpeg_quality": 90, "extra": 1})";
        main_window(file);
        SettingsWindow& w = *_ui->open_settings();
        threshold_slider(w)->setValue(99);
        quality_slider(w)->setValue(10);
        child<QCheckBox>(w, "exif_check")->click();
        type_thread_count(w, "8");
        press(w, "cancel_button");

        QVERIFY(!w.isVisible());
        QCOMPARE(_settings->bg_threshold.get().dump(), json(30).dump());
        QCOMPARE(_settings->jpeg_quality.get().dump(), json(90).dump());
        // false and 4 are what the settings hold when the file names neither remove_metadata nor
        // thread_count.
        QCOMPARE(_settings->remove_metadata.get().dump(), json(false).dump());
        QCOMPARE(_settings->thread_count.get().dump(), json(4).dump());
        QCOMPARE(read_text(settings_file()), file);
    }

    // Wherever the focus is, Esc closes the window as 「キャンセル」 does.
    void escape_is_cancel_data() {
        QTest::addColumn<QString>("focus");
        QTest::newRow("slider") << "thresh_slider";
        QTest::newRow("thread count's field") << "thread_box";
        QTest::newRow("margin box") << "margin_box";
        QTest::newRow("check box") << "exif_check";
        QTest::newRow("OK button") << "ok_button";
    }
    void escape_is_cancel() {
        QFETCH(QString, focus);
        const std::string file = R"({"bg_threshold": 30, "jpeg_quality": 90})";
        TestHost& host = main_window(file);
        SettingsWindow& w = *host.open_settings();
        threshold_slider(w)->setValue(99);
        child<QCheckBox>(w, "exif_check")->click();
        type_thread_count(w, "8");
        QWidget* target = child<QWidget>(w, qPrintable(focus));
        // A spin box's key input goes through its inner line edit, so Esc is sent there, where
        // typing goes.
        if (auto* box = qobject_cast<QAbstractSpinBox*>(target)) target = box->findChild<QLineEdit*>();
        target->setFocus();
        QTest::keyClick(target, Qt::Key_Escape);

        QVERIFY(!w.isVisible());
        QCOMPARE(_settings->bg_threshold.get().dump(), json(30).dump());
        QCOMPARE(_settings->remove_metadata.get().dump(), json(false).dump());
        QCOMPARE(_settings->thread_count.get().dump(), json(4).dump());
        QCOMPARE(read_text(settings_file()), file);
        // Esc saves nothing, so settings_saved is never called.
        QCOMPARE(host.saved, 0);
    }

    void ok_writes_all_six_keys_and_refreshes_the_main_window() {
        // save_mode is none of the window's fields, yet it is one of the six keys OK writes, kept
        // at its stored value.
        TestHost& ui = main_window(R"({"save_mode": "local"})");
        SettingsWindow& w = *ui.open_settings();
        threshold_slider(w)->setValue(45);
        quality_slider(w)->setValue(70);
        // Each click toggles a box from its default: exif from off to on, lossless from on to off,
        // matching the expected true and false.
        child<QCheckBox>(w, "exif_check")->click();
        child<QCheckBox>(w, "lossless_check")->click();
        type_thread_count(w, "3");
        press(w, "ok_button");

        QVERIFY(!w.isVisible());
        const json expected = {{"jpeg_quality", 70}, {"bg_threshold", 45}, {"save_mode", "local"},
                               {"remove_metadata", true}, {"use_lossless", false}, {"thread_count", 3}};
        // json compares objects by key and value, so the order of keys in the file does not
        // matter.
        QCOMPARE(stored(), expected);
        QCOMPARE(_settings->bg_threshold.get().dump(), json(45).dump());
        QCOMPARE(ui.saved, 1);  // the host shows the new values
        QVERIFY(ui.failures.isEmpty());
    }

    void ok_that_cannot_write_the_file_reports_to_the_host_and_stays_open() {
        // A folder that does not exist, under which the test expects writing the file to fail.
        _settings = std::make_unique<Settings>((settings_file().parent_path() / "no such folder" /
                                                "settings.json").string());
        _ui = std::make_unique<TestHost>(*_settings);
        SettingsWindow& w = *_ui->open_settings();
        threshold_slider(w)->setValue(45);
        press(w, "ok_button");

        QVERIFY(w.isVisible());
        QCOMPARE(_ui->failures.size(), 1);
        QVERIFY(!_ui->failures[0].isEmpty());
        QCOMPARE(_ui->saved, 0);
        QCOMPARE(_settings->bg_threshold.get().dump(), json(45).dump());  // kept in memory
    }

    void thread_text_is_stored_truncated_and_unclamped_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<int>("expected");
        // 2.7 is cut to 2, not rounded, and 40 and 0 are kept although the arrows stay within
        // 1–16.
        QTest::newRow("fraction") << "2.7" << 2;
        QTest::newRow("above the box's range") << "40" << 40;
        QTest::newRow("below the box's range") << "0" << 0;
        QTest::newRow("spaces around") << " 6 " << 6;
    }
    void thread_text_is_stored_truncated_and_unclamped() {
        QFETCH(QString, typed);
        SettingsWindow& w = *main_window().open_settings();
        type_thread_count(w, typed);
        QCOMPARE(child<QAbstractSpinBox>(w, "thread_box")->text(), typed);  // the box took it
        press(w, "ok_button");
        QVERIFY(!w.isVisible());
        QFETCH(int, expected);
        QCOMPARE(stored("thread_count").dump(), json(expected).dump());
    }

    void thread_text_that_is_no_number_keeps_the_window_open_data() {
        QTest::addColumn<QString>("typed");
        QTest::newRow("letters") << "abc";
        QTest::newRow("empty") << "";
    }
    void thread_text_that_is_no_number_keeps_the_window_open() {
        QFETCH(QString, typed);
        TestHost& ui = main_window();
        SettingsWindow& w = *ui.open_settings();
        threshold_slider(w)->setValue(60);
        quality_slider(w)->setValue(50);
        child<QCheckBox>(w, "exif_check")->click();
        child<QCheckBox>(w, "lossless_check")->click();
        type_thread_count(w, typed);
        press(w, "ok_button");

        QVERIFY(w.isVisible());
        // OK puts the other values into the settings in memory, as the checks below show, but the
        // thread count keeps its 4 and no file is written.
        QVERIFY(!fs::exists(settings_file()));
        QCOMPARE(_settings->bg_threshold.get().dump(), json(60).dump());
        QCOMPARE(_settings->jpeg_quality.get().dump(), json(50).dump());
        QCOMPARE(_settings->remove_metadata.get().dump(), json(true).dump());
        QCOMPARE(_settings->use_lossless.get().dump(), json(false).dump());
        QCOMPARE(_settings->thread_count.get().dump(), json(4).dump());
        QCOMPARE(ui.saved, 0);
        QVERIFY(ui.failures.isEmpty());
    }

    void arrows_step_within_one_to_sixteen() {
        // From 15, two steps up give 16 and then 16 again; from 1 a step down stays at 1 and a
        // step up gives 2.
        SettingsWindow& w = *main_window(R"({"thread_count": 15})").open_settings();
        auto* box = child<QAbstractSpinBox>(w, "thread_box");
        box->stepUp();
        QCOMPARE(box->text(), QString("16"));
        box->stepUp();
        QCOMPARE(box->text(), QString("16"));
        type_thread_count(w, "1");
        box->stepDown();
        QCOMPARE(box->text(), QString("1"));
        box->stepUp();
        QCOMPARE(box->text(), QString("2"));
    }

    void values_beyond_a_slider_are_shown_and_stored_at_its_end() {
        // 150 and 250 lie above the slider ranges 0–120 and 1–100, so both sliders sit at their
        // top and OK stores 120 and 100.
        SettingsWindow& w = *main_window(R"({"bg_threshold": 150, "jpeg_quality": 250})").open_settings();
        QCOMPARE(threshold_slider(w)->value(), 120);
        QCOMPARE(quality_slider(w)->value(), 100);
        QVERIFY(guidance(w).startsWith("デストロイモード（危険）"));
        press(w, "ok_button");
        QCOMPARE(stored("bg_threshold").dump(), json(120).dump());
        QCOMPARE(stored("jpeg_quality").dump(), json(100).dump());
    }

    // Each window takes its own copy of the values when it opens; an OK in one does not refresh
    // the other, so the later OK overwrites the earlier.
    void two_windows_keep_their_own_copies_and_the_last_ok_wins() {
        TestHost& ui = main_window();
        SettingsWindow& first = *ui.open_settings();
        SettingsWindow& second = *ui.open_settings();
        threshold_slider(first)->setValue(10);
        threshold_slider(second)->setValue(90);
        type_thread_count(second, "7");

        press(second, "ok_button");
        QCOMPARE(stored("bg_threshold").dump(), json(90).dump());
        QCOMPARE(threshold_slider(first)->value(), 10);  // not refreshed by the other's OK
        press(first, "ok_button");
        QCOMPARE(stored("bg_threshold").dump(), json(10).dump());
        // The first window was opened before "7" was typed in the second, so it still holds the
        // default 4.
        QCOMPARE(stored("thread_count").dump(), json(4).dump());  // the first window's copy
        // One settings_saved per OK, both of which wrote the file.
        QCOMPARE(ui.saved, 2);
    }
};

QTEST_MAIN(SettingsWindowTest)
#include "ui_test_settings_window.moc"
