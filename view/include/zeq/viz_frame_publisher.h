#pragma once

// Carries each glove's transmitter attitude to the 3-D view while AHRS
// follow is on. Frames themselves are not carried: the view reads them from
// the frame buffers when it paints. The attitude maths runs on the view
// thread, in a single-shot timer that a burst of frames starts once.

#include <zeq/i_viz_frame_publisher.h>

#include <QObject>

#include <atomic>
#include <cstdint>
#include <mutex>

class QTimer;

namespace zeq {

struct HandFrameSnapshot;

// (w, x, y, z) Hamilton product a ⊗ b, normalised; the identity when the
// product degenerates.
void quatMulNormalized(const double a[4], const double b[4], double out[4]);
// Yaw about z after pitch about y after roll about x, whole degrees.
void quatFromRollPitchYawDeg(int rollDeg, int pitchDeg, int yawDeg, double out[4]);

class VizFramePublisher final : public QObject, public IVizFramePublisher {
    Q_OBJECT
public:
    explicit VizFramePublisher(QObject* parent = nullptr);
    ~VizFramePublisher() override;

    void setLiveFrameHold(const std::atomic<bool>* hold) override;
    // A null sink detaches: when attach returns, no call of the old sink is
    // running on the view thread and none will start.
    void attach(HandFrameDoubleBuffer* buffers, HandVizSink* sink, QThread* viewThread) override;
    void schedule() override;
    void reset() override;
    void stop() override;
    void setHidden(bool hidden) override;
    void setVisible(bool visible) override;

    void setAhrsFollow(bool on) override;
    void setAhrsOffsets(int rollDeg, int pitchDeg, int yawDeg) override;
    void zeroAhrs() override;
    void resetAhrs() override;
    bool hasAhrs(int hand) const override;
    bool isAhrsZeroPending(int hand) const override;
    bool relativeAhrs(int hand, double* w, double* x, double* y, double* z) const override;
    void republishAhrs(int hand, int frameSeq) override;

private:
    void onDrainTimeout();
    bool drainHand(int hand, bool follow, std::uint64_t& handled);
    bool resetSince(std::uint64_t resets);
    bool publishAhrs(const HandFrameSnapshot& snapshot);
    void startTimer();
    void relativeLocked(int hand, const int offsets[3], double out[4]) const;
    void callSink(int frameSeq, int hand, bool active, bool zeroed, const double q[4]);

    std::atomic<const HandFrameDoubleBuffer*> frameSource_{nullptr};
    std::atomic<HandVizSink*> sink_{nullptr};
    // Lives in the view thread and dies when it finishes; cleared then.
    std::atomic<QTimer*> drainTimer_{nullptr};
    QMetaObject::Connection timerConnections_[2];
    std::atomic<const std::atomic<bool>*> playbackFlag_{nullptr};
    std::atomic<bool> viewHidden_{false};
    std::atomic<bool> viewVisible_{false};

    // Guards the drain cycle: whether one is due, what it has handled and
    // the resets that restart it.
    std::mutex scheduleMutex_;
    bool scheduled_ = false;
    std::uint64_t lastSeq_[2] = {0, 0};
    std::uint64_t resets_ = 0;

    // Held around every sink call, so that attach can wait out a running one.
    std::mutex sinkCallMutex_;

    mutable std::mutex ahrsMutex_;
    bool ahrsFollow_ = false;
    int offsetsDeg_[3] = {0, 0, 0};  // roll, pitch, yaw
    double currentQuat_[2][4] = {{1, 0, 0, 0}, {1, 0, 0, 0}};
    double referenceQuat_[2][4] = {{1, 0, 0, 0}, {1, 0, 0, 0}};
    bool hasAhrs_[2] = {false, false};
    bool ahrsZeroPending_[2] = {false, false};
    int lastFrameSeq_[2] = {-1, -1};
};

}  // namespace zeq
