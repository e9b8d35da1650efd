// Drives the application without a user at the controls: the start-up with
// the main window, then, once the window exists, login "demo", two gloves
// on the given ports at 921600 baud and the session start. Closing the
// window, Ctrl-C or SIGTERM quits cleanly with 0.
//   zelora_demo --left <port> --right <port>
// scripts/run-main.sh points it at two simulated gloves.
#include <zeq/app_controller.h>
#include <zeq/app_shell.h>
#include <zeq/main_window.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <QWidget>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

constexpr int kDemoBaud = 921600;
constexpr const char* kDemoUser = "demo";

int quitPipe[2] = {-1, -1};

// Only what is safe in a signal handler: the event loop picks it up.
void requestQuit(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(quitPipe[1], &byte, 1);
}

bool installQuitSignals() {
    if (::pipe2(quitPipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    struct sigaction action {};
    action.sa_handler = &requestQuit;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return ::sigaction(SIGINT, &action, nullptr) == 0 && ::sigaction(SIGTERM, &action, nullptr) == 0;
}

struct Ports {
    QString left;
    QString right;
};

bool parsePorts(int argc, char** argv, Ports* ports) {
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--left") == 0) {
            ports->left = QString::fromLocal8Bit(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--right") == 0) {
            ports->right = QString::fromLocal8Bit(argv[i + 1]);
        } else {
            return false;
        }
    }
    return !ports->left.isEmpty() && !ports->right.isEmpty();
}

void startDemoSession(zeq::AppController& controller, const Ports& ports) {
    QString error;
    if (!controller.login(QString::fromLatin1(kDemoUser), &error)) {
        std::fprintf(stdout, "login %s: %s\n", kDemoUser, error.toLocal8Bit().constData());
    }
    controller.setHandTopology(1);
    controller.setLeftPort(ports.left);
    controller.setRightPort(ports.right);
    controller.setBaudRate(kDemoBaud);
    controller.startSession();
}

}  // namespace

int main(int argc, char** argv) {
    Ports ports;
    if (!parsePorts(argc, argv, &ports)) {
        std::fprintf(stderr, "usage: %s --left <port> --right <port>\n", argv[0]);
        return 2;
    }
    if (!installQuitSignals()) {
        std::perror("zelora_demo: signals");
        return 1;
    }
    return zeq::runApplication(argc, argv, [ports](zeq::AppController& controller) {
        std::unique_ptr<QWidget> window = zeq::makeMainWindow(controller);
        auto* quitNotifier = new QSocketNotifier(quitPipe[0], QSocketNotifier::Read, window.get());
        QObject::connect(quitNotifier, &QSocketNotifier::activated, window.get(), [] {
            char byte = 0;
            while (::read(quitPipe[0], &byte, 1) > 0) {
            }
            QCoreApplication::quit();
        });
        // On the first turn of the event loop, once the window is shown.
        QTimer::singleShot(0, window.get(), [&controller, ports] { startDemoSession(controller, ports); });
        return window;
    });
}
