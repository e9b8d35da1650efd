// The UI tests' main: a real X server (the test run's shared Xvfb when the
// test script started one, otherwise one of our own) and one QApplication,
// both made before the first test; temporary folders for everything the
// application writes. The leak checker runs at the end of the process, set
// up as for the program (app/sanitizer_run).

#include <QApplication>
#include <QTemporaryDir>

#include "test_process_env.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

// Q_INIT_RESOURCE must stand outside any namespace.
static void registerAppResources() { Q_INIT_RESOURCE(app); }

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();

    QTemporaryDir scratch;
    if (!scratch.isValid()) return 1;
    uitest::useScratchFoldersAndFixedPixels(scratch);

    pid_t ownXvfb = 0;
    const QByteArray shared = qgetenv("ZELORA_GL_DISPLAY");
    if (!shared.isEmpty()) {
        qputenv("DISPLAY", shared);
    } else if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        ownXvfb = uitest::startXvfb("1280x800x24", false);
        if (ownXvfb == 0) {
            std::fprintf(stderr, "ui tests: no X display and Xvfb could not be started\n");
            return 1;
        }
    }

    int result = 0;
    {
        QApplication app(argc, argv);
        QApplication::setOrganizationName(QStringLiteral("Korvane"));
        QApplication::setApplicationName(QStringLiteral("ui_tests"));
        registerAppResources();
        result = RUN_ALL_TESTS();
        if (!uitest::noWidgetsLeftOver() && result == 0) result = 1;
    }
    uitest::stopXvfb(ownXvfb);
    return result;
}
