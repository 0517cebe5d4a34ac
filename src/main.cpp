#include <cstdlib>

#include <QApplication>

#include "settings.h"
#include "ui.h"

int main(int, char** argv) {
    velmora::Settings settings;  // "settings.json" in the working directory

    // The program takes no arguments, so none reach Qt's own option parsing either.
    int qt_argc = 1;
    QApplication app(qt_argc, argv);

    velmora::AppUI ui(settings);
    const int status = ui.run();
    // A batch still running is abandoned rather than waited for: outputs are written to a
    // hidden temporary and renamed, so ending now leaves no partial output file.
    if (ui.batch_running()) std::quick_exit(status);
    return status;
}
