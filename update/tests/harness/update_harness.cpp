// The whole self-update as a program: check, download (once more with a
// resume when the first attempt fails), then the installer hand-over that
// quits this process. The installation test starts it with APPIMAGE at a
// fake AppImage and reads what it prints. Its environment is given back as
// the start-up gives it back, so the runtime's variables are gone from it
// by the time it installs.

#include <zeq/update_service.h>
#include <zeq/user_environment.h>

#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <cstdio>

namespace {

void say(const char* format, long long a = 0, long long b = 0) {
    std::printf(format, a, b);
    std::printf("\n");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    zeq::giveBackAllButQt();
    QApplication app(argc, argv);
    zeq::giveBackQt();
    QApplication::setApplicationName(QStringLiteral("update_harness"));
    QApplication::setOrganizationName(QStringLiteral("Korvane"));
    QApplication::setApplicationVersion(QStringLiteral("1.6.1"));

    auto* service = new zeq::UpdateService(&app);
    int attempts = 0;
    bool firstProgress = false;
    QObject::connect(service, &zeq::UpdateService::downloadStarted, service, [&] {
        ++attempts;
        firstProgress = true;
    });
    QObject::connect(service, &zeq::UpdateService::downloadProgress, service, [&](qint64 received, qint64 total) {
        if (firstProgress) say("download %lld starts at %lld", attempts, received);
        firstProgress = false;
    });
    QObject::connect(service, &zeq::UpdateService::stateChanged, service, [&] {
        switch (service->state()) {
        case zeq::UpdateService::Available:
            say("state available");
            service->startDownload();
            break;
        case zeq::UpdateService::Failed:
            say("state failed after %lld bytes", service->bytesReceived());
            if (attempts == 1 && !service->latestVersion().isEmpty()) {
                QTimer::singleShot(0, service, [service] { service->startDownload(); });
            } else {
                QCoreApplication::exit(3);
            }
            break;
        case zeq::UpdateService::Ready:
            say("state ready");
            QTimer::singleShot(0, service, [service] {
                if (!zeq::installUpdateAndQuit(service, nullptr)) QCoreApplication::exit(4);
            });
            break;
        case zeq::UpdateService::UpToDate:
        case zeq::UpdateService::Disabled:
            QCoreApplication::exit(5);
            break;
        default:
            break;
        }
    });
    // Nobody reads a warning box here: close it so a failure ends the run.
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [] {
        if (QWidget* box = QApplication::activeModalWidget()) box->close();
    });
    closer.start(100);
    QTimer::singleShot(0, service, [service] { service->checkForUpdates(); });
    return QApplication::exec();
}
