// Both windows on a laptop's 1366 x 768 screen, with the platform's font and an enlarged one:
// every visible control lies whole inside the screen's available area, apart from the others.
// The checks walk whatever widgets the windows hold, so they keep checking controls added later.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QPainter>
#include <QPlainTextEdit>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTreeView>
#include <QtTest>

#include <cstdlib>

#include "engine/settings.h"
#include "offscreen_screens.h"
#include "window/crop_view.h"
#include "window/registered_list.h"
#include "window/settings_window.h"
#include "window/ui.h"

using velmora::AppUI;
using velmora::CropView;
using velmora::Settings;
using velmora::SettingsWindow;

namespace {

// The laptop's screen first (the primary one) and a larger one beside it, on one desktop.
// The offscreen platform adds screens in the order of their names.
const char* const kScreens = R"({"screens": [
    {"name": "1366x768", "x": 0, "y": 0, "width": 1366, "height": 768},
    {"name": "1920x1200", "x": 1366, "y": 0, "width": 1920, "height": 1200}]})";

QScreen* screen_named(const char* name) {
    for (QScreen* screen : QGuiApplication::screens())
        if (screen->name() == QLatin1String(name)) return screen;
    qFatal("no screen named %s", name);
}

QScreen* laptop() { return screen_named("1366x768"); }
QScreen* desktop() { return screen_named("1920x1200"); }

QString describe(const QWidget* w) {
    return QStringLiteral("%1 \"%2\"").arg(w->metaObject()->className(), w->objectName());
}

