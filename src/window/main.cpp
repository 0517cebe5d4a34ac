// The window program's start: settings, the main window, the event loop.
#include <QApplication>

#include "engine/settings.h"
#include "window/translations.h"
#include "window/ui.h"

int main(int, char** argv) {
    velmora::Settings settings;  // "settings.json" in the working directory

    // The program takes no arguments, so none reach Qt's own option parsing either.
    int qt_argc = 1;
    QApplication app(qt_argc, argv);
    // Qt's dialogs and context menus in the user's language (Japanese unless Qt has it).
    const auto qt_texts = velmora::install_qt_translations();

    velmora::AppUI ui(settings);
    // Closing during a batch lets the files in flight finish (the window's destructor stops the
    // batch), so no output or temporary is left behind half-written.
    return ui.run();
}
