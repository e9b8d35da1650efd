/*
 * Finds the joint angles that bring five finger coils onto their measured poses, by bounded least
 * squares in ceres. The problem is built once and reused: each solve() rewrites targets, gains,
 * weights and references inside the cost objects, then runs the minimiser on q_param_, whose
 * address the problem and the kinematics callback both hold. update_disturbance() advances the
 * per-finger blends between normal and disturbed settings, and solve() only reads them, so the
 * blends stand still unless it is called. The angles passed to solve() serve as starting point and
 * as reference of the smoothing term, and are then replaced by the result.
 */
#include "ik_solver.h"

#include <kinematics/algorithms.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <string>

namespace zq_ik {

namespace {

constexpr int kThumb = 0;
constexpr double kMaxDtS = 0.1;  // a stalled stream must not jump the ramps
// The fallbacks replace configured times that are not positive, which would otherwise be divisors
// of zero or less in the ramps.
constexpr double kFallbackEnterS = 0.04;
constexpr double kFallbackLeaveS = 0.35;
constexpr double kFallbackFistS = 0.2;
constexpr double kInitialTrustRegionRadius = 0.5;

// Merges a quadratic pull of weight k towards t into a joint whose pull so
// far has square-root weight w and reference r.
void merge_pull(double& w, double& r, double k, double t) {
    // Completing the square turns w²(q - r)² + k(q - t)² into one pull of weight w² + k towards
    // the weighted mean, up to a constant. With w = 2, r = 1, k = 12 and t = 0, the total is 16, r
    // becomes 0.25 and w becomes 4.
    const double w2 = w * w;
    const double total = w2 + k;
    // Without any weight the mean would be 0/0, so r is left as it was.
    if (total <= 0.0) {
        w = 0.0;
        return;
    }
    r = (w2 * r + k * t) / total;
    w = std::sqrt(total);
}

double lerp(double a, double b, double f) {
    return (1.0 - f) * a + f * b;
}

}  // namespace

// ceres calls this before it evaluates residuals, with the trial point already in q_param_. Joint
// Jacobians are computed only on request: a step may first be tried for its cost alone and then be
// revisited for derivatives at the same point, and jacobians_current_ records whether that work is
// still due.
void HandIkSolver::FkEvalCallback::PrepareForEvaluation(bool evaluate_jacobians,
                                                        bool new_evaluation_point) {
    if (new_evaluation_point) {
        const Eigen::Map<const Eigen::VectorXd> q(q_param_, ZQ_IK_NQ);
        model_->update(q);
        // Remembers which angles the model shows, so that solve() can tell whether it must be
        // posed again.
        posed_q_ = q;
        jacobians_current_ = false;
    }
    if (evaluate_jacobians && !jacobians_current_) {
        kinematics::computeJointJacobians(model_->model(), model_->data());
        jacobians_current_ = true;
    }
}

HandIkSolver::HandIkSolver(HandModel* model, const IkConfig& cfg) : model_(model), cfg_(cfg) {
    options_.linear_solver_type = ceres::DENSE_QR;
    options_.num_threads = 1;
    options_.logging_type = ceres::SILENT;
    options_.minimizer_progress_to_stdout = false;

    if (model_->model().nq() != ZQ_IK_NQ) throw std::runtime_error("ik: expected nq==ZQ_IK_NQ");
    if (cfg_.robust.delta_pos > 0.0 || cfg_.robust.delta_rot > 0.0)
        throw std::runtime_error(
            "ik: Huber (delta_pos/rot > 0) not supported; use reuse path with delta<=0");
    if (cfg_.pinch.enabled && cfg_.pinch.fingers.empty())
        throw std::runtime_error("ik: pinch.enabled but fingers empty");

    // These must be filled before resolve_joints(), which copies single entries, and before
    // build_problem(), which hands the vector to the smoothing term.
    smooth_w_normal_ =
        joint_flexibility_weights(*model_, cfg_.joint_flexibility, cfg_.weights.w_reg_smooth);
    smooth_w_disturbed_ =
        joint_flexibility_weights(*model_, cfg_.joint_flexibility, cfg_.disturb.w_reg_smooth);

    options_.function_tolerance = cfg_.solver.function_tolerance;
    options_.initial_trust_region_radius = kInitialTrustRegionRadius;
    t_enter_s_ = cfg_.disturb.enter_ms / 1000.0;
    t_leave_s_ = cfg_.disturb.leave_ms / 1000.0;
    t_fist_s_ = cfg_.disturb.fist_ms / 1000.0;
    w_pos_disturbed_ = cfg_.disturb.w_pos;

    resolve_joints();
    build_problem();
}

HandIkSolver::~HandIkSolver() = default;

// Looks up every joint index once, so that a missing joint throws at construction. prior_joints_
// counts the four long fingers from 0, hence the l + 1, while finger_joints_ and fingers_ have the
// thumb at 0.
void HandIkSolver::resolve_joints() {
    for (int l = 0; l < 4; ++l) {
        const std::string word(kFingerWords[l + 1]);
        PriorJoints& p = prior_joints_[l];
        p.proximal = model_->q_index(word + "_proximal_joint");
        p.abduction = model_->q_index(word + "_abduction_joint");
        p.roll = model_->q_index(word + "_roll_joint");
        p.middle = model_->q_index(word + "_middle_joint");
        p.distal = model_->q_index(word + "_distal_joint");
        // Copies of the base weights let apply_priors() reset one joint before it merges a pull
        // into it.
        p.w_roll = smooth_w_normal_[p.roll];
        p.w_proximal = smooth_w_normal_[p.proximal];
        p.w_abduction = smooth_w_normal_[p.abduction];
        p.w_middle = smooth_w_normal_[p.middle];
        p.w_distal = smooth_w_normal_[p.distal];
        p.upper_proximal = model_->upper_limits()[p.proximal];
        p.upper_middle = model_->upper_limits()[p.middle];
        p.upper_distal = model_->upper_limits()[p.distal];
    }
    static constexpr std::array<const char*, 6> kThumbJoints{
        "thumb_abduction_joint", "thumb_proximal_joint",    "thumb_roll_joint",
        "thumb_middle_joint",    "thumb_middle_roll_joint", "thumb_distal_joint"};
    static constexpr std::array<const char*, 5> kLongSuffixes{
        "_abduction_joint", "_roll_joint", "_proximal_joint", "_middle_joint", "_distal_joint"};
    finger_joints_[kThumb].count = 6;
    for (int j = 0; j < 6; ++j) finger_joints_[kThumb].q[j] = model_->q_index(kThumbJoints[j]);
    for (int f = 1; f < 5; ++f) {
        finger_joints_[f].count = 5;
        for (int j = 0; j < 5; ++j)
            finger_joints_[f].q[j] =
                model_->q_index(std::string(kFingerWords[f]) + kLongSuffixes[j]);
    }
    joints_ready_ = true;
}

// Does nothing after the first call. The problem owns the released cost objects, so the raw
// pointers kept here are valid only as long as problem_ lives.
void HandIkSolver::build_problem() {
    if (problem_) return;
    fk_callback_ = std::make_unique<FkEvalCallback>(model_, q_param_.data());
    ceres::Problem::Options problem_options;
    // The problem stores this pointer without owning it, so the callback has to stay alive while
    // the problem is used.
    problem_options.evaluation_callback = fk_callback_.get();
    problem_ = std::make_unique<ceres::Problem>(problem_options);
    double* q = q_param_.data();

    auto coil =
        std::make_unique<CombinedCoilPoseCost>(model_, cfg_.weights.w_pos, cfg_.weights.w_rot);
    // Placeholder targets at the origin with identity rotations; solve() replaces them before the
    // minimiser runs.
    coil->set_targets({FiveD{}, FiveD{}, FiveD{}},
                      {FiveD{1, 1, 1, 1, 1}, FiveD{}, FiveD{}, FiveD{}});
    coil_cost_ = coil.get();
    problem_->AddResidualBlock(coil.release(), nullptr, q);

    // Depends on the finger list and not on pinch.enabled, so that set_pinch_enabled() can switch
    // the term without rebuilding the problem.
    if (!cfg_.pinch.fingers.empty()) {
        const PinchParams pinch = pinch_params_from_config(cfg_.pinch);
        auto term = std::make_unique<MultiTipDistanceCost>(model_, pinch.fingers, pinch.w_pinch);
        pinch_cost_ = term.get();
        problem_->AddResidualBlock(term.release(), nullptr, q);
    }
    // One positive weight out of the two is enough, because a blend can bring in the disturbed
    // value later and solve() can only reweight terms that exist.
    if (cfg_.weights.w_reg > 0.0 || cfg_.disturb.w_reg > 0.0) {
        auto term = std::make_unique<QRegularizationCost>(ZQ_IK_NQ, cfg_.weights.w_reg);
        zero_cost_ = term.get();
        problem_->AddResidualBlock(term.release(), nullptr, q);
    }
    if (cfg_.weights.w_reg_smooth > 0.0 || cfg_.disturb.w_reg_smooth > 0.0) {
        auto term = std::make_unique<QRegularizationCost>(ZQ_IK_NQ, smooth_w_normal_);
        smooth_cost_ = term.get();
        problem_->AddResidualBlock(term.release(), nullptr, q);
    }
    const SoftLimitParams& soft = cfg_.soft_limits;
    if ((soft.w_neg > 0.0 || soft.w_neg_abd > 0.0) &&
        (soft.enabled || cfg_.disturb.soft_limits_enabled)) {
        auto term =
            std::make_unique<SoftNegAngleCost>(*model_, soft.w_neg, soft.w_neg_abd, soft.tau_rad);
        soft_neg_cost_ = term.get();
        problem_->AddResidualBlock(term.release(), nullptr, q);
    }
    for (int i = 0; i < ZQ_IK_NQ; ++i) {
        problem_->SetParameterLowerBound(q, i, model_->lower_limits()[i]);
        problem_->SetParameterUpperBound(q, i, model_->upper_limits()[i]);
    }
}

// Only records the command; the blends follow gradually in update_disturbance().
bool HandIkSolver::set_mag_disturbed(int finger, bool disturbed) {
    if (finger < 0 || finger > 4) return false;
    fingers_[finger].disturb_cmd = disturbed;
    return true;
}

void HandIkSolver::set_pinch_enabled(bool enabled) {
    if (enabled && cfg_.pinch.fingers.empty())
        throw std::runtime_error("ik: pinch.enabled but fingers empty");
    cfg_.pinch.enabled = enabled;
}

// Advances each finger's state by one time step. A command raises blend and entry_timer until
// entered is set; after release, blend falls to 0, which sets exited, and settled follows. With
// t_enter = 0.04 and dt = 0.02 the blend goes 0.5, then 1, and entered is set on the second call.
void HandIkSolver::update_disturbance(double dt) {
    // std::clamp passes NaN through, so NaN is mapped to 0 first. Negative steps also become 0,
    // and a step of 0.5 s counts as 0.1 s.
    const double d = std::clamp(std::isnan(dt) ? 0.0 : dt, 0.0, kMaxDtS);
    const double t_enter = t_enter_s_ > 0.0 ? t_enter_s_ : kFallbackEnterS;
    const double t_leave = t_leave_s_ > 0.0 ? t_leave_s_ : kFallbackLeaveS;
    for (FingerDisturbance& f : fingers_) {
        // Runs before exited can be set below, so settled comes one update later than exited.
        if (f.exited && !f.settled) f.settled = true;
        // A new command starts a fresh entry: the timer returns to 0, but blend goes on from its
        // present value so that the weights do not jump.
        if (f.disturb_cmd && !f.prev_cmd) {
            f.entered = f.exited = f.settled = false;
            f.entry_timer = 0.0;
        }
        double target = 0.0;
        double rate = 0.0;
        if (f.disturb_cmd) {
            f.entry_timer += d;
            if (f.entry_timer >= t_enter) {
                f.entered = true;
                f.exited = f.settled = false;
            }
            target = 1.0;
            rate = 1.0 / t_enter;
        } else {
            f.entry_timer = 0.0;
            // A command withdrawn before entry completed fades at the quick entry rate; the slower
            // leave time applies only after a full entry.
            rate = f.entered ? 1.0 / t_leave : 1.0 / t_enter;
        }
        if (f.blend < target)
            f.blend = std::min(target, f.blend + rate * d);
        else if (f.blend > target)
            f.blend = std::max(target, f.blend - rate * d);
        f.blend = std::clamp(f.blend, 0.0, 1.0);
        // Comparing with exactly 0.0 works because the std::max above returns the target itself
        // once the ramp would pass it.
        if (!f.disturb_cmd && f.blend == 0.0) {
            f.entered = false;
            if (!f.exited) {
                f.exited = true;
                f.settled = false;
            }
        }
        f.prev_cmd = f.disturb_cmd;
    }
    if (!joints_ready_) return;
    // The long fingers have a second ramp for the fist pose, which follows the command directly
    // with its own time. With t_fist = 0.2 and a step of 0.05 s it moves 0.25 per call and lands
    // on the target when less than that remains.
    const double t_fist = t_fist_s_ > 0.0 ? t_fist_s_ : kFallbackFistS;
    const double max_step = d / t_fist;
    for (int l = 0; l < 4; ++l) {
        const double target = fingers_[l + 1].disturb_cmd ? 1.0 : 0.0;
        const double diff = target - fist_blend_[l];
        fist_blend_[l] =
            std::abs(diff) <= max_step ? target : fist_blend_[l] + std::copysign(max_step, diff);
    }
}

// True while the command lasts and the timer has not passed hold_s. It also requires hold_s > 0,
// which solve() relies on when it divides by it.
bool HandIkSolver::in_entry_hold(int finger, double hold_s) const {
    const FingerDisturbance& f = fingers_[finger];
    return f.disturb_cmd && hold_s > 0.0 && f.entry_timer <= hold_s;
}

// Shapes the smoothing term with fist and curl pulls. The caller must have loaded q_ref with the
// previous angles, since merge_pull() averages them with the new targets, and q must still hold
// those same angles.
void HandIkSolver::apply_priors(const Eigen::VectorXd& q) {
    QRegularizationCost& smooth = *smooth_cost_;
    // Starts from the base weights on every solve; otherwise the pulls merged last time would pile
    // up.
    std::copy(smooth_w_normal_.begin(), smooth_w_normal_.end(), smooth.sqrt_w.begin());

    const FistPoseParams& normal = cfg_.fist_pose;
    const FistPoseParams& disturbed = cfg_.disturb.fist_pose;
    for (int l = 0; l < 4; ++l) {
        const PriorJoints& p = prior_joints_[l];
        const double f = fist_blend_[l];
        double flex_start, flex_full, w_abd, w_roll, w_flex;
        if (disturbed.enabled && f > 0.0) {
            flex_start = lerp(normal.flex_start_rad, disturbed.flex_start_rad, f);
            flex_full = lerp(normal.flex_full_rad, disturbed.flex_full_rad, f);
            w_abd = lerp(normal.w_abd, disturbed.w_abd, f);
            w_roll = lerp(normal.w_roll, disturbed.w_roll, f);
            w_flex = lerp(normal.w_flex, disturbed.w_flex, f);
        } else if (normal.enabled) {
            flex_start = normal.flex_start_rad;
            flex_full = normal.flex_full_rad;
            w_abd = normal.w_abd;
            w_roll = normal.w_roll;
            w_flex = normal.w_flex;
        } else {
            continue;
        }
        // The ramp below divides by flex_full - flex_start, so an empty or reversed range skips
        // the finger.
        if (p.proximal < 0 || flex_full <= flex_start) continue;
        const double theta = q[p.proximal];
        double m = 0.0;
        if (theta >= flex_full) {
            m = 1.0;
        } else if (theta > flex_start) {
            // The squared ramp sets in without a kink at flex_start. With a range of 0.5 to 1.5
            // and theta = 1.0, u is 0.5 and m is 0.25.
            const double u = (theta - flex_start) / (flex_full - flex_start);
            m = u * u;
        } else {
            continue;
        }
        smooth.sqrt_w[p.roll] = theta < flex_full ? p.w_roll : p.w_proximal;
        merge_pull(smooth.sqrt_w[p.roll], smooth.q_ref[p.roll], w_roll * m, 0.0);
        smooth.sqrt_w[p.abduction] = p.w_abduction;
        // Draws abduction towards 0 as the finger closes. With a base weight of 1, w_abd = 3, m =
        // 1 and a previous angle of 0.4, the reference becomes 0.1 and the square-root weight 2.
        merge_pull(smooth.sqrt_w[p.abduction], smooth.q_ref[p.abduction], w_abd * m, 0.0);
        if (w_flex > 0.0) {
            smooth.sqrt_w[p.proximal] = p.w_proximal;
            // Past flex_start the proximal joint is drawn towards its upper limit, which helps a
            // closing finger to close fully.
            merge_pull(smooth.sqrt_w[p.proximal], smooth.q_ref[p.proximal], w_flex * m,
                       p.upper_proximal);
        }
    }

    const CurlParams& curl = cfg_.disturb.curl;
    if (!curl.enabled || !(curl.w > 0.0)) return;
    for (int l = 0; l < 4; ++l) {
        const PriorJoints& p = prior_joints_[l];
        const FingerDisturbance& f = fingers_[l + 1];
        if (!(f.blend > 0.0) || p.proximal < 0) continue;
        // A negative step would give std::clamp reversed bounds. A step of 0 makes the target
        // equal the present angle, so the pull merely holds the joint.
        const double step = std::max(0.0, f.entered ? curl.step_rad : curl.step_enter_rad);
        const double k = f.blend * curl.w;
        const double theta_p = q[p.proximal];
        const double theta_m = q[p.middle];
        const double theta_d = q[p.distal];
        // Aims at a fixed ratio to the proximal angle but moves at most one step from the present
        // angle. With a ratio of 1.1, theta_p = 1.0, theta_m = 0.6 and step = 0.1, the gap of 0.5
        // is cut to 0.1 and the target is 0.7.
        const double middle_target =
            theta_m + std::clamp(curl.pip_over_mcp * theta_p - theta_m, -step, step);
        const double distal_target =
            theta_d + std::clamp(curl.dip_over_mcp * theta_p - theta_d, -step, step);
        merge_pull(smooth.sqrt_w[p.middle], smooth.q_ref[p.middle], k, middle_target);
        merge_pull(smooth.sqrt_w[p.distal], smooth.q_ref[p.distal], k, distal_target);
    }
}

HandIkSolver::SolveResult HandIkSolver::solve(const std::array<FiveD, 3>& positions,
                                              const std::array<FiveD, 4>& quats,
                                              const std::array<bool, 5>& valid, Eigen::VectorXd& q,
                                              const PinchSolveInput* pinch) {
    if (q.size() != ZQ_IK_NQ) throw std::runtime_error("ik: q size mismatch");
    // Without a valid finger the default result is returned, and neither q nor the model changes.
    if (std::none_of(valid.begin(), valid.end(), [](bool v) { return v; })) return {};
    if (!cfg_.pinch.fingers.empty() && pinch == nullptr)
        throw std::runtime_error("ik: pinch residual requires PinchSolveInput");

    build_problem();
    // The problem is bound to the address of q_param_, so the caller's vector has to be copied in
    // and later out.
    std::copy(q.data(), q.data() + ZQ_IK_NQ, q_param_.begin());
    coil_cost_->set_targets(positions, quats);

    double thumb_weight = 1.0;
    if (pinch != nullptr) {
        thumb_weight = std::clamp(pinch->thumb_weight, 0.0, 1.0);
        if (pinch_cost_ != nullptr) {
            // A weight that is not positive means that the caller gives none, and the configured
            // one applies.
            pinch_cost_->set_weight(pinch->w_eff > 0.0 ? pinch->w_eff : cfg_.pinch.w_pinch);
            const int n = pinch_cost_->partner_count();
            if (static_cast<int>(pinch->d_cmd.size()) != n ||
                static_cast<int>(pinch->W.size()) != n)
                throw std::runtime_error("ik: pinch vector size mismatch");
            for (int j = 0; j < n; ++j) {
                const int f = pinch_cost_->partner_fingers()[j];
                double e = cfg_.pinch.enabled ? 1.0 : 0.0;
                if (f >= 0) {
                    // A pinch involves the partner and the thumb, so the more disturbed of the two
                    // decides. With pinch on normally, off when disturbed and g = 0.25, e is 0.75.
                    const double g = std::max(fingers_[f].blend, fingers_[kThumb].blend);
                    e = e * (1.0 - g) + (cfg_.disturb.pinch_enabled ? g : 0.0);
                }
                pinch_cost_->d_cmd[j] = pinch->d_cmd[j];
                pinch_cost_->W[j] = e * pinch->W[j];
            }
        }
    }

    const double hold_s =
        cfg_.disturb.entry_hold_enabled ? cfg_.disturb.entry_hold_ms / 1000.0 : 0.0;
    const double w_pos = cfg_.weights.w_pos;
    const double w_rot = cfg_.weights.w_rot;
    for (int i = 0; i < 5; ++i) {
        const double s = fingers_[i].blend;
        // During the entry hold the position weight takes its disturbed value at once, while
        // rotation below follows the ramp.
        const double c = in_entry_hold(i, hold_s) ? 1.0 : s;
        // The cost already contains the square root of w_pos, so the gain is the root of the
        // ratio. With w_pos = 4 and a blended weight of 1 the gain is 0.5, and 2 · 0.5 gives the
        // wanted root of 1.
        coil_cost_->pos_gain[i] =
            w_pos > 0.0 ? std::sqrt(std::max(0.0, lerp(w_pos, w_pos_disturbed_, c)) / w_pos) : 0.0;
        coil_cost_->rot_gain[i] =
            w_rot > 0.0 ? std::sqrt(std::max(0.0, lerp(w_rot, cfg_.disturb.w_rot, s)) / w_rot)
                        : 0.0;
        // An unmeasured finger drops out of the coil term, and only the thumb is scaled by the
        // pinch input.
        coil_cost_->finger_gain[i] = !valid[i] ? 0.0 : (i > 0 ? 1.0 : thumb_weight);
    }

    if (zero_cost_ != nullptr) {
        for (int i = 0; i < 5; ++i) {
            const double s = fingers_[i].blend;
            // Written as an absolute weight and not as a ratio, so it also works when the normal
            // w_reg is 0.
            const double w =
                std::sqrt(std::max(0.0, lerp(cfg_.weights.w_reg, cfg_.disturb.w_reg, s)));
            for (int j = 0; j < finger_joints_[i].count; ++j)
                zero_cost_->sqrt_w[finger_joints_[i].q[j]] = w;
        }
    }

    if (smooth_cost_ != nullptr) {
        // The references must be in place before apply_priors() merges its targets into them.
        std::copy(q.data(), q.data() + ZQ_IK_NQ, smooth_cost_->q_ref.begin());
        apply_priors(q);
        for (int i = 0; i < 5; ++i) {
            if (!in_entry_hold(i, hold_s)) continue;
            // Runs after the priors on purpose: it overwrites their weights and references, so a
            // finger in its entry hold is only pulled to its previous angles. With hold_s = 0.1, a
            // timer of 0.025 and weights from 10 to 2, w is 8.
            const double u = std::clamp(fingers_[i].entry_timer / hold_s, 0.0, 1.0);
            const double w = lerp(cfg_.disturb.entry_hold_w0, cfg_.disturb.entry_hold_w1, u);
            for (int j = 0; j < finger_joints_[i].count; ++j) {
                const int k = finger_joints_[i].q[j];
                smooth_cost_->sqrt_w[k] = std::sqrt(std::max(0.0, w));
                smooth_cost_->q_ref[k] = q[k];
            }
        }
    }

    if (soft_neg_cost_ != nullptr) {
        // Finger of each residual row, in the joint order that SoftNegAngleCost sets up: five
        // distal joints with the thumb last, then ring and little abduction.
        static constexpr std::array<int, SoftNegAngleCost::kResiduals> kResidualFinger{1, 2, 3, 4,
                                                                                       0, 3, 4};
        const double a = cfg_.soft_limits.enabled ? 1.0 : 0.0;
        const double b = cfg_.disturb.soft_limits_enabled ? 1.0 : 0.0;
        for (int j = 0; j < SoftNegAngleCost::kResiduals; ++j) {
            const double s = fingers_[kResidualFinger[j]].blend;
            soft_neg_cost_->gain[j] = (1.0 - s) * a + s * b;
        }
    }

    const SolverParams& limits = cfg_.solver;
    // The error is the one measured after an earlier solve, so it sets the budget for this one.
    // Any finger with a blend above 0 selects the small budget whatever the error.
    const bool any_blend = std::any_of(fingers_.begin(), fingers_.end(),
                                       [](const FingerDisturbance& f) { return f.blend > 0.0; });
    if (any_blend || mean_err_mm_ < cfg_.schedule.err_mm_small)
        options_.max_num_iterations = limits.max_iters_small_err;
    else if (mean_err_mm_ < cfg_.schedule.err_mm_mid)
        options_.max_num_iterations = limits.max_iters_mid_err;
    else
        options_.max_num_iterations = limits.max_iters_default;

    ceres::Solver::Summary summary;
    const auto start = std::chrono::steady_clock::now();
    ceres::Solve(options_, problem_.get(), &summary);
    const auto stop = std::chrono::steady_clock::now();
    // Copied back whatever the outcome; the caller has to look at result.usable.
    std::copy(q_param_.begin(), q_param_.end(), q.data());

    // The minimiser's last evaluation may have been a rejected trial step;
    // the model must show the angles that are returned.
    const Eigen::Map<const Eigen::VectorXd> final_q(q_param_.data(), ZQ_IK_NQ);
    if (fk_callback_->posed_q() != final_q) fk_callback_->PrepareForEvaluation(false, true);

    // The error serves only to choose between the iteration limits, so it is not computed when all
    // three are equal.
    if (!(limits.max_iters_default == limits.max_iters_small_err &&
          limits.max_iters_default == limits.max_iters_mid_err)) {
        double sum = 0.0;
        int count = 0;
        const auto& poses = model_->data().framePoses;
        for (int i = 0; i < 5; ++i) {
            // Fingers that are disturbed or still fading out are left out, as their position
            // weight may differ from the normal one. If none remains, the mean is set to 0.
            if (!valid[i] || !fingers_[i].settled) continue;
            const Eigen::Vector3d target(positions[0][i], positions[1][i], positions[2][i]);
            sum += (poses.at(model_->coil_frame_ids()[i]).translation - target).norm() * 1000.0;
            ++count;
        }
        mean_err_mm_ = count > 0 ? sum / count : 0.0;
    }

    SolveResult result;
    result.usable = summary.IsSolutionUsable();
    // The summary lists the initial evaluation as iteration 0.
    result.iterations = std::max(0, static_cast<int>(summary.iterations.size()) - 1);
    last_iterations_ = result.iterations;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(stop - start).count();
    // Keeps the low 32 bits of the nanosecond count; a signed 32-bit value reaches about 2.147 s.
    result.solve_ns = static_cast<std::int32_t>(static_cast<std::uint32_t>(ns & 0xffffffffLL));
    return result;
}

}  // namespace zq_ik
