// Runs the application's start-up with a window that records two gloves and
// then has itself closed: the close tests run it as a subprocess and read its
// output. Once both hands' rows are being written it prints "recording"; with
// --hold-left the left hand's thread is first held in a job for good (a
// worker that never comes back to its stop), and the right hand's end is
// printed as "right hand ended" from its own thread; with --close the window
// then closes as the user's close does, otherwise the test sends signals.
// With --calibrate it records nothing: it calibrates the right hand instead,
// printing each gesture the guide shows as "gesture NAME" for the test to
// have the right glove play and each of the solve's progress lines as
// "progress LINE", and prints "solving" (and closes with --close) five
// seconds into the solve of the finger lengths; with --hold-solve the solve's
// thread is first set to be held for good as it ends (a solve that never
// comes back from its stop). With --watch-exit-path, for a test that takes
// the display away: the window attaches a view of its own, whose thread it
// holds inside the view once "recording" is printed ("view thread held"),
// and which prints "frame reached the view during the exit path" if it is
// reached inside exit(); and the window's maker makes a function-local static
// object whose destruction prints "a static made with the window was
// destroyed".
//   close_probe --left PORT --right PORT --storage DIR [--hold-left] [--calibrate [--hold-solve]]
//               [--close] [--watch-exit-path]
#include "probe_session_support.h"

#include <zeq/app_controller.h>
#include <zeq/app_shell.h>
#include <zeq/hand_viz_sink.h>
#include <zeq/hand_worker.h>
#include <zeq/worker_call.h>

#include <calibsim/capture_gate.h>
#include <qttestutil/hang_guard.h>
#include <qttestutil/thread_gate.h>

#include <QThread>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

