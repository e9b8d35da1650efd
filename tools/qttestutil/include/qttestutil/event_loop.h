#pragma once

// Tests and benchmarks that drive Qt objects (serial ports, sockets, timers,
// queued signals) need one application object and an event loop they can
// turn while they wait for something to happen.

#include <qttestutil/hang_guard.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

#include <errno.h>

#include <functional>

namespace qttestutil {

// The process's application object, made on first use; named after the
// program so that settings of different test programs never meet.
inline QCoreApplication* coreApp() {
    static int argc = 1;
    static char* argv[] = {program_invocation_short_name, nullptr};
    static QCoreApplication* app =
        QCoreApplication::instance() ? QCoreApplication::instance() : new QCoreApplication(argc, argv);
    return app;
}

// Turns the event loop until `done` holds (true) or the time is up (false).
// Without a time, the bound only catches a wait without end; a check that
// something does not happen gives its own short time.
inline bool pumpUntil(const std::function<bool()>& done, int timeoutMs = kHangMs) {
    coreApp();
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    return true;
}

// Turns the event loop for `ms` milliseconds.
inline void pumpFor(int ms) {
    QDeadlineTimer deadline(ms);
    pumpUntil([&] { return deadline.hasExpired(); }, ms + 1000);
}

}  // namespace qttestutil
