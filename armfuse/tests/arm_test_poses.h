#pragma once

// Arm poses for the arm solver's tests, set on the library's own two-arm
// model: shoulder X-Y-Z angles, elbow flexion and forearm rotation per arm.

#include "arm_model.h"

namespace armfuse_test {

struct ArmAngles {
    SimTK::Vec3 shoulder;  // body-fixed X, Y, Z (rad)
    double elbow;          // flexion (rad), negative for the left arm
    double forearm;        // rotation about the arm's axis (rad)
};

inline void setArm(const qvx::velunt::ArmSegments& arm, SimTK::State& state, const ArmAngles& a) {
    for (int i = 0; i < 3; ++i) arm.shoulder->coordinate(i).setValue(state, a.shoulder[i]);
    arm.elbowFlexion->coordinate().setValue(state, a.elbow);
    arm.forearmRotation->coordinate().setValue(state, a.forearm);
}

// The right-arm angles whose pose mirrors the left arm's across the XZ
// plane: rotations about the in-plane X and Z axes change sense, the one
// about Y keeps it; the right forearm's pin axis points along -Y, so its
// angle changes sign too.
inline ArmAngles mirrored(const ArmAngles& a) {
    return {SimTK::Vec3(-a.shoulder[0], a.shoulder[1], -a.shoulder[2]), -a.elbow, -a.forearm};
}

// Builds `arms` the way the arm solver does, with the targets at zero.
inline void buildArmModel(qvx::velunt::ArmModel& arms, const double& mixtureWeight, const double& motionWeight,
                          const qvx::velunt::ArmMotionPrior* priors) {
    arms.initialize(qvx::velunt::ArmModelSettings{}, [] {},
                    qvx::velunt::makeArmPriorHook(arms, mixtureWeight, motionWeight, priors));
}

}  // namespace armfuse_test
