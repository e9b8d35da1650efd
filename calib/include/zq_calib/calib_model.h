#pragma once

// The kinematic hand model of the calibration: the process-wide cache of
// URDF models, the solver's scale-and-ratio geometry state, the calibrated
// model built from it with one coil frame per finger, the map from fingers
// and joint roles to joint, frame and q indices, and the pose helpers the
// stages share.
//
// Lengths in the model are metres; bone lengths, along-bone and dorsal
// offsets in the state are millimetres; knuckles and coil offsets metres.
// Finger order everywhere: thumb 0, index 1, middle 2, ring 3, little 4.

#include <zq_calib/hand_calibration.h>
#include <zq_calib/staged_calib.h>

#include <kinematics/algorithms.h>
#include <kinematics/model.h>

#include <Eigen/Core>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace zq_calib {

// ---- model cache ---------------------------------------------------------

// The built-in model for "" and "embedded://zelora.urdf", else the URDF file
// at that path (the text itself is the key). Built once per key under a
// process-wide lock; a failed build throws the URDF reader's error and
// stores nothing. The model is shared: never change it.
const kinematics::Model& cached_hand_model(const std::string& urdf_key);

// A copy of the cached model with the calibration's knuckles (when present)
// and bone lengths applied. Throws std::runtime_error when a finger's middle
// or distal joint is missing.
kinematics::Model load_calib_model(const std::string& urdf_key, const HandCalibration& calibration);

// ---- solver geometry state -----------------------------------------------

struct OuterRound {
    std::int32_t tick = 0;
    double pos_rmse_m = 0.0;
    double ori_rmse_rad = 0.0;
    double ori_delta_deg = 0.0;
    bool ori_warn = false;
    double finger_scale[kFingerCount] = {};
    double ratios[kFingerCount][2] = {};
    double base_pos_m[3] = {};
    std::string phase_summary;
    bool coil_phase = false;
    double finger_rmse_m[4] = {};
    std::string finger_phase[4];
    bool accepted[4] = {};
};

