/*
 * Finds the joint vector q that best puts the finger coils at given poses, as a bounded
 * least-squares problem for Ceres. build_keyframe_ik lays down the parameter block, limits and
 * residuals once; solve_keyframe_ik then only rewrites targets and weights inside those cost
 * objects, so one problem serves many keyframes. Coordinates outside the solved fingers stay in
 * the problem and are held by stiff priors. The coil costs share one FkCache over the caller's
 * kinematics data, so a problem and that data belong to one thread at a time.
 */
#include <zq_calib/keyframe_ik.h>

#include <zq_calib/solve_cancel.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace zq_calib {

namespace {

// The position in this table is the finger index used for rows of positions and quaternions. A
// requested name not spelled as here activates no coordinate and adds no residual.
constexpr const char* kFingerNames[kFingerCount] = {"thumb", "index", "middle", "ring", "little"};
// Residual multiplier that holds a non-solved coordinate where it started.
constexpr double kPinWeight = 1000.0;
constexpr double kPi = 3.141592653589793;

Eigen::Matrix3d skew(const Eigen::Vector3d& v) {
    Eigen::Matrix3d m;
    m << 0, -v.z(), v.y(), v.z(), 0, -v.x(), -v.y(), v.x(), 0;
    return m;
}

// Zeroes the first coordinates or the non-active ones, as the problem's
// flags ask, before and after a solve.
void zeroFixed(KeyframeIkProblem& p) {
    // An unsolved thumb is zeroed whatever zero_inactive says.
    if (!p.solved_fingers.count("thumb")) {
        for (int k : p.layout.thumb_q) p.q[k] = 0.0;
    }
    if (p.zero_inactive) {
        for (int k = 0; k < p.q.size(); ++k) {
            if (!p.active.count(k)) p.q[k] = 0.0;
        }
    }
}

// Ends a solve between iterations once the thread's cancel flag is set:
// one solve of a long capture can outlast any wait a close would accept.
class CancelBetweenIterations final : public ceres::IterationCallback {
public:
    ceres::CallbackReturnType operator()(const ceres::IterationSummary&) override {
        return solve_cancel_requested() ? ceres::SOLVER_ABORT : ceres::SOLVER_CONTINUE;
    }
};

// Holds no state, so every problem on every thread shares it.
ceres::IterationCallback* cancelCallback() {
    // Ceres does not take ownership of the callbacks in its options, so the object has to outlive
    // every solve.
    static CancelBetweenIterations callback;
    return &callback;
}

}  // namespace

// ---- FK cache --------------------------------------------------------------

void FkCache::ensure(const double* q) {
    const Eigen::Map<const Eigen::VectorXd> qv(q, nq);
    // Exact equality lets all coil costs evaluated at one point share a single kinematics pass.
    // The test sees only q, so after a change to the model the cache has to be invalidated by
    // hand.
    if (valid && last_q.size() == nq && last_q == qv) return;
    last_q = qv;
    kinematics::forwardKinematics(*model, *data, last_q);
    kinematics::updateFramePlacements(*model, *data);
    valid = true;
    jacobians_done = false;
}

// Relies on ensure having run for the current q, which clears jacobians_done at a new point. Kept
// apart so that residual-only evaluations skip this work.
void FkCache::ensure_jacobians() {
    if (jacobians_done) return;
    kinematics::computeJointJacobians(*model, *data);
    jacobians_done = true;
}

// ---- costs -------------------------------------------------------------------

ScalarPriorCost::ScalarPriorCost(int index, int count, double weight, double target)
    : index(index), count(count), weight(weight), target(target) {
    set_num_residuals(1);
    mutable_parameter_block_sizes()->push_back(count);
}

// Ceres squares and halves the residual, so callers pass the square root of the cost weight they
// want. As a pin with weight 1000, a drift of 0.001 gives a residual of 1 and a cost of 0.5.
bool ScalarPriorCost::Evaluate(double const* const* parameters, double* residuals, double** jacobians) const {
    residuals[0] = weight * (parameters[0][index] - target);
    if (jacobians && jacobians[0]) {
        std::fill(jacobians[0], jacobians[0] + count, 0.0);
        jacobians[0][index] = weight;
    }
    return true;
}

