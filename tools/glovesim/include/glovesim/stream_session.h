#pragma once

// A whole glove stream: six receivers at known poses measured through the
// coil field model, with IMU samples, encoded frame by frame as the glove
// sends them.

#include <glovesim/coupling_generator.h>
#include <glovesim/stream.h>

#include <zelora_magsensor/calib_params.h>

#include <array>
#include <cstdint>
#include <optional>

namespace glovesim {

using HandCoilPoses = std::array<CoilPose, zelora_magsensor::kChannelCount>;

// Raw counts of an IMU at rest or turning: gravity seen in the module frame
// (attitude turns module vectors into a z-up world) plus the angular rate.
ImuRaw imuRawAt(const QuatXyzw& attitude, const Eigen::Vector3d& rateDps);

class GloveStreamSession {
public:
    // A channel without params is left silent (all-zero coil values).
    GloveStreamSession(
        const std::array<std::optional<zelora_magsensor::CalibParams>, zelora_magsensor::kChannelCount>& params,
        std::uint16_t identifier, MeasurementOptions options = {});

    // The next frame: sequence and stamp advance by one frame period unless
    // skipFrames asks for frames the device lost.
    StreamFrame next(const HandCoilPoses& poses, const std::array<ImuRaw, zelora_magsensor::kImuModuleCount>& imu,
                     std::uint16_t batteryMv, int skipFrames = 0);

    void setSequence(std::uint16_t sequence) { sequence_ = sequence; }

private:
    std::array<std::optional<CouplingGenerator>, zelora_magsensor::kChannelCount> generators_;
    std::uint16_t identifier_;
    std::uint16_t sequence_ = 0;
    std::uint32_t stampMs_ = 1000;
    double stampFraction_ = 0.0;
};

}  // namespace glovesim
