#pragma once

// Carries the transmitter's attitude from the frame buffers to the 3-D view
// on the view thread. schedule() is called from the hand threads; the rest
// from the GUI thread.

#include <zeq/hand_frame_double_buffer.h>

#include <atomic>

class QThread;

namespace zeq {

class HandVizSink;

class IVizFramePublisher {
public:
    virtual ~IVizFramePublisher() = default;

    // Once, at construction of the controller: nothing is published while
    // the flag is set.
    virtual void setLiveFrameHold(const std::atomic<bool>* hold) = 0;
    // buffers: the controller's two (left, then right).
    virtual void attach(HandFrameDoubleBuffer* buffers, HandVizSink* sink,
                        QThread* viewThread) = 0;
    virtual void schedule() = 0;
    virtual void reset() = 0;
    virtual void stop() = 0;
    virtual void setHidden(bool hidden) = 0;
    virtual void setVisible(bool visible) = 0;

    virtual void setAhrsFollow(bool on) = 0;
    virtual void setAhrsOffsets(int rollDeg, int pitchDeg, int yawDeg) = 0;
    virtual void zeroAhrs() = 0;
    virtual void resetAhrs() = 0;
    virtual bool hasAhrs(int hand) const = 0;
    virtual bool isAhrsZeroPending(int hand) const = 0;
    virtual bool relativeAhrs(int hand, double* w, double* x, double* y, double* z) const = 0;
    // frameSeq < 0: the hand's last frame sequence.
    virtual void republishAhrs(int hand, int frameSeq) = 0;
};

}  // namespace zeq
