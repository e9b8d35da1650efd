#pragma once

// The guided hand calibration as the application controller drives it. GUI
// thread.

#include <zeq/hand_id.h>

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

namespace zeq {

class HandWorker;

// Set once by the application controller; called on the GUI thread.
struct CalibHooks {
    std::function<HandWorker*(HandId)> workerFor;  // the live worker or null
    std::function<bool(HandId)> isStreaming;
    std::function<void(bool)> busyChanged;  // a calibration started (true) or ended
    std::function<void()> calibrationSaved;  // a solve wrote the user's profile
};

class ICalibSessionController : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;
    ~ICalibSessionController() override;

    virtual void setHooks(CalibHooks hooks) = 0;
    virtual bool startBaseCalibration(HandId hand, const QString& userName, QString* error) = 0;
    virtual bool startPinchCalibration(HandId hand, const QString& userName, QString* error) = 0;
    virtual void cancel() = 0;
    // Program exit: cancels what runs, then waits up to waitMs in all for
    // the threads the calibration started. Returns the names of those still
    // running; the controller must not be destroyed under any of them. One
    // without threads of its own only cancels.
    virtual QStringList endThreadsForExit(int waitMs);

signals:
    void calibProgress(QString line);
    void calibFinished(zeq::HandId hand, bool ok, QString message, bool user_cancelled);
    void calibRecordStatus(QString line);
    void calibGuideChanged(QString gesture_name, QString title_cn, QString instruction_cn,
                           QString media_path, QString status_line, bool active,
                           bool user_cancelled);
    void logMessage(QString line);
};

}  // namespace zeq
