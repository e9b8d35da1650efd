#pragma once

// Streams the live hand frames (and in whole-body mode the body pose) to one
// UDP target. At 120 Hz or less every frame a hand thread publishes is queued
// and sent once, unchanged (the direct path); above 120 Hz, and in
// whole-body mode at any rate, the send thread runs a paced loop that
// resamples the newest frame of each hand from the controller's double
// buffers. Every socket write happens on the coordinator's own send thread.

#include <zeq/hand_frame_double_buffer.h>
#include <zeq/hand_frame_snapshot.h>
#include <zeq/i_output_coordinator.h>
#include <zeq/output_frame.h>
#include <zeq/output_settings.h>
#include <zeq/udp_packets.h>

#include <QDeadlineTimer>
#include <QHostAddress>
#include <QString>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

class QThread;
class QUdpSocket;
class QSocketNotifier;

namespace zeq {

class OutputResampler;
class RecordService;

class OutputCoordinator : public IOutputCoordinator {
    Q_OBJECT

public:
    // Steady-clock nanoseconds; the paced loop and the resampler read time
    // only through it.
    using SteadyClockNs = std::int64_t (*)();

    static constexpr int kDirectPathMaxHz = 120;
    static constexpr int kMaxSendHz = 240;
    static constexpr int kDefaultSendHz = 120;
    static constexpr quint16 kDefaultPort = 15001;
    static constexpr int kDirectQueueSlots = 16;
    static constexpr int kStopWaitMs = 5000;

    explicit OutputCoordinator(QObject* parent = nullptr, SteadyClockNs clock = nullptr);
    ~OutputCoordinator() override;

    void setFrameSource(const HandFrameDoubleBuffer* buffers) override;
    void setLiveFrameHold(const std::atomic<bool>* hold) override;

    void pushHandFrame(const HandFrameSnapshot& snap) override;
    void feedRecorders(const HandFrameSnapshot& snap) override;

    void setUdpTarget(const QString& host, int port) override;
    void setUdpMode(int mode) override;
    int udpMode() const;
    void setExportCoordFrame(int frame) override;
    int exportCoordFrame() const { return exportCoordFrame_.load(); }
    void setUdpSendHz(int hz) override;
    int udpSendHz() const { return sendHz_.load(); }
    void setUdpEnabled(bool on) override;

    void setStorageDirectory(const QString& folder) override;
    void setRecordFileFormat(int format) override;
    void setRecording(bool on) override;
    bool isRecordingSwitchedOn() const override { return recordingRequested_.load(); }
    bool isRecording() const override;
    bool isSessionBeingWritten(const QString& folder) const override;
    bool waitForSessionClosed(const QString& folder, int timeoutMs) override;
    qint64 recordedFrameCount() const override;
    RecordService* csvRecorder() const { return csvRecorder_; }
    RecordService* bvhRecorder() const { return bvhRecorder_; }

    void resetSession() override;
    // connection: the tracker service's eight connection bytes, in memory order.
    void setBodyFrame(const float positions[64][3], const float rotations[64][4], quint64 stampNs,
                      const quint8 buttons[2], const float sticks[4], const quint64* connection) override;
    void clearBodyFrame() override;

    std::uint64_t packetsSent() const { return packetsSent_.load(); }
    std::uint64_t sendFailures() const { return sendFailures_.load(); }
    std::uint64_t framesQueued() const { return framesQueued_.load(); }
    std::uint64_t backlogDrops() const { return backlogDrops_.load(); }
    OutputCounters counters() const override {
        return {packetsSent(), sendFailures(), framesQueued(), backlogDrops()};
    }
    bool endThreads(int waitMs) override;

protected:
    // Runs task on the send thread after everything posted before it and
    // wakes a paced wait so that it runs promptly. Diagnostics and tests use
    // it to observe or hold the send thread.
    void postToSendThread(std::function<void()> task);

private:
    std::array<RecordService*, 2> recorders() const;
    RecordService* chosenRecorder() const;
    bool isBusyRecording() const;

    // Send thread.
    void startSendThread();
    // False (the thread kept) when it still runs at the deadline.
    bool stopSendThread(const QDeadlineTimer& deadline);
    void onSendThreadStarted();
    void onSendThreadFinished();
    bool usePacedLoop() const;
    void startTicking();
    void tick();
    void waitAndRepost();
    bool sleepFor(std::int64_t delayNs);
    void sendStep();
    void drainQueue();
    void resampleAndSend();
    void sendSnapshot(const HandFrameSnapshot& snap, bool resampled);
    void writePacket(const OutputFrame& frame, bool resampled);
    void sendBodyPacket();
    void writeDatagram(const std::uint8_t* data, std::size_t size, const QHostAddress& address, quint16 port);
    void clearStreamingState();
    bool onSendThread() const;
    bool holdingLiveFrames() const;
    void wakeSendThread();

    const HandFrameDoubleBuffer* frameSource_ = nullptr;
    const std::atomic<bool>* playbackFlag_ = nullptr;
    SteadyClockNs clock_;
    std::atomic<bool> udpEnabled_{false};
    std::atomic<int> sendHz_{kDefaultSendHz};
    std::atomic<int> exportCoordFrame_{1};
    std::atomic<bool> recordingRequested_{false};
    int recordFileFormat_ = 0;  // 1 BVH, anything else CSV
    RecordService* csvRecorder_ = nullptr;  // child
    RecordService* bvhRecorder_ = nullptr;  // child

    mutable std::mutex settingsMutex_;  // udpMode_, the target, bodyFrame_
    int udpMode_ = 0;
    QHostAddress targetAddress_{QHostAddress::LocalHost};
    quint16 targetPort_ = kDefaultPort;

    QThread* sendThread_ = nullptr;
    QObject* sendContext_ = nullptr;
    QUdpSocket* socket_ = nullptr;
    QSocketNotifier* drainNotifier_ = nullptr;
    // Hand threads ring it to start a drain: a write to an eventfd costs no
    // allocation, unlike a posted call.
    int drainEventFd_ = -1;
    std::int64_t sendPeriodNs_ = 1'000'000'000 / kDefaultSendHz;
    std::int64_t nextDeadlineNs_ = 0;
    std::atomic<bool> stopRequested_{false};
    bool ticking_ = false;

    // Wakes the paced wait for posted work (reset, settings, stop).
    std::mutex wakeMutex_;
    std::condition_variable wakeCondition_;
    bool wakePending_ = false;

    std::mutex queueMutex_;  // the direct queue and drainPending_
    HandFrameSnapshot directQueue_[kDirectQueueSlots];
    int queueWriteIndex_ = 0;
    int queueCount_ = 0;
    bool drainPending_ = false;
    HandFrameSnapshot drained_;  // send thread's own copy of the frame being sent

    std::unique_ptr<OutputResampler> resampler_;  // send thread
    BodyOutputFrame bodyFrame_;

    std::atomic<std::uint64_t> packetsSent_{0};
    std::atomic<std::uint64_t> sendFailures_{0};
    std::atomic<std::uint64_t> framesQueued_{0};
    std::atomic<std::uint64_t> backlogDrops_{0};
};

}  // namespace zeq
