// Qt's own texts (the standard choosers, their buttons, context menus) in the user's language,
// Japanese when Qt has none for it. Reads the labels of a real, non-native folder chooser.
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QtTest>

#include "window/translations.h"

class TranslationsTest : public QObject {
    Q_OBJECT

    static QString label(QFileDialog& dialog, const char* name) {
        // A missing child yields the text "(no lookInLabel)" and so on, so a renamed widget fails
        // the comparison with a readable value instead of a null dereference.
        auto* label = dialog.findChild<QLabel*>(name);
        return label ? label->text() : QString("(no %1)").arg(name);
    }
    static QStringList button_texts(QFileDialog& dialog) {
        QStringList texts;
        for (QAbstractButton* b : dialog.findChild<QDialogButtonBox*>()->buttons()) texts << b->text();
        return texts;
    }

private slots:
    void choosers_and_menus_speak_the_locale_or_japanese_data() {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("look_in");
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("cancel");
        QTest::addColumn<QString>("copy");
        // Rows for which Qt has no usable translation expect these same Japanese texts.
        const QStringList japanese = {"アドレス:", "ディレクトリ:", "キャンセル", "コピー(&C)"};
        const auto row = [](const char* name, const char* locale, const QStringList& texts) {
            // The values go in column order: look_in, folder, cancel, copy.
            QTest::newRow(name) << locale << texts[0] << texts[1] << texts[2] << texts[3];
        };
        row("Japanese", "ja_JP", japanese);
        row("German", "de_DE", {"Suchen in:", "Verzeichnis:", "Abbrechen", "&Kopieren"});
        // Qt's English file only carries plural forms; the program's language wins.
        row("English", "en_US", japanese);
        row("C locale", "C", japanese);
        row("no Qt translation", "sw_KE", japanese);
    }
    void choosers_and_menus_speak_the_locale_or_japanese() {
        QFETCH(QString, locale);
        // The translator stays alive until the end of this function; the last test shows that
        // destroying it brings back Qt's English.
        const auto translator = velmora::install_qt_translations(QLocale(locale));
        QVERIFY2(translator, "Qt's translations are missing (Debian: qt6-translations-l10n)");

        QFileDialog dialog;
        // Only Qt's own dialog has the labels named lookInLabel and fileNameLabel.
        dialog.setOption(QFileDialog::DontUseNativeDialog);
        dialog.setFileMode(QFileDialog::Directory);
        QTEST(label(dialog, "lookInLabel"), "look_in");
        QTEST(label(dialog, "fileNameLabel"), "folder");
        QFETCH(QString, cancel);
        // On failure the message lists the buttons that were actually found.
        QVERIFY2(button_texts(dialog).contains(cancel), qPrintable(button_texts(dialog).join(", ")));

        QLineEdit edit;
        // The caller owns the menu that createStandardContextMenu returns, so unique_ptr deletes
        // it.
        std::unique_ptr<QMenu> menu(edit.createStandardContextMenu());
        QStringList actions;
        // For example, "コピー(&C)\tCtrl+C" becomes "コピー(&C)".
        for (QAction* a : menu->actions()) actions << a->text().section(QLatin1Char('\t'), 0, 0);  // no shortcut
        QFETCH(QString, copy);
        QVERIFY2(actions.contains(copy), qPrintable(actions.join(", ")));
    }

    void the_translation_ends_with_its_translator() {
        {
            const auto translator = velmora::install_qt_translations(QLocale("ja_JP"));
            QVERIFY(translator);
        }
        QFileDialog dialog;
        dialog.setOption(QFileDialog::DontUseNativeDialog);
        QCOMPARE(label(dialog, "lookInLabel"), QString("Look in:"));
    }
};

QTEST_MAIN(TranslationsTest)
#include "ui_test_translations.moc"