CoupleCost::CoupleCost(int pip, int dip, int count, double weight) : pip(pip), dip(dip), count(count), weight(weight) {
    set_num_residuals(1);
    mutable_parameter_block_sizes()->push_back(count);
}

bool CoupleCost::Evaluate(double const* const* parameters, double* residuals, double** jacobians) const {
    residuals[0] = weight * (parameters[0][dip] - kDipPerPip * parameters[0][pip]);
    if (jacobians && jacobians[0]) {
        std::fill(jacobians[0], jacobians[0] + count, 0.0);
        jacobians[0][dip] = weight;
        jacobians[0][pip] = -kDipPerPip * weight;
    }
    return true;
}

// Takes the plain cost weight and does the square root itself, unlike the other costs: a raw
// weight of 4 multiplies residuals by 2. A negative weight switches the term off.
QRegCost::QRegCost(int count, double raw_weight)
    : count(count), weight(raw_weight < 0.0 ? 0.0 : std::sqrt(raw_weight)), target(Eigen::VectorXd::Zero(count)) {
    set_num_residuals(count);
    mutable_parameter_block_sizes()->push_back(count);
}

bool QRegCost::Evaluate(double const* const* parameters, double* residuals, double** jacobians) const {
    for (int i = 0; i < count; ++i) residuals[i] = weight * (parameters[0][i] - target[i]);
    if (jacobians && jacobians[0]) {
        Eigen::Map<Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>> j(jacobians[0], count,
                                                                                             count);
        j.setZero();
        j.diagonal().setConstant(weight);
    }
    return true;
}

CoilPoseCost::CoilPoseCost(FkCache& cache, const CalibModelLayout& layout, int finger, bool use_pos, bool use_rot,
                           double sqrt_w_pos, double sqrt_w_rot)
    : cache(cache),
      layout(layout),
      finger(finger),
      use_pos(use_pos),
      use_rot(use_rot),
      sqrt_w_pos(sqrt_w_pos),
      sqrt_w_rot(sqrt_w_rot),
      work_jacobian(6, layout.nq) {
    set_num_residuals(3 * use_pos + 3 * use_rot);
    mutable_parameter_block_sizes()->push_back(layout.nq);
}

bool CoilPoseCost::Evaluate(double const* const* parameters, double* residuals, double** jacobians) const {
    cache.ensure(parameters[0]);
    const auto frame = static_cast<kinematics::FrameIndex>(layout.coil_frame_id[finger]);
    const kinematics::Placement& pose = cache.data->framePoses[frame];
    const bool wantJ = jacobians && jacobians[0];
    const int nq = layout.nq;
    if (wantJ) {
        // Scratch space kept between evaluations; clearing it stops old columns surviving wherever
        // the call below writes nothing.
        work_jacobian.setZero();
        cache.ensure_jacobians();
        kinematics::frameJacobian(*cache.model, *cache.data, frame, work_jacobian);
    }
    using RowJ = Eigen::Map<Eigen::Matrix<double, 3, Eigen::Dynamic, Eigen::RowMajor>>;
    int row = 0;
    if (use_pos) {
        Eigen::Map<Eigen::Vector3d> res(residuals);
        res = sqrt_w_pos * (pose.translation - target_position);
        if (wantJ) RowJ(jacobians[0], 3, nq) = sqrt_w_pos * work_jacobian.topRows<3>();
        row = 3;
    }
    if (use_rot) {
        // The error is the rotation left after undoing the target, as a rotation vector. In its
        // Jacobian the angular rows are taken as world-axis rates: the transposed target turns
        // them into target axes, and so3_jlog maps a small rotation applied from the left to the
        // change of r.
        const Eigen::Vector3d r = so3_log(target_rotation.transpose() * pose.rotation);
        Eigen::Map<Eigen::Vector3d> res(residuals + row);
        res = sqrt_w_rot * r;
        if (wantJ) {
            RowJ(jacobians[0] + row * nq, 3, nq) =
                sqrt_w_rot * so3_jlog(r) * target_rotation.transpose() * work_jacobian.bottomRows<3>();
        }
    }
    return true;
}

