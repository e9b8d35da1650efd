#pragma once

// Random receiver poses for the solver tests, drawn in the channel's rigid
// frame so that they stay in the hand's half-space and clear of the mirror
// ambiguity (the mirrored position lies well above the 20 mm height rule).

#include <zelora_magsensor/field_model.h>

#include <glovesim/coupling_generator.h>
#include <glovesim/invented_params.h>

#include <Eigen/Geometry>

#include <cmath>
#include <random>

namespace zelora_magsensor::testing {

inline Quat randomUnitQuat(std::mt19937& rng) {
    std::normal_distribution<double> n(0.0, 1.0);
    const double x = n(rng), y = n(rng), z = n(rng), w = n(rng);
    return Quat(x, y, z, w).normalized();
}

inline double quatAngleDeg(const Quat& a, const Quat& b) {
    const double d = std::fabs(a.normalized().dot(b.normalized()));
    return 2.0 * std::acos(std::fmin(1.0, d)) * 57.29577951308232;
}

// Rigid-frame range in [minMm, maxMm], rigid height at most -clearMm and the
// mirrored position's rigid height at least clearMm + 20 mm.
inline glovesim::CoilPose randomClearPose(std::mt19937& rng, const CalibParams& params,
                                          double minMm, double maxMm, double clearMm = 10.0) {
    std::uniform_real_distribution<double> range(minMm, maxMm);
    std::normal_distribution<double> n(0.0, 1.0);
    for (;;) {
        const double x = n(rng), y = n(rng), z = n(rng);
        const Eigen::Vector3d t = Eigen::Vector3d(x, y, z).normalized() * range(rng);
        const Eigen::Vector3d p = glovesim::txPositionFromRigidMm(params, t);
        if (t.z() > -clearMm) continue;
        if (rigidPositionMm(params.T_pos_rigid, -p).z() < 20.0 + clearMm) continue;
        return glovesim::CoilPose{p, randomUnitQuat(rng)};
    }
}

}  // namespace zelora_magsensor::testing