namespace {

constexpr int kRowsBeforeClose = 240;  // 2 s of both hands at 120 Hz
constexpr int kPollMs = 50;
constexpr int kIntoTheSolveMs = 5000;
constexpr auto kHoldLimit = std::chrono::milliseconds(6 * qttestutil::kHangMs);

struct Options {
    QString left;
    QString right;
    QString storage;
    bool holdLeft = false;
    bool calibrate = false;
    bool holdSolve = false;
    bool close = false;
    bool watchExitPath = false;
};

void say(const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

void say(const QString& line) { say(line.toUtf8().constData()); }

// Never opened: the held thread stays held until the process ends.
qttestutil::ThreadGate heldForGood;

// Set by a handler registered after the start-up's own: exit() runs it first,
// so it marks the start of the program's end inside exit().
std::atomic<bool> exitPathBegun{false};

extern "C" void markExitPath() { exitPathBegun.store(true); }

// The view the controller feeds. Inside exit() the real one may already be
// gone: once the exit has begun, nothing may reach it. Armed, it holds the
// view thread inside its next attitude until the exit has begun and the view
// was taken away, or, not taken, the hands have ended: a frame being handed
// over as the exit begins. Taking the view waits for that frame, so the
// hands cannot end first; if they do, the exit went on with the view in use.
// That, and any call that reaches it in the exit while it is still the
// controller's view, is printed. A hand thread's repaint request already past
// the controller's look at its view may land after that look: the hub's own
// session check ends those, so they are not counted.
class ExitPathViewWatch final : public zeq::HandVizSink {
public:
    explicit ExitPathViewWatch(zeq::AppController& controller) : controller_(controller) {}

    void holdTheViewThread() { holdArmed_.store(true); }
    // From each hand's own thread as it ends.
    void onHandEnded() { handsEnded_.fetch_add(1); }

    void setAhrsOrientation(int, char, bool, bool, const QQuaternion&) override {
        reached();
        if (!holdArmed_.load() || held_.exchange(true)) return;
        say("view thread held");
        // Not for good: a display never lost fails the test, not the machine.
        const auto until = std::chrono::steady_clock::now() + kHoldLimit;
        while (!exitPathBegun.load() || (controller_.vizSink() == this && handsEnded_.load() < 2)) {
            if (std::chrono::steady_clock::now() > until) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        reached();
    }
    void onPlaybackFrame(const zeq::HandFrameSnapshot&) override { reached(); }
    void applyViewConfig(const QString&, bool, bool, bool, const QString&, double, const QString&,
                         const QString&, const QString&, bool) override {
        reached();
    }
    void setForearmPose(char, bool, bool, const QVector3D&, const QQuaternion&, const QVector3D&,
                        const QVector3D&, bool) override {
        reached();
    }
    void setBodyJoints(bool, const std::vector<QVector3D>&, const std::vector<int>&,
                       const std::vector<QString>&, const std::vector<QQuaternion>&) override {
        reached();
    }
    void clearFrames() override { reached(); }
    void setEmbedVisible(bool) override { reached(); }

private:
    void reached() {
        if (!exitPathBegun.load() || controller_.vizSink() != this || told_.exchange(true)) return;
        std::fprintf(stderr, "frame reached the view during the exit path\n");
        std::fflush(stderr);
    }

    zeq::AppController& controller_;
    std::atomic<bool> holdArmed_{false};
    std::atomic<bool> held_{false};
    std::atomic<int> handsEnded_{0};
    std::atomic<bool> told_{false};
};

// Made by the window's maker, between the start-up's two registrations of its
// exit handler.
struct MadeWithTheWindow {
    ~MadeWithTheWindow() {
        std::printf("a static made with the window was destroyed\n");
        std::fflush(stdout);
    }
};

class CloseProbeWindow : public QWidget {
public:
    CloseProbeWindow(zeq::AppController& controller, Options options)
        : controller_(controller), options_(std::move(options)) {
        setAttribute(Qt::WA_DontShowOnScreen);
        connect(&controller_, &zeq::AppController::csvRecordProgress, this,
                [this](bool recording, int frames) { onProgress(recording, frames); });
    }

protected:
    void showEvent(QShowEvent*) override {
        if (started_) return;
        started_ = true;
        if (options_.watchExitPath) {
            controller_.attachVizSink(&viewWatch_);
            controller_.setVizVisible(true);
            controller_.setAhrsFollow(true);
        }
        apptest::startTwoGloveSession(controller_, options_.left, options_.right, options_.storage);
        auto* poll = new QTimer(this);
        connect(poll, &QTimer::timeout, this, [this, poll] {
            if (apptest::bothHandsStream(controller_)) {
                poll->stop();
                if (options_.watchExitPath) watchHandsEnd();
                if (options_.calibrate) {
                    startCalibration();
                } else {
                    controller_.setRecording(true);
                }
            }
        });
        poll->start(kPollMs);
    }

private:
    void watchHandsEnd() {
        for (const zeq::HandId hand : {zeq::LeftHand, zeq::RightHand}) {
            zeq::HandWorker* worker = controller_.handWorker(hand);
            if (worker == nullptr) continue;
            connect(worker, &zeq::HandWorker::finished, worker,
                    [watch = &viewWatch_] { watch->onHandEnded(); }, Qt::DirectConnection);
        }
    }

    void startCalibration() {
        zeq::HandWorker* worker = controller_.handWorker(zeq::RightHand);
        if (worker == nullptr) {
            say("no right hand to calibrate");
            return;
        }
        // Each capture lasts until the glove has delivered what it needs,
        // however slowly a loaded machine lets it stream.
        connect(worker, &zeq::HandWorker::frameReady, worker, [frames = frames_] { ++*frames; },
                Qt::DirectConnection);
        gate_ = std::make_unique<calibsim::CaptureFrameGate>([frames = frames_] { return frames->load(); });
        connect(&controller_, &zeq::AppController::calibRecordStatus, this,
                [this](const QString& line) { gate_->onRecordStatus(line); });
        connect(&controller_, &zeq::AppController::calibProgress, this, [this](const QString& line) {
            say(QStringLiteral("progress ") + line);
            // The finger lengths: the longest stage, solving while the guide
            // goes on to the thumb.
            if (solving_ || line != QStringLiteral("正在计算四指长度…")) return;
            solving_ = true;
            // Past the stage's first checks, into its solving.
            QTimer::singleShot(kIntoTheSolveMs, this, [this] {
                if (options_.holdSolve && !holdSolveThread()) return;
                say("solving");
                if (options_.close) close();
            });
        });
        connect(&controller_, &zeq::AppController::calibGuideChanged, this,
                [this](const QString& gesture) {
                    if (gesture.isEmpty() || gesture == gesture_) return;
                    gesture_ = gesture;
                    say(QStringLiteral("gesture ") + gesture);
                });
        connect(&controller_, &zeq::AppController::calibFinished, this,
                [](zeq::HandId, bool, const QString& message) {
                    say(QStringLiteral("calibration ended: ") + message);
                });
        QString error;
        if (!controller_.startGuidedCalibration(1, &error)) say(QStringLiteral("calibration refused: ") + error);
    }

    // The calibration's solve thread tells its end from its own thread.
    bool holdSolveThread() {
        for (QThread* thread : controller_.findChildren<QThread*>()) {
            QObject* owner = thread->parent();
            if (owner == nullptr || !owner->inherits("zeq::ICalibSessionController")) continue;
            heldForGood.close();
            connect(thread, &QThread::finished, thread, [] { heldForGood.pass(); },
                    Qt::DirectConnection);
            return true;
        }
        say("no calibration solve thread to hold");
        return false;
    }

    void onProgress(bool recording, int frames) {
        if (!recording || frames < kRowsBeforeClose || done_) return;
        done_ = true;
        if (options_.holdLeft) {
            zeq::HandWorker* held = controller_.handWorker(zeq::LeftHand);
            zeq::HandWorker* other = controller_.handWorker(zeq::RightHand);
            if (held == nullptr || other == nullptr) {
                say("no worker to hold");
                return;
            }
            connect(
                other, &zeq::HandWorker::finished, other, [] { say("right hand ended"); },
                Qt::DirectConnection);
            heldForGood.close();
            zeq::postToWorker(held, [] { heldForGood.pass(); });
            if (!heldForGood.waitUntilHeld()) {
                say("the left hand was not held");
                return;
            }
        }
        say("recording");
        if (options_.watchExitPath) viewWatch_.holdTheViewThread();
        if (options_.close) close();
    }

    zeq::AppController& controller_;
    Options options_;
    ExitPathViewWatch viewWatch_{controller_};
    bool started_ = false;
    bool done_ = false;
    // Shared with the hand's thread, which may outlive the window.
    std::shared_ptr<std::atomic<long>> frames_ = std::make_shared<std::atomic<long>>(0);
    std::unique_ptr<calibsim::CaptureFrameGate> gate_;
    QString gesture_;
    bool solving_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const auto is = [&](const char* name) { return std::strcmp(argv[i], name) == 0; };
        const auto next = [&] {
            return i + 1 < argc ? QString::fromLocal8Bit(argv[++i]) : QString();
        };
        if (is("--left"))
            options.left = next();
        else if (is("--right"))
            options.right = next();
        else if (is("--storage"))
            options.storage = next();
        else if (is("--hold-left"))
            options.holdLeft = true;
        else if (is("--calibrate"))
            options.calibrate = true;
        else if (is("--hold-solve"))
            options.holdSolve = true;
        else if (is("--close"))
            options.close = true;
        else if (is("--watch-exit-path"))
            options.watchExitPath = true;
    }
    return zeq::runApplication(argc, argv, [options](zeq::AppController& controller) {
        if (options.watchExitPath) {
            static MadeWithTheWindow madeWithTheWindow;
            // Run from the event loop: registered after the start-up's own.
            QTimer::singleShot(0, [] { std::atexit(&markExitPath); });
        }
        return std::make_unique<CloseProbeWindow>(controller, options);
    });
}
