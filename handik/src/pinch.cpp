/*
 * Decides which fingertip, if any, the thumb is closing on, and supplies the least-squares
 * residual that pulls those two tips together. The controller's two step functions only differ in
 * where the tip distances come from; both end in decide(), which gates each distance, picks a
 * winner and fills one reused output struct. The previous winner and the thumb weight carry over
 * between calls, so results depend on call history and a step belongs to one frame. The cost term
 * works from its own d_cmd and W vectors, which must be set before a solve, and reads tip poses
 * from a model that is already posed.
 */
#include "pinch.h"

#include <kinematics/algorithms.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace zq_ik {

namespace {

// A gate weight at or below this counts as no pinch at all.
constexpr double kActiveWeight = 1e-4;
constexpr double kNoDistance = 1e9;
// Bounds the gate's inv_span at 1e4, so a tiny change in distance cannot switch a pinch fully on
// or off.
constexpr double kMinGateSpanM = 1e-4;
constexpr double kCoincidentTipsM = 1e-9;
constexpr int kThumb = 0;

// Cubic ease from 0 to 1 with zero slope at both ends, so weights built on it have no kink where
// they start or saturate. For example, 0.75 gives 0.5625 * 1.5 = 0.84375.
double smoothstep(double l) {
    if (l <= 0.0) return 0.0;
    if (l >= 1.0) return 1.0;
    return l * l * (3.0 - 2.0 * l);
}

}  // namespace

int pinch_finger_number(const std::string& word) {
    for (std::size_t f = 0; f < kFingerWords.size(); ++f)
        if (word == kFingerWords[f]) return static_cast<int>(f);
    throw std::runtime_error("unknown finger " + word);
}

PinchController::PinchController(const PinchParams& params)
    : fingers_(params.fingers), params_(params) {
    if (fingers_.empty()) throw std::runtime_error("PinchController: fingers empty");
    // The checks are written as !(x >= limit) rather than x < limit because a NaN fails every
    // comparison and is therefore rejected too.
    if (!(params.d_contact_m >= 0.0))
        throw std::runtime_error("PinchController: d_contact_m must be >= 0");
    if (!(params.alpha_max > 0.0 && params.alpha_max <= 1.0))
        throw std::runtime_error("PinchController: alpha_max must be in (0, 1]");
    if (!(params.refine_gain >= 0.0))
        throw std::runtime_error("PinchController: refine_gain must be >= 0");
    if (params.refine_gain > 0.0 && !(params.d_refine_m > params.d_contact_m))
        throw std::runtime_error(
            "PinchController: d_refine_m must be > d_contact_m when refine_gain > 0");

    pairs_.reserve(fingers_.size());
    for (const std::string& name : fingers_) {
        Pair pair;
        pair.finger = pinch_finger_number(name);
        const double d_far = params.d_far_m;
        const double d_near = params.d_near_m;
        if (!(d_far > 0.0)) throw std::runtime_error("pinch: d_far_m must be > 0");
        if (!(d_near >= 0.0 && d_near < d_far))
            throw std::runtime_error("pinch: d_near_m must be >=0 and < d_far_m");
        if (!(d_far - d_near >= kMinGateSpanM))
            throw std::runtime_error("pinch: d_far_m - d_near_m must be >= 1e-4");
        pair.gate = {d_far, d_near, 1.0 / (d_far - d_near)};
        pairs_.push_back(pair);
    }
    out_.d_cmd.assign(pairs_.size(), 0.0);
    out_.W.assign(pairs_.size(), 0.0);
}

// With posed set, q is not read at all: the frame poses in the model must already belong to the
// wanted joint vector, or the distances describe another posture. The returned pointer refers to a
// member that the next step overwrites.
const PinchSolveInput* PinchController::step(HandModel& model, const Eigen::VectorXd& q,
                                             bool posed) {
    if (!posed) model.update(q);
    const auto& poses = model.data().framePoses;
    const Eigen::Vector3d thumb_tip = poses.at(model.tip_frame_ids()[kThumb]).translation;
    for (Pair& pair : pairs_)
        pair.d = (thumb_tip - poses.at(model.tip_frame_ids()[pair.finger]).translation).norm();
    return decide();
}

