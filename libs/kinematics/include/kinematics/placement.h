#pragma once

#include <Eigen/Core>

namespace kinematics {

// A rigid transform: maps coordinates of a child frame into its parent
// frame, p_parent = rotation * p_child + translation. Metres.
struct Placement {
    Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();
    Eigen::Vector3d translation = Eigen::Vector3d::Zero();

    static Placement identity() { return {}; }

    // Composition: (this * child) maps child coordinates through this.
    Placement operator*(const Placement& child) const {
        return {rotation * child.rotation, rotation * child.translation + translation};
    }

    Eigen::Vector3d act(const Eigen::Vector3d& point) const {
        return rotation * point + translation;
    }

    Placement inverse() const {
        const Eigen::Matrix3d rt = rotation.transpose();
        return {rt, -(rt * translation)};
    }

    bool isApprox(const Placement& other, double tolerance = 1e-12) const {
        return rotation.isApprox(other.rotation, tolerance) &&
               (translation - other.translation).norm() <= tolerance * (1.0 + translation.norm());
    }
};

}  // namespace kinematics
