/*
 * Residuals and analytic Jacobians that ceres minimises over the joint vector, plus the
 * square-root weights that scale them. The coil pose term ignores the parameters it is handed and
 * reads the frames stored in the shared HandModel, so the model must be posed at the same q before
 * ceres evaluates. The regularisation and negative-angle terms depend on q alone. Weights are kept
 * as square roots because ceres squares each residual, and public gains or references can be
 * changed between solves without rebuilding the terms.
 */
#include "costs.h"

#include <kinematics/algorithms.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace zq_ik {

namespace {

constexpr double kTinyNorm = 1e-12;
// Below this angle the quotients in θ approach 0/0, so the functions below use their limits
// instead.
constexpr double kSmallAngle = 1e-8;
constexpr double kPi = 3.141592653589793;

// Cross-product matrix: skew(v) * u equals v × u.
Eigen::Matrix3d skew(const Eigen::Vector3d& v) {
    Eigen::Matrix3d m;
    m << 0.0, -v.z(), v.y(), v.z(), 0.0, -v.x(), -v.y(), v.x(), 0.0;
    return m;
}

// Rotation vector of M (the matrix logarithm), branch by branch so that the
// identity and a half turn stay finite.
Eigen::Vector3d rotation_log(const Eigen::Matrix3d& m) {
    // For a turn by θ about the unit axis a this is 2·sin θ·a, so the branches only have to
    // rescale it to θ·a. A 90° turn about z gives v = (0, 0, 2) and c = 0, hence θ = π/2, a factor
    // of π/4 and the result (0, 0, π/2).
    const Eigen::Vector3d v(m(2, 1) - m(1, 2), m(0, 2) - m(2, 0), m(1, 0) - m(0, 1));
    const double c = (m.trace() - 1.0) / 2.0;
    // Rounding can push c slightly past 1, where acos would return NaN.
    if (c >= 1.0) return v / 2.0;
    if (c <= -1.0) return kPi / (2.0 * std::sin(kPi)) * v;
    const double theta = std::acos(c);
    if (theta < kSmallAngle) return v / 2.0;
    return theta / (2.0 * std::sin(theta)) * v;
}

// Derivative of log(exp(δ)·M) by a world-frame rotation δ: the inverse left
// Jacobian of SO(3) at r.
Eigen::Matrix3d inverse_left_jacobian(const Eigen::Vector3d& r) {
    const double theta = r.norm();
    // Limit of the expression below as θ goes to 0.
    double beta = 1.0 / 12.0;
    if (theta >= kSmallAngle) {
        const double half = theta / 2.0;
        // This is (1 - (θ/2)·cot(θ/2)) / θ². At θ = π the cotangent is 0 and beta is 1/π², about
        // 0.101.
        beta = (1.0 - half * std::cos(half) / std::sin(half)) / (theta * theta);
    }
    const Eigen::Matrix3d k = skew(r);
    return Eigen::Matrix3d::Identity() - 0.5 * k + beta * k * k;
}

}  // namespace

// Normalising first lets a quaternion of another length still give a proper rotation: (2, 0, 0, 2)
// becomes (0.707, 0, 0, 0.707), a quarter turn about z.
Eigen::Matrix3d rotation_from_wxyz(double w, double x, double y, double z) {
    const double n = std::sqrt(w * w + x * x + y * y + z * z);
    // The negated test also sends a NaN norm to the identity.
    if (!(n >= kTinyNorm)) return Eigen::Matrix3d::Identity();
    w /= n;
    x /= n;
    y /= n;
    z /= n;
    Eigen::Matrix3d r;
    r << 1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y),  //
        2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x),   //
        2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y);
    return r;
}

// ---------------------------------------------------------------------------

CombinedCoilPoseCost::CombinedCoilPoseCost(HandModel* model, double w_pos, double w_rot)
    : model_(model),
      sqrt_w_pos_(sqrt_weight(w_pos)),
      sqrt_w_rot_(sqrt_weight(w_rot)),
      frame_jacobian_(FrameJacobian::Zero(6, model->model().nv())) {
    // Fixed-size Eigen matrices start uninitialised, so give Evaluate defined targets even before
    // set_targets runs.
    target_rot_.fill(Eigen::Matrix3d::Identity());
}

// Builds the matrices once per call, because Evaluate may run many times within one solve.
void CombinedCoilPoseCost::set_targets(const std::array<FiveD, 3>& positions,
                                       const std::array<FiveD, 4>& quaternions) {
    target_pos_ = positions;
    for (int i = 0; i < 5; ++i)
        target_rot_[i] = rotation_from_wxyz(quaternions[0][i], quaternions[1][i], quaternions[2][i],
                                            quaternions[3][i]);
}

