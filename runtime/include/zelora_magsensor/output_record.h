#pragma once

#include <zelora_magsensor/decoder.h>
#include <zelora_magsensor/field_model.h>

#include <Eigen/Core>

#include <array>
#include <cstdint>

namespace zelora_magsensor {

using Vec3 = std::array<double, 3>;

inline const Quat kIdentityQuat{0.0, 0.0, 0.0, 1.0};

// Pose of one channel in its output frame. A block starts invalid with the
// identity orientation and full quality.
struct ChannelOutput {
    Vec3 position{};     // mm, after the channel's T_pos_rigid
    Vec3 velocity{};     // mm/s
    Vec3 euler{};        // roll, pitch, yaw in degrees, from orientation
    Quat orientation = kIdentityQuat;
    std::uint8_t valid = 0;
    std::uint8_t held = 0;     // held or substituted rather than freshly measured
    float quality = 1.0f;      // 0..1
};

// One IMU module's sample as the glove sent it, scaled but not calibrated.
struct ImuSample {
    ImuRaw raw{};
    Vec3 acc{};    // g
    Vec3 gyro{};   // deg/s
    std::uint8_t valid = 0;
};

// One record per emitted glove frame.
struct FrameOutput {
    std::uint32_t outputSequence = 0;  // 1 for the first record after set-up
    std::uint32_t deviceCounter = 0;
    std::array<ChannelOutput, kChannelCount> channels{};
    std::array<ImuSample, kImuModuleCount> imu{};  // receivers 0..5, transmitter 6
    Quat txAttitude = kIdentityQuat;
    std::uint8_t txAttitudeValid = 0;
    std::array<std::uint8_t, 16> rawImuBytes{};
    std::array<std::uint8_t, 4> rawImuTail{};
    std::int32_t skippedFrames = 0;  // older frames of the read that got no record
    float batteryPercent = 0.0f;
};

struct ChannelPose {
    Vec3 position{};  // mm
    Vec3 euler{};     // degrees
    Quat orientation = kIdentityQuat;
};

// Solver pose (position in metres, transmitter frame) into the channel's
// output frame: position through T_pos_rigid in mm, attitude R_att_rigid * rot(q).
ChannelPose composeChannelPose(const Vec3& solverPositionM, const Quat& solverQuat,
                               const Eigen::Matrix4d& tPosRigid, const Eigen::Matrix3d& rAttRigid);

// Output-frame position (mm) of a solver position (m).
Vec3 rigidOutputMm(const Vec3& solverPositionM, const Eigen::Matrix4d& tPosRigid);

Vec3 eulerDegreesFromMatrix(const Eigen::Matrix3d& m);
Quat quatFromMatrix(const Eigen::Matrix3d& m);     // branch method, not normalised

// Battery level from the glove's millivolts: 2800 mV empty, 4200 mV full.
float batteryPercentFromMv(std::uint16_t batteryMv);

// Axes of the consumers: quaternions and receiver IMU vectors are re-expressed
// in the frame the hand model and the recordings use.
void applyOutputConvention(FrameOutput& record);

bool isFinite(const Vec3& v);

}  // namespace zelora_magsensor
