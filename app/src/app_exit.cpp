#include "app_exit.h"

#include <zeq/app_shell.h>

#include <QtGui/qguiapplication_platform.h>
#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QDialog>
#include <QGuiApplication>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <xcb/xcb.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zeq {
namespace {

// A process whose threads did not all end: its destructors would run under
// them. Not 0: the program did not end as asked.
constexpr int kThreadsLeftExitStatus = 1;
// Qt's exit() on a lost display asks for 1 as well.
constexpr int kExitCalledStatus = 1;
constexpr int kSignalExitBase = 128;

void say(const QString& line) {
    std::fprintf(stderr, "new_zelora: %s\n", line.toLocal8Bit().constData());
    std::fflush(stderr);
}

AppController::ExitWait exitWait(bool processEvents) {
    AppController::ExitWait wait;
    wait.slowStop = [](const QString& what) {
        say(QStringLiteral("closing: waiting for %1 to stop").arg(what));
    };
    wait.processEvents = processEvents;
    return wait;
}

[[noreturn]] void endLeavingThreads(const QStringList& running) {
    say(QStringLiteral(
            "closing: %1 did not end in time; the recordings are closed, ending the process "
            "without running destructors under it")
            .arg(running.join(QStringLiteral(", "))));
    std::fflush(stdout);
    ::_exit(kThreadsLeftExitStatus);
}

// ---------------------------------------------------------------- signals

int signalPipe[2] = {-1, -1};
std::atomic<int> stopSignals{0};
static_assert(std::atomic<int>::is_always_lock_free,
              "the signal handler needs a lock-free counter");

// Only async-signal-safe calls: one write, or the immediate end.
extern "C" void onStopSignal(int signo) {
    if (stopSignals.fetch_add(1) > 0) ::_exit(kSignalExitBase + signo);
    const int savedErrno = errno;
    const auto byte = static_cast<unsigned char>(signo);
    const ssize_t written = ::write(signalPipe[1], &byte, 1);
    (void)written;
    errno = savedErrno;
}

// ---------------------------------------------------------------- modal close

xcb_atom_t internAtom(xcb_connection_t* connection, const char* name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name),
        nullptr);
    const xcb_atom_t atom = reply != nullptr ? reply->atom : XCB_ATOM_NONE;
    std::free(reply);
    return atom;
}

// Lives as long as the window it closes (its child).
class CloseThroughModal final : public QObject, public QAbstractNativeEventFilter {
public:
    CloseThroughModal(QWidget* window, xcb_connection_t* connection)
        : QObject(window),
          window_(window),
          protocols_(internAtom(connection, "WM_PROTOCOLS")),
          deleteWindow_(internAtom(connection, "WM_DELETE_WINDOW")) {
        QCoreApplication::instance()->installNativeEventFilter(this);
    }

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (type != "xcb_generic_event_t" || QApplication::activeModalWidget() == nullptr)
            return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE) return false;
        const auto* client = reinterpret_cast<const xcb_client_message_event_t*>(event);
        if (client->format != 32 || client->type != protocols_ ||
            client->data.data32[0] != deleteWindow_ ||
            !window_->testAttribute(Qt::WA_WState_Created) || client->window != window_->winId()) {
            return false;
        }
        // Not from inside the native event: each dialog's end unwinds its
        // own event loop.
        QWidget* window = window_;
        QTimer::singleShot(0, window, [window] {
            while (QWidget* modal = QApplication::activeModalWidget()) {
                if (auto* dialog = qobject_cast<QDialog*>(modal)) {
                    dialog->reject();
                } else {
                    modal->close();
                }
                if (QApplication::activeModalWidget() == modal) break;
            }
            window->close();
        });
        return true;
    }

private:
    QWidget* window_;
    xcb_atom_t protocols_;
    xcb_atom_t deleteWindow_;
};

// ---------------------------------------------------------------- exit()

AppShell* liveShell = nullptr;

extern "C" void endShellAtExit() {
    AppShell* shell = liveShell;
    if (shell == nullptr) return;
    liveShell = nullptr;
    say(QStringLiteral(
        "made to exit while running (was the display server lost?); closing the recordings"));
    // Only the GUI thread may drive the controller; from any other the end
    // is at once.
    const QCoreApplication* app = QCoreApplication::instance();
    if (app != nullptr && QThread::currentThread() == app->thread()) {
        // Every static object made after this handler's registration is
        // destroyed by now, Qt's font and text caches among them: nothing
        // that ends the threads and closes the files may reach the window.
        // The view is taken from the threads, and what the controller says
        // as it stops goes nowhere.
        shell->controller.attachVizSink(nullptr);
        shell->controller.blockSignals(true);
        // Inside exit() no event may be handled: the one that made Qt call
        // it would call it again.
        const QStringList running = shell->controller.endThreadsForExit(exitWait(false));
        if (!running.isEmpty()) endLeavingThreads(running);
    }
    std::fflush(stdout);
    ::_exit(kExitCalledStatus);
}

}  // namespace

AppShell::~AppShell() {
    if (liveShell == this) liveShell = nullptr;
    // The hand threads and the view thread call the view sink, which lives
    // in the window: take it away first, then end them all, before the
    // window (and the view inside it) is deleted.
    controller.attachVizSink(nullptr);
    const QStringList running = controller.endThreadsForExit(exitWait(true));
    if (!running.isEmpty()) endLeavingThreads(running);
    mainWindow.reset();
}

void closeOnStopSignals(AppShell& shell) {
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        say(QStringLiteral("stop signals keep their default action: no pipe (%1)")
                .arg(QString::fromLocal8Bit(std::strerror(errno))));
        return;
    }
    auto* notifier =
        new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [&shell, notifier] {
        unsigned char signo = 0;
        while (::read(signalPipe[0], &signo, 1) > 0) {
        }
        notifier->setEnabled(false);
        say(QStringLiteral("%1: closing").arg(QString::fromLocal8Bit(::strsignal(signo))));
        // As the window's close: the last window closed ends the event loop.
        // The quit also ends a dialog's own loop and covers a window that is
        // not shown.
        if (shell.mainWindow) shell.mainWindow->close();
        QCoreApplication::quit();
    });
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signo : {SIGTERM, SIGINT, SIGHUP}) {
        // A signal the starter set to be ignored (nohup, a background job's
        // SIGINT) stays ignored.
        struct sigaction current {};
        if (::sigaction(signo, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
        ::sigaction(signo, &action, nullptr);
    }
}

void closeThroughModalDialogs(QWidget* window) {
    auto* x11 = qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>()
                                   : nullptr;
    // Without an X connection there is no window manager's close to mend.
    if (window == nullptr || x11 == nullptr || x11->connection() == nullptr) return;
    new CloseThroughModal(window, x11->connection());
}

void endWithoutDestructorsOnExit(AppShell& shell) {
    // exit() runs the handlers and the static destructors in the reverse
    // order of their registration: each registration runs before every
    // static object made up to it. The first to run ends the process.
    if (std::atexit(&endShellAtExit) == 0) liveShell = &shell;
}

}  // namespace zeq
