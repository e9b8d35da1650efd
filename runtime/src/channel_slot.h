#pragma once

#include <zelora_magsensor/calib_params.h>
#include <zelora_magsensor/coil_pose_solver.h>
#include <zelora_magsensor/output_record.h>

#include "channel_tracker.h"

#include <array>
#include <cstdint>
#include <vector>

namespace zelora_magsensor {

// Last accepted output of a channel, re-emitted while it has no fresh pose.
struct LastGoodPose {
    Vec3 position{};   // mm
    Vec3 velocity{};   // mm/s
    Vec3 euler{};      // degrees
    Quat orientation = kIdentityQuat;
    std::uint32_t stamp = 0;  // device ms at which it was stored or last re-emitted
    std::uint8_t valid = 0;
};

// Last pose at which the magnetic solution was usable.
struct CleanMagPose {
    Vec3 position{};  // mm
    Vec3 euler{};     // degrees
    Quat orientation = kIdentityQuat;
    std::uint8_t valid = 0;
};

using CoilMeasurement = std::array<double, kCoilValuesPerChannel>;
using ImuSix = std::array<double, 6>;  // acc x, y, z (g), rate x, y, z (deg/s)

// Everything that belongs to one receiver channel. Reset by move-assigning a
// freshly built slot.
struct ChannelSlot {
    static constexpr std::size_t kWarmupFrames = 10;

    CalibParams params;
    ChannelTrackerSettings settings;
    ChannelTracker tracker;
    CoilPoseSolver solver;  // the channel's own solver, for magnetic-only channels
    std::uint8_t configured = 0;
    std::uint8_t imuReady = 0;
    std::vector<CoilMeasurement> warmupMag;
    std::vector<ImuSix> warmupRxImu;
    std::vector<ImuSix> warmupTxImu;
    std::vector<std::uint32_t> warmupStamps;
    std::int32_t warmupRetryCountdown = 0;
    LastGoodPose lastGood;
    CleanMagPose cleanMag;
    std::uint8_t disturbed = 0;
    std::uint8_t stationaryHold = 0;
    std::uint8_t holdLastGood = 0;
    std::uint8_t predictorSuppressed = 0;
    std::int32_t stepLimitFrames = 0;
    std::uint8_t relAttValid = 0;
    Quat relAtt = kIdentityQuat;
    std::uint8_t rigidSegmentActive = 0;
    std::int32_t rigidBlendFrames = 0;
    Quat rigidBlendQuat = kIdentityQuat;
    std::uint8_t guardRefValid = 0;
    Quat guardRefMag = kIdentityQuat;
    Quat guardRefImu = kIdentityQuat;
    std::uint8_t guardEngaged = 0;
    double guardTriggerCount = 0.0;
    double guardReleaseCount = 0.0;
    std::uint8_t guardBlendActive = 0;
    Quat guardCorrectionStart = kIdentityQuat;
    Quat guardCorrection = kIdentityQuat;
    double guardBlendFrames = 0.0;
    double guardBlendLength = 1.0;
    std::uint8_t guardPrevValid = 0;
    Quat guardPrevMag = kIdentityQuat;
    Quat guardPrevImu = kIdentityQuat;
    std::uint8_t stateCode = 0;  // 0 moving, 1 stationary, 3/4 interference, 5 step-limited
};

// Appends to a warm-up array, keeping the newest kWarmupFrames entries.
template <typename T>
void pushWarmup(std::vector<T>& buffer, const T& entry) {
    if (buffer.size() >= ChannelSlot::kWarmupFrames) buffer.erase(buffer.begin());
    buffer.push_back(entry);
}

// Velocity (mm/s) against the slot's last good pose, smoothed; zero when the
// stamp gap is outside 1..200 ms or a position is not finite.
Vec3 estimateVelocity(const Vec3& positionMm, std::uint32_t stamp, const ChannelSlot& slot);
bool holdAtLastGood(ChannelOutput& out, ChannelSlot& slot, std::uint32_t stamp, bool markHeld);
bool holdAtCleanMag(ChannelOutput& out, ChannelSlot& slot, std::uint32_t stamp, bool markHeld);

}  // namespace zelora_magsensor
