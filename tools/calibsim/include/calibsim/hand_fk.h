#pragma once

// Forward kinematics of the simulated hand, written from the hand's geometry
// alone: the generic hand's joints, axes and knuckles, reshaped by a hand's
// bone lengths, knuckle origins and coil geometry the way its calibration
// file describes them. It shares nothing with the hand IK's own model, so
// a simulated glove placed by it stays where the true hand is even when the
// IK's model goes wrong, and tests can hold a solve against it. Right hand
// only: a left hand is the mirror image. Test code, not product.

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <array>
#include <string>

namespace calibsim {

struct HandTruth;

class HandFk {
public:
    static constexpr int kJointCount = 26;
    static constexpr int kKeypointCount = 21;

    // The hand's bone lengths (mm), coil geometry (mm) and, when it has
    // them, its knuckle origins (m); otherwise the generic knuckles.
    explicit HandFk(const HandTruth& truth);

    // Index of a revolute joint in a joint vector: the chains index, little,
    // middle, ring, thumb, each from the palm out. Throws
    // std::invalid_argument for any other name.
    int q_index(const std::string& joint) const;
    const Eigen::VectorXd& lower() const { return lower_; }
    const Eigen::VectorXd& upper() const { return upper_; }

    struct Pose {
        Eigen::Matrix3d rot = Eigen::Matrix3d::Identity();
        Eigen::Vector3d pos = Eigen::Vector3d::Zero();
    };
    // Everything in the palm's frame. Coils are the frames on the distal
    // bones the receiver coils sit at (before any mounting offset); tips the
    // ends of the distal bones; keypoints the palm and, per finger thumb to
    // little, the frames at its proximal, middle and distal joints (turned
    // with them) and its tip.
    struct Posed {
        std::array<Pose, 5> coil;
        std::array<Pose, 5> tip;
        std::array<Pose, kKeypointCount> keypoint;
    };
    // Throws std::invalid_argument unless q has kJointCount angles.
    Posed pose(const Eigen::VectorXd& q) const;

private:
    struct Joint {
        int parent;               // joint before it on the chain, -1 for the palm
        Eigen::Matrix3d originRot;
        Eigen::Vector3d originPos;
        Eigen::Vector3d axis;
    };
    std::array<Joint, kJointCount> joints_;
    std::array<std::string, kJointCount> names_;
    std::array<Eigen::Vector3d, 5> tipOffset_;   // on the distal joint
    std::array<Eigen::Vector3d, 5> coilOffset_;  // on the distal joint
    std::array<std::array<int, 3>, 5> keypointJoint_{};  // proximal, middle, distal per finger
    std::array<int, 5> distalJoint_{};
    Eigen::VectorXd lower_, upper_;
};

}  // namespace calibsim
