#pragma once

// Simulated IMU samples of a transmitter module and a channel module fixed to
// it (a rigid hand), turning about several axes in a z-up world. The gyro is
// integrated exactly as the filters integrate it (one rotation vector per
// sample), and the accelerometer sees gravity only, so a 6D filter started
// level follows the true attitude up to its unknown starting heading.

#include "attitude_bank.h"

#include <Eigen/Geometry>

#include <cmath>

namespace imu_motion {

namespace zm = zelora_magsensor;

inline zm::Quat toQuat(const Eigen::Quaterniond& q) { return {q.x(), q.y(), q.z(), q.w()}; }
inline Eigen::Quaterniond toEigen(const zm::Quat& q) { return {q[3], q[0], q[1], q[2]}; }

inline zm::Quat yawQuat(double deg) {
    return toQuat(Eigen::Quaterniond(Eigen::AngleAxisd(deg * M_PI / 180.0, Eigen::Vector3d::UnitZ())));
}

// Rotation about a unit axis, as a matrix.
inline Eigen::Matrix3d turn(double deg, const Eigen::Vector3d& axis) {
    return Eigen::AngleAxisd(deg * M_PI / 180.0, axis.normalized()).toRotationMatrix();
}

// Extrinsic rotations that are far from identity, so a test sees whether each
// one is applied on the right side.
inline zm::ChannelExtrinsic skewedExtrinsic() {
    zm::ChannelExtrinsic e;
    e.imu_R_ic = turn(25.0, {1, 2, 3});
    e.Ric_tx = turn(-40.0, {0, 1, 1});
    e.R_att_rigid = turn(70.0, {3, -1, 2});
    e.valid = 1;
    return e;
}

inline zm::ImuReading reading(const Eigen::Quaterniond& attitude, const Eigen::Vector3d& rateDps) {
    const Eigen::Vector3d gravityG = attitude.conjugate() * Eigen::Vector3d::UnitZ();
    return {{gravityG.x(), gravityG.y(), gravityG.z()}, {rateDps.x(), rateDps.y(), rateDps.z()}};
}

class RigidPair {
public:
    // The channel module sits on the transmitter module turned by `mount`.
    RigidPair(const Eigen::Quaterniond& mount, double periodS) : mount_(mount), periodS_(periodS) {}

    // Advances by one sample with transmitter body rate `rateDps` and returns
    // the two readings of the new attitude.
    void step(const Eigen::Vector3d& txRateDps, zm::ImuReading& tx, zm::ImuReading& channel) {
        const Eigen::Vector3d rad = txRateDps * M_PI / 180.0;
        const double angle = rad.norm() * periodS_;
        if (angle > 0.0) tx_ = (tx_ * Eigen::Quaterniond(Eigen::AngleAxisd(angle, rad.normalized()))).normalized();
        const Eigen::Vector3d channelRateDps = mount_.conjugate() * txRateDps;
        tx = reading(tx_, txRateDps);
        channel = reading(channelAttitude(), channelRateDps);
    }

    Eigen::Quaterniond txAttitude() const { return tx_; }
    Eigen::Quaterniond channelAttitude() const { return (tx_ * mount_).normalized(); }

private:
    Eigen::Quaterniond tx_ = Eigen::Quaterniond::Identity();
    Eigen::Quaterniond mount_;
    double periodS_;
};

// A hand turning about all three axes at once, below 40 deg/s per axis.
inline Eigen::Vector3d wobbleRateDps(int sample, double periodS) {
    const double t = sample * periodS;
    return {35.0 * std::sin(2 * M_PI * 0.31 * t), 30.0 * std::sin(2 * M_PI * 0.47 * t + 0.8),
            25.0 * std::cos(2 * M_PI * 0.23 * t)};
}

}  // namespace imu_motion
