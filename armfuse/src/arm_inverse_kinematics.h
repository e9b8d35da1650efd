#pragma once

// Arm solver of the body fusion: two wrist-tracker poses in the pipeline's
// body frame (chest at the origin) in, shoulder, elbow and wrist of both arms
// out. Behind the private implementation an IK over a two-arm model (see
// arm_model.h) tracks a marker at each end of each forearm and the forearm's
// orientation, pulled towards likely poses and smooth motion by the priors
// of arm_pose_prior.h. Each frame after the first starts from the previous
// solution.

#include "arm_pose_prior.h"
#include "body_types.h"

#include <array>
#include <cstdint>
#include <memory>

namespace qvx::velunt {

struct ArmSolveReport {
    struct Arm {
        bool tracker_ok = false;
        double prior_cost = 0.0;
        double wrist_position_error_m = 0.0;
        double wrist_orientation_error_deg = 0.0;
        ArmFeatures features;
    };
    bool solved = false;
    double solve_time_ms = 0.0;
    std::array<Arm, 2> arms{};  // left, right
};

class ArmInverseKinematics {
public:
    ArmInverseKinematics();
    ~ArmInverseKinematics();
    ArmInverseKinematics(const ArmInverseKinematics&) = delete;
    ArmInverseKinematics& operator=(const ArmInverseKinematics&) = delete;

    // Solves once both trackers have been valid together; afterwards every
    // call solves, keeping the last target of a side whose tracker is not
    // valid. A failed solve leaves the outputs and `solved` as they were.
    void update(const TrackerJoint& left, const TrackerJoint& right, std::int32_t timestampMs);
    void reset();
    // Throws std::invalid_argument for negative or non-finite weights.
    void setPriorWeights(double mixtureWeight, double motionWeight);
    const ArmSolveReport& solveReport() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;

public:
    std::array<ArmJointPose, 3> leftArm;   // shoulder, elbow, wrist: slots 7, 8, 9
    std::array<ArmJointPose, 3> rightArm;  // slots 36, 37, 38
    bool solved = false;
};

}  // namespace qvx::velunt
