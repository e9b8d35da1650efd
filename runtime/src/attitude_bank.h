#pragma once

// Attitude of every IMU of one glove from its own accelerometer and gyro
// (seven 6D VQF filters: the transmitter module and channels 0..5), and from
// these the coil attitude of each channel relative to the transmitter.
//
// A 6D filter has no absolute heading, so each channel filter's heading is
// kept in line with the magnetic solution from outside: by the automatic
// heading calibration (median of 80 heading differences, see heading_calib.cpp)
// and by applyHeadingOffsetDeg. Each channel also carries a co-rotation
// tracker that tells whether the module turns together with the transmitter.
//
// Quaternions are x, y, z, w (Hamilton product); a module attitude turns
// module vectors into the filter's z-up reference frame. Angles are degrees
// and rates deg/s at every interface.

#include <zelora_magsensor/output_record.h>

#include <Eigen/Core>

#include <cstdint>
#include <limits>
#include <memory>

namespace zelora_magsensor {

struct ImuReading {
    Vec3 acc{};   // g
    Vec3 gyro{};  // deg/s
};

// Finite values and a non-zero acceleration: an all-zero acc means the module
// sent nothing, never free fall.
bool usableReading(const ImuReading& reading);

struct ChannelAttitudeSample {
    ImuReading imu;                   // read by updateChannel only
    Quat magAttitude = kIdentityQuat; // coil relative to transmitter, from the magnetic solve
    std::uint8_t magValid = 0;
    std::uint8_t magDisturbed = 0;
    double residual = -1.0;
    double residualScale = 0.05;
    double channelRateDps = -1.0;  // negative: not available
    double txRateDps = -1.0;
};

// Fixed rotations tying the channel IMU and the transmitter IMU to the
// magnetic frames.
struct ChannelExtrinsic {
    Eigen::Matrix3d imu_R_ic = Eigen::Matrix3d::Identity();  // coil frame -> channel IMU frame
    Eigen::Matrix3d Ric_tx = Eigen::Matrix3d::Identity();
    Eigen::Matrix3d R_att_rigid = Eigen::Matrix3d::Identity();
    std::uint8_t valid = 0;
};

// Valid flag set and all 27 values finite; anything else stops the channel's
// filter, relative attitude and heading calibration.
bool usableExtrinsic(const ChannelExtrinsic& extrinsic);

struct RelativeAttitude {
    double x = 0.0, y = 0.0, z = 0.0, w = 1.0;
    std::uint8_t valid = 0;
    std::uint8_t coRotating = 0;
    double channelRateDps = std::numeric_limits<double>::quiet_NaN();
    double txRateDps = std::numeric_limits<double>::quiet_NaN();
    double rateGapDps = std::numeric_limits<double>::quiet_NaN();
};

// Coil attitude relative to the transmitter predicted from the two IMU
// attitudes: R_att_rigid · Ric_tx · R(txQ)ᵀ · R(channelQ) · imu_R_ic.
// Fills the quaternion and valid only.
RelativeAttitude imuRelativeAttitude(const Quat& channelQ, const Quat& txQ,
                                     const ChannelExtrinsic& extrinsic);

// Heading (degrees, in [-180, 180]) by which channelQ must be turned about the
// vertical so that the IMU prediction agrees with the magnetic attitude magQ.
// 0, never NaN, for non-finite input or an unusable extrinsic.
double yawDifferenceDeg(const Quat& channelQ, const Quat& txQ, const Quat& magQ,
                        const ChannelExtrinsic& extrinsic);

// Hamilton product a ⊗ b and conjugate, x, y, z, w.
Quat quatProduct(const Quat& a, const Quat& b);
Quat quatConjugate(const Quat& q);
// Rz(angle) as a quaternion x, y, z, w.
Quat headingQuat(double angleRad);
// Wraps into [-180, 180] by whole turns.
double wrapDeg180(double angleDeg);

class AttitudeBank {
public:
    static constexpr double kDefaultSamplePeriodS = 1.0 / 120.0;

    // A period that is not positive and finite falls back to 1/120 s.
    explicit AttitudeBank(double samplePeriodS);
    ~AttitudeBank();
    AttitudeBank(const AttitudeBank&) = delete;
    AttitudeBank& operator=(const AttitudeBank&) = delete;

    // Fresh filters and estimates; the extrinsic records are kept.
    void reset();

    void setChannelExtrinsic(int channel, const ChannelExtrinsic& extrinsic);
    ChannelExtrinsic channelExtrinsic(int channel) const;

    // Per frame: updateTx first, then updateChannel for each channel with an
    // IMU, in channel order.
    void updateTx(const ImuReading& reading);
    RelativeAttitude updateChannel(int channel, const ChannelAttitudeSample& sample);
    RelativeAttitude relativeAttitude(int channel) const;

    bool hasTxAttitude() const;
    Quat txAttitude() const;
    bool channelAttitude(int channel, Quat* out) const;

    // Turns the channel filter's heading about the reference vertical; tilt,
    // bias estimate and rest detection are untouched. Ends the heading
    // calibration's bootstrap.
    bool applyHeadingOffsetDeg(int channel, double angleDeg);

    // Automatic heading calibration (heading_calib.cpp).
    int autoHeadingStep(int channel, const ChannelAttitudeSample& sample);
    int setMagInterference(int channel, int disturbed, int frame);
    bool magInterferenceChanged(int channel) const;

    // Co-rotation of the channel module with the transmitter.
    bool channelReady(int channel) const;
    bool headingCorrelationReady(int channel) const;

    double samplePeriod() const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace zelora_magsensor
