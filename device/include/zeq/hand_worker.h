#pragma once

// One glove on one serial port, living in its own hand thread: opens the
// port, learns the glove and its magnetic parameters, sets up the pose
// runtime and the hand IK, then decodes and solves every frame and publishes
// it as a HandFrameSnapshot.
//
// Threads: the worker lives in its hand thread and every slot runs there.
// Other threads may only call requestStop(), the two display switches and
// setPeriodicTimeSyncEnabled(), and post queued invocations; direct writes
// (setUserName and the option flags) are for the time between construction
// and the start of the thread.

#include <zeq/axis_map.h>
#include <zeq/hand_frame_snapshot.h>
#include <zeq/hand_id.h>

#include <zelora_magsensor/output_record.h>
#include <zelora_magsensor/runtime.h>

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

Q_DECLARE_METATYPE(zelora_magsensor::MagInterfOptions)

class QextSerialPort;
class QTimer;
struct zq_ik_context;

namespace zeq {

class CalibCaptureBuffer;
struct GloveSetup;
struct HardwareDeviceInfo;
class RawDump;
namespace fw {
class SerialIo;
}

// Per-finger magnetic-disturbance detector: turns each finger's solve
// quality into the disturbed flag the hand IK blends out. Times in seconds.
struct DisturbanceThresholds {
    float lowQuality = 0.6f;        // below: bad at once
    float moderateQuality = 0.75f;  // below for moderateFrames frames in a row: bad
    int moderateFrames = 5;
    float recoverQuality = 0.8f;    // above for recoverTimeS: a confirmed finger recovers
    double confirmTimeS = 0.04;     // bad frames for this long confirm the flag
    double abortTimeS = 0.2;        // quiet this long releases an unconfirmed flag
    double recoverTimeS = 1.0;
};

struct FingerDisturbanceState {
    bool confirmed = false;
    bool suspect = false;  // the flag reported to the IK
    int moderateCount = 0;
    double suspectTime = 0.0;
    double recoverTime = 0.0;
    double quietTime = 0.0;
};

class DisturbanceDetector {
public:
    // One run per freshly solved frame; quality is the five finger values.
    void run(const float quality[kFingerSlotCount], std::int64_t nowNs);
    void reset();
    bool suspect(int finger) const { return fingers_[finger].suspect; }
    const FingerDisturbanceState& finger(int f) const { return fingers_[f]; }

    DisturbanceThresholds thresholds;

private:
    FingerDisturbanceState fingers_[kFingerSlotCount];
    std::int64_t lastNs_ = 0;
    bool hasLast_ = false;
};

class HandWorker : public QObject {
    Q_OBJECT

public:
    explicit HandWorker(HandId hand, QObject* parent = nullptr);
    ~HandWorker() override;

    // Any thread: asks a running start or frame batch to end early. Returns
    // the previous value.
    bool requestStop();

    // Display switches, written from any thread, read at the next solve.
    void setTrackPointsEnabled(bool on) { trackPointsEnabled_.store(on); }
    void setCoilRootEnabled(bool on) { coilRootEnabled_.store(on); }

    // Hand thread (or before the thread starts).
    void setUserName(const QString& name) { userName_ = name; }
    // The folder holding the "mlp" model folder: the running program's folder
    // unless set (tests start a worker as from another program folder).
    void setProgramFolder(const QString& folder) { programFolder_ = folder; }
    bool startTipCalibration();
    // Hand thread only (a blocking-queued call from elsewhere). While set,
    // every decoded frame is offered to the buffer; once the call with null
    // returns the worker no longer touches it.
    void setCalibCaptureBuffer(CalibCaptureBuffer* buffer) { calibCapture_ = buffer; }
    int tipCalibrationState() const;
    QString tipCalibrationMessage() const;

    // The hand the glove reported (the constructor's until then).
    int hand() const { return hand_.load(); }
    double headingTrimDeg() const { return headingTrimDeg_; }
    bool magDisturbEnabled() const { return magDisturbEnabled_; }
    bool pinchEnabled() const { return pinchEnabled_; }
    const DisturbanceDetector& disturbanceDetector() const { return detector_; }
    const zelora_magsensor::MagInterfOptions& magInterfOptions() const { return magInterfOptions_; }

    // Hand thread: pauses the stream, asks the glove for its boards'
    // versions, serial numbers and fault bits, and resumes the stream when it
    // was on. Blocks the thread for up to about ten seconds. `error` may be
    // null; it is cleared on success.
    bool queryHardwareInfo(HardwareDeviceInfo* out, QString* error);

