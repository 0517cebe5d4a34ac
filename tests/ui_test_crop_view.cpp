// The crop view beside the preview and in the settings window, driven through real windows.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <vector>

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QTabWidget>
#include <QTreeView>
#include <QTemporaryDir>
#include <QUrl>
#include <QColorDialog>
#include <QRadioButton>
#include <QSpinBox>
#include <QtTest>

#include "engine/codecs/codecs.h"
#include "engine/processor.h"
#include "engine/settings.h"
#include "offscreen_screens.h"
#include "window/crop_picture.h"
#include "window/crop_picture_store.h"
#include "window/crop_view.h"
#include "window/latest_job_thread.h"
#include "window/registered_files_model.h"
#include "window/registered_list.h"
#include "window/settings_window.h"
#include "window/ui.h"

namespace fs = std::filesystem;
using velmora::AppUI;
using velmora::CropView;
using velmora::Image;
using velmora::Layout;
using velmora::Processor;
using velmora::Settings;
using velmora::SettingsWindow;
using velmora::TrimBox;

namespace {

constexpr int kWaitMs = 20000;

struct Rgb {
    int r, g, b;
};

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Image filled(int w, int h, Rgb colour) {
    Image img(w, h, Layout::RGB);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t* px = img.row(y) + 3 * x;
            px[0] = static_cast<std::uint8_t>(colour.r);
            px[1] = static_cast<std::uint8_t>(colour.g);
            px[2] = static_cast<std::uint8_t>(colour.b);
        }
    return img;
}

void fill(Image& img, const TrimBox& box, Rgb colour) {
    for (int y = box.top; y < box.bottom; ++y)
        for (int x = box.left; x < box.right; ++x) {
            std::uint8_t* px = img.row(y) + 3 * x;
            px[0] = static_cast<std::uint8_t>(colour.r);
            px[1] = static_cast<std::uint8_t>(colour.g);
            px[2] = static_cast<std::uint8_t>(colour.b);
        }
}

// A PNG (no lossless road) of a white margin around one block of `colour`.
void write_framed_png(const fs::path& path, int w, int h, const TrimBox& box, Rgb colour) {
    QImage img(w, h, QImage::Format_RGB888);
    img.fill(Qt::white);
    for (int y = box.top; y < box.bottom; ++y)
        for (int x = box.left; x < box.right; ++x) img.setPixelColor(x, y, QColor(colour.r, colour.g, colour.b));
    QVERIFY(img.save(QString::fromStdString(path.string()), "PNG"));
}

// 400 x 300, white, with frames 20, 60 and 100 levels darker nested inside each other: the
// content box depends on the threshold (below 20, below 60, below 100, none from 100 up).
void write_stepped_png(const fs::path& path) {
    Image img = filled(400, 300, {255, 255, 255});
    fill(img, {20, 20, 380, 280}, {235, 235, 235});
    fill(img, {60, 60, 340, 240}, {195, 195, 195});
    fill(img, {100, 100, 300, 200}, {155, 155, 155});
    QImage q(img.row(0), img.width(), img.height(), static_cast<qsizetype>(img.row_bytes()),
             QImage::Format_RGB888);
    QVERIFY(q.save(QString::fromStdString(path.string()), "PNG"));
}

template <class W>
W* child(QWidget& parent, const char* name) {
    W* widget = parent.findChild<W*>(name);
    if (!widget) qFatal("no widget named %s", name);
    return widget;
}

CropView& main_view(AppUI& ui) { return *child<CropView>(ui, "crop_view"); }
CropView& settings_view(SettingsWindow& w) { return *child<CropView>(w, "crop_view"); }
QString line_of(CropView& view) { return child<QLabel>(view, "crop_size_line")->text(); }

QImage canvas_of(CropView& view) {
    QWidget* canvas = child<QWidget>(view, "crop_canvas");
    return canvas->grab().toImage().convertToFormat(QImage::Format_RGB888);
}

// Waits until the view has drawn a measure of the store's current picture.
bool measured(CropView& view) {
    return QTest::qWaitFor([&] { return view.shown_measure().has_value(); }, kWaitMs);
}

bool measured_at(CropView& view, double threshold) {
    return QTest::qWaitFor(
        [&] { return view.shown_measure() && view.shown_options()->detection.threshold == threshold; }, kWaitMs);
}

QColor at(const QImage& img, int x, int y) { return img.pixelColor(x, y); }

const QColor kRed(255, 48, 48);

bool is_dash_colour(const QColor& c) { return c == QColor(Qt::white) || c == QColor(Qt::black); }

}  // namespace

class CropViewTest : public QObject {
    Q_OBJECT

    QTemporaryDir _home;
    std::unique_ptr<QTemporaryDir> _dir;
    std::unique_ptr<Settings> _settings;
    std::unique_ptr<AppUI> _ui;

    fs::path path(const std::string& name) const { return fs::path(_dir->path().toStdString()) / name; }

