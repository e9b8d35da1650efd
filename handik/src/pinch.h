#pragma once

// Thumb-to-finger pinch: the controller picks at most one pair per frame
// (nearest, with hysteresis) and commands a tip distance a little closer than
// the current one; the distance term pulls the pair's tips towards it, only
// while they are farther apart than commanded. Distances in metres.

#include "costs.h"

#include <zq_ik/hand_model.h>
#include <zq_ik/ik_config.h>

#include <ceres/cost_function.h>

#include <string>
#include <vector>

namespace zq_ik {

// Finger number 0..4 of an exact finger word; throws "unknown finger <word>".
int pinch_finger_number(const std::string& word);

// What the controller hands the solve for one frame. The per-pair vectors are
// sized once, at the controller's construction.
struct PinchSolveInput {
    std::vector<double> d_cmd;  // commanded distance per pair; 0 except the winner
    std::vector<double> W;      // gate weight per pair; 0 except the winner
    double thumb_weight = 1.0;  // factor on the thumb's coil pose gain
    int winner = -1;
    double winner_d = 0.0;
    double winner_d_cmd = 0.0;
    double winner_W = 0.0;
    double alpha = 0.0;  // closing fraction of the remaining gap, [0, 1]
    double w_eff = 0.0;  // pinch term weight for this frame
};

class PinchController {
public:
    explicit PinchController(const PinchParams& params);

    // Measures the pairs at q (posing the model first unless `posed`), picks
    // the winner and its command, and moves the thumb weight one step.
    // Allocates nothing.
    const PinchSolveInput* step(HandModel& model, const Eigen::VectorXd& q, bool posed);
    // The same decision from already measured thumb-to-partner tip distances,
    // one per pair in list order.
    const PinchSolveInput* step_with_distances(const double* distances);

    const std::vector<std::string>& fingers() const { return fingers_; }
    const PinchSolveInput& output() const { return out_; }

private:
    struct Gate {
        double d_far = 0.0;
        double d_near = 0.0;
        double inv_span = 0.0;
    };
    struct Pair {
        int finger = 0;
        Gate gate;
        double d = 0.0;
        double W = 0.0;
    };

    const PinchSolveInput* decide();

    std::vector<std::string> fingers_;
    std::vector<Pair> pairs_;
    PinchParams params_;
    double thumb_weight_ = 1.0;
    int previous_winner_ = -1;
    bool has_previous_winner_ = false;
    PinchSolveInput out_;
};

// One residual per partner finger: sqrt(w) * W * (tip distance - d_cmd) while
// the tips are farther apart than commanded, else 0.
class MultiTipDistanceCost final : public ceres::CostFunction {
public:
    MultiTipDistanceCost(HandModel* model, const std::vector<std::string>& partners, double weight);

    bool Evaluate(double const* const* parameters, double* residuals,
                  double** jacobians) const override;

    void set_weight(double weight) { sqrt_w_ = sqrt_weight(weight); }
    double sqrt_w() const { return sqrt_w_; }
    int partner_count() const { return static_cast<int>(partners_.size()); }
    const std::vector<std::string>& partners() const { return partners_; }
    const std::vector<int>& partner_fingers() const { return partner_fingers_; }

    std::vector<double> d_cmd;
    std::vector<double> W;

private:
    HandModel* model_;
    std::vector<std::string> partners_;
    std::vector<int> partner_fingers_;
    std::vector<kinematics::FrameIndex> partner_tips_;
    kinematics::FrameIndex thumb_tip_ = 0;
    double sqrt_w_ = 0.0;
    mutable FrameJacobian thumb_jacobian_;
    mutable FrameJacobian partner_jacobian_;
};

}  // namespace zq_ik
