#pragma once

// Runs the calibration library for one hand on its own QThread and stores
// the result as the user's hand profile. Each run slot occupies the thread
// until it ends and then emits exactly one `finished`; `notifyTake`,
// `requestCancel` and `prepareQueuedRun` are called directly from the GUI
// thread while a slot runs.

#include <QByteArray>
#include <QObject>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

struct zq_calib_ctx;

namespace zeq {

class CalibSolveWorker : public QObject {
    Q_OBJECT

public:
    explicit CalibSolveWorker(QObject* parent = nullptr);
    ~CalibSolveWorker() override;

    // Any thread, just before a run slot is queued: a cancel from an earlier
    // calibration is forgotten, and a cancel from now on stops the queued run
    // even when it arrives before the slot has started.
    void prepareQueuedRun();

public slots:
    void runLive(int hand_int, QString out_profile_path);
    void runPinch(int hand_int, QString profile_path, QString pinch_index, QString pinch_middle,
                  QString pinch_ring, QString pinch_pinky, double pinch_prefix_s);
    void run(int hand_int, QString open_static, QString fist_static, QString repeated_fist,
             QString thumb_motion, QString out_profile_path, double open_prefix_s, double fist_prefix_s,
             double repeated_prefix_s, double thumb_prefix_s, QString pinch_index = QString(),
             QString pinch_middle = QString(), QString pinch_ring = QString(),
             QString pinch_pinky = QString(), double pinch_prefix_s = 0.0);
    void notifyTake(QString gesture, QString abs_npz_path);
    void requestCancel();

signals:
    void progress(QString line);
    void finished(bool ok, QString message, bool toml_written);

private:
    struct StageResult {
        int code = 0;
        QString text;  // the exception's text, or the library's for this thread
    };

    void beginRun(bool clearTakes);
    bool waitForTake(const char* gesture, QByteArray* path);
    QByteArray* takeSlot(const QByteArray& gesture);

    StageResult callStage(zq_calib_ctx* context, const std::function<int()>& call) const;
    static QString composeStageError(const char* label, const StageResult& result);
    void publishContext(zq_calib_ctx* context);
    void releaseContext();
    bool saveResult(zq_calib_ctx* context, const QString& profilePath, bool carryHeadingTrim, QString* error);
    void finishAfterFinalize(const StageResult& finalize, const QString& profilePath, const QByteArray& backup,
                             bool carryHeadingTrim, const QString& successText);
    void fail(const QString& text);

    std::mutex ctxMutex_;  // held while cancelling and while the slot drops ctx_
    std::atomic<zq_calib_ctx*> ctx_{nullptr};
    std::atomic<bool> cancelFlag_{false};
    std::mutex takeMutex_;
    std::condition_variable takeReady_;
    QByteArray openStaticPath_;
    QByteArray fistStaticPath_;
    QByteArray repeatedFistPath_;
    QByteArray thumbMotionPath_;
    // Runs reserved by prepareQueuedRun and runs whose slot has started;
    // under takeMutex_.
    std::uint64_t queuedRuns_ = 0;
    std::uint64_t startedRuns_ = 0;
};

}  // namespace zeq