// ---- SO(3) ---------------------------------------------------------------------

Eigen::Vector3d so3_log(const Eigen::Matrix3d& R) {
    // The trace gives the angle, and v is 2 sin(angle) times the axis. For a quarter turn about z,
    // c is 0 and v is (0, 0, 2); the factor pi/4 makes it (0, 0, pi/2).
    const double c = (R.trace() - 1.0) / 2.0;
    const Eigen::Vector3d v(R(2, 1) - R(1, 2), R(0, 2) - R(2, 0), R(1, 0) - R(0, 1));
    // Rounding can push c just past 1, where acos gives NaN. At tiny angles theta / sin(theta)
    // tends to 1, so half of v is the answer without dividing by almost zero.
    if (c > 1.0) return 0.5 * v;
    const double theta = c < -1.0 ? kPi : std::acos(c);
    if (theta < 1e-8) return 0.5 * v;
    if (c >= -1.0 && theta <= kPi - 1e-6) return theta / (2.0 * std::sin(theta)) * v;
    // Near a half turn the antisymmetric part vanishes: take the axis from
    // the diagonal and its signs from the off-diagonal pairs.
    Eigen::Vector3d a(std::sqrt(std::max(0.0, (1.0 + R(0, 0)) / 2.0)),
                      std::sqrt(std::max(0.0, (1.0 + R(1, 1)) / 2.0)),
                      std::sqrt(std::max(0.0, (1.0 + R(2, 2)) / 2.0)));
    if (R(1, 2) > R(2, 1)) a.x() = -a.x();
    if (R(2, 0) > R(0, 2)) a.y() = -a.y();
    if (R(0, 1) > R(1, 0)) a.z() = -a.z();
    const double n = a.norm();
    a = n > 1e-12 ? Eigen::Vector3d(a / n) : Eigen::Vector3d(1, 0, 0);
    return theta * a;
}

// Inverse left Jacobian of the SO(3) exponential. k takes its small-angle limit 1/12 where theta
// or sin(half) would be a vanishing divisor. At theta = pi the cosine drops out and k is 1/pi^2,
// about 0.101.
Eigen::Matrix3d so3_jlog(const Eigen::Vector3d& r) {
    const double theta = r.norm();
    const Eigen::Matrix3d k1 = skew(r);
    const double half = theta / 2.0;
    double k = 1.0 / 12.0;
    if (!(theta < 1e-8 || std::abs(std::sin(half)) < 1e-12)) {
        k = (1.0 - half * std::cos(half) / std::sin(half)) / (theta * theta);
    }
    return Eigen::Matrix3d::Identity() - 0.5 * k1 + k * k1 * k1;
}

// ---- problem ---------------------------------------------------------------------

KeyframeIkProblem::KeyframeIkProblem() = default;
KeyframeIkProblem::~KeyframeIkProblem() = default;

