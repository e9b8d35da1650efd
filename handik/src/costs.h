#pragma once

// Residual terms of the per-frame hand IK problem over the joint vector q.
// The kinematic terms never pose the model: they read the frame placements
// and joint Jacobians that the solver's evaluation callback computed for the
// point ceres is evaluating. None of them allocates while evaluating.

#include <zq_ik/hand_model.h>
#include <zq_ik/ik_config.h>
#include <zq_ik/zq_ik.h>

#include <ceres/sized_cost_function.h>

#include <Eigen/Core>

#include <array>
#include <cmath>
#include <vector>

namespace zq_ik {

using FiveD = std::array<double, 5>;
using FrameJacobian = Eigen::Matrix<double, 6, Eigen::Dynamic>;

// Unit-quaternion (w, x, y, z) to rotation; a quaternion of norm below 1e-12
// stands for no rotation.
Eigen::Matrix3d rotation_from_wxyz(double w, double x, double y, double z);

// Pulls every finger's model coil frame onto its measured pose: six rows per
// finger (position x, y, z, then rotation vector x, y, z), thumb first.
class CombinedCoilPoseCost final : public ceres::SizedCostFunction<30, ZQ_IK_NQ> {
public:
    CombinedCoilPoseCost(HandModel* model, double w_pos, double w_rot);

    // Positions as x[5], y[5], z[5] (metres, model axes); quaternions as
    // w[5], x[5], y[5], z[5].
    void set_targets(const std::array<FiveD, 3>& positions,
                     const std::array<FiveD, 4>& quaternions);

    bool Evaluate(double const* const* parameters, double* residuals,
                  double** jacobians) const override;

    FiveD finger_gain{1, 1, 1, 1, 1};  // 0 drops a finger without a measurement
    FiveD pos_gain{1, 1, 1, 1, 1};
    FiveD rot_gain{1, 1, 1, 1, 1};

    const std::array<FiveD, 3>& target_pos() const { return target_pos_; }
    const std::array<Eigen::Matrix3d, 5>& target_rot() const { return target_rot_; }
    double sqrt_w_pos() const { return sqrt_w_pos_; }
    double sqrt_w_rot() const { return sqrt_w_rot_; }

private:
    HandModel* model_;
    std::array<FiveD, 3> target_pos_{};
    std::array<Eigen::Matrix3d, 5> target_rot_;
    double sqrt_w_pos_;
    double sqrt_w_rot_;
    mutable FrameJacobian frame_jacobian_;
};

// Diagonal pull of every joint towards q_ref.
class QRegularizationCost final : public ceres::SizedCostFunction<ZQ_IK_NQ, ZQ_IK_NQ> {
public:
    QRegularizationCost(int size, double w);
    QRegularizationCost(int size, const std::vector<double>& sqrt_weights);

    bool Evaluate(double const* const* parameters, double* residuals,
                  double** jacobians) const override;

    std::array<double, ZQ_IK_NQ> q_ref{};
    std::array<double, ZQ_IK_NQ> sqrt_w{};
};

// Smooth one-sided penalty on negative angles of the five distal joints and
// the ring and little abduction joints (hyperextension).
class SoftNegAngleCost final : public ceres::SizedCostFunction<7, ZQ_IK_NQ> {
public:
    static constexpr int kResiduals = 7;

    SoftNegAngleCost(const HandModel& model, double w_neg, double w_neg_abd, double tau_rad);

    bool Evaluate(double const* const* parameters, double* residuals,
                  double** jacobians) const override;

    std::array<double, kResiduals> gain{1, 1, 1, 1, 1, 1, 1};
    const std::array<double, kResiduals>& sqrt_w() const { return sqrt_w_; }
    const std::array<int, kResiduals>& q_idx() const { return q_idx_; }
    double tau_rad() const { return tau_rad_; }

private:
    std::array<double, kResiduals> sqrt_w_{};
    std::array<int, kResiduals> q_idx_{};
    double tau_rad_;
};

// Square-root weights of the pull towards the previous frame: √w for every
// joint, or K_eff / (eps + α) for the joints the flexibility map names (a
// larger α means a freer joint).
std::vector<double> joint_flexibility_weights(const HandModel& model,
                                              const JointFlexibilityParams& flexibility, double w);

// Square root of a weight, 0 for a negative one.
inline double sqrt_weight(double w) {
    return w > 0.0 ? std::sqrt(w) : 0.0;
}

}  // namespace zq_ik
