#pragma once

// Waiting in the tactile tests: the module and its widgets run on the
// event loop, the sessions on their own threads.

#include <qttestutil/hang_guard.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QThread>

#include <functional>

namespace tactiletest {

// The program's widget application, made by the tests' main.
inline QApplication* app() {
    return qobject_cast<QApplication*>(QCoreApplication::instance());
}

// Turns the event loop (when there is one) until `done` holds; the bound
// only catches a wait without end.
inline bool waitFor(const std::function<bool()>& done, int timeoutMs = qttestutil::kHangMs) {
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        if (QCoreApplication::instance()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(2);
    }
    return true;
}

inline void pumpFor(int ms) {
    QDeadlineTimer deadline(ms);
    waitFor([&] { return deadline.hasExpired(); }, ms + 1000);
}

}  // namespace tactiletest
