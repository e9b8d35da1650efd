#pragma once

// The controller's view of the UDP sender and the session recorders. The
// frame intake (pushHandFrame, feedRecorders) is called from the hand
// threads; everything else on the GUI thread.

#include <zeq/hand_frame_double_buffer.h>
#include <zeq/hand_frame_snapshot.h>
#include <zeq/output_counters.h>

#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>

namespace zeq {

class IOutputCoordinator : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;
    ~IOutputCoordinator() override;

    // Once, at construction of the controller: its two frame buffers (left,
    // then right) for the resampler, and its live-frame hold flag, which the
    // coordinator only reads (nothing is sent while it is set).
    virtual void setFrameSource(const HandFrameDoubleBuffer* buffers) = 0;
    virtual void setLiveFrameHold(const std::atomic<bool>* hold) = 0;

    // Hand threads.
    virtual void pushHandFrame(const HandFrameSnapshot& snap) = 0;
    virtual void feedRecorders(const HandFrameSnapshot& snap) = 0;

    virtual void setUdpTarget(const QString& host, int port) = 0;
    virtual void setUdpMode(int mode) = 0;
    virtual void setExportCoordFrame(int frame) = 0;
    virtual void setUdpSendHz(int hz) = 0;
    virtual void setUdpEnabled(bool on) = 0;
    virtual void setStorageDirectory(const QString& folder) = 0;
    virtual void setRecordFileFormat(int format) = 0;
    virtual void setRecording(bool on) = 0;
    // Whether the record switch is still on: false after a refused start and
    // once a session that was switched on has ended by itself (its folder
    // could not be made, a write failed). A coordinator whose recordings
    // start at once and never fail may leave it to isRecording.
    virtual bool isRecordingSwitchedOn() const { return isRecording(); }
    virtual bool isRecording() const = 0;
    // Whether folder is the session of a CSV recording whose files are not
    // closed yet: one switched off that still writes its last rows, one that
    // ended on a write error and is still closing them, one just started
    // whose start has not been reported. Only such a folder can be read
    // half-written; a BVH session is never played back. A coordinator that
    // writes no files has none.
    virtual bool isSessionBeingWritten(const QString& folder) const {
        (void)folder;
        return false;
    }
    // Waits, at most timeoutMs, until that recording has closed its files;
    // false when it has not by then. True at once for any other folder.
    virtual bool waitForSessionClosed(const QString& folder, int timeoutMs) {
        (void)folder;
        (void)timeoutMs;
        return true;
    }
    virtual qint64 recordedFrameCount() const = 0;
    // Any thread; from another thread the caller waits for it.
    virtual void resetSession() = 0;
    virtual void setBodyFrame(const float positions[64][3], const float rotations[64][4],
                              quint64 stampNs, const quint8 buttons[2], const float sticks[4],
                              const quint64* connectionFlags) = 0;
    virtual void clearBodyFrame() = 0;
    // Any thread. A sender that counts nothing reports zeros.
    virtual OutputCounters counters() const { return {}; }
    // Program exit: ends the recordings (their queued rows written and
    // their files closed) and the sender, waiting for all of their threads
    // together at most waitMs. False when one still runs: the coordinator
    // must then not be destroyed. A coordinator without threads has ended.
    virtual bool endThreads(int waitMs) {
        (void)waitMs;
        return true;
    }

signals:
    void statusMessage(QString msg);
    void recordingStarted();
    void recordingFinished(int rowCount);
};

}  // namespace zeq
