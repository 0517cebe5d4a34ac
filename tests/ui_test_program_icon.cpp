// The window shows the program's own icon, the one installed for desktop menus.
#include <QTemporaryDir>
#include <QtTest>

#include "engine/settings.h"
#include "window/settings_window.h"
#include "window/ui.h"

namespace {

// Renders the icon at 256×256 and converts it to one pixel format, so two icons compare equal only
// when their pixels match, whatever format each file was loaded in.
QImage at_256(const QIcon& icon) {
    return icon.pixmap(QSize(256, 256)).toImage().convertToFormat(QImage::Format_ARGB32);
}

class ProgramIconTest : public QObject {
    Q_OBJECT

private slots:
    void main_and_settings_windows_show_the_installed_icon() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        velmora::Settings settings(dir.filePath("settings.json").toStdString());
        velmora::AppUI ui(settings);

        const QIcon installed(QStringLiteral(VELMORA_DATA_DIR "/icons/velmora.png"));
        // The installed file offers just the one 256×256 size, so comparing at 256 compares its
        // pixels unscaled.
        QCOMPARE(installed.availableSizes(), QList<QSize>{QSize(256, 256)});
        QVERIFY(!ui.windowIcon().isNull());
        QCOMPARE(at_256(ui.windowIcon()), at_256(installed));

        // The same object serves as both host arguments; the settings window must carry the main
        // window's icon as well.
        auto* settings_window = new velmora::SettingsWindow(ui, ui, settings);
        QCOMPARE(at_256(settings_window->windowIcon()), at_256(installed));
        settings_window->close();
    }
};

}  // namespace

QTEST_MAIN(ProgramIconTest)
#include "ui_test_program_icon.moc"