    // Hand thread: lends the open port to `job` with the frame loop paused,
    // then resumes streaming when it streamed before (the glove's stream
    // start sent again only with resumeStreaming), or ends the session when
    // the job left the port closed. `error` may be null; cleared on success.
    bool runExclusiveSerial(const std::function<void(fw::SerialIo&)>& job, bool resumeStreaming,
                            QString* error);

    static void setPeriodicTimeSyncEnabled(bool on);

signals:
    void statusMessage(QString msg);
    void paramsReady(QStringList paths, bool leftHand);
    void streamingStarted();
    void frameReady(zeq::HandFrameSnapshot snap);
    void failed(QString error);
    void finished();
    void coilRootPoseReady(int handIndex, float x, float y, float z, float qw, float qx, float qy,
                           float qz);

public slots:
    void start(QString port, int baud);
    void stop();
    void setEnableZupt(bool enable);
    void setEnablePureMag(bool enable);
    void setMagInterfOptions(zelora_magsensor::MagInterfOptions options);
    void setPinchEnabled(bool enable);
    void setMagDisturbEnabled(bool enable);
    bool recreateIk();
    void setHeadingTrimDeg(double deg);
    // Copies every byte read from the glove into <serial>_<stamp>_<hand>.bin
    // in `dir`; returns that path, or empty when not streaming or the file
    // cannot be written.
    QString startRawDump(QString dir, QString stamp);
    // Ends teeing; the writer drains what is queued and ends by itself.
    void stopRawDump();

private slots:
    void onReadyRead();
    void onPortLost();

private:
    QString letter() const;
    bool prepareGlove(GloveSetup* setup, QString* error);
    bool setUpRuntime(const QStringList& paths, bool leftHand, const QString& entryLetter, QString* error);
    bool createIk(bool leftHand, QString* error);
    void adoptDisturbGates();
    void startStream();
    void closeSession();
    void finish();
    void drainPort();

    void readBatch();
    void processRecords(std::int64_t batchStartNs, std::uint8_t perfFlags);
    void solveFresh(const zelora_magsensor::FrameOutput& record, HandFrameSnapshot& snap,
                    bool timeIk, std::uint64_t* ikUs);
    void carryLastSolved(HandFrameSnapshot& snap) const;

    void prepareCoilRoot();
    void recomputeCoilRoot();

    // Identity and session.
    std::atomic<int> hand_;
    QString userName_;
    QString programFolder_;
    QString txSerialText_;
    std::atomic<bool> stopping_{false};
    std::unique_ptr<RawDump> rawDump_;
    bool finishedEmitted_ = false;
    bool streaming_ = false;
    QextSerialPort* port_ = nullptr;
    QTimer* pollTimer_ = nullptr;
    zelora_magsensor::Runtime* runtime_ = nullptr;
    zq_ik_context* ik_ = nullptr;
    AxisMap axisMap_;
    bool ikRightHand_ = true;
    bool skipIk_ = false;

    // Options (persist across starts).
    bool enableZupt_ = true;
    bool enablePureMag_ = false;
    zelora_magsensor::MagInterfOptions magInterfOptions_;
    bool pinchEnabled_ = true;
    bool magDisturbEnabled_ = true;
    double headingTrimDeg_ = 0.0;

    // Frame loop.
    bool inReadLoop_ = false;
    bool readPending_ = false;
    QByteArray readBuffer_;
    std::vector<zelora_magsensor::FrameOutput> records_;
    CalibCaptureBuffer* calibCapture_ = nullptr;
    std::uint64_t bytesRead_ = 0;
    std::uint64_t framesEmitted_ = 0;
    std::atomic<bool> trackPointsEnabled_{false};
    std::atomic<bool> coilRootEnabled_{false};
    HandFrameSnapshot lastSolved_;
    bool lastSolvedIkValid_ = false;
    DisturbanceDetector detector_;

    // Coil root: the magnetic source in the hand model frame.
    double baseRpyDeg_[3] = {0, 0, 0};
    double basePos_[3] = {0, 0, 0};
    double sourceRotation_[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};  // row-major, columns Rs * e_i
    bool coilRootReady_ = false;
    float coilRootPos_[3] = {0, 0, 0};
    float coilRootQuat_[4] = {1, 0, 0, 0};
};

}  // namespace zeq
