#pragma once

// Stage 1 (transmitter base rotation and gyro biases) and Stage 2 (knuckles
// and base position), and the coil-pose operations later stages reuse.
// Positions in metres, angles in records degrees, joint angles radians.

#include <zq_calib/calib_ik_config.h>
#include <zq_calib/calib_model.h>
#include <zq_calib/calib_session.h>
#include <zq_calib/hand_calibration.h>
#include <zq_calib/keyframe_ik.h>
#include <zq_calib/static_window.h>

#include <Eigen/Core>

#include <string>

namespace zq_calib {

struct Stage1Result {
    double base_rotation[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};  // [row][col]
    double base_rot_rpy_deg[3] = {};                                 // roll, pitch, yaw
    double coil_rot_rpy_deg[kFingerCount][3] = {};
    double pitch_copy_deg = 0.0;
    bool aux_flag = false;
    double gyro_bias[kFingerCount][3] = {};  // deg/s, rows thumb..little
    StaticWindow open_window;
};

struct Stage2Result {
    double base_rotation[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    double base_pos_m[3] = {};
    double bone_lengths_mm[kFingerCount][3] = {};
    double coil_rot_rpy_deg[kFingerCount][3] = {};
    bool palm_mcp_present = false;
    double palm_mcp_m[kFingerCount][3] = {};
};

// Base roll and yaw from the transmitter attitude, pitch by a grid search
// that keeps the curled fingertips moving in the hand's Y-Z plane, gyro bias
// from the open window. `config` may be null (1.5 s, 1e-6 m^2).
bool run_stage1(const CalibSession& open_take, const CalibSession& fist_take, const CalibIkConfig* config,
                Stage1Result* out, std::string* error);

// Knuckles across the palm (when the seed has them) and the base position;
// with a configuration the position is refined with IK-fitted poses.
bool run_stage2(const CalibSession& open_take, const CalibSession& fist_take, const HandCalibration& seed,
                const std::string& model_path, const Stage1Result& stage1, const CalibIkConfig* config,
                Stage2Result* out, std::string* error);

// Every row: p' = R p + t per coil, q' = quaternion of R R(q) (a near-zero
// quaternion counts as the identity).
void transform_coil_poses(Eigen::MatrixXd& positions, Eigen::MatrixXd& quaternions, const Eigen::Matrix3d& R,
                          const Eigen::Vector3d& t);
// Every row: q' = R(q) A^T, for the thumb R(q) A^T Rz(+90 deg), with A the
// coil's offset rotation Rz(yaw) Ry(pitch) Rx(roll).
void remove_coil_rot_offsets(Eigen::MatrixXd& quaternions, const double rot_rpy_deg[kFingerCount][3]);

// The fixed fist of Stage 2 in the built-in model's joint order; throws for
// a hand other than left or right.
Eigen::VectorXd fist_reference_q(const HandCalibration& record);

// Coil positions of index..little (rows) for q, from the distal links and
// the record's coil geometry, dip_to_tip and coil offset positions.
Eigen::Matrix<double, 4, 3> model_coil_positions(const kinematics::Model& model, kinematics::Data& data,
                                                 const HandCalibration& record, const Eigen::VectorXd& q);

// Coil window means of index..little rotated by R (x negated for the left
// hand), rows index..little.
Eigen::Matrix<double, 4, 3> rotate_finger_coils(const Eigen::Matrix3d& R, const double means[kFingerCount][3],
                                                bool left);

// The knuckle step: the index..little knuckle x positions spread from the
// fist's index-to-little coil distance, written into `working.palm_mcp`.
bool place_knuckles_from_fist(const Eigen::Matrix3d& R, const double fist_means[kFingerCount][3], bool left,
                              HandCalibration& working, std::string* error);

// Per axis, the mean model-minus-measured offset of index..little, averaged
// over the two takes; x negated for the left hand. With `check` a height
// outside 50..90 mm throws.
Eigen::Vector3d estimate_base_position(const Eigen::Matrix3d& R, const double open_means[kFingerCount][3],
                                       const double fist_means[kFingerCount][3],
                                       const Eigen::Matrix<double, 4, 3>& model_open,
                                       const Eigen::Matrix<double, 4, 3>& model_fist, const std::string& hand,
                                       bool check);

// The base position again, with the model poses of both windows fitted by
// the single-frame IK; `t` unchanged when anything fails.
Eigen::Vector3d refine_base_position(const std::string& model_path, const HandCalibration& working,
                                     const Eigen::Matrix3d& R, const Eigen::Vector3d& t,
                                     const double open_means[kFingerCount][3], const double open_quats[kFingerCount][4],
                                     const double fist_means[kFingerCount][3], const double fist_quats[kFingerCount][4],
                                     const CalibIkConfig& config, const kinematics::Model& model,
                                     kinematics::Data& data);

// The joint vector of one static window: its coil means (plus the origin
// bias) and first-frame orientations taken into the model frame and solved.
Eigen::VectorXd solve_window_pose(const Eigen::Matrix3d& R, const Eigen::Vector3d& t, const HandCalibration& working,
                                  const std::string& hand, KeyframeIkProblem& problem, int max_iterations,
                                  const double means[kFingerCount][3], const double quats[kFingerCount][4],
                                  const Eigen::VectorXd& seed);

}  // namespace zq_calib
