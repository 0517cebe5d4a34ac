// The window program's start: settings, the main window, the event loop.
#include <QApplication>

#include "engine/platform/console.h"
#include "engine/platform/stop_signals.h"
#include "engine/program_dir.h"
#include "engine/settings.h"
#include "window/translations.h"
#include "window/ui.h"

int main(int argc, char** argv) {
    // Installed: the user's own settings.json, wherever a menu, a file manager or Explorer's
    // verb starts the window; the portable zip and the build folder: the working directory's.
    velmora::Settings settings(velmora::window_settings_path(velmora::program_directory()));

    // The arguments are paths to register (a file manager's selection), so none reach Qt's own
    // option parsing: a file named "-style" is a file.
    int qt_argc = 1;
    QApplication app(qt_argc, argv);
    // Qt's dialogs and context menus in the user's language (Japanese unless Qt has it).
    const auto qt_texts = velmora::install_qt_translations();
    // A SIGINT or SIGTERM (Ctrl+C, a closed console) quits through the event loop as closing
    // the window does, and the program then ends with 130 / 143.
    const velmora::StopSignalWatch stop_signals([&app](const velmora::StopRequest& request) {
        QMetaObject::invokeMethod(
            &app, [status = request.exit_status] { QCoreApplication::exit(status); },
            Qt::QueuedConnection);
    });
    // What runs that were killed left in the temporary folders.
    velmora::remove_abandoned_temporaries_of(velmora::program_directory());

    velmora::AppUI ui(settings);
    ui.register_arguments(velmora::program_arguments(argc, argv));
    // Closing during a batch lets the files in flight finish (the window's destructor stops the
    // batch), so no output or temporary is left behind half-written.
    return ui.run();
}
