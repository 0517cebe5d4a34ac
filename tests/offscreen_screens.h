// Window tests on offscreen screens of a chosen size. The offscreen platform reads its screens
// from a configuration file named in its platform argument; this takes the place of any
// platform the command line names (under Wine the tests are given "-platform offscreen").
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

namespace velmora_test {

// The command line for QApplication with the offscreen platform on `screens_json` (the
// configuration's text, e.g. {"screens": [{"name": "a", "width": 1366, "height": 768}]}).
class OffscreenScreens {
public:
    OffscreenScreens(int argc, char** argv, const char* screens_json) {
        if (!_folder.isValid()) qFatal("no temporary folder for the screens");
        QFile config(_folder.filePath(kName));
        if (!config.open(QIODevice::WriteOnly) || config.write(screens_json) < 0)
            qFatal("cannot write %s", qPrintable(config.fileName()));
        for (int i = 0; i < argc; ++i) {
            if (std::string(argv[i]) == "-platform" && i + 1 < argc) {
                ++i;
                continue;
            }
            _args.push_back(argv[i]);
        }
        _args.push_back(_platform_option.data());
        _args.push_back(_platform.data());
        _count = static_cast<int>(_args.size());
        _args.push_back(nullptr);
    }

    // The platform reads its file while the application is made. Platform arguments are
    // split at colons, so the file is named relative to its folder, current meanwhile.
    template <class Application>
    void make(std::unique_ptr<Application>& app) {
        const QString before = QDir::currentPath();
        QDir::setCurrent(_folder.path());
        app = std::make_unique<Application>(_count, _args.data());
        QDir::setCurrent(before);
    }

    int& argc() { return _count; }
    char** argv() { return _args.data(); }

private:
    static constexpr const char* kName = "screens.json";
    QTemporaryDir _folder;
    std::string _platform_option = "-platform";
    std::string _platform = std::string("offscreen:configfile=") + kName;
    std::vector<char*> _args;
    int _count = 0;
};

}  // namespace velmora_test

// QTEST_MAIN with the given screens.
#define VELMORA_QTEST_MAIN_ON_SCREENS(TestClass, screens_json)             \
    int main(int argc, char** argv) {                                      \
        velmora_test::OffscreenScreens screens(argc, argv, screens_json);  \
        std::unique_ptr<QApplication> app;                                 \
        screens.make(app);                                                 \
        TestClass test;                                                    \
        return QTest::qExec(&test, screens.argc(), screens.argv());        \
    }
