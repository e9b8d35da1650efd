#pragma once

// Heading correction of a held channel's IMU filter without a magnetic
// reference: while the finger moves rigidly with the transmitter, the coil's
// attitude relative to the transmitter is constant, so the heading offset that
// makes a collection of (transmitter, channel) attitude pairs look rigid is the
// drift of the channel filter's heading.

#include "attitude_bank.h"

#include <array>
#include <cstdint>

namespace zelora_magsensor {

struct RigidSample {
    Quat txAttitude = kIdentityQuat;       // normalised
    Quat channelAttitude = kIdentityQuat;  // normalised, the channel filter's own
    Vec3 channelRateDps{};
    Vec3 txRateDps{};
    std::int32_t frame = 0;  // output sequence number
};

// The newest rigid samples of one channel, oldest first, in fixed storage so
// that collecting never allocates.
class RigidSampleList {
public:
    static constexpr int kCapacity = 200;
    // 20 s at 120 Hz: older pairs span too much heading drift to be one body.
    static constexpr std::int64_t kWindowFrames = 2400;

    void clear() {
        head_ = 0;
        count_ = 0;
    }
    int size() const { return count_; }
    bool empty() const { return count_ == 0; }
    const RigidSample& operator[](int i) const { return ring_[(head_ + i) % kCapacity]; }

    // Drops the oldest sample once the list is full.
    void append(const RigidSample& sample);
    // Drops samples whose frame lies before currentFrame - kWindowFrames.
    void dropOlderThanWindow(std::int64_t currentFrame);

private:
    std::array<RigidSample, kCapacity> ring_{};
    int head_ = 0;  // oldest sample
    int count_ = 0;
};

enum class RigidVerdict : std::uint8_t {
    TooFewSamples,        // keep collecting
    TooLittleRotation,    // keep collecting
    TooLittleExcitation,  // keep collecting
    SearchRejected,       // no usable offset: start over
    CostTooHigh,          // not rigid enough: start over
    Accepted,
};

struct RigidEvaluation {
    RigidVerdict verdict = RigidVerdict::TooFewSamples;
    double yawDeg = 0.0;
    double cost = 0.0;
    double txPathDeg = 0.0;
};

// Constants of the evaluation.
inline constexpr double kRigidMinTxPathDeg = 25.0;
inline constexpr double kRigidExcitationRateDps = 30.0;
inline constexpr int kRigidExcitedSamplesPerAxis = 50;
inline constexpr double kRigidMinOffsetDeg = 0.05;
inline constexpr double kRigidMaxCost = 40.0;  // square degrees of roll/pitch spread
// Frames over which a held channel's orientation returns from the hold attitude.
inline constexpr int kRigidBlendFrames = 20;

// Total turn (degrees) along consecutive transmitter attitudes.
double rigidTxPathDeg(const RigidSampleList& samples);

// Judges a list already pruned by age: enough samples, rotation and
// excitation on all six gyro axes, then the rigid yaw search.
RigidEvaluation evaluateRigidSamples(const RigidSampleList& samples, const ChannelExtrinsic& extrinsic);

}  // namespace zelora_magsensor