// Sets out only at the very end, so a throw leaves the caller's former problem in place. model and
// data are kept by pointer and must outlive the problem. Without coil_fingers, the coils of the
// solved fingers are fitted.
void build_keyframe_ik(std::unique_ptr<KeyframeIkProblem>& out, const CalibHandModel& model,
                       kinematics::Data& data, const CalibModelLayout& layout, const CalibIkConfig& config,
                       const std::vector<std::string>& solved_fingers, bool smoothing,
                       const std::vector<std::string>* coil_fingers, bool zero_inactive, bool unlock_abd_roll) {
    auto p = std::make_unique<KeyframeIkProblem>();
    p->model = &model;
    p->data = &data;
    p->layout = layout;
    p->config = config;
    p->zero_inactive = zero_inactive;
    p->unlock_abd_roll = unlock_abd_roll;
    p->solved_fingers.insert(solved_fingers.begin(), solved_fingers.end());
    const auto& coils = coil_fingers ? *coil_fingers : solved_fingers;
    p->coil_fingers.insert(coils.begin(), coils.end());
    for (const char* finger : kFingerNames) {
        if (!p->solved_fingers.count(finger)) continue;
        for (int k : finger_q_indices(p->layout, finger)) p->active.insert(k);
    }

    const int nq = p->layout.nq;
    p->q = neutral_q(model);
    if (p->q.size() != nq) throw std::invalid_argument("keyframe IK: layout and model disagree on nq");
    p->fk.model = &model;
    p->fk.data = &data;
    p->fk.nq = nq;
    p->fk.invalidate();

    p->problem = std::make_unique<ceres::Problem>();
    ceres::Problem& problem = *p->problem;
    // Ceres identifies the block by this address, so p->q must not be resized from here on. Moving
    // the unique_ptr at the end does not move the object it points to.
    double* q = p->q.data();
    problem.AddParameterBlock(q, nq);
    for (int k = 0; k < nq; ++k) {
        problem.SetParameterLowerBound(q, k, p->layout.q_lower[k]);
        problem.SetParameterUpperBound(q, k, p->layout.q_upper[k]);
    }
    for (int k = 0; k < nq; ++k) {
        if (p->active.count(k)) continue;
        // The Ceres problem owns and deletes its cost objects; the raw pointers kept in p serve to
        // set new targets. The zero target is a placeholder that each solve overwrites.
        auto* pin = new ScalarPriorCost(k, nq, kPinWeight, 0.0);
        problem.AddResidualBlock(pin, nullptr, q);
        p->pins.push_back(pin);
    }
    const auto& w = p->config.inner_ik;
    if (w.w_pos > 0.0 || w.w_rot > 0.0) {
        for (int f = 0; f < kFingerCount; ++f) {
            if (!p->coil_fingers.count(kFingerNames[f])) continue;
            // With w_pos 4 the multiplier is 2: an error of 0.1 becomes 0.2 and squares to 0.04,
            // which is 4 times 0.01. The clamp keeps a negative weight of the unused part from
            // giving NaN.
            auto* cost = new CoilPoseCost(p->fk, p->layout, f, w.w_pos > 0.0, w.w_rot > 0.0,
                                          std::sqrt(std::max(w.w_pos, 0.0)), std::sqrt(std::max(w.w_rot, 0.0)));
            problem.AddResidualBlock(cost, nullptr, q);
            p->coil_costs.push_back(cost);
        }
    }
    // Without a positive w_abd the abduction prior borrows w_reg_smooth, even when smoothing is
    // off. Unlocking drops this prior and the roll prior.
    const double abdWeight = unlock_abd_roll ? 0.0 : (w.w_abd > 0.0 ? w.w_abd : w.w_reg_smooth);
    const double rollWeight = unlock_abd_roll ? 0.0 : w.w_roll;
    // The thumb gets none of these terms, and the layout arrays read here begin at the index
    // finger: f = 1 uses entry 0.
    for (int f = 1; f < kFingerCount; ++f) {
        if (!p->solved_fingers.count(kFingerNames[f])) continue;
        const int k = f - 1;
        if (w.w_couple > 0.0) {
            problem.AddResidualBlock(
                new CoupleCost(p->layout.middle_q[k], p->layout.distal_q[k], nq, std::sqrt(w.w_couple)), nullptr, q);
        }
        if (abdWeight > 0.0) {
            problem.AddResidualBlock(new ScalarPriorCost(p->layout.abduction_q[k], nq, std::sqrt(abdWeight), 0.0),
                                     nullptr, q);
        }
        if (rollWeight > 0.0) {
            problem.AddResidualBlock(new ScalarPriorCost(p->layout.roll_q[k], nq, std::sqrt(rollWeight), 0.0),
                                     nullptr, q);
        }
    }
    if (w.w_reg > 0.0) problem.AddResidualBlock(new QRegCost(nq, w.w_reg), nullptr, q);
    if (smoothing && w.w_reg_smooth > 0.0) {
        p->smoothing = new QRegCost(nq, w.w_reg_smooth);
        p->smoothing_sqrt_weight = std::sqrt(w.w_reg_smooth);
        problem.AddResidualBlock(p->smoothing, nullptr, q);
    }

    ceres::Solver::Options& o = p->options;
    o.minimizer_type = ceres::TRUST_REGION;
    o.trust_region_strategy_type = ceres::LEVENBERG_MARQUARDT;
    o.linear_solver_type = ceres::DENSE_QR;
    o.logging_type = ceres::SILENT;
    o.minimizer_progress_to_stdout = false;
    o.initial_trust_region_radius = 0.5;
    // More threads would evaluate costs that share one FkCache and its data at the same time.
    o.num_threads = 1;
    o.function_tolerance = w.function_tolerance;
    o.parameter_tolerance = w.function_tolerance;
    o.max_num_line_search_step_size_iterations = 5;
    o.callbacks.push_back(cancelCallback());
    out = std::move(p);
}