struct HandCalibState {
    HandCalibration calib;  // the calibration part
    double base_rot[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    double base_pos[3] = {};  // m
    double finger_scale[kFingerCount] = {1, 1, 1, 1, 1};
    double r_pp[kFingerCount] = {};
    double r_mp[kFingerCount] = {};
    double coil_pos_delta[kFingerCount][3] = {};  // m, coil frame axes
    bool finger_flags[kFingerCount] = {};
    std::vector<std::int64_t> inner_frames;
    Eigen::MatrixXd joint_rows;
    std::vector<OuterRound> round_log;
};

struct ScaleRatio {
    double scale = 1.0;
    double r_pp = 0.0;
    double r_mp = 0.0;
};

// Bones B against reference b (mm). Throws "seed bone total must be positive".
ScaleRatio scale_ratio_from_bones(const double bones[3], const double reference[3], bool thumb);
// The state a geometry stage starts from; throws as above.
HandCalibState make_hand_calib_state(const StagedCalib& staged);

// ---- calibrated model and layout -----------------------------------------

using CalibHandModel = kinematics::Model;

struct CalibModelLayout {
    std::int32_t nq = 0;
    std::int32_t coil_frame_id[kFingerCount] = {};
    std::int64_t abduction_joint_id[kFingerCount] = {};
    std::int64_t middle_joint_id[kFingerCount] = {};
    std::int64_t distal_joint_id[kFingerCount] = {};
    std::int64_t tip_joint_frame_id[kFingerCount] = {};
    std::int64_t tip_link_frame_id[kFingerCount] = {};
    bool has_tip_joint_frame[kFingerCount] = {};
    bool has_tip_link_frame[kFingerCount] = {};
    std::int32_t thumb_q[6] = {};  // abduction, proximal, roll, middle, middle_roll, distal
    std::int32_t proximal_q[4] = {};  // index..little
    std::int32_t abduction_q[4] = {};
    std::int32_t roll_q[4] = {};
    std::int32_t middle_q[4] = {};
    std::int32_t distal_q[4] = {};
    Eigen::VectorXd q_lower;
    Eigen::VectorXd q_upper;
};

// Per finger the effective proximal, middle and distal segment (mm).
using SegmentTable = std::array<std::array<double, 3>, kFingerCount>;

// Throws "seed bone total must be positive", "thumb r_pp must be positive"
// or "r_pp and r_mp must be positive" for the first bad finger.
SegmentTable effective_segments(const HandCalibState& state);

// False with "null model/layout", "hand URDF nq!=nv; calib IK assumes
// all-revolute" or a missing-name text; segment errors are thrown.
bool build_calib_model(const std::string& urdf_key, const HandCalibState& state, CalibHandModel* model,
                       CalibModelLayout* layout, std::string* error);

// v resized to `length`, or (0, 0, length) when v is (near) zero.
Eigen::Vector3d set_length_keep_direction(const Eigen::Vector3d& v, double length);

// Re-applies one finger's geometry from `reference` (the cached model);
// finger 5 or more does nothing. Knuckles only when `knuckles` is set.
void update_finger_geometry(CalibHandModel& model, const CalibModelLayout& layout, const HandCalibState& state,
                            int finger, const kinematics::Model& reference, bool knuckles);
// The listed fingers ("little" or "pinky"), all five for an empty list;
// knuckles whenever the state has them. Throws "unknown finger: <name>".
void update_hand_geometry(CalibHandModel& model, const CalibModelLayout& layout, const HandCalibState& state,
                          const kinematics::Model& reference, const std::vector<std::string>& fingers);
void place_finger(CalibHandModel& model, const CalibModelLayout& layout, const kinematics::Model& reference,
                  const HandCalibState& state, const SegmentTable& segments, int finger);

// thumb 0 .. little/pinky 4; throws "unknown finger: <name>". (The seed
// reader's finger_index answers -1 instead of throwing.)
int require_finger_index(const std::string& name);
// "thumb": its six q indices; index..little: abduction, proximal, roll,
// middle, distal. Throws "not a four-finger: <name>" otherwise ("pinky" too).
std::vector<int> finger_q_indices(const CalibModelLayout& layout, const std::string& name);
// Throws std::runtime_error for an unknown joint.
int joint_q_index(const kinematics::Model& model, const std::string& joint_name);
Eigen::VectorXd neutral_q(const kinematics::Model& model);
void forward_kinematics(const kinematics::Model& model, kinematics::Data& data, const Eigen::VectorXd& q);

// World pose of each finger's distal-link frame for q.
void distal_link_poses(const kinematics::Model& model, kinematics::Data& data, const Eigen::VectorXd& q,
                       Eigen::Matrix3d rotations[kFingerCount], Eigen::Vector3d positions[kFingerCount]);
// coil_i = p_i + R_i (b_i + t_i), t = (d, 0, L - a) thumb, (0, d, L - a) others;
// all metres; bias may be null. Rows are fingers.
Eigen::Matrix<double, kFingerCount, 3> coil_positions_from_distal(
    const Eigen::Matrix3d rotations[kFingerCount], const Eigen::Vector3d positions[kFingerCount],
    const double along[kFingerCount], const double dorsal[kFingerCount], const double distal_length[kFingerCount],
    const double (*bias)[3]);
// Coil poses for q mapped by (outer_rotation, outer_translation). Positions
// go to a 5 x 3 block (element finger + 5 * axis), quaternions w, x, y, z to
// a 5 x 4 block (element finger + 5 * component); either may be null.
void model_coil_poses(const kinematics::Model& model, kinematics::Data& data, const CalibModelLayout& layout,
                      const Eigen::VectorXd& q, const Eigen::Matrix3d& outer_rotation,
                      const Eigen::Vector3d& outer_translation, double* positions, double* quaternions);
Eigen::Vector3d model_coil_position(const kinematics::Model& model, kinematics::Data& data,
                                    const CalibModelLayout& layout, const Eigen::VectorXd& q,
                                    const Eigen::Matrix3d& outer_rotation,
                                    const Eigen::Vector3d& outer_translation, int finger,
                                    Eigen::Matrix3d* rotation);

}  // namespace zq_calib