const PinchSolveInput* PinchController::step_with_distances(const double* distances) {
    for (std::size_t i = 0; i < pairs_.size(); ++i) pairs_[i].d = distances[i];
    return decide();
}

// Clears the whole output first, so with no winner the per-pair vectors and w_eff are zero and
// nothing from the last frame lingers.
const PinchSolveInput* PinchController::decide() {
    std::fill(out_.d_cmd.begin(), out_.d_cmd.end(), 0.0);
    std::fill(out_.W.begin(), out_.W.end(), 0.0);
    out_.winner = -1;
    out_.winner_d = out_.winner_d_cmd = out_.winner_W = out_.alpha = out_.w_eff = 0.0;

    const int n = static_cast<int>(pairs_.size());
    // The weight rises from 0 at d_far to 1 at d_near: with 0.04 and 0.02, a distance of 0.03
    // gives 0.5. An infinite, NaN or negative distance gets weight 0, which also keeps it out of
    // the comparisons below.
    for (Pair& pair : pairs_)
        pair.W = (!std::isfinite(pair.d) || pair.d < 0.0)
                     ? 0.0
                     : smoothstep((pair.gate.d_far - pair.d) * pair.gate.inv_span);

    // Winner takes all; an incumbent keeps the pinch unless a challenger is
    // nearer by more than the margin.
    int winner = -1;
    double best = kNoDistance;
    double margin = 0.0;
    double w_star = 0.0;
    // The incumbent only keeps its advantage while its own gate is still open. Without one, the
    // margin stays 0 and the nearest active pair wins, the earlier in the list on a tie.
    if (has_previous_winner_ && previous_winner_ < n &&
        pairs_[previous_winner_].W > kActiveWeight) {
        winner = previous_winner_;
        best = pairs_[winner].d;
        margin = params_.d_wta_margin_m;
        w_star = pairs_[winner].W;
    }
    for (int i = 0; i < n; ++i) {
        if (i == winner || !(pairs_[i].W > kActiveWeight)) continue;
        // With an incumbent at 0.020 and a margin of 0.005, a challenger must be below 0.015. The
        // margin also applies against a challenger that has just taken over in this loop.
        if (pairs_[i].d < best - margin) {
            winner = i;
            best = pairs_[i].d;
            w_star = pairs_[i].W;
        }
    }

    if (winner < 0) {
        // Forgetting the winner means the next pinch starts without a margin in favour of the old
        // finger.
        has_previous_winner_ = false;
    } else {
        previous_winner_ = winner;
        has_previous_winner_ = true;
        const double d = best;
        const double alpha = std::clamp(params_.alpha_max * w_star, 0.0, 1.0);
        // Only the gap beyond contact shrinks. With contact at 0.005, d at 0.025 and alpha 0.5,
        // the command is 0.005 + 0.020 * 0.5 = 0.015. If d is already at or below contact, the
        // command is the contact distance, and the one-sided cost term then stays at zero.
        const double d_cmd =
            params_.d_contact_m + std::max(0.0, d - params_.d_contact_m) * (1.0 - alpha);
        out_.d_cmd[winner] = d_cmd;
        out_.W[winner] = w_star;
        out_.winner = winner;
        out_.winner_d = d;
        out_.winner_d_cmd = d_cmd;
        out_.winner_W = w_star;
        out_.alpha = alpha;
        double refine = 0.0;
        // Strengthens the pull near contact: refine goes from 0 at d_refine_m to 1 at d_contact_m,
        // so w_eff grows from w_pinch to w_pinch * (1 + refine_gain). The second condition keeps
        // the divisor positive.
        if (params_.refine_gain > 0.0 && params_.d_refine_m > params_.d_contact_m)
            refine =
                smoothstep((params_.d_refine_m - d) / (params_.d_refine_m - params_.d_contact_m));
        out_.w_eff = params_.w_pinch * (1.0 + params_.refine_gain * refine);
    }

    const double target = w_star > kActiveWeight ? params_.c_thumb_min : 1.0;
    // First-order smoothing counted in calls, not seconds, so its speed follows the frame rate.
    // With alpha_thumb 0.1 and a target of 0.3, a weight of 1.0 moves to 0.93 in one step, and it
    // eases back to 1 once no pair is active.
    thumb_weight_ += params_.alpha_thumb * (target - thumb_weight_);
    out_.thumb_weight = thumb_weight_;
    return &out_;
}

