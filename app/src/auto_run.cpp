/*
 * Runs one unattended session when the environment names at least one port. scheduleAutoRun
 * applies storage, login and ports at once, then leaves start, optional recording, stop and quit
 * to single-shot timers, so it returns before the session begins and needs a running event loop.
 * The timers hold a bare pointer to the shell's controller.
 */
#include <zeq/auto_run.h>

#include <zeq/app_shell.h>

#include <QCoreApplication>
#include <QTimer>

#include <algorithm>
#include <climits>

namespace zeq {
namespace {

constexpr int kDefaultSeconds = 12;
constexpr int kStartDelayMs = 1500;
constexpr int kRecordDelayMs = 4000;
constexpr int kQuitDelayMs = 1200;
constexpr int kCoarseFromMs = 2000;
constexpr int kBaudRate = 921600;
// The stop timer's interval (seconds * 1000 + the start delay) must stay a
// valid timer interval, or the run would never end.
constexpr int kMaxSeconds = (INT_MAX - kStartDelayMs) / 1000;

// Present and not empty; decoded from the local 8-bit encoding.
QString portVariable(const char* name) { return QString::fromLocal8Bit(qgetenv(name)); }

}  // namespace

// Unset gives 12 seconds. Text that is no number, or a negative one, gives 0. Base 0 also takes
// prefixes: "0x10" is 16 and "010" is 8.
int autoRunSeconds() {
    if (!qEnvironmentVariableIsSet("ZEQ_AUTO_SECONDS")) return kDefaultSeconds;
    bool ok = false;
    const qlonglong value = qgetenv("ZEQ_AUTO_SECONDS").trimmed().toLongLong(&ok, 0);
    if (!ok || value < 0) return 0;
    // Clamped while still 64 bits wide, before the narrowing: the largest result, 2147482, makes a
    // stop timer of 2147483500 ms, just under INT_MAX.
    return static_cast<int>(std::min<qlonglong>(value, kMaxSeconds));
}

void scheduleAutoRun(AppShell& shell) {
    const QString left = portVariable("ZEQ_AUTO_LEFT");
    const QString right = portVariable("ZEQ_AUTO_RIGHT");
    const QString com = portVariable("ZEQ_AUTO_COM");
    if (left.isEmpty() && right.isEmpty() && com.isEmpty()) return;

    AppController& controller = shell.controller;
    const int seconds = autoRunSeconds();
    const bool record = qEnvironmentVariableIntValue("ZEQ_AUTO_RECORD") != 0;

    const QString storage = QString::fromLocal8Bit(qgetenv("ZEQ_AUTO_STORAGE"));
    if (!storage.isEmpty()) {
        // Starts from the current settings so that the fields not named here keep their values.
        OutputSettings settings = controller.outputSettings();
        settings.storageDirectory = storage;
        settings.recordFileFormat = 0;  // CSV
        controller.applyOutputSettings(settings);
    }

    const QByteArray userVariable = qgetenv("ZEQ_AUTO_USER");
    const QString user = userVariable.isEmpty() ? QStringLiteral("auto") : QString::fromLocal8Bit(userVariable);
    QString error;
    if (!controller.login(user, &error)) {
        qWarning("ZEQ_AUTO login failed: %s", qPrintable(error));
        // No timer is set yet, so after a failed login the program stays open and does not quit by
        // itself.
        return;
    }

    // Two hands need both ports, and then ZEQ_AUTO_COM is ignored. Otherwise one port is used: COM
    // first, then left, then right.
    if (!left.isEmpty() && !right.isEmpty()) {
        controller.setHandTopology(1);
        controller.setLeftPort(left);
        controller.setRightPort(right);
    } else {
        controller.setHandTopology(0);
        controller.setLeftPort(!com.isEmpty() ? com : !left.isEmpty() ? left : right);
    }
    controller.setBaudRate(kBaudRate);

    // Destroying the context object cancels its pending timers, so closing the window early also
    // drops the start, record and stop steps.
    QObject* context = shell.mainWindow ? static_cast<QObject*>(shell.mainWindow.get()) : &controller;
    AppController* c = &controller;
    QTimer::singleShot(kStartDelayMs, Qt::PreciseTimer, context, [c] { c->startSession(); });
    if (record) {
        QTimer::singleShot(kRecordDelayMs, Qt::CoarseTimer, context, [c] { c->setRecording(true); });
    }
    // The start delay is added so that the seconds count from the session's start: 12 gives 13500
    // ms.
    const int stopMs = seconds * 1000 + kStartDelayMs;
    // Recording ends before the session that feeds it. The quit timer hangs on the application
    // instead of the window, so it still fires if the window goes in between.
    QTimer::singleShot(stopMs, stopMs >= kCoarseFromMs ? Qt::CoarseTimer : Qt::PreciseTimer, context,
                       [c, record] {
                           if (record) c->setRecording(false);
                           c->stopSession();
                           QTimer::singleShot(kQuitDelayMs, Qt::PreciseTimer, QCoreApplication::instance(),
                                              [] { QCoreApplication::quit(); });
                       });
}

}  // namespace zeq
