// Runs the program's start-up with its real main window, brings it into one
// state with two gloves (the test's, on the given ports) and prints
// "ready WINDOW_ID" for the test to close the window from outside, as a
// window manager's close button does. Before that, "streaming" once both
// hands stream (the glove-lost state waits there for the test to cut the
// right glove off). With --recording the hands' rows are being recorded
// before the state is entered. With --watch-exit-path a line the controller
// logs after exit() began is printed as "the controller spoke during the exit
// path: LINE".
//   close_states_probe --state NAME --left PORT --right PORT --storage DIR [--recording]
//                      [--watch-exit-path]
// States: streaming, recording, playback, about, file-dialog,
// calibration-guide, raw-dump, glove-lost.
#include "probe_session_support.h"

#include <zeq/app_controller.h>
#include <zeq/app_shell.h>
#include <zeq/main_window.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

namespace {

constexpr int kPollMs = 50;
constexpr int kRecordedRows = 120;

struct Options {
    QString state;
    QString left;
    QString right;
    QString storage;
    bool recording = false;
    bool watchExitPath = false;
};

void say(const QString& line) {
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

// Set by a handler registered after the start-up's own: exit() runs it first,
// so it marks the start of the program's end inside exit().
std::atomic<bool> exitPathBegun{false};

extern "C" void markExitPath() { exitPathBegun.store(true); }

// The window shows what the controller says, with Qt's fonts and text
// caches; inside exit() those may be gone, so nothing said may reach a slot.
void watchTheExitPath(zeq::AppController& controller) {
    // Run from the event loop: registered after the start-up's own.
    std::atexit(&markExitPath);
    const auto spoke = [](const QString& line) {
        if (!exitPathBegun.load()) return;
        std::fprintf(stderr, "the controller spoke during the exit path: %s\n",
                     line.toUtf8().constData());
        std::fflush(stderr);
    };
    QObject::connect(&controller, &zeq::AppController::logMessage, &controller, spoke);
    QObject::connect(&controller, &zeq::AppController::calibProgress, &controller, spoke);
}

bool topLevelShown(const char* className) {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->isVisible() && w->inherits(className)) return true;
    }
    return false;
}

// Steps the window into the asked state, one condition at a time.
class StateDriver : public QObject {
public:
    StateDriver(QWidget* window, zeq::AppController& controller, Options options)
        : QObject(window), window_(window), controller_(controller), options_(std::move(options)) {
        connect(&controller_, &zeq::AppController::logMessage, this, [this](const QString& line) {
            if (line.contains(QStringLiteral("手套断开"))) gloveLost_ = true;
        });
        connect(&controller_, &zeq::AppController::csvRecordProgress, this,
                [this](bool recording, int frames) {
                    recordedRows_ = recording ? frames : recordedRows_;
                });
        auto* poll = new QTimer(this);
        connect(poll, &QTimer::timeout, this, [this] { step(); });
        poll->start(kPollMs);
        startSession();
    }

private:
    using Condition = std::function<bool()>;

    void startSession() {
        apptest::startTwoGloveSession(controller_, options_.left, options_.right, options_.storage);
        waitFor([this] { return apptest::bothHandsStream(controller_); }, [this] { onStreaming(); });
    }

    void onStreaming() {
        say(QStringLiteral("streaming"));
        if (!options_.recording) {
            enterState();
            return;
        }
        controller_.setRecording(true);
        waitFor([this] { return recordedRows_ >= kRecordedRows; }, [this] { enterState(); });
    }

    void enterState() {
        const QString& s = options_.state;
        if (s == QLatin1String("streaming")) {
            ready();
        } else if (s == QLatin1String("glove-lost")) {
            waitFor([this] { return gloveLost_; }, [this] { ready(); });
        } else if (s == QLatin1String("recording")) {
            controller_.setRecording(true);
            waitFor([this] { return recordedRows_ >= kRecordedRows; }, [this] { ready(); });
        } else if (s == QLatin1String("playback")) {
            controller_.setRecording(true);
            waitFor([this] { return recordedRows_ >= kRecordedRows; }, [this] { playRecording(); });
        } else if (s == QLatin1String("about")) {
            if (auto* about =
                    window_->findChild<QAbstractButton*>(QStringLiteral("topAboutButton")))
                about->click();
            waitFor([] { return topLevelShown("zeq::AboutDialog"); }, [this] { ready(); });
        } else if (s == QLatin1String("file-dialog")) {
            // The transport bar's request for a session to play: the window
            // answers with its folder dialog, which runs its own loop.
            if (QObject* bar = window_->findChild<QObject*>(QStringLiteral("transportBar"))) {
                QMetaObject::invokeMethod(bar, "playbackSourceRequested", Qt::QueuedConnection);
            }
            waitFor([] { return topLevelShown("QFileDialog"); }, [this] { ready(); });
        } else if (s == QLatin1String("calibration-guide")) {
            QString error;
            if (!controller_.startGuidedCalibration(0, &error))
                say(QStringLiteral("calibration refused: ") + error);
            waitFor([] { return topLevelShown("zeq::CalibGuideDialog"); }, [this] { ready(); });
        } else if (s == QLatin1String("raw-dump")) {
            QString folder;
            QString error;
            if (controller_.startRawDump(&folder, &error))
                ready();
            else
                say(QStringLiteral("no raw dump: ") + error);
        } else {
            say(QStringLiteral("unknown state ") + s);
        }
    }

    void playRecording() {
        controller_.setRecording(false);
        const QStringList sessions =
            QDir(options_.storage).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        QString error;
        if (sessions.size() != 1 ||
            !controller_.enterPlayback(QDir(options_.storage).filePath(sessions.first()), &error)) {
            say(QStringLiteral("no playback: ") + error + sessions.join(' '));
            return;
        }
        controller_.playbackPlay();
        waitFor(
            [this] {
                return controller_.state().playbackPlaying && controller_.state().playbackIndex > 0;
            },
            [this] { ready(); });
    }

    void waitFor(Condition condition, std::function<void()> then) {
        condition_ = std::move(condition);
        then_ = std::move(then);
    }

    void step() {
        if (!condition_ || !condition_()) return;
        condition_ = nullptr;
        const auto then = std::move(then_);
        then();
    }

    void ready() { say(QStringLiteral("ready %1").arg(window_->winId())); }

    QWidget* window_;
    zeq::AppController& controller_;
    Options options_;
    int recordedRows_ = 0;
    bool gloveLost_ = false;
    Condition condition_;
    std::function<void()> then_;
};

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const char* name = argv[i];
        if (std::strcmp(name, "--recording") == 0) {
            options.recording = true;
            continue;
        }
        if (std::strcmp(name, "--watch-exit-path") == 0) {
            options.watchExitPath = true;
            continue;
        }
        if (i + 1 == argc) break;
        const QString value = QString::fromLocal8Bit(argv[++i]);
        if (std::strcmp(name, "--state") == 0) options.state = value;
        if (std::strcmp(name, "--left") == 0) options.left = value;
        if (std::strcmp(name, "--right") == 0) options.right = value;
        if (std::strcmp(name, "--storage") == 0) options.storage = value;
    }
    return zeq::runApplication(argc, argv, [options](zeq::AppController& controller) {
        std::unique_ptr<QWidget> window = zeq::makeMainWindow(controller);
        // Once shown: the driver's first step starts the session.
        QTimer::singleShot(0, window.get(), [w = window.get(), &controller, options] {
            if (options.watchExitPath) watchTheExitPath(controller);
            new StateDriver(w, controller, options);
        });
        return window;
    });
}
