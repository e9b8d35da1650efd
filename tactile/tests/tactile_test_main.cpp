// The tactile tests' main: one QApplication made before the first test, on
// the test run's X server when the test script started one (as the other
// widget tests do) and on the offscreen platform otherwise.

#include <QApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
    const QByteArray shared = qgetenv("ZELORA_GL_DISPLAY");
    if (!shared.isEmpty()) {
        qputenv("DISPLAY", shared);
        qputenv("QT_QPA_PLATFORM", "xcb");
    } else if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    // The same pixels on every machine: no scaling, 96 dpi fonts.
    qputenv("QT_SCALE_FACTOR", "1");
    qputenv("QT_FONT_DPI", "96");
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}

// The session bus and font libraries keep caches for the life of the
// process.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libdbus-1.so\nleak:libfontconfig.so\n";
}
