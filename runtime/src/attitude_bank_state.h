#pragma once

// Insides of the attitude bank, shared by its filter, heading-calibration and
// co-rotation code.

#include "attitude_bank.h"
#include "co_rotation.h"

#include <vqf/vqf.h>

#include <array>
#include <cstdint>
#include <limits>
#include <optional>

namespace zelora_magsensor {

// Automatic heading calibration of one channel.
struct HeadingCalibState {
    static constexpr int kWindow = 80;  // heading differences per decision

    std::array<double, kWindow> window{};  // degrees, arrival order
    std::int32_t count = 0;
    std::uint8_t bootstrap = 1;  // no decision yet: the first may turn up to 90 degrees
    std::uint8_t interferenceChanged = 0;
    std::uint8_t interference = 0;
    std::int32_t frame = std::numeric_limits<std::int32_t>::min();  // none yet
};

// Settings every filter is created with.
struct BankFilterSettings {
    double tauAccS = 3.0;
    double restThGyrDps = 2.0;
    double restThAccMps2 = 0.5;
    double restMinTS = 1.5;
    double biasClipDps = 2.0;
    bool motionBiasEstEnabled = true;
    bool restBiasEstEnabled = true;
};

struct AttitudeBank::State {
    double samplePeriodS = kDefaultSamplePeriodS;
    BankFilterSettings settings;
    // Held by value: a reset re-creates each in place, a frame allocates nothing.
    std::optional<VQF> txFilter;
    std::array<std::optional<VQF>, kChannelCount> channelFilters;
    std::array<HeadingCalibState, kChannelCount> heading;
    std::array<ChannelExtrinsic, kChannelCount> extrinsics;
    std::array<CoRotationTracker, kChannelCount> coRotation;
    std::uint8_t txValid = 0;
    Quat txAttitude = kIdentityQuat;
    double txRateDps = -1.0;
    Vec3 txGyroDps{};
    std::uint8_t txGyroValid = 0;

    // Median step of the heading calibration on channel c; 1 when the
    // channel filter's heading was turned.
    int headingMedianStep(int channel, const ChannelAttitudeSample& sample, double channelRateDps,
                          double txRateDps);
    int headingDecision(int channel, double estimateDeg);
    bool rotateHeading(int channel, double angleDeg);
    bool channelQuat(int channel, Quat& out) const;
};

}  // namespace zelora_magsensor
