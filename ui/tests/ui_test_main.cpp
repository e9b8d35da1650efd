// The UI tests' main: a real X server (the test run's shared Xvfb when the
// test script started one, otherwise one of our own) and one QApplication,
// both made before the first test; temporary folders for everything the
// application writes. The leak checker runs at the end of the process.

#include <QApplication>
#include <QTemporaryDir>
#include <QWidget>

#include "test_process_env.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <link.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

// Q_INIT_RESOURCE must stand outside any namespace.
static void registerAppResources() { Q_INIT_RESOURCE(app); }

namespace {

// Mesa's GL driver is unloaded with the application's X connection, before
// the leak check at exit: the blocks its globals still point to would then
// count as leaked, from a module that no suppression can name. Marking the
// loaded driver not to be deleted keeps it mapped to the end.
void keepGlDriverLoaded() {
    std::vector<std::string> drivers;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* found) {
            const char* name = info->dlpi_name;
            if (name != nullptr && (std::strstr(name, "/dri/") != nullptr ||
                                    std::strstr(name, "libgallium") != nullptr)) {
                static_cast<std::vector<std::string>*>(found)->push_back(name);
            }
            return 0;
        },
        &drivers);
    for (const std::string& driver : drivers) {
        // Never closed: the process keeps it to its end.
        (void)::dlopen(driver.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    }
}

// Widgets a test left behind, each window named on stderr. The leak checker
// cannot be relied on for these: stale copies of a widget's address in Qt's
// event queues keep it looking reachable to the end.
bool noWidgetsLeftOver() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    const QWidgetList left = QApplication::allWidgets();
    for (const QWidget* w : left) {
        if (w->parentWidget() == nullptr) {
            std::fprintf(stderr, "ui tests: widget left over: %s \"%s\"\n",
                         w->metaObject()->className(), qPrintable(w->objectName()));
        }
    }
    return left.isEmpty();
}

}  // namespace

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
        if (!noWidgetsLeftOver() && result == 0) result = 1;
        keepGlDriverLoaded();
    }
    uitest::stopXvfb(ownXvfb);
    return result;
}

// The system libraries that keep caches for the life of the process are
// named in the suppressions file, for whichever way the tests run (a
// caller's LSAN_OPTIONS overrides what it sets).
extern "C" const char* __lsan_default_options() {
    return "suppressions=" ZELORA_LSAN_SUPPRESSIONS ":print_suppressions=0";
}