// ---------------------------------------------------------------------------

MultiTipDistanceCost::MultiTipDistanceCost(HandModel* model,
                                           const std::vector<std::string>& partners, double weight)
    : model_(model), partners_(partners), sqrt_w_(sqrt_weight(weight)) {
    if (partners_.empty()) throw std::runtime_error("MultiTipDistanceCost: partners empty");
    if (model->model().nq() != ZQ_IK_NQ)
        throw std::runtime_error("MultiTipDistanceCost: expected nq==ZQ_IK_NQ");
    for (const std::string& name : partners_) {
        if (name == "thumb")
            throw std::runtime_error("MultiTipDistanceCost: partner cannot be thumb");
        const int finger = pinch_finger_number(name);
        partner_fingers_.push_back(finger);
        partner_tips_.push_back(model->tip_frame_ids()[finger]);
    }
    thumb_tip_ = model->tip_frame_ids()[kThumb];
    // Both vectors are indexed in the order of the partner list, and Evaluate reads one entry per
    // partner, so whatever fills them must keep that order and length.
    d_cmd.assign(partners_.size(), 0.0);
    W.assign(partners_.size(), 0.0);
    // Scratch space that the const Evaluate writes to, so one instance must not be evaluated by
    // two threads at once.
    thumb_jacobian_ = FrameJacobian::Zero(6, model->model().nv());
    partner_jacobian_ = FrameJacobian::Zero(6, model->model().nv());
    set_num_residuals(static_cast<int>(partners_.size()));
    mutable_parameter_block_sizes()->push_back(ZQ_IK_NQ);
}

// Ignores the parameter block and uses the model's current frame poses, so the model must have
// been posed for the same point beforehand, with joint Jacobians ready when derivatives are
// requested.
bool MultiTipDistanceCost::Evaluate(double const* const* /*parameters*/, double* residuals,
                                    double** jacobians) const {
    const int n = partner_count();
    double* jac = jacobians != nullptr ? jacobians[0] : nullptr;
    // Rows skipped by the early continues below must still hold valid zero derivatives.
    if (jac != nullptr) std::fill(jac, jac + n * ZQ_IK_NQ, 0.0);

    kinematics::Data& data = model_->data();
    const kinematics::Model& kin = model_->model();
    const Eigen::Vector3d thumb = data.framePoses.at(thumb_tip_).translation;
    bool thumb_jacobian_ready = false;
    for (int j = 0; j < n; ++j) {
        residuals[j] = 0.0;
        if (W[j] == 0.0) continue;
        const Eigen::Vector3d delta = thumb - data.framePoses.at(partner_tips_[j]).translation;
        const double d = delta.norm();
        const double e = d - d_cmd[j];
        // The term is one-sided: tips nearer than commanded are not pushed apart. The second test
        // avoids dividing by a vanishing d in the derivative, where the direction between the tips
        // is undefined.
        if (e <= 0.0 || d < kCoincidentTipsM) continue;
        // W scales the residual, so it enters the squared cost as W * W: a gate weight of 0.5
        // leaves a quarter of the full cost.
        const double scale = sqrt_w_ * W[j];
        residuals[j] = scale * e;
        if (jac == nullptr) continue;
        if (!thumb_jacobian_ready) {
            kinematics::frameJacobian(kin, data, thumb_tip_, thumb_jacobian_);
            thumb_jacobian_ready = true;
        }
        kinematics::frameJacobian(kin, data, partner_tips_[j], partner_jacobian_);
        Eigen::Map<Eigen::Matrix<double, 1, ZQ_IK_NQ>> row(jac + j * ZQ_IK_NQ);
        // The derivative of a distance is the unit vector between the tips times their relative
        // velocity, hence the thumb's translational rows minus the partner's. The thumb's Jacobian
        // is computed at most once per call, the partner's for each active row.
        row = (scale / d) * delta.transpose() *
              (thumb_jacobian_.topRows<3>() - partner_jacobian_.topRows<3>());
    }
    return true;
}

}  // namespace zq_ik
