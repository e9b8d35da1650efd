#include <glovesim/hand_motion.h>
#include <glovesim/invented_params.h>

#include <Eigen/Geometry>

#include <cmath>

namespace glovesim {

namespace zm = zelora_magsensor;

HandMotionSample handMotionAt(const std::array<zm::CalibParams, 6>& params, double tS) {
    // Fingertips ahead of the transmitter and below its plane, the forearm
    // module behind it: every coil stays in its own half-space.
    static const Eigen::Vector3d kOpenHandMm[zm::kChannelCount] = {
        {50, 70, -20}, {-20, 110, -10}, {0, 120, -10}, {20, 115, -10}, {40, 100, -10}, {0, -120, -10}};
    constexpr double kCurlMm = 20.0;       // fingertip travel towards the palm when closed
    constexpr double kDropMm = 15.0;       // and downwards
    constexpr double kFlexRad = 0.7;       // fingertip pitch when closed
    constexpr double kForearmSwayMm = 4.0;

    const double phase = 2.0 * M_PI * tS / kHandMotionPeriodS;
    const double closed = 0.5 * (1.0 - std::cos(phase));  // 0 open .. 1 closed
    HandMotionSample s;
    for (int c = 0; c < zm::kChannelCount; ++c) {
        Eigen::Vector3d p = kOpenHandMm[c];
        double flex = kFlexRad * closed;
        if (c == zm::kChannelCount - 1) {
            p.x() += kForearmSwayMm * std::sin(phase);
            flex = 0.1 * std::sin(phase);
        } else {
            p.y() -= kCurlMm * closed;
            p.z() -= kDropMm * closed;
        }
        s.rigidMm[c] = p;
        s.poses[c].positionM = txPositionFromRigidMm(params[c], p);
        const Eigen::Quaterniond q =
            Eigen::AngleAxisd(0.3 + 0.1 * c, Eigen::Vector3d(1, 2, 2).normalized()) *
            Eigen::AngleAxisd(flex, Eigen::Vector3d::UnitX());
        s.poses[c].q = QuatXyzw(q.x(), q.y(), q.z(), q.w());
    }
    return s;
}

}  // namespace glovesim
