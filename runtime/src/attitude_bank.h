#pragma once

// Stand-in for the attitude bank (per-module VQF filters, relative coil
// attitudes, heading calibration), which is not built yet. It keeps the
// interface the runtime calls and answers "no attitude" everywhere, so the
// magnetic solution is used on its own. The real bank replaces this file.

#include <zelora_magsensor/output_record.h>

#include <Eigen/Core>

#include <array>
#include <cstdint>
#include <limits>

namespace zelora_magsensor {

struct ImuReading {
    Vec3 acc{};   // g
    Vec3 gyro{};  // deg/s
};

struct ChannelAttitudeSample {
    ImuReading imu;
    Quat magAttitude = kIdentityQuat;
    std::uint8_t magValid = 0;
    std::uint8_t magDisturbed = 0;
    double residual = -1.0;
    double residualScale = 0.05;
    double channelRateDps = -1.0;  // negative: not available
    double txRateDps = -1.0;
};

struct ChannelExtrinsic {
    Eigen::Matrix3d imu_R_ic = Eigen::Matrix3d::Identity();
    Eigen::Matrix3d Ric_tx = Eigen::Matrix3d::Identity();
    Eigen::Matrix3d R_att_rigid = Eigen::Matrix3d::Identity();
    std::uint8_t valid = 0;
};

struct RelativeAttitude {
    double x = 0.0, y = 0.0, z = 0.0, w = 1.0;
    std::uint8_t valid = 0;
    std::uint8_t coRotating = 0;
    double channelRateDps = std::numeric_limits<double>::quiet_NaN();
    double txRateDps = std::numeric_limits<double>::quiet_NaN();
    double rateGapDps = std::numeric_limits<double>::quiet_NaN();
};

class AttitudeBank {
public:
    explicit AttitudeBank(double samplePeriodS) : samplePeriodS_(samplePeriodS > 0 ? samplePeriodS : 1.0 / 120.0) {}

    void reset() { extrinsics_.fill(ChannelExtrinsic{}); }
    void updateTx(const ImuReading&) {}
    RelativeAttitude updateChannel(int, const ChannelAttitudeSample&) { return {}; }
    bool hasTxAttitude() const { return false; }
    Quat txAttitude() const { return kIdentityQuat; }
    void setChannelExtrinsic(int channel, const ChannelExtrinsic& extrinsic) {
        if (channel >= 0 && channel < kChannelCount) extrinsics_[channel] = extrinsic;
    }
    const ChannelExtrinsic& channelExtrinsic(int channel) const { return extrinsics_[channel]; }
    double samplePeriod() const { return samplePeriodS_; }

private:
    double samplePeriodS_;
    std::array<ChannelExtrinsic, kChannelCount> extrinsics_{};
};

}  // namespace zelora_magsensor