bool CombinedCoilPoseCost::Evaluate(double const* const* /*parameters*/, double* residuals,
                                    double** jacobians) const {
    using RowJacobian = Eigen::Map<Eigen::Matrix<double, 30, ZQ_IK_NQ, Eigen::RowMajor>>;
    const bool want_jacobian = jacobians != nullptr && jacobians[0] != nullptr;
    // Rows whose gain is zero are not written in the loop, so they must be cleared here.
    if (want_jacobian) RowJacobian(jacobians[0]).setZero();

    kinematics::Data& data = model_->data();
    const kinematics::Model& kin = model_->model();
    for (int i = 0; i < 5; ++i) {
        // Gains act on the residual and so count squared in the cost: a gain of 0.5 leaves a
        // quarter of the weight.
        const double m = sqrt_w_pos_ * finger_gain[i] * pos_gain[i];
        const double o = sqrt_w_rot_ * finger_gain[i] * rot_gain[i];
        const kinematics::FrameIndex frame = model_->coil_frame_ids()[i];
        const kinematics::Placement& placement = data.framePoses.at(frame);
        const Eigen::Vector3d p_m = placement.translation;
        const Eigen::Matrix3d r_m = placement.rotation;
        const Eigen::Vector3d target(target_pos_[0][i], target_pos_[1][i], target_pos_[2][i]);

        Eigen::Map<Eigen::Vector3d> pos_rows(residuals + 6 * i);
        Eigen::Map<Eigen::Vector3d> rot_rows(residuals + 6 * i + 3);
        // A dropped finger gets a literal zero instead of 0 * (p - target), which would be NaN for
        // a NaN target.
        pos_rows = m > 0.0 ? Eigen::Vector3d(m * (p_m - target)) : Eigen::Vector3d::Zero();
        Eigen::Vector3d r = Eigen::Vector3d::Zero();
        if (o > 0.0) {
            r = rotation_log(target_rot_[i].transpose() * r_m);
            rot_rows = o * r;
        } else {
            rot_rows.setZero();
        }

        if (!want_jacobian || !(m > 0.0 || o > 0.0)) continue;
        kinematics::frameJacobian(kin, data, frame, frame_jacobian_);
        RowJacobian jac(jacobians[0]);
        if (m > 0.0) jac.middleRows<3>(6 * i) = m * frame_jacobian_.topRows<3>();
        // A world rotation δ of the model frame turns RtᵀR into exp(Rtᵀδ)·RtᵀR. The transposed
        // target therefore carries δ into the target's axes, and the inverse left Jacobian turns
        // that into the change of r.
        if (o > 0.0)
            jac.middleRows<3>(6 * i + 3) = o * inverse_left_jacobian(r) *
                                           target_rot_[i].transpose() *
                                           frame_jacobian_.bottomRows<3>();
    }
    return true;
}

// ---------------------------------------------------------------------------

namespace {

void require_nq(int size) {
    if (size != ZQ_IK_NQ) throw std::runtime_error("QRegularizationCost: expected nq==ZQ_IK_NQ");
}

}  // namespace

QRegularizationCost::QRegularizationCost(int size, double w) {
    require_nq(size);
    sqrt_w.fill(sqrt_weight(w));
}

// The entries are square roots already and are stored as given, unlike the plain weight w of the
// other constructor.
QRegularizationCost::QRegularizationCost(int size, const std::vector<double>& sqrt_weights) {
    require_nq(size);
    require_nq(static_cast<int>(sqrt_weights.size()));
    for (int k = 0; k < ZQ_IK_NQ; ++k) sqrt_w[k] = sqrt_weights[k];
}

// The residual is linear in q, so the Jacobian is a constant diagonal that holds sqrt_w.
bool QRegularizationCost::Evaluate(double const* const* parameters, double* residuals,
                                   double** jacobians) const {
    const double* q = parameters[0];
    for (int k = 0; k < ZQ_IK_NQ; ++k) residuals[k] = sqrt_w[k] * (q[k] - q_ref[k]);
    if (jacobians != nullptr && jacobians[0] != nullptr) {
        double* jac = jacobians[0];
        std::fill(jac, jac + ZQ_IK_NQ * ZQ_IK_NQ, 0.0);
        for (int k = 0; k < ZQ_IK_NQ; ++k) jac[k * ZQ_IK_NQ + k] = sqrt_w[k];
    }
    return true;
}

