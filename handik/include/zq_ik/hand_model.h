#pragma once

// The kinematic hand model the hand IK works on: the built-in hand
// description reshaped to one user's hand by its calibration, with a coil
// frame and a tip frame per finger. One model per context; not for
// concurrent use.

#include <zq_ik/hand_calibration.h>
#include <zq_ik/zq_ik.h>

#include <kinematics/model.h>

#include <Eigen/Core>

#include <array>
#include <string>
#include <string_view>

namespace zq_ik {

class HandModel {
public:
    // Builds the model from a URDF text and reshapes it with the calibration
    // (apply_static_calibration), then poses it at the zero vector. A text
    // that is no valid URDF throws std::invalid_argument; every other fault
    // throws std::runtime_error. No partly built model escapes.
    HandModel(std::string_view urdf_text, const HandCalibration& calibration);

    // Poses the model for q (ZQ_IK_NQ angles, radians): joint placements,
    // then the world placement of every frame. A q of another size throws
    // and leaves data() unchanged. Allocates nothing.
    void update(const Eigen::Ref<const Eigen::VectorXd>& q);

    // Index in q of a revolute joint, looked up by name.
    int q_index(const std::string& joint_name) const;
    int q_index(const char* joint_name) const;

    // Moves the knuckles, sets the three bone lengths of every finger, places
    // the tip and pad frames and puts one coil frame on each distal bone.
    // The constructor runs it once. Run again, it re-applies the new record,
    // moving the existing coil frames instead of adding more, and rebuilds
    // data(): call update() before reading poses.
    void apply_static_calibration(const HandCalibration& calibration);

    // Index of the joint with exactly this name; the root (which has no
    // placement) and unknown names throw std::runtime_error.
    kinematics::JointIndex joint_id(std::string_view name) const;
    // Index of the first frame of any type with exactly this name; throws
    // std::runtime_error when there is none.
    kinematics::FrameIndex frame_id(std::string_view name) const;

    const kinematics::Model& model() const { return model_; }
    // Joint and frame poses of the last update, joint Jacobians when a
    // caller computed them. Solvers pose the model through this object.
    kinematics::Data& data() { return data_; }
    const kinematics::Data& data() const { return data_; }
    // Per finger, thumb to little.
    const std::array<kinematics::FrameIndex, 5>& coil_frame_ids() const { return coil_frame_ids_; }
    const std::array<kinematics::FrameIndex, 5>& tip_frame_ids() const { return tip_frame_ids_; }
    // Position limits in q order, radians; a joint whose limits coincide
    // is left free over [-pi, pi].
    const Eigen::VectorXd& lower_limits() const { return lower_limits_; }
    const Eigen::VectorXd& upper_limits() const { return upper_limits_; }

private:
    kinematics::Model model_;
    kinematics::Data data_;
    std::array<kinematics::FrameIndex, 5> coil_frame_ids_{};
    std::array<kinematics::FrameIndex, 5> tip_frame_ids_{};
    Eigen::VectorXd lower_limits_;
    Eigen::VectorXd upper_limits_;
};

}  // namespace zq_ik
