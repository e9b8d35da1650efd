/*
 * Turns solver output into the values of an output record: positions through a rigid transform,
 * attitudes as Euler degrees and as x, y, z, w quaternions. composeChannelPose derives both
 * attitude forms from one rotation matrix, so they describe the same attitude.
 * applyOutputConvention later rewrites a filled record in place and must run once per record,
 * since a second pass would turn the axes again.
 */
#include <zelora_magsensor/output_record.h>

#include <cmath>

namespace zelora_magsensor {

bool isFinite(const Vec3& v) {
    return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

Vec3 rigidOutputMm(const Vec3& p, const Eigen::Matrix4d& t) {
    const Eigen::Vector3d out = rigidPositionMm(t, Eigen::Vector3d(p[0], p[1], p[2]));
    return {out.x(), out.y(), out.z()};
}

Vec3 eulerDegreesFromMatrix(const Eigen::Matrix3d& m) {
    constexpr double kDegPerRad = 57.29577951308232;
    // With the yaw-pitch-roll order used here, h is the size of the cosine of pitch, so it falls
    // to 0 at ±90°.
    const double h = std::sqrt(m(0, 0) * m(0, 0) + m(1, 0) * m(1, 0));
    // Near pitch ±90° roll and yaw share one axis; put it all into roll.
    if (h > 1e-6) {
        return {std::atan2(m(2, 1), m(2, 2)) * kDegPerRad, std::atan2(-m(2, 0), h) * kDegPerRad,
                std::atan2(m(1, 0), m(0, 0)) * kDegPerRad};
    }
    return {std::atan2(-m(1, 2), m(1, 1)) * kDegPerRad, std::atan2(-m(2, 0), h) * kDegPerRad, 0.0};
}

Quat quatFromMatrix(const Eigen::Matrix3d& m) {
    const double t = m(0, 0) + m(1, 1) + m(2, 2);
    // A positive trace means w is above 0.5, so the divisor s = 4w stays above 2.
    if (t > 0) {
        const double s = 2 * std::sqrt(t + 1);
        return {(m(2, 1) - m(1, 2)) / s, (m(0, 2) - m(2, 0)) / s, (m(1, 0) - m(0, 1)) / s, s / 4};
    }
    // Otherwise the largest diagonal entry picks the divisor, keeping it away from zero. A
    // half-turn about x has diagonal 1, -1, -1: s is 4 and the result 1, 0, 0, 0.
    if (m(0, 0) > m(1, 1) && m(0, 0) > m(2, 2)) {
        const double s = 2 * std::sqrt(1 + m(0, 0) - m(1, 1) - m(2, 2));
        return {s / 4, (m(0, 1) + m(1, 0)) / s, (m(0, 2) + m(2, 0)) / s, (m(2, 1) - m(1, 2)) / s};
    }
    if (m(1, 1) > m(2, 2)) {
        const double s = 2 * std::sqrt(1 + m(1, 1) - m(0, 0) - m(2, 2));
        return {(m(0, 1) + m(1, 0)) / s, s / 4, (m(1, 2) + m(2, 1)) / s, (m(0, 2) - m(2, 0)) / s};
    }
    const double s = 2 * std::sqrt(1 + m(2, 2) - m(0, 0) - m(1, 1));
    return {(m(0, 2) + m(2, 0)) / s, (m(1, 2) + m(2, 1)) / s, s / 4, (m(1, 0) - m(0, 1)) / s};
}

ChannelPose composeChannelPose(const Vec3& solverPositionM, const Quat& solverQuat,
                               const Eigen::Matrix4d& tPosRigid, const Eigen::Matrix3d& rAttRigid) {
    ChannelPose pose;
    pose.position = rigidOutputMm(solverPositionM, tPosRigid);
    const Eigen::Matrix3d m = rAttRigid * quatToRotation(solverQuat);
    pose.euler = eulerDegreesFromMatrix(m);
    pose.orientation = quatFromMatrix(m);
    return pose;
}

float batteryPercentFromMv(std::uint16_t batteryMv) {
    constexpr float kPercentPerMv = 0.071428575f;  // 100 % over 1400 mV
    // 3500 mV gives 50 %; readings under 2800 go negative and are clamped to 0.
    const float percent = static_cast<float>(static_cast<int>(batteryMv) - 2800) * kPercentPerMv;
    if (percent < 0.0f) return 0.0f;
    if (percent > 100.0f) return 100.0f;
    return percent;
}

void applyOutputConvention(FrameOutput& record) {
    for (auto& ch : record.channels) {
        const Quat q = ch.orientation;
        // Multiplies from the right by a half-turn about z, so 0, 0, 0, 1 becomes 0, 0, 1, 0; the
        // Euler angles are then recomputed to match.
        ch.orientation = {q[1], -q[0], q[3], -q[2]};
        ch.euler = eulerDegreesFromMatrix(quatToRotation(ch.orientation));
    }
    // The transmitter (last entry) keeps the glove's own axes.
    for (int m = 0; m < kChannelCount; ++m) {
        for (Vec3* v : {&record.imu[m].acc, &record.imu[m].gyro}) {
            // The copy is needed because x and y trade places: 1, 2, 3 becomes -2, -1, -3.
            const Vec3 old = *v;
            *v = {-old[1], -old[0], -old[2]};
        }
    }
}

}  // namespace zelora_magsensor