QString describe(const QRect& r) {
    return QStringLiteral("(%1, %2 %3 x %4)").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

bool layout_holds(const QLayout* layout, const QWidget* widget) {
    for (int i = 0; layout && i < layout->count(); ++i) {
        QLayoutItem* item = layout->itemAt(i);
        if (item->widget() == widget || layout_holds(item->layout(), widget)) return true;
    }
    return false;
}

// Widgets placed by a layout; the parts a widget places itself (a spin box's field, a text
// area's viewport) follow their owner's own rules.
bool laid_out(const QWidget* widget) {
    return widget->parentWidget() && layout_holds(widget->parentWidget()->layout(), widget);
}

// The scroll area whose contents hold `widget`, if any.
const QScrollArea* scrolling_area_of(const QWidget* widget) {
    for (const QWidget* w = widget; w; w = w->parentWidget()) {
        const QWidget* viewport = w->parentWidget();
        const auto* area = viewport ? qobject_cast<const QScrollArea*>(viewport->parentWidget()) : nullptr;
        if (area && area->widget() == w) return area;
    }
    return nullptr;
}

// The visible widgets of `window` that hold no visible widget themselves: what is drawn.
std::vector<QWidget*> visible_leaves(QWidget& window) {
    std::vector<QWidget*> leaves;
    for (QWidget* w : window.findChildren<QWidget*>()) {
        if (w->window() != &window || !w->isVisible() || w->size().isEmpty()) continue;
        const QList<QWidget*> children = w->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
        const bool holds_visible = std::any_of(children.begin(), children.end(), [](QWidget* c) {
            return !c->isWindow() && c->isVisible();
        });
        if (!holds_visible) leaves.push_back(w);
    }
    return leaves;
}

// What fails for one leaf: cut by a parent, smaller than it needs, or (when in view) outside
// the screen's available area. A leaf scrolled out of view must have a bar that reaches it.
QString leaf_fault(QWidget& window, QWidget* leaf, const QRect& area) {
    for (QWidget* w = leaf; w != &window; w = w->parentWidget()) {
        const QWidget* parent = w->parentWidget();
        const QRect in_parent(leaf->mapTo(parent, QPoint()), leaf->size());
        if (parent->rect().contains(in_parent)) continue;
        const auto* area_of_view = qobject_cast<const QScrollArea*>(parent->parentWidget());
        const bool scrolled_away = area_of_view && area_of_view->viewport() == parent;
        if (!scrolled_away)
            return describe(leaf) + " is cut by " + describe(parent) + ": " + describe(in_parent);
        const bool reachable = area_of_view->verticalScrollBar()->isVisible() ||
                               area_of_view->horizontalScrollBar()->isVisible();
        return reachable ? QString() : describe(leaf) + " lies out of view with no scroll bar";
    }
    const QRect on_screen(leaf->mapToGlobal(QPoint()), leaf->size());
    if (!area.contains(on_screen))
        return describe(leaf) + " lies off the screen's area " + describe(area) + ": " + describe(on_screen);
    if (!laid_out(leaf)) return {};
    const QSizePolicy policy = leaf->sizePolicy();
    QSize needed = leaf->minimumSizeHint().expandedTo(leaf->minimumSize());
    if (policy.horizontalPolicy() == QSizePolicy::Ignored) needed.setWidth(leaf->minimumWidth());
    if (policy.verticalPolicy() == QSizePolicy::Ignored) needed.setHeight(leaf->minimumHeight());
    if (leaf->hasHeightForWidth()) needed.setHeight(leaf->heightForWidth(leaf->width()));
    if (leaf->width() < needed.width() || leaf->height() < needed.height())
        return QStringLiteral("%1 is %2 x %3, needs %4 x %5")
            .arg(describe(leaf)).arg(leaf->width()).arg(leaf->height())
            .arg(needed.width()).arg(needed.height());
    return {};
}

// Where a leaf lies for comparing it with others: in its scrolling contents, whose
// coordinates do not move with the bars, else in the window.
struct Placed {
    QWidget* widget;
    const QWidget* frame_of_reference;
    QRect rect;
};

Placed placed(QWidget& window, QWidget* leaf) {
    const QScrollArea* area = scrolling_area_of(leaf);
    const QWidget* reference = area ? area->widget() : &window;
    return {leaf, reference, QRect(leaf->mapTo(reference, QPoint()), leaf->size())};
}

// Every fault of `window`'s geometry on its screen, one line each; empty when there is none.
QStringList geometry_faults(QWidget& window) {
    QStringList faults;
    const QRect area = window.screen()->availableGeometry();
    if (!area.contains(window.frameGeometry()))
        faults << "the window's frame " + describe(window.frameGeometry()) + " leaves the area " + describe(area);
    std::vector<Placed> leaves;
    for (QWidget* leaf : visible_leaves(window)) {
        const QString fault = leaf_fault(window, leaf, area);
        if (!fault.isEmpty()) faults << fault;
        leaves.push_back(placed(window, leaf));
    }
    for (std::size_t i = 0; i < leaves.size(); ++i)
        for (std::size_t j = i + 1; j < leaves.size(); ++j) {
            const Placed& a = leaves[i];
            const Placed& b = leaves[j];
            if (a.frame_of_reference == b.frame_of_reference && a.rect.intersects(b.rect))
                faults << describe(a.widget) + " " + describe(a.rect) + " overlaps " +
                              describe(b.widget) + " " + describe(b.rect);
        }
    return faults;
}

// A picture with a white margin around a dark block, `width` x `height`, as a PNG.
void write_picture(const QString& path, int width, int height) {
    QImage img(width, height, QImage::Format_RGB888);
    img.fill(Qt::white);
    QPainter(&img).fillRect(img.rect().adjusted(width / 8, height / 8, -width / 8, -height / 8),
                            QColor(40, 60, 120));
    QVERIFY(img.save(path, "PNG"));
}

// The rows of `view` that lie whole in its viewport.
int rows_in_view(const QTreeView& view) {
    const QRect room = view.viewport()->rect();
    int rows = 0;
    for (int row = 0; row < view.model()->rowCount(); ++row) {
        const QRect at = view.visualRect(view.model()->index(row, 0));
        if (at.isValid() && at.top() >= room.top() && at.bottom() <= room.bottom()) ++rows;
    }
    return rows;
}

// An application font this many times the platform's.
QFont scaled_font(const QFont& font, double factor) {
    QFont scaled = font;
    scaled.setPointSizeF(font.pointSizeF() * factor);
    return scaled;
}

}  // namespace

class WindowGeometryTest : public QObject {
    Q_OBJECT

    QTemporaryDir _home;
    QTemporaryDir _dir;
    QFont _platform_font;
    std::unique_ptr<Settings> _settings;
    std::unique_ptr<AppUI> _ui;

    std::string path(const char* name) const { return QDir(_dir.path()).filePath(name).toStdString(); }

    // The main window on `screen`, not shown yet, with the application font `factor` times
    // the platform's.
    AppUI& main_window(QScreen* screen, double factor) {
        QApplication::setFont(scaled_font(_platform_font, factor));
        _settings = std::make_unique<Settings>(path("settings.json"));
        _ui = std::make_unique<AppUI>(*_settings);
        // The screens form one desktop: a window is on the screen its position is on.
        _ui->setScreen(screen);
        _ui->move(screen->availableGeometry().topLeft());
        return *_ui;
    }

    void show(QWidget& window) {
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QCoreApplication::processEvents();  // the layouts' posted requests
    }

