#pragma once
// What a UI test program sets up before its QApplication: an X server of its
// own when it needs one, a window manager on it if asked, and temporary
// folders for everything the application writes, so no test touches the
// user's settings or data. And what it checks at its end, before the leak
// checker runs.

#include <qttestutil/hang_guard.h>

#include <QApplication>
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QWidget>

#include <xcb/xcb.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace uitest {

// Ends a helper this program started (the X server, a window manager) and
// reaps it. A TERM alone can be missed: twm notes it in a handler and acts on
// it at the next turn of its event loop, and one that lands between that
// loop's last look and its wait sleeps until the next X event, which an idle
// screen never sends. So the TERM is sent again each second until the helper
// ends, and one still there at the bound is killed and named. The pid is an
// unreaped child of this program, so it cannot name anyone else.
inline void endHelper(pid_t pid, const char* what) {
    if (pid <= 0) return;
    constexpr int kStepMs = 20;
    for (int waited = 0; waited < qttestutil::kHangMs; waited += kStepMs) {
        if (waited % 1000 == 0) ::kill(pid, SIGTERM);
        const pid_t reaped = ::waitpid(pid, nullptr, WNOHANG);
        if (reaped == pid || (reaped < 0 && errno == ECHILD)) return;
        const timespec pause{0, kStepMs * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
    }
    std::fprintf(stderr, "ui tests: %s (pid %d) did not end at TERM; killed\n", what,
                 static_cast<int>(pid));
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// Starts Xvfb with one screen ("WIDTHxHEIGHTx24") on a free display number
// and points DISPLAY at it; returns its pid, 0 on failure. A black root
// window keeps a screen grab's background the same on every server build.
inline pid_t startXvfb(const std::string& screen, bool blackRoot) {
    int fds[2];
    if (::pipe(fds) != 0) return 0;
    const std::string fd = std::to_string(fds[1]);
    const char* args[] = {"Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp",
                          blackRoot ? "-br" : nullptr, nullptr};
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "Xvfb", nullptr, nullptr, const_cast<char**>(args), environ) != 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return 0;
    }
    ::close(fds[1]);
    char number[32] = {};
    const ssize_t n = ::read(fds[0], number, sizeof(number) - 1);
    ::close(fds[0]);
    if (n <= 0) {
        endHelper(pid, "Xvfb");
        return 0;
    }
    qputenv("DISPLAY", QByteArray(":") + QByteArray(number, static_cast<int>(n)).trimmed());
    return pid;
}

inline void stopXvfb(pid_t pid) { endHelper(pid, "Xvfb"); }

// Starts a window manager (`command`: the program, then its arguments) on
// the display DISPLAY names and waits until it has taken the root window,
// that is, redirects the mapping of the root's children, which one client
// at most can do. Returns its pid; 0 if it could not be started, ended or
// had not taken the root after `timeoutMs`.
inline pid_t startWindowManager(const std::vector<std::string>& command, int timeoutMs) {
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection) != 0) {
        xcb_disconnect(connection);
        return 0;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    // Every client's event mask on the root, the window manager's included.
    const auto rootTaken = [&] {
        xcb_get_window_attributes_reply_t* reply = xcb_get_window_attributes_reply(
            connection, xcb_get_window_attributes(connection, root), nullptr);
        const bool taken = reply != nullptr &&
                           (reply->all_event_masks & XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT) != 0;
        std::free(reply);
        return taken;
    };
    std::vector<char*> args;
    for (const std::string& arg : command) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    // Its complaints about fonts the server lacks would bury the tests' own
    // output; whether it works shows in whether it takes the root.
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const bool spawned =
        !rootTaken() && ::posix_spawnp(&pid, args[0], &quiet, nullptr, args.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&quiet);
    if (!spawned) {
        xcb_disconnect(connection);
        return 0;
    }
    bool taken = false;
    for (int waited = 0; waited < timeoutMs && !taken; waited += 20) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = 0;
            break;
        }
        taken = rootTaken();
        if (!taken) {
            const timespec pause{0, 20 * 1000 * 1000};
            ::nanosleep(&pause, nullptr);
        }
    }
    xcb_disconnect(connection);
    if (!taken && pid != 0) {
        endHelper(pid, args[0]);
        pid = 0;
    }
    return pid;
}

inline void stopWindowManager(pid_t pid) { endHelper(pid, "the window manager"); }

// Settings, data, temporary and runtime folders inside `scratch`, and real
// X11 windows at 96 dpi without scaling, so pictures match on every machine.
inline void useScratchFoldersAndFixedPixels(const QTemporaryDir& scratch) {
    for (const char* sub : {"config", "data", "tmp", "root", "runtime"}) {
        QDir(scratch.path()).mkpath(QString::fromLatin1(sub));
    }
    QFile::setPermissions(scratch.filePath(QStringLiteral("runtime")),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", scratch.filePath(QStringLiteral("runtime")).toUtf8());
    qputenv("XDG_CONFIG_HOME", scratch.filePath(QStringLiteral("config")).toUtf8());
    qputenv("XDG_DATA_HOME", scratch.filePath(QStringLiteral("data")).toUtf8());
    qputenv("TMPDIR", scratch.filePath(QStringLiteral("tmp")).toUtf8());
    qputenv("ZELORA_DATA_ROOT", scratch.filePath(QStringLiteral("root")).toUtf8());
    // Real windows on X11 even when the test run sets offscreen for the rest.
    qputenv("QT_QPA_PLATFORM", "xcb");
    qputenv("QT_SCALE_FACTOR", "1");
    qputenv("QT_FONT_DPI", "96");
}

// Widgets a test left behind, each window named on stderr. The leak checker
// cannot be relied on for these: stale copies of a widget's address in Qt's
// event queues keep it looking reachable to the end.
inline bool noWidgetsLeftOver() {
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

}  // namespace uitest