    AppUI& main_window(const std::string& settings_text = {}) {
        if (!settings_text.empty()) std::ofstream(path("settings.json")) << settings_text;
        _settings = std::make_unique<Settings>(path("settings.json").string());
        _ui = std::make_unique<AppUI>(*_settings);
        _ui->show();
        return *_ui;
    }
    void pick(AppUI& ui, const std::vector<std::string>& paths) {
        ui.choose_files = [paths] { return paths; };
        QTest::mouseClick(child<QPushButton>(ui, "load_files_button"), Qt::LeftButton);
    }
    // Clicks the row in the list of registered files, on its tab.
    static void click_row(AppUI& ui, int row) {
        child<QTabWidget>(ui, "log_tabs")->setCurrentWidget(&ui.registered_list());
        QTreeView* view = ui.registered_list().view();
        const QRect rect = view->visualRect(ui.registered_list().model().index(row, 0));
        QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, rect.center());
    }
    // The crop view's line as the list keeps it for that row; empty until it was shown.
    static QString cut_of(AppUI& ui, int row) {
        auto& model = ui.registered_list().model();
        return model.data(model.index(row, velmora::RegisteredFilesModel::Cut), Qt::DisplayRole).toString();
    }
    static bool shows(AppUI& ui, const fs::path& file) {
        return QTest::qWaitFor([&] {
            const auto picture = ui.crop_pictures().picture();
            return picture && picture->path == file.string() && main_view(ui).shown_measure();
        }, kWaitMs);
    }