const Eigen::VectorXd& solve_keyframe_ik(KeyframeIkProblem& p, const Eigen::Matrix<double, kFingerCount, 3>& positions,
                                         const Eigen::Matrix<double, kFingerCount, 4>& quaternions,
                                         const Eigen::VectorXd& initial, const Eigen::VectorXd* smoothing_reference,
                                         int max_iterations) {
    if (initial.size() != p.q.size()) throw std::invalid_argument("keyframe IK: initial q has the wrong size");
    throw_if_solve_cancelled();
    p.q = initial;  // same size: the parameter block stays where ceres has it
    // The model's geometry may have changed since the last solve while q starts at the same
    // values, which ensure could not notice.
    p.fk.invalidate();
    // Zeroing comes before the pins read their targets; the other way round they would pull zeroed
    // coordinates back towards the starting values.
    zeroFixed(p);
    for (ScalarPriorCost* pin : p.pins) pin->target = p.q[pin->index];
    for (CoilPoseCost* cost : p.coil_costs) {
        cost->target_position = positions.row(cost->finger).transpose();
        // The order w, x, y, z is the one Eigen's four-number constructor takes. A quaternion of
        // almost no length becomes the identity instead of being divided by its norm.
        const Eigen::Vector4d wxyz = quaternions.row(cost->finger).transpose();
        const double n = wxyz.norm();
        cost->target_rotation = n < 1e-12 ? Eigen::Matrix3d::Identity()
                                          : Eigen::Quaterniond(wxyz[0] / n, wxyz[1] / n, wxyz[2] / n, wxyz[3] / n)
                                                .toRotationMatrix();
    }
    if (p.smoothing) {
        if (smoothing_reference) {
            if (smoothing_reference->size() != p.q.size())
                throw std::invalid_argument("keyframe IK: smoothing reference has the wrong size");
            p.smoothing->target = *smoothing_reference;
            p.smoothing->weight = p.smoothing_sqrt_weight;
        } else {
            // Zero weight silences the residual block without rebuilding the problem; the branch
            // above restores it from the stored root.
            p.smoothing->weight = 0.0;
        }
    }
    p.options.max_num_iterations = max_iterations < 0 ? p.config.inner_ik.max_iters : max_iterations;
    ceres::Solve(p.options, p.problem.get(), &p.summary);
    // An aborted solve leaves q wherever it was: never an answer.
    if (p.summary.termination_type == ceres::USER_FAILURE) throw_if_solve_cancelled();
    // Pins are stiff but not rigid, so the solver can leave tiny values in coordinates that must
    // be exactly zero.
    zeroFixed(p);
    // This is the problem's own q, and the next solve overwrites it. So smoothing_reference must
    // not point at it: the new start would replace its values before they are read.
    return p.q;
}

}  // namespace zq_calib
