// Qt's own texts (standard dialogs, their buttons, context menus) in the user's language.
#pragma once

#include <memory>

#include <QLocale>
#include <QTranslator>

namespace velmora {

// Installs Qt's translation for `locale` into the running application, or the Japanese one
// (the program's own language) when Qt has none for it. The texts stay translated while the
// returned translator lives; nullptr when neither translation is installed.
std::unique_ptr<QTranslator> install_qt_translations(const QLocale& locale = QLocale::system());

}  // namespace velmora