private slots:
    void initTestCase() {
        QVERIFY(_home.isValid());
        qputenv("HOME", _home.path().toUtf8());
        qunsetenv("XDG_CONFIG_HOME");
    }
    void init() {
        _dir = std::make_unique<QTemporaryDir>();
        QVERIFY(_dir->isValid());
    }
    void cleanup() {
        _ui.reset();
        _settings.reset();
    }

    // The outline of a known box lands on the box's scaled pixels, the area outside is
    // dimmed and the inside left as it is; the whole picture fits the 200 x 200 view.
    void outline_lands_on_the_scaled_box_data() {
        QTest::addColumn<int>("w");
        QTest::addColumn<int>("h");
        QTest::addColumn<QRect>("box");     // left, top, width, height in the image
        QTest::addColumn<QRect>("drawn");   // the outline's pixels on the canvas
        QTest::addColumn<QString>("line");
        // Halved and centred vertically (200 x 150 from row 25).
        QTest::newRow("landscape") << 400 << 300 << QRect(100, 60, 200, 180) << QRect(50, 55, 100, 90)
                                   << "切り抜き後 200 × 180（元 400 × 300）";
        // A third, centred horizontally (100 x 200 from column 50); edges round outward.
        QTest::newRow("portrait") << 300 << 600 << QRect(31, 90, 240, 421) << QRect(60, 30, 81, 141)
                                  << "切り抜き後 240 × 421（元 300 × 600）";
        // Four times enlarged (200 x 160 from row 20).
        QTest::newRow("small, enlarged") << 50 << 40 << QRect(10, 5, 30, 30) << QRect(40, 40, 120, 120)
                                         << "切り抜き後 30 × 30（元 50 × 40）";
    }
    void outline_lands_on_the_scaled_box() {
        QFETCH(int, w);
        QFETCH(int, h);
        QFETCH(QRect, box);
        QFETCH(QRect, drawn);
        QFETCH(QString, line);
        const Rgb block{30, 60, 90};
        write_framed_png(path("framed.png"), w, h,
                         {box.left(), box.top(), box.right() + 1, box.bottom() + 1}, block);
        AppUI& ui = main_window();
        pick(ui, {path("framed.png").string()});
        CropView& view = main_view(ui);
        QVERIFY(measured(view));
        QCOMPARE(view.shown_measure()->content,
                 (TrimBox{box.left(), box.top(), box.right() + 1, box.bottom() + 1}));
        QVERIFY(!view.shown_measure()->jpegtran);  // a PNG takes the general road
        QCOMPARE(line_of(view), line);

        const QImage shown = canvas_of(view);
        QCOMPARE(shown.size(), QSize(200, 200));
        const int mid_x = drawn.center().x(), mid_y = drawn.center().y();
        for (const QPoint& p : {QPoint(drawn.left(), mid_y), QPoint(drawn.right(), mid_y),
                                QPoint(mid_x, drawn.top()), QPoint(mid_x, drawn.bottom()),
                                drawn.topLeft(), drawn.bottomRight()})
            QCOMPARE(at(shown, p.x(), p.y()), kRed);
        // Just inside: the picture itself; just outside: the white margin, dimmed.
        QCOMPARE(at(shown, drawn.left() + 1, mid_y), QColor(block.r, block.g, block.b));
        QCOMPARE(at(shown, drawn.right() - 1, mid_y), QColor(block.r, block.g, block.b));
        const QColor dimmed = at(shown, drawn.left() - 1, mid_y);
        QVERIFY2(dimmed.red() < 140 && dimmed.red() == dimmed.blue(), qPrintable(dimmed.name()));
        QCOMPARE(at(shown, mid_x, drawn.bottom() + 1), dimmed);
    }

    // On the lossless road the block-aligned box jpegtran is asked for is drawn too, dashed,
    // and it is align_to_dct_blocks of the content box; the size line gives its size.
    void lossless_outline_is_the_block_aligned_box() {
        Image img = filled(400, 300, {255, 255, 255});
        fill(img, {75, 47, 290, 229}, {20, 90, 40});
        const std::vector<std::uint8_t> bytes = velmora::encode_jpeg(img, 95);
        write_bytes(path("photo.jpg"), bytes);
        AppUI& ui = main_window(R"({"use_lossless": true})");
        pick(ui, {path("photo.jpg").string()});
        CropView& view = main_view(ui);
        QVERIFY(measured(view));

        // The engine's answer on the full decoded image, computed here independently.
        const Image decoded = velmora::decode_image(bytes);
        const Processor& engine = ui.crop_processor();
        const TrimBox content = engine.detect_trim_box(decoded, engine.detect_background_color(decoded));
        const int code = Processor::get_subsampling(bytes);
        QCOMPARE(code, 2);  // 16 x 16 blocks
        const TrimBox aligned = Processor::align_to_dct_blocks(content, code);
        QVERIFY(aligned.right <= 400 && aligned.bottom <= 300);  // nothing to clamp
        QVERIFY(aligned != content);
        QCOMPARE(view.shown_measure()->content, content);
        QCOMPARE(view.shown_measure()->jpegtran, std::optional<TrimBox>(aligned));
        QCOMPARE(line_of(view), QString("切り抜き後 %1 × %2（元 400 × 300）")
                                    .arg(aligned.width()).arg(aligned.height()));

        // Halved, from row 25: the aligned box's edges are dashes, its inside undimmed.
        const QImage shown = canvas_of(view);
        const QRect drawn(aligned.left / 2, 25 + aligned.top / 2, aligned.width() / 2, aligned.height() / 2);
        for (int x = drawn.left(); x <= drawn.right(); ++x) {
            QVERIFY2(is_dash_colour(at(shown, x, drawn.top())), qPrintable(QString::number(x)));
            QVERIFY2(is_dash_colour(at(shown, x, drawn.bottom())), qPrintable(QString::number(x)));
        }
        for (int y = drawn.top(); y <= drawn.bottom(); ++y) {
            QVERIFY(is_dash_colour(at(shown, drawn.left(), y)));
            QVERIFY(is_dash_colour(at(shown, drawn.right(), y)));
        }
        QCOMPARE(at(shown, content.left / 2, 25 + (content.top + content.bottom) / 4), kRed);
        // Between the two boxes the picture is kept: white, not dimmed.
        QVERIFY(at(shown, drawn.left() + 2, drawn.top() + 2).red() > 240);
        QVERIFY(at(shown, drawn.left() - 2, drawn.top() + 2).red() < 140);

        // Lossless off: the batch re-encodes the content box; no second outline.
        SettingsWindow& w = *ui.open_settings();
        child<QCheckBox>(w, "lossless_check")->setChecked(false);
        QTest::mouseClick(child<QPushButton>(w, "ok_button"), Qt::LeftButton);
        QVERIFY(QTest::qWaitFor([&] { return view.shown_measure() && !view.shown_measure()->jpegtran; }, kWaitMs));
        QCOMPARE(line_of(view), QString("切り抜き後 %1 × %2（元 400 × 300）")
                                    .arg(content.width()).arg(content.height()));
    }

    // The settings window's view follows the slider's working value; 「キャンセル」 leaves
    // Settings, settings.json and the main window's view as they were, and 「OK」 moves them.
    void slider_moves_the_outline_and_cancel_changes_nothing() {
        write_stepped_png(path("stepped.png"));
        const std::string file_text = "{\"bg_threshold\": 30}";
        AppUI& ui = main_window(file_text);
        pick(ui, {path("stepped.png").string()});
        QVERIFY(measured_at(main_view(ui), 30));
        QCOMPARE(line_of(main_view(ui)), QString("切り抜き後 280 × 180（元 400 × 300）"));

        SettingsWindow& w = *ui.open_settings();
        CropView& view = settings_view(w);
        QVERIFY(measured_at(view, 30));
        const QImage at_30 = canvas_of(view);
        QCOMPARE(at(at_30, 30, 55), kRed);  // left edge of the box from 60, halved, from row 25

        auto* slider = child<QSlider>(w, "thresh_slider");
        const struct {
            int value;
            const char* line;
            int drawn_left;  // on the canvas, where the red outline runs
        } steps[] = {
            {10, "切り抜き後 360 × 260（元 400 × 300）", 10},
            {70, "切り抜き後 200 × 100（元 400 × 300）", 50},
            {120, "余白なし（そのまま保存）", 0},
        };
        for (const auto& step : steps) {
            slider->setValue(step.value);
            QVERIFY(measured_at(view, step.value));
            QCOMPARE(line_of(view), QString(step.line));
            QCOMPARE(at(canvas_of(view), step.drawn_left, 100), kRed);
            QVERIFY(child<QLabel>(w, "thresh_label")->text().size() > 0);
        }
        QCOMPARE(at(canvas_of(view), 30, 100), at(at_30, 32, 100));  // no outline left at 30

        QTest::mouseClick(child<QPushButton>(w, "cancel_button"), Qt::LeftButton);
        QVERIFY(_settings->bg_threshold.get() == nlohmann::json(30));
        QCOMPARE(read_text(path("settings.json")), file_text);
        QTest::qWait(3 * CropView::kMeasureInterval.count());
        QCOMPARE(main_view(ui).shown_options()->detection.threshold, 30.0);
        QCOMPARE(line_of(main_view(ui)), QString("切り抜き後 280 × 180（元 400 × 300）"));

        SettingsWindow& again = *ui.open_settings();
        child<QSlider>(again, "thresh_slider")->setValue(10);
        QTest::mouseClick(child<QPushButton>(again, "ok_button"), Qt::LeftButton);
        QVERIFY(measured_at(main_view(ui), 10));
        QCOMPARE(line_of(main_view(ui)), QString("切り抜き後 360 × 260（元 400 × 300）"));
    }

    // Each trim option of 「詳細設定」 moves the view's box at once; 「キャンセル」 keeps them all
    // as they were, 「OK」 stores them.
    void trim_options_follow_live_and_cancel_changes_nothing() {
        Image img = filled(400, 300, {255, 255, 255});
        fill(img, {100, 100, 300, 200}, {0, 0, 0});
        fill(img, {20, 20, 23, 21}, {0, 0, 0});  // a speck of 3 pixels
        QImage q(img.row(0), img.width(), img.height(), static_cast<qsizetype>(img.row_bytes()),
                 QImage::Format_RGB888);
        QVERIFY(q.save(QString::fromStdString(path("speck.png").string()), "PNG"));
        const std::string file_text = "{\"bg_threshold\": 30}";
        AppUI& ui = main_window(file_text);
        pick(ui, {path("speck.png").string()});
        SettingsWindow& w = *ui.open_settings();
        CropView& view = settings_view(w);
        QVERIFY(measured(view));
        const auto shows = [&](const QString& line) {
            return QTest::qWaitFor([&] { return view.shown_measure() && line_of(view) == line; }, kWaitMs);
        };
        // VELMORA_CROP_VIEW_PICTURES=DIR keeps a picture of the view at each step (the README's).
        const QString pictures = qEnvironmentVariable("VELMORA_CROP_VIEW_PICTURES");
        const auto picture = [&](const char* name) {
            if (!pictures.isEmpty()) QVERIFY(view.grab().save(pictures + "/trim-" + name + ".png"));
        };
        QVERIFY(shows("切り抜き後 280 × 180（元 400 × 300）"));
        picture("defaults");
        child<QSpinBox>(w, "speck_box")->setValue(3);
        QVERIFY(shows("切り抜き後 200 × 100（元 400 × 300）"));
        picture("speck");
        child<QSpinBox>(w, "speck_box")->setValue(2);
        QVERIFY(shows("切り抜き後 280 × 180（元 400 × 300）"));
        child<QSpinBox>(w, "speck_box")->setValue(3);
        child<QSpinBox>(w, "margin_box")->setValue(10);
        QVERIFY(shows("切り抜き後 220 × 120（元 400 × 300）"));
        picture("margin");
        child<QCheckBox>(w, "side_left_check")->setChecked(false);
        QVERIFY(shows("切り抜き後 310 × 120（元 400 × 300）"));
        picture("sides");
        // A background of black, picked in Qt's colour dialog: the white is content.
        QTest::mouseClick(child<QPushButton>(w, "colour_button"), Qt::LeftButton);
        auto* dialog = child<QColorDialog>(w, "background_colour_dialog");
        dialog->setCurrentColor(Qt::black);
        dialog->accept();
        QVERIFY(child<QRadioButton>(w, "colour_radio")->isChecked());
        QVERIFY(shows("余白なし（そのまま保存）"));
        picture("background");
        child<QRadioButton>(w, "corners_radio")->setChecked(true);
        QVERIFY(shows("切り抜き後 310 × 120（元 400 × 300）"));
        // The batch cuts to the common box, whose size one picture cannot tell: the line
        // gives the picture's own box as its own, not as the saved size.
        child<QCheckBox>(w, "same_box_check")->setChecked(true);
        QVERIFY(shows("この画像の範囲 310 × 120（元 400 × 300）\n"
                      "共通範囲オン：保存する大きさはバッチの共通範囲で決まります"));
        QTest::qWait(100);  // the two-line label laid out, as the window shows it
        picture("same-box");
        if (!pictures.isEmpty()) QVERIFY(w.grab().save(pictures + "/trim-settings-window.png"));

        QTest::mouseClick(child<QPushButton>(w, "cancel_button"), Qt::LeftButton);
        QCOMPARE(read_text(path("settings.json")), file_text);
        QVERIFY(_settings->margin.get() == nlohmann::json(0));
        QVERIFY(_settings->speck_size.get() == nlohmann::json(0));
        QVERIFY(_settings->background.get() == nlohmann::json("corners"));
        QVERIFY(_settings->trim_sides.get() == nlohmann::json("top,right,bottom,left"));
        QVERIFY(_settings->same_box.get() == nlohmann::json(false));
        QTest::qWait(3 * CropView::kMeasureInterval.count());
        QCOMPARE(line_of(main_view(ui)), QString("切り抜き後 280 × 180（元 400 × 300）"));

        SettingsWindow& again = *ui.open_settings();
        child<QSpinBox>(again, "margin_box")->setValue(4);
        child<QSpinBox>(again, "speck_box")->setValue(3);
        child<QCheckBox>(again, "side_top_check")->setChecked(false);
        // The last side cannot be unchecked: the list always names one.
        for (const char* side : {"side_right_check", "side_bottom_check", "side_left_check"})
            child<QCheckBox>(again, side)->setChecked(false);
        QVERIFY(child<QCheckBox>(again, "side_left_check")->isChecked());
        QTest::mouseClick(child<QPushButton>(again, "ok_button"), Qt::LeftButton);
        QVERIFY(_settings->trim_sides.get() == nlohmann::json("left"));
        const nlohmann::json stored = nlohmann::json::parse(read_text(path("settings.json")));
        QVERIFY(stored["margin"] == nlohmann::json(4));
        QVERIFY(stored["speck_size"] == nlohmann::json(3));
        QVERIFY(stored["background"] == nlohmann::json("corners"));
        QVERIFY(QTest::qWaitFor([&] { return line_of(main_view(ui)) == "切り抜き後 304 × 300（元 400 × 300）"; },
                                kWaitMs));
    }

    // A palette file cannot be a JPEG: with "jpeg" the view draws its box and says why the
    // batch will refuse it; choosing 「元の形式を保つ」 in the settings window names the PNG it
    // will be, and 「OK」 stores the choice, which the main window's view then follows.
    void line_tells_whether_the_file_can_be_saved_and_as_what() {
        Image palette(100, 100, Layout::Palette);
        palette.palette = {{255, 255, 255, 255}, {0, 0, 200, 255}};
        for (int y = 10; y < 90; ++y)
            for (int x = 20; x < 90; ++x) palette.row(y)[x] = 1;
        write_bytes(path("shot.png"), velmora::encode_png(palette));
        AppUI& ui = main_window(R"({"bg_threshold": 0})");
        pick(ui, {path("shot.png").string()});
        QVERIFY(measured(main_view(ui)));
        QCOMPARE(line_of(main_view(ui)),
                 QString("JPEG では保存できません：パレット（インデックスカラー）の画像のため\n"
                         "出力形式「元の形式を保つ」なら PNG で保存できます"));
        QCOMPARE(main_view(ui).shown_measure()->content, (TrimBox{20, 10, 90, 90}));

        SettingsWindow& w = *ui.open_settings();
        CropView& view = settings_view(w);
        QVERIFY(measured(view));
        QVERIFY(child<QRadioButton>(w, "format_jpeg_radio")->isChecked());
        QTest::mouseClick(child<QRadioButton>(w, "format_keep_radio"), Qt::LeftButton);
        QVERIFY(QTest::qWaitFor([&] { return view.shown_options()->keep_source_format; }, kWaitMs));
        QCOMPARE(line_of(view), QString("切り抜き後 70 × 80（元 100 × 100） PNG で保存"));
        QVERIFY(line_of(main_view(ui)).startsWith("JPEG では保存できません"));  // a working copy

        QTest::mouseClick(child<QPushButton>(w, "ok_button"), Qt::LeftButton);
        QCOMPARE(_settings->output_format.get().dump(), nlohmann::json("keep").dump());
        QVERIFY(QTest::qWaitFor([&] { return main_view(ui).shown_options()->keep_source_format; },
                                kWaitMs));
        QCOMPARE(line_of(main_view(ui)), QString("切り抜き後 70 × 80（元 100 × 100） PNG で保存"));
        QCOMPARE(child<QLabel>(ui, "label_format")->text(),
                 QString("保存形式：元の形式を保つ（JPEG 以外は PNG）"));
        QVERIFY(read_text(path("settings.json")).find("\"output_format\": \"keep\"") != std::string::npos);
    }

    // A black logo on transparent black: with "keep" the view draws the box of what shows and
    // its line says the transparent corners decided; with "jpeg" the colours decide, and they
    // are all black.
    void transparent_corners_cut_to_what_shows_with_keep() {
        Image logo(120, 80, Layout::RGBA);  // zero-filled: transparent black
        for (int y = 20; y < 50; ++y)
            for (int x = 30; x < 100; ++x) logo.row(y)[4 * x + 3] = 255;
        write_bytes(path("logo.png"), velmora::encode_png(logo));
        AppUI& ui = main_window(R"({"output_format": "keep"})");
        pick(ui, {path("logo.png").string()});
        QVERIFY(measured(main_view(ui)));
        QCOMPARE(main_view(ui).shown_measure()->content, (TrimBox{30, 20, 100, 50}));
        QCOMPARE(line_of(main_view(ui)),
                 QString("切り抜き後 70 × 30（元 120 × 80） PNG で保存\n"
                         "四隅が透明：不透明度が背景しきい値を超える部分を残します"));

        SettingsWindow& w = *ui.open_settings();
        CropView& view = settings_view(w);
        QVERIFY(measured(view));
        QTest::mouseClick(child<QRadioButton>(w, "format_jpeg_radio"), Qt::LeftButton);
        QVERIFY(QTest::qWaitFor([&] { return !view.shown_options()->keep_source_format; }, kWaitMs));
        QCOMPARE(view.shown_measure()->content, (TrimBox{0, 0, 120, 80}));
        QVERIFY(!line_of(view).contains("四隅が透明"));
    }

    // A 16-bit RGB PNG whose content differs from its margin in the low bytes alone: with
    // "jpeg" the view takes it as the batch does, by its high bytes (nothing to cut, written as
    // a JPEG); with "keep" it measures the 16-bit samples and names the PNG.
    void sixteen_bit_pngs_are_measured_as_the_batch_takes_them() {
        Image deep(100, 100, Layout::RGB16);
        for (int y = 0; y < 100; ++y)
            for (int x = 0; x < 100; ++x) {
                const bool content = x >= 20 && x < 90 && y >= 10 && y < 90;
                for (int c = 0; c < 3; ++c) deep.set_sample(x, y, c, content ? 0xFF00 : 0xFFFF);
            }
        write_bytes(path("deep.png"), velmora::encode_png(deep));
        for (const bool keep : {false, true}) {
            AppUI& ui = main_window(keep ? R"({"output_format": "keep"})" : R"({"output_format": "jpeg"})");
            pick(ui, {path("deep.png").string()});
            QVERIFY(measured(main_view(ui)));
            QCOMPARE(line_of(main_view(ui)), keep ? QString("切り抜き後 70 × 80（元 100 × 100） PNG で保存")
                                                  : QString("余白なし（そのまま保存）"));
            cleanup();
        }
    }

    // A JPEG stays a JPEG with "keep": its line names no PNG.
    void jpeg_sources_keep_the_plain_line_with_keep() {
        Image photo = filled(64, 48, {255, 255, 255});
        fill(photo, {16, 16, 48, 32}, {0, 0, 0});
        write_bytes(path("photo.jpg"), velmora::encode_jpeg(photo, 95));
        AppUI& ui = main_window(R"({"output_format": "keep", "use_lossless": false})");
        pick(ui, {path("photo.jpg").string()});
        QVERIFY(measured(main_view(ui)));
        QVERIFY(line_of(main_view(ui)).startsWith("切り抜き後 "));
        QVERIFY(!line_of(main_view(ui)).contains("PNG"));
    }

    // A file registered while another is still being decoded for the view ends with the later
    // one shown; the earlier one never reaches the screen.
    void later_registration_wins_over_one_still_decoding() {
        write_framed_png(path("first.png"), 300, 200, {10, 10, 290, 190}, {200, 0, 0});
        write_framed_png(path("second.png"), 120, 240, {20, 20, 100, 220}, {0, 0, 200});
        AppUI& ui = main_window();
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::atomic<bool> first_held{false};
        const std::string first = path("first.png").string();
        ui.crop_pictures().before_decode = [&, released](const std::string& p) {
            if (p != first) return;
            first_held = true;
            released.wait_for(std::chrono::seconds(30));
        };
        std::vector<std::string> shown_paths;
        connect(&ui.crop_pictures(), &velmora::CropPictureStore::changed, this, [&] {
            if (auto pic = ui.crop_pictures().picture()) shown_paths.push_back(pic->path);
        });

        pick(ui, {first});
        QVERIFY(QTest::qWaitFor([&] { return first_held.load(); }, kWaitMs));
        pick(ui, {path("second.png").string()});
        release.set_value();

        CropView& view = main_view(ui);
        QVERIFY(measured(view));
        QTest::qWait(200);  // room for a late result of the first file, which must not come
        QCOMPARE(ui.crop_pictures().picture()->path, path("second.png").string());
        QCOMPARE(shown_paths, std::vector<std::string>{path("second.png").string()});
        QCOMPARE(line_of(view), QString("切り抜き後 80 × 200（元 120 × 240）"));
    }

    // One decoded picture at most: the previous one is let go when the next is registered,
    // not once the next is decoded, although a settings window's view showed it too.
    void only_the_last_picture_is_kept() {
        write_framed_png(path("a.png"), 300, 200, {10, 10, 290, 190}, {200, 0, 0});
        write_framed_png(path("b.png"), 100, 100, {10, 10, 90, 90}, {0, 0, 200});
        AppUI& ui = main_window();
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::atomic<bool> second_held{false};
        const std::string second = path("b.png").string();
        ui.crop_pictures().before_decode = [&, released](const std::string& p) {
            if (p != second) return;
            second_held = true;
            released.wait_for(std::chrono::seconds(30));
        };
        pick(ui, {path("a.png").string()});
        QVERIFY(measured(main_view(ui)));
        SettingsWindow& w = *ui.open_settings();
        QVERIFY(measured(settings_view(w)));
        std::weak_ptr<const velmora::CropPicture> first = ui.crop_pictures().picture();
        QVERIFY(!first.expired());

        pick(ui, {second});
        QVERIFY(QTest::qWaitFor([&] { return second_held.load(); }, kWaitMs));
        QVERIFY(QTest::qWaitFor([&] { return first.expired(); }, 2000));  // while b decodes
        QCOMPARE(line_of(settings_view(w)), QString("読み込み中…"));
        release.set_value();
        QVERIFY(measured(settings_view(w)));
        QCOMPARE(line_of(settings_view(w)), QString("切り抜き後 80 × 80（元 100 × 100）"));
    }

    // No picture: the settings window says so in one line. A file that cannot be decoded shows
    // nothing, while the preview beside it keeps the last picture, as for previews.
    void no_picture_and_undecodable_file_show_nothing() {
        AppUI& ui = main_window();
        SettingsWindow& w = *ui.open_settings();
        QCOMPARE(line_of(settings_view(w)), QString("プレビューする画像がありません"));
        QCOMPARE(line_of(main_view(ui)), QString());

        write_framed_png(path("good.png"), 100, 100, {10, 10, 90, 90}, {0, 0, 200});
        pick(ui, {path("good.png").string()});
        QVERIFY(measured(settings_view(w)));
        QVERIFY(line_of(settings_view(w)).startsWith("切り抜き後"));
        const QImage before = child<QLabel>(ui, "preview_label")->pixmap().toImage();

        // A cancelled chooser and a dropped web address register nothing: the view stays.
        pick(ui, {});
        ui.register_dropped({QUrl("https://example.com/photo.jpg")});
        QVERIFY(ui.crop_pictures().picture());
        QVERIFY(measured(main_view(ui)));

        std::ofstream(path("bad.jpg")) << "not a picture";
        pick(ui, {path("bad.jpg").string()});
        QVERIFY(QTest::qWaitFor([&] { return !ui.crop_pictures().loading(); }, kWaitMs));
        QVERIFY(!ui.crop_pictures().picture());
        QCOMPARE(line_of(main_view(ui)), QString());
        QCOMPARE(line_of(settings_view(w)), QString("プレビューする画像がありません"));
        QVERIFY(!main_view(ui).shown_measure());
        const QImage blank = canvas_of(main_view(ui));
        QCOMPARE(blank.pixelColor(100, 100), blank.pixelColor(0, 0));  // no picture drawn
        QCOMPARE(child<QLabel>(ui, "preview_label")->pixmap().toImage(), before);
    }

    // A stored threshold that is no number fails every file of a batch: the view says why
    // instead of drawing a box; the settings window's slider value still measures.
    void threshold_that_is_no_number_is_named_in_the_line() {
        write_framed_png(path("framed.png"), 100, 100, {10, 10, 90, 90}, {0, 0, 200});
        AppUI& ui = main_window(R"({"bg_threshold": "wide"})");
        pick(ui, {path("framed.png").string()});
        QVERIFY(QTest::qWaitFor([&] { return line_of(main_view(ui)).startsWith("切り抜き範囲を測れません: "); },
                                kWaitMs));
        QCOMPARE(line_of(main_view(ui)), QString("切り抜き範囲を測れません: bg_threshold が数値ではありません: \"wide\""));
        QVERIFY(!main_view(ui).shown_measure());
        SettingsWindow& w = *ui.open_settings();
        QVERIFY(measured_at(settings_view(w), 30));
    }

    // The eight Exif orientations, as the views turn a stored picture upright: where the
    // stored top-left pixel and the stored top row end up.
    void orientations_turn_the_stored_picture_upright_data() {
        QTest::addColumn<int>("orientation");
        QTest::addColumn<QRect>("top_left_pixel");  // of the stored 40 x 20 picture, upright
        QTest::addColumn<QRect>("top_row");
        QTest::newRow("1 as stored") << 1 << QRect(0, 0, 1, 1) << QRect(0, 0, 40, 1);
        QTest::newRow("2 mirrored") << 2 << QRect(39, 0, 1, 1) << QRect(0, 0, 40, 1);
        QTest::newRow("3 half turn") << 3 << QRect(39, 19, 1, 1) << QRect(0, 19, 40, 1);
        QTest::newRow("4 flipped") << 4 << QRect(0, 19, 1, 1) << QRect(0, 19, 40, 1);
        QTest::newRow("5 transposed") << 5 << QRect(0, 0, 1, 1) << QRect(0, 0, 1, 40);
        QTest::newRow("6 quarter clockwise") << 6 << QRect(19, 0, 1, 1) << QRect(19, 0, 1, 40);
        QTest::newRow("7 transversed") << 7 << QRect(19, 39, 1, 1) << QRect(19, 0, 1, 40);
        QTest::newRow("8 quarter anticlockwise") << 8 << QRect(0, 39, 1, 1) << QRect(0, 0, 1, 40);
        QTest::newRow("0 unknown, as stored") << 0 << QRect(0, 0, 1, 1) << QRect(0, 0, 40, 1);
    }
    void orientations_turn_the_stored_picture_upright() {
        QFETCH(int, orientation);
        QFETCH(QRect, top_left_pixel);
        QFETCH(QRect, top_row);
        const QTransform turn = velmora::stored_to_displayed(orientation, QSize(40, 20));
        QCOMPARE(turn.mapRect(QRectF(0, 0, 1, 1)).toRect(), top_left_pixel);
        QCOMPARE(turn.mapRect(QRectF(0, 0, 40, 1)).toRect(), top_row);
        const QRect whole = turn.mapRect(QRectF(0, 0, 40, 20)).toRect();
        QCOMPARE(whole.topLeft(), QPoint(0, 0));
        QCOMPARE(whole.size(), velmora::swaps_axes(orientation) ? QSize(20, 40) : QSize(40, 20));
    }

    // The thumbnail averages what each of its pixels covers, in display colours.
    void thumbnail_averages_the_pixels_it_covers() {
        Image img = filled(400, 100, {255, 0, 0});
        fill(img, {200, 0, 400, 100}, {0, 0, 255});
        for (int x = 0; x < 400; x += 2)  // a one-pixel stripe pattern in the red half
            if (x < 200) fill(img, {x, 0, x + 1, 100}, {0, 0, 0});
        QImage q(img.row(0), 400, 100, static_cast<qsizetype>(img.row_bytes()), QImage::Format_RGB888);
        QVERIFY(q.save(QString::fromStdString(path("halves.png").string()), "PNG"));
        const velmora::CropPicture picture = velmora::load_crop_picture(path("halves.png").string(), {200, 200});
        QCOMPARE(picture.thumbnail.size(), QSize(200, 50));
        QCOMPARE(picture.thumbnail.pixelColor(10, 10), QColor(128, 0, 0));  // stripes averaged
        QCOMPARE(picture.thumbnail.pixelColor(150, 40), QColor(0, 0, 255));
        QCOMPARE(picture.image.width(), 400);  // measured on the full image, never the thumbnail
    }

    // A photo stored lying on its side with Orientation 6 is shown upright: 60 x 40 stored,
    // left half red, right half blue, is a 40 x 60 picture with red above blue.
    void a_turned_photo_is_shown_upright() {
        Image stored = filled(60, 40, {255, 0, 0});
        fill(stored, {30, 0, 60, 40}, {0, 0, 255});
        stored.display.orientation = 6;
        const std::vector<std::uint8_t> jpeg = velmora::encode_jpeg(stored, 95);
        std::ofstream(path("portrait.jpg"), std::ios::binary)
            .write(reinterpret_cast<const char*>(jpeg.data()), static_cast<std::streamsize>(jpeg.size()));
        const velmora::CropPicture picture = velmora::load_crop_picture(path("portrait.jpg").string(), {200, 200});
        QCOMPARE(picture.orientation, 6);
        QCOMPARE(picture.image.width(), 60);  // measured as stored, as the batch cuts it
        const QImage upright = picture.thumbnail.transformed(
            velmora::stored_to_displayed(picture.orientation, picture.thumbnail.size()));
        QCOMPARE(upright.width() * 3, upright.height() * 2);
        QVERIFY(upright.pixelColor(upright.width() / 2, upright.height() / 8).red() > 200);
        QVERIFY(upright.pixelColor(upright.width() / 2, upright.height() * 7 / 8).blue() > 200);
    }

    // The job thread runs the newest job: one that waited while another ran is dropped.
    // A row chosen in the list of registered files puts its cut into the crop view, and its
    // line into the list; the preview beside keeps the last registered picture's corner.
    void a_chosen_row_shows_its_cut_and_the_preview_stays() {
        write_framed_png(path("a.png"), 300, 200, {10, 10, 290, 190}, {200, 0, 0});
        write_framed_png(path("b.png"), 100, 100, {10, 10, 90, 90}, {0, 0, 200});
        write_framed_png(path("last.png"), 120, 240, {20, 20, 100, 220}, {0, 160, 0});
        AppUI& ui = main_window();
        pick(ui, {path("a.png").string(), path("b.png").string(), path("last.png").string()});
        QVERIFY(shows(ui, path("last.png")));
        QCOMPARE(cut_of(ui, 2), QString("切り抜き後 80 × 200（元 120 × 240）"));
        QCOMPARE(cut_of(ui, 0), QString());  // never shown: nothing was decoded for it
        const QImage preview = child<QLabel>(ui, "preview_label")->pixmap().toImage();

        click_row(ui, 0);
        QVERIFY(shows(ui, path("a.png")));
        QCOMPARE(line_of(main_view(ui)), QString("切り抜き後 280 × 180（元 300 × 200）"));
        QCOMPARE(cut_of(ui, 0), line_of(main_view(ui)));
        QCOMPARE(cut_of(ui, 2), QString("切り抜き後 80 × 200（元 120 × 240）"));  // kept
        QCOMPARE(child<QLabel>(ui, "preview_label")->pixmap().toImage(), preview);

        // A settings window opened now measures the chosen file.
        SettingsWindow& w = *ui.open_settings();
        QVERIFY(measured(settings_view(w)));
        QCOMPARE(line_of(settings_view(w)), QString("切り抜き後 280 × 180（元 300 × 200）"));
    }

    // Rows chosen quickly one after the other: the last one is shown, and a decode it
    // overtook never reaches the screen or the list.
    void the_newest_choice_wins_over_one_still_decoding() {
        write_framed_png(path("a.png"), 300, 200, {10, 10, 290, 190}, {200, 0, 0});
        write_framed_png(path("b.png"), 100, 100, {10, 10, 90, 90}, {0, 0, 200});
        write_framed_png(path("last.png"), 120, 240, {20, 20, 100, 220}, {0, 160, 0});
        AppUI& ui = main_window();
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::atomic<bool> a_held{false};
        const std::string a = path("a.png").string();
        ui.crop_pictures().before_decode = [&, released](const std::string& p) {
            if (p != a) return;
            a_held = true;
            released.wait_for(std::chrono::seconds(30));
        };
        pick(ui, {a, path("b.png").string(), path("last.png").string()});
        QVERIFY(shows(ui, path("last.png")));
        std::vector<std::string> shown_paths;
        connect(&ui.crop_pictures(), &velmora::CropPictureStore::changed, this, [&] {
            if (auto pic = ui.crop_pictures().picture()) shown_paths.push_back(pic->path);
        });

        click_row(ui, 0);
        QVERIFY(QTest::qWaitFor([&] { return a_held.load(); }, kWaitMs));
        click_row(ui, 1);
        release.set_value();
        QVERIFY(shows(ui, path("b.png")));
        QTest::qWait(200);  // room for a late result of a, which must not come
        QCOMPARE(shown_paths, std::vector<std::string>{path("b.png").string()});
        QCOMPARE(cut_of(ui, 0), QString());
        QCOMPARE(cut_of(ui, 1), QString("切り抜き後 80 × 80（元 100 × 100）"));
    }

    // A line measured with a threshold that is no longer the setting would tell a wrong size:
    // the list forgets such lines, and the file on screen gets its new one.
    void lines_measured_with_other_settings_are_forgotten() {
        write_stepped_png(path("stepped.png"));
        write_framed_png(path("b.png"), 100, 100, {10, 10, 90, 90}, {0, 0, 200});
        AppUI& ui = main_window();
        pick(ui, {path("stepped.png").string(), path("b.png").string()});
        QVERIFY(shows(ui, path("b.png")));
        click_row(ui, 0);
        QVERIFY(shows(ui, path("stepped.png")));
        click_row(ui, 1);
        QVERIFY(shows(ui, path("b.png")));
        QCOMPARE(cut_of(ui, 0), QString("切り抜き後 280 × 180（元 400 × 300）"));

        SettingsWindow& w = *ui.open_settings();
        child<QSlider>(w, "thresh_slider")->setValue(10);
        QTest::mouseClick(child<QPushButton>(w, "ok_button"), Qt::LeftButton);
        QVERIFY(measured_at(main_view(ui), 10));
        QCOMPARE(cut_of(ui, 0), QString());
        QCOMPARE(cut_of(ui, 1), QString("切り抜き後 80 × 80（元 100 × 100）"));
        click_row(ui, 0);
        QVERIFY(QTest::qWaitFor([&] { return cut_of(ui, 0) == "切り抜き後 360 × 260（元 400 × 300）"; }, kWaitMs));
    }

    void job_thread_drops_jobs_overtaken_while_waiting() {
        std::vector<int> ran;
        std::mutex ran_mutex;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::atomic<bool> started{false};
        {
            velmora::LatestJobThread thread;
            thread.post([&, released] {
                started = true;
                released.wait();
                std::lock_guard lock(ran_mutex);
                ran.push_back(0);
            });
            QVERIFY(QTest::qWaitFor([&] { return started.load(); }, kWaitMs));
            for (int i = 1; i <= 5; ++i)
                thread.post([&, i] {
                    std::lock_guard lock(ran_mutex);
                    ran.push_back(i);
                });
            release.set_value();
            QVERIFY(QTest::qWaitFor([&] {
                std::lock_guard lock(ran_mutex);
                return ran.size() == 2;
            }, kWaitMs));
        }
        QCOMPARE(ran, (std::vector<int>{0, 5}));
    }
};

// A screen that holds the settings window whole however many controls it gains: its crop
// view then keeps the full size the pixel checks above are written for.
VELMORA_QTEST_MAIN_ON_SCREENS(CropViewTest,
                              R"({"screens": [{"name": "tall", "width": 1920, "height": 1600}]})")
#include "ui_test_crop_view.moc"
