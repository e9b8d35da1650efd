#pragma once

// Leads one hand of the logged-in user through the guided gesture steps,
// captures each step from the live hand worker, saves it as an NPZ capture
// and drives the solve worker, then has the live hand IK rebuilt from the
// new profile. GUI thread only; one calibration at a time.

#include <zeq/calib_steps.h>
#include <zeq/i_calib_session_controller.h>

#include <QDeadlineTimer>
#include <QPointer>
#include <QString>

#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class QThread;
class QTimer;

namespace zeq {

class CalibCaptureBuffer;
class CalibSolveWorker;

class CalibSessionController final : public ICalibSessionController {
    Q_OBJECT

public:
    explicit CalibSessionController(QObject* parent = nullptr);
    ~CalibSessionController() override;

    void setHooks(CalibHooks hooks) override { hooks_ = std::move(hooks); }
    bool startBaseCalibration(HandId hand, const QString& userName, QString* error) override;
    bool startPinchCalibration(HandId hand, const QString& userName, QString* error) override;
    void cancel() override;
    QStringList endThreadsForExit(int waitMs) override;

    bool isBusy() const { return busy_; }

private slots:
    void onCaptureSaved(bool ok, QString path, QString error, QString gesture, QString title);

private:
    enum class Phase { Idle = 0, Preparing = 1, Capturing = 2, Saving = 3 };

    void setBusy(bool value);
    HandWorker* liveWorker() const;
    void detachCaptureBuffer();
    void watchCaptureHand(HandWorker* worker);
    void unwatchCaptureHand();
    bool captureHandStopped() const;
    void dropCaptureBuffer();
    void joinSaveThread();
    bool waitForSaveThread(const QDeadlineTimer& deadline);
    void stopRun(bool joinSave);
    void resetGuideCache();
    void clearGuide(const QString& status, bool userCancelled);
    void showGuide(int step, const QString& status, bool active);
    void emitStatus(const QString& status);
    void ensureSolveThread();
    bool beginSteps(HandId hand, QString* error);
    void onStepTimer();
    void startCapture();
    void guidedRecordStopAndWrite();
    void advanceStep();
    void startPinchSolve();
    void onSolveProgress(const QString& line);
    void onSolveFinished(bool ok, const QString& message, bool tomlWritten);
    void abortCalibration(const QString& message);
    bool tipCalibrationDone(QString* message);
    bool queueRun(const std::function<bool()>& invoke);

    CalibHooks hooks_;
    bool busy_ = false;
    QThread* solveThread_ = nullptr;
    CalibSolveWorker* worker_ = nullptr;
    HandId hand_ = RightHand;
    QString userName_;
    Phase phase_ = Phase::Idle;
    const CalibStepTable* steps_ = nullptr;
    int stepIndex_ = 0;
    int prepRemaining_ = 0;
    int captureRemaining_ = 0;
    std::array<QString, 8> capturePaths_;
    std::unique_ptr<CalibCaptureBuffer> captureBuffer_;
    // Set on the hand thread the moment the capturing hand's worker ends, so
    // the capture's end sees a loss whose queued report has not arrived yet.
    std::shared_ptr<std::atomic<bool>> captureHandGone_;
    QMetaObject::Connection captureHandGoneMark_;
    QMetaObject::Connection captureHandGoneAbort_;
    QTimer* stepTimer_ = nullptr;
    std::thread saveThread_;
    // Marked by the save thread as its last act, so a wait for it can be
    // bounded; a std::thread alone can only be joined without a limit.
    struct SaveEnd {
        std::mutex mutex;
        std::condition_variable ended;
        bool done = false;
    };
    std::shared_ptr<SaveEnd> saveEnd_;
    bool aborted_ = false;
    bool capturesDone_ = false;
    bool userCancelled_ = false;
    bool liveSolveRunning_ = false;
    bool pinchMode_ = false;
    bool pinchSolveRunning_ = false;
    // Why the steps stopped while a solve was running; the calibration ends
    // with it rather than with the solve's answer to the cancel.
    QString abortReason_;
    int guideStep_ = -1;
    QString guideGesture_;
    QString guideTitle_;
    QString guideInstruction_;
    QString guideMedia_;
};

}  // namespace zeq