// ---------------------------------------------------------------------------

SoftNegAngleCost::SoftNegAngleCost(const HandModel& model, double w_neg, double w_neg_abd,
                                   double tau_rad)
    : tau_rad_(tau_rad) {
    // Written as a negated comparison so that NaN is refused too; isfinite then rules out
    // infinity.
    if (!(w_neg >= 0.0) || !std::isfinite(w_neg))
        throw std::runtime_error("SoftNegAngleCost: w_neg must be >= 0");
    if (!(w_neg_abd >= 0.0) || !std::isfinite(w_neg_abd))
        throw std::runtime_error("SoftNegAngleCost: w_neg_abd must be >= 0");
    if (!(w_neg > 0.0 || w_neg_abd > 0.0))
        throw std::runtime_error("SoftNegAngleCost: need w_neg or w_neg_abd > 0");
    if (!(tau_rad > 0.0) || !std::isfinite(tau_rad))
        throw std::runtime_error("SoftNegAngleCost: tau_rad must be > 0");
    if (model.model().nq() != ZQ_IK_NQ)
        throw std::runtime_error("SoftNegAngleCost: expected nq==ZQ_IK_NQ");
    // The order is a contract: the first five rows take w_neg and the last two w_neg_abd, and the
    // solver assigns a finger to each gain by the same positions.
    static constexpr std::array<const char*, kResiduals> kJoints{
        "index_distal_joint",    "middle_distal_joint", "ring_distal_joint",
        "little_distal_joint",   "thumb_distal_joint",  "ring_abduction_joint",
        "little_abduction_joint"};
    for (int j = 0; j < kResiduals; ++j) {
        q_idx_[j] = model.q_index(kJoints[j]);
        sqrt_w_[j] = std::sqrt(j < 5 ? w_neg : w_neg_abd);
    }
}

bool SoftNegAngleCost::Evaluate(double const* const* parameters, double* residuals,
                                double** jacobians) const {
    const double* q = parameters[0];
    double* jac = jacobians != nullptr ? jacobians[0] : nullptr;
    if (jac != nullptr) std::fill(jac, jac + kResiduals * ZQ_IK_NQ, 0.0);
    for (int j = 0; j < kResiduals; ++j) {
        const double a = sqrt_w_[j] * gain[j];
        const double e = -q[q_idx_[j]] / tau_rad_;
        // Equals log(1 + exp(e)) but cannot overflow for large e. At q = 0 it is ln 2, about
        // 0.693; at q = -10·tau it is about 10, so the residual nears -a·q; at q = 10·tau it is
        // nearly 0.
        const double softplus = std::max(e, 0.0) + std::log1p(std::exp(-std::abs(e)));
        residuals[j] = a * tau_rad_ * softplus;
        if (jac != nullptr) {
            // Both forms are the logistic function of e; choosing by sign keeps every exponent at
            // or below 0. The tau factors cancel in the derivative, which leaves -a·sigma.
            const double sigma =
                e >= 0.0 ? 1.0 / (1.0 + std::exp(-e)) : std::exp(e) / (1.0 + std::exp(e));
            jac[j * ZQ_IK_NQ + q_idx_[j]] = -a * sigma;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------

std::vector<double> joint_flexibility_weights(const HandModel& model,
                                              const JointFlexibilityParams& flexibility, double w) {
    std::vector<double> weights(ZQ_IK_NQ, sqrt_weight(w));
    if (!flexibility.enabled || flexibility.alpha.empty()) return weights;
    double alpha_sum = 0.0;
    for (const auto& [joint, alpha] : flexibility.alpha) alpha_sum += alpha;
    const double n = static_cast<double>(flexibility.alpha.size());
    // Without an explicit K, the mean α times w is used, so with a negligible eps a joint of
    // average α keeps weight w. For w = 2 and α of 1 and 3, k_eff is 4 and the weights are 4 and
    // 1.33 before the root.
    const double k_eff = flexibility.has_K ? flexibility.K : (alpha_sum / n) * w;
    for (const auto& [joint, alpha] : flexibility.alpha) {
        const double v = k_eff / (flexibility.eps + alpha);
        // Joints the map does not name keep √w; a name the model lacks makes q_index throw.
        weights[model.q_index(joint)] = v < 0.0 ? 0.0 : std::sqrt(v);
    }
    return weights;
}

}  // namespace zq_ik
