// Loads Qt's qtbase translations from Qt's translation folder.
#include "window/translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>

namespace velmora {

std::unique_ptr<QTranslator> install_qt_translations(const QLocale& locale) {
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    auto translator = std::make_unique<QTranslator>();
    // English is Qt's own language but not the program's: it takes the Japanese texts too.
    const bool loaded = (locale.language() != QLocale::English &&
                         translator->load(locale, "qtbase", "_", folder)) ||
                        translator->load("qtbase_ja", folder);
    if (!loaded || !QCoreApplication::installTranslator(translator.get())) return nullptr;
    return translator;
}

}  // namespace velmora