    // Registers a picture of this size and waits until the crop view has measured it.
    void register_picture(AppUI& ui, QSize size) {
        const std::string picture = path("picture.png");
        write_picture(QString::fromStdString(picture), size.width(), size.height());
        ui.register_files({picture});
        auto* view = ui.findChild<CropView*>("crop_view");
        QVERIFY(QTest::qWaitFor([&] { return view->shown_measure().has_value(); }, 10000));
    }

    // Lets the windows take up what the last changes asked of them.
    static void settle() {
        QTest::qWait(3 * int(CropView::kMeasureInterval.count()));
        QCoreApplication::processEvents();
    }

private slots:
    void initTestCase() {
        QVERIFY(_home.isValid() && _dir.isValid());
        qputenv("HOME", _home.path().toUtf8());
        qunsetenv("XDG_CONFIG_HOME");
        _platform_font = QApplication::font();
        QCOMPARE(laptop()->availableGeometry().size(), QSize(1366, 768));
    }
    void cleanup() {
        _ui.reset();
        _settings.reset();
        QApplication::setFont(_platform_font);
    }

    void main_window_opens_at_its_start_size_where_the_screen_holds_it() {
        AppUI& ui = main_window(desktop(), 1.0);
        show(ui);
        QCOMPARE(ui.size(), QSize(520, 800));
        QVERIFY(desktop()->availableGeometry().contains(ui.frameGeometry()));
        auto* log = ui.findChild<QPlainTextEdit*>("log");
        QVERIFY(log->height() >= 12 * log->fontMetrics().lineSpacing());
        const QStringList faults = geometry_faults(ui);
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join('\n')));
    }

    void main_window_fits_the_laptop_screen_data() {
        QTest::addColumn<double>("font_factor");
        QTest::addColumn<QSize>("picture");
        // Whether the blocks must fit without scrolling: up to the size of Windows' fonts.
        QTest::addColumn<bool>("unscrolled");
        QTest::newRow("platform font, no picture") << 1.0 << QSize() << true;
        QTest::newRow("platform font, portrait") << 1.0 << QSize(300, 450) << true;
        QTest::newRow("font x 1.25, portrait") << 1.25 << QSize(300, 450) << true;
        QTest::newRow("font x 1.5, 3:2") << 1.5 << QSize(450, 300) << false;
    }
    void main_window_fits_the_laptop_screen() {
        QFETCH(double, font_factor);
        QFETCH(QSize, picture);
        QFETCH(bool, unscrolled);
        AppUI& ui = main_window(laptop(), font_factor);
        if (picture.isValid()) register_picture(ui, picture);
        show(ui);
        settle();

        const QRect area = laptop()->availableGeometry();
        QCOMPARE(ui.frameGeometry().height(), area.height());  // the largest height that fits
        QVERIFY(ui.width() >= 520);
        const QStringList faults = geometry_faults(ui);
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join('\n')));
        // The log and the preview gave up enough height: the laptop's screen needs no scrolling.
        auto* scroll = ui.findChild<QScrollArea*>("contents_scroll_area");
        if (unscrolled) QVERIFY(!scroll->verticalScrollBar()->isVisible());
        QVERIFY(!scroll->horizontalScrollBar()->isVisible());

        // The registered files' page shows enough rows to work with.
        ui.register_files(std::vector<std::string>(12, path("listed.png")));
        auto* tabs = ui.findChild<QTabWidget*>("log_tabs");
        tabs->setCurrentWidget(&ui.registered_list());
        settle();
        const QTreeView& view = *ui.registered_list().view();
        QVERIFY2(rows_in_view(view) >= 6, qPrintable(QString("%1 rows in view").arg(rows_in_view(view))));
    }

    // With a font so large that even the smallest blocks are taller than the screen, they
    // scroll: every control can still be reached, and the bar takes no width from them.
    void main_window_scrolls_where_even_its_smallest_blocks_do_not_fit() {
        AppUI& ui = main_window(laptop(), 2.0);
        show(ui);
        settle();
        QVERIFY(laptop()->availableGeometry().contains(ui.frameGeometry()));
        auto* scroll = ui.findChild<QScrollArea*>("contents_scroll_area");
        QVERIFY(scroll->verticalScrollBar()->isVisible());
        QVERIFY(!scroll->horizontalScrollBar()->isVisible());
        const QStringList faults = geometry_faults(ui);
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join('\n')));
    }

    // A frame that comes after the first show, as X11's window managers put theirs around a
    // window once it is mapped: the window is fitted again, its whole frame inside the area.
    // The offscreen platform gives a full-screen window no frame and gives it back on leaving
    // full screen, after the first show has sized and placed the window without it.
    void main_window_refits_to_a_frame_that_comes_later() {
        AppUI& ui = main_window(laptop(), 1.0);
        ui.showFullScreen();
        QVERIFY(QTest::qWaitForWindowExposed(&ui));
        ui.showNormal();
        settle();
        const QRect area = laptop()->availableGeometry();
        QVERIFY2(area.contains(ui.frameGeometry()), qPrintable(describe(ui.frameGeometry())));
        QCOMPARE(ui.frameGeometry().height(), area.height());
        const QStringList faults = geometry_faults(ui);
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join('\n')));
    }

    // Where the screen has room, the settings window opens centred over the main window.
    void settings_window_opens_over_the_main_window() {
        AppUI& ui = main_window(desktop(), 1.0);
        show(ui);
        SettingsWindow& w = *ui.open_settings();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        settle();
        QVERIFY2(desktop()->availableGeometry().contains(w.frameGeometry()), qPrintable(describe(w.frameGeometry()) + " over " + describe(ui.frameGeometry())));
        const QPoint offset = w.frameGeometry().center() - ui.frameGeometry().center();
        // Within two pixels on each axis: halving an odd difference of sizes, and a width that
        // the label's font metrics settle a pixel later, each leave one.
        QVERIFY2(std::abs(offset.x()) <= 2 && std::abs(offset.y()) <= 2,
                 qPrintable(describe(w.frameGeometry()) + " over " + describe(ui.frameGeometry())));
    }

    void settings_window_fits_the_laptop_screen_data() {
        QTest::addColumn<double>("font_factor");
        QTest::addColumn<QSize>("picture");
        QTest::addColumn<bool>("whole_picture");  // the screen holds the window as it wants
        QTest::newRow("platform font, no picture") << 1.0 << QSize() << true;
        QTest::newRow("platform font, portrait") << 1.0 << QSize(300, 450) << true;
        QTest::newRow("platform font, 3:2") << 1.0 << QSize(450, 300) << true;
        QTest::newRow("font x 1.25, portrait") << 1.25 << QSize(300, 450) << false;
        QTest::newRow("font x 1.5, portrait") << 1.5 << QSize(300, 450) << false;
        QTest::newRow("font x 1.5, 3:2") << 1.5 << QSize(450, 300) << false;
    }
    void settings_window_fits_the_laptop_screen() {
        QFETCH(double, font_factor);
        QFETCH(QSize, picture);
        QFETCH(bool, whole_picture);
        AppUI& ui = main_window(laptop(), font_factor);
        if (picture.isValid()) register_picture(ui, picture);
        show(ui);
        SettingsWindow& w = *ui.open_settings();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        auto* view = w.findChild<CropView*>("crop_view");
        if (picture.isValid())
            QVERIFY(QTest::qWaitFor([&] { return view->shown_measure().has_value(); }, 10000));
        settle();

        QCOMPARE(w.minimumSize(), w.maximumSize());  // not resizable: its size is its contents'
        const QStringList faults = geometry_faults(w);
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join('\n')));
        // The picture at its full size where the screen allows; the size line under it.
        auto* canvas = view->findChild<QWidget*>("crop_canvas");
        if (whole_picture) QCOMPARE(canvas->size(), QSize(CropView::kSide, CropView::kSide));
        auto* line = view->findChild<QLabel*>("crop_size_line");
        QVERIFY(line->mapTo(view, QPoint()).y() > canvas->geometry().bottom());
        QVERIFY(!line->text().isEmpty());
    }

    // A longer line under the picture (a reason it cannot be measured) widens the window to
    // hold it, still inside the screen, and nothing overlaps.
    void settings_window_follows_a_longer_size_line() {
        AppUI& ui = main_window(laptop(), 1.0);
        show(ui);
        SettingsWindow& w = *ui.open_settings();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        settle();
        const QSize before = w.size();
        auto* line = w.findChild<CropView*>("crop_view")->findChild<QLabel*>("crop_size_line");
        line->setText(line->text().repeated(4));
        settle();
        QVERIFY(w.width() > before.width());
        QCOMPARE(w.minimumSize(), w.maximumSize());
        const QStringList faults = geometry_faults(w);
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join('\n')));
    }
};

VELMORA_QTEST_MAIN_ON_SCREENS(WindowGeometryTest, kScreens)

#include "ui_test_window_geometry.moc"
