#pragma once

// The per-frame hand IK: one ceres problem over the 26 joint angles, built
// once, whose targets, gains, references and weights are rewritten before
// every solve from the measured coil poses, the per-finger magnetic
// disturbance state and the pinch controller's input.

#include "costs.h"
#include "pinch.h"

#include <zq_ik/hand_model.h>
#include <zq_ik/ik_config.h>

#include <ceres/evaluation_callback.h>
#include <ceres/problem.h>
#include <ceres/solver.h>

#include <Eigen/Core>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace zq_ik {

class HandIkSolver {
public:
    struct SolveResult {
        bool usable = false;
        std::int32_t solve_ns = 0;  // minimiser wall time, low 32 bits
        int iterations = 0;         // minimiser iterations run
    };

    // Poses the model once per evaluation point and computes the joint
    // Jacobians at most once per point; every kinematic term reads them.
    class FkEvalCallback final : public ceres::EvaluationCallback {
    public:
        FkEvalCallback(HandModel* model, const double* q_param)
            : model_(model), q_param_(q_param) {}
        void PrepareForEvaluation(bool evaluate_jacobians, bool new_evaluation_point) override;
        // The joint vector the model is currently posed for.
        const Eigen::VectorXd& posed_q() const { return posed_q_; }

    private:
        HandModel* model_;
        const double* q_param_;
        bool jacobians_current_ = false;
        Eigen::VectorXd posed_q_ = Eigen::VectorXd::Constant(ZQ_IK_NQ, 0.0);
    };

    // Throws std::runtime_error on a model without 26 angles, on Huber
    // thresholds above zero, on pinch enabled without fingers, and passes on
    // the terms' construction errors.
    HandIkSolver(HandModel* model, const IkConfig& cfg);
    HandIkSolver(const HandIkSolver&) = delete;
    HandIkSolver& operator=(const HandIkSolver&) = delete;
    ~HandIkSolver();

    // One solve. Positions as x[5], y[5], z[5] (metres, model axes),
    // orientations as w[5], x[5], y[5], z[5]. q (26 angles) is the starting
    // point and receives the result whatever the minimiser's outcome.
    SolveResult solve(const std::array<FiveD, 3>& positions, const std::array<FiveD, 4>& quats,
                      const std::array<bool, 5>& valid, Eigen::VectorXd& q,
                      const PinchSolveInput* pinch);

    // Advances the per-finger disturbance ramps by dt seconds (clamped to
    // [0, 0.1]); call once per frame before solve().
    void update_disturbance(double dt);
    // false (nothing changed) for a finger outside 0..4.
    bool set_mag_disturbed(int finger, bool disturbed);
    // Throws when switching on with an empty pinch finger list.
    void set_pinch_enabled(bool enabled);

    // Read-only views for diagnostics and tests.
    double blend(int finger) const { return fingers_[finger].blend; }
    bool entered(int finger) const { return fingers_[finger].entered; }
    bool exited(int finger) const { return fingers_[finger].exited; }
    bool settled(int finger) const { return fingers_[finger].settled; }
    double entry_timer(int finger) const { return fingers_[finger].entry_timer; }
    double fist_blend(int long_finger) const { return fist_blend_[long_finger]; }
    double mean_err_mm() const { return mean_err_mm_; }
    bool pinch_enabled() const { return cfg_.pinch.enabled; }
    int last_max_iterations() const { return options_.max_num_iterations; }
    int last_iterations() const { return last_iterations_; }
    const CombinedCoilPoseCost* coil_cost() const { return coil_cost_; }
    const MultiTipDistanceCost* pinch_cost() const { return pinch_cost_; }
    const QRegularizationCost* zero_cost() const { return zero_cost_; }
    const QRegularizationCost* smooth_cost() const { return smooth_cost_; }
    const SoftNegAngleCost* soft_neg_cost() const { return soft_neg_cost_; }
    const std::vector<double>& smooth_w_normal() const { return smooth_w_normal_; }
    const std::vector<double>& smooth_w_disturbed() const { return smooth_w_disturbed_; }

private:
    struct FingerDisturbance {
        bool disturb_cmd = false;
        bool prev_cmd = false;
        double blend = 0.0;
        double entry_timer = 0.0;
        bool entered = false;
        bool exited = true;
        bool settled = true;
    };
    struct FingerJoints {
        int count = 0;
        std::array<int, 6> q{-1, -1, -1, -1, -1, -1};
    };
    // A long finger's joints as the fist and curl priors need them.
    struct PriorJoints {
        int proximal = -1, abduction = -1, roll = -1, middle = -1, distal = -1;
        double w_roll = 0.0, w_proximal = 0.0, w_abduction = 0.0, w_middle = 0.0, w_distal = 0.0;
        double upper_proximal = 0.0, upper_middle = 0.0, upper_distal = 0.0;
    };

    void resolve_joints();
    void build_problem();
    bool in_entry_hold(int finger, double hold_s) const;
    void apply_priors(const Eigen::VectorXd& q);

    HandModel* model_;
    IkConfig cfg_;
    std::array<double, ZQ_IK_NQ> q_param_{};
    std::vector<double> smooth_w_normal_;
    std::vector<double> smooth_w_disturbed_;
    std::unique_ptr<FkEvalCallback> fk_callback_;
    std::unique_ptr<ceres::Problem> problem_;
    CombinedCoilPoseCost* coil_cost_ = nullptr;
    MultiTipDistanceCost* pinch_cost_ = nullptr;
    QRegularizationCost* zero_cost_ = nullptr;
    QRegularizationCost* smooth_cost_ = nullptr;
    SoftNegAngleCost* soft_neg_cost_ = nullptr;
    ceres::Solver::Options options_;

    std::array<FingerJoints, 5> finger_joints_{};
    std::array<PriorJoints, 4> prior_joints_{};
    bool joints_ready_ = false;

    double t_enter_s_ = 0.0;
    double t_leave_s_ = 0.0;
    double t_fist_s_ = 0.0;
    double w_pos_disturbed_ = 0.0;
    std::array<FingerDisturbance, 5> fingers_{};
    std::array<double, 4> fist_blend_{};
    double mean_err_mm_ = 1e9;
    int last_iterations_ = 0;
};

}  // namespace zq_ik
