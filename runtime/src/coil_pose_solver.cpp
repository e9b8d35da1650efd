/*
 * Recovers a coil's position and orientation by fitting a field model to a coupling measurement
 * with damped least squares. solve() prepares the measurement, lets searchPose() refit from the
 * previous pose or acquire a new one, undoes a mirrored position and passes the result through a
 * Kalman filter. The previous pose, the failure and jump counters and the filter carry over
 * between frames, so configure() must have succeeded first and reset() starts a new track. The
 * free functions at the end keep no state: they rate or refine seed candidates for a given model.
 * Solver positions are in metres, filter positions in millimetres.
 */
#include <zelora_magsensor/coil_pose_solver.h>

#include <Eigen/Cholesky>
#include <Eigen/LU>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace zelora_magsensor {
namespace {

using Vec7 = Eigen::Matrix<double, 7, 1>;
using Mat7 = Eigen::Matrix<double, 7, 7>;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kRadToDeg = 57.29577951308232;
// Rigid-frame height (mm) below which a position lies in the hand's half-space.
constexpr double kHemisphereHeightMm = 20.0;
// A tracking fit may move the coil at most this far (metres) in one frame.
constexpr double kMaxTrackingStep = 0.15;
// Mirror flip only once the solution is this far (metres) from the filter.
constexpr double kMirrorMinDistance = 0.06;
// Solutions further than this (mm) from the filter count as jumps.
constexpr double kJumpDistanceMm = 100.0;
// Three jumps in a row are held back; the fourth restarts the filter.
constexpr int kMaxJumpsHeld = 3;
// The first two failed tracking fits in a row keep the old pose; the third gives it up.
constexpr int kTrackingFailuresKept = 2;

// Levenberg-Marquardt with multiplicative diagonal damping, additive in all
// seven parameters; the quaternion is renormalised after every step. eval
// fills the residual and, when given, the Jacobian.
template <class Eval>
PoseFit levenbergMarquardt(const Eval& eval, const Eigen::Vector3d& p0, const Quat& q0,
                           const PoseRefineOptions& o) {
    PoseFit fit;
    fit.position = p0;
    fit.q = q0;
    Coupling r;
    PoseJacobian J;
    eval(p0, q0, r, &J);
    fit.cost = r.squaredNorm();
    // With no iterations allowed, this still reports the cost of the starting pose.
    if (o.maxIterations <= 0) return fit;

    double lambda = o.initialDamping;
    Coupling rc;
    PoseJacobian Jc;
    for (int it = 0; it < o.maxIterations; ++it) {
        Mat7 A = J.transpose() * J;
        // A damping of 0.001 turns a diagonal entry of 1000 into 1001. The floor of 1e-12 still
        // adds something where a parameter has no effect. Seven parameters describe a pose with
        // six degrees of freedom, so the undamped matrix can be singular.
        for (int k = 0; k < 7; ++k) A(k, k) += lambda * std::max(std::fabs(A(k, k)), 1e-12);
        const Vec7 g = J.transpose() * r;
        const Vec7 delta = A.ldlt().solve(-g);
        if (!delta.allFinite()) break;
        if (delta.norm() < o.stepTolerance) break;

        const Eigen::Vector3d pc = fit.position + delta.head<3>();
        const Quat qc = normalizedQuat(fit.q + delta.tail<4>());
        eval(pc, qc, rc, &Jc);
        const double cc = rc.squaredNorm();
        // A NaN cost fails this test and is treated as a rejected step. Residual and Jacobian are
        // replaced only together with the pose, so after a rejection the next try starts from the
        // same point with more damping and hence a shorter step.
        if (cc < fit.cost) {
            fit.position = pc;
            fit.q = qc;
            fit.cost = cc;
            r = rc;
            J = Jc;
            lambda = std::max(lambda * o.dampingDecrease, o.minDamping);
            if (cc < o.costTolerance) break;
        } else {
            lambda = std::min(lambda * o.dampingIncrease, o.maxDamping);
        }
    }
    return fit;
}

bool belowHemisphereHeight(const Eigen::Matrix4d& T, const Eigen::Vector3d& p) {
    const double h = rigidPositionMm(T, p)[2];
    // The finite check also refuses an infinitely negative height, which would otherwise pass.
    return std::isfinite(h) && h < kHemisphereHeightMm;
}

Eigen::Matrix3d fieldsFromParams(const CalibParams& params, const Eigen::Vector3d& p) {
    Eigen::Matrix3d F;
    // Column a is the field of transmitter axis a, taken relative to that axis's own coil centre.
    for (int a = 0; a < 3; ++a) F.col(a) = axisFieldFromParams(p - params.coil_centre.col(a), a, params);
    return F;
}

// The seed fit's switches: octupole already above 1e-15, unlike the solver's copy.
SolverModel seedFitModel(const CalibParams& params) {
    SolverModel m = makeSolverModel(params);
    for (int i = 0; i < 3; ++i) {
        double octMax = 0.0;
        // O3 holds seven values per axis, so axis 2 reads entries 14 to 20.
        for (int k = 0; k < 7; ++k) octMax = std::max(octMax, std::fabs(params.O3[7 * i + k]));
        m.axes[static_cast<std::size_t>(i)].octOn = octMax > 1e-15;
    }
    return m;
}

// Takes a prepared model so that callers with several seeds build it only once.
PoseFit refineSeedPoseWith(const SolverModel& seedModel, const Eigen::Vector3d& p0, const Quat& q0,
                           const Coupling& corrected) {
    const auto eval = [&](const Eigen::Vector3d& p, const Quat& q, Coupling& r, PoseJacobian* J) {
        solverResidualAndJacobian(seedModel, corrected, p, q, r, J);
    };
    return levenbergMarquardt(eval, p0, q0, kSeedRefineOptions);
}

}  // namespace

// ---- PositionKalman ----

void PositionKalman::configure(double dt) {
    x.setZero();
    F.setIdentity();
    // The state is position (mm) followed by velocity (mm/s), and each prediction adds dt times
    // the velocity to the position. Only the position is measured.
    F(0, 3) = F(1, 4) = F(2, 5) = dt;
    H.setZero();
    H.leftCols<3>().setIdentity();
    Q = 8.0 * Mat6::Identity();
    R = 5.0 * Eigen::Matrix3d::Identity();
    P = 100.0 * Mat6::Identity();
    initialised = 0;
}

void PositionKalman::reset() {
    x.setZero();
    P = 100.0 * Mat6::Identity();
    initialised = 0;
}

void PositionKalman::predict() {
    x = F * x;
    P = F * P * F.transpose() + Q;
}

void PositionKalman::update(const Eigen::Vector3d& zMm) {
    const Eigen::Vector3d y = zMm - H * x;
    const Eigen::Matrix3d S = H * P * H.transpose() + R;
    // The gain weighs prediction against measurement. With a position variance of 100 and a short
    // dt, predict() raises it to about 108, and 108 / (108 + 5) moves the estimate about 96 % of
    // the way to the measurement.
    const Eigen::Matrix<double, 6, 3> K = P * H.transpose() * cofactorInverse(S);
    x += K * y;
    P = (Mat6::Identity() - K * H) * P;
}

// ---- CoilPoseSolver ----

void CoilPoseSolver::configure(const CalibParams& model, double rateHz) {
    // Assigning a fresh solver below wipes every member, so this switch has to be carried across.
    // A rate that is not finite and positive then leaves the solver unconfigured, and solve()
    // answers with status 1.
    const std::uint8_t keepGlobal = globalAcquisition;
    *this = CoilPoseSolver{};
    globalAcquisition = keepGlobal;
    if (!(std::isfinite(rateHz) && rateHz > 0.0)) return;
    model_ = model;
    cache_ = makeSolverModel(model);
    filter_.configure(1.0 / rateHz);
    configured_ = 1;
}

// Keeps the model and its cache, so solve() can be called again at once without configure().
void CoilPoseSolver::reset(std::optional<Eigen::Vector3d> position) {
    filter_.reset();
    trackingFailures_ = 0;
    jumpCount_ = 0;
    // A non-finite hint would seed a non-finite orientation; it counts as none.
    hintPending_ = (position.has_value() && position->allFinite()) ? 1 : 0;
    if (hintPending_ != 0) hintPosition_ = *position;
    prevValid_ = 0;
}

CoilSolveResult CoilPoseSolver::solve(const Coupling& m) {
    CoilSolveResult res;
    if (configured_ == 0) {
        res.status = 1;
        return res;
    }
    // Infinities are refused with NaNs: either would otherwise reach the
    // fits and the filter.
    if (!m.allFinite()) {
        res.status = 2;
        return res;
    }
    res.corrected = correctedMeasurement(m, model_);
    res.compensated = compensatedMeasurement(res.corrected, cache_.K_rx_inv);

    // The hint gives a position only; its orientation has to be derived from a measurement, so it
    // waits for the first usable one. From then on it serves as the previous pose for the tracking
    // fit.
    if (hintPending_ != 0 && prevValid_ == 0) {
        prevPosition_ = hintPosition_;
        prevQ_ = orientationFromFields(fieldMatrixAt(cache_, hintPosition_), res.compensated);
        prevValid_ = 1;
        hintPending_ = 0;
    }

    const double energy = res.compensated.squaredNorm();
    res.fieldEnergy = energy;
    // Values so large that their energy overflows are as unusable as NaNs:
    // every cost would be infinite and the search could accept garbage.
    if (!std::isfinite(energy)) {
        res.status = 2;
        return res;
    }
    // The range below is estimated from this energy, so a signal of almost nothing cannot give a
    // meaningful distance.
    if (energy < 1e-12) {
        res.status = 3;
        return res;
    }
    const double r0 = rangeEstimate(cache_.k * cache_.k, energy, cache_.rangeExponent);

    const bool found = searchPose(res.corrected, res.compensated, r0);
    res.searchSucceeded = found ? 1 : 0;
    // Returning here skips the filter, which neither predicts nor updates on a frame without a
    // pose.
    if (!found) {
        res.status = 4;
        return res;
    }
    res.cost = prevCost_;
    Eigen::Vector3d p = prevPosition_;
    const Quat q = prevQ_;

    // The field is nearly symmetric under p -> -p; the filter remembers the
    // side the coil was on.
    if (filter_.initialised != 0) {
        const Eigen::Vector3d f = filter_.position() / 1000.0;
        const double dist = (p - f).norm();
        // With the filter at (0.1, 0, 0) and a solution at (-0.1, 0, 0), the distance is 0.2 m
        // against 0 for the mirror image, so the position flips if the mirrored height is below 20
        // mm.
        if (dist > (-p - f).norm() && dist > kMirrorMinDistance &&
            belowHemisphereHeight(cache_.T_pos_rigid, -p)) {
            p = -p;
            // The next tracking fit starts from here and would otherwise return to the side just
            // rejected.
            prevPosition_ = p;
            prevValid_ = 1;
        }
    }

    filterStep(1000.0 * p);

    // The reported position is the filtered one, while the orientation comes straight from the
    // fit.
    res.position = filter_.position() / 1000.0;
    res.orientation = q;
    const Eigen::Vector3d rpy = rollPitchYawDeg(q);
    res.rollDeg = rpy[0];
    res.pitchDeg = rpy[1];
    res.yawDeg = rpy[2];
    res.valid = 1;
    res.status = 5;
    return res;
}

void CoilPoseSolver::filterStep(const Eigen::Vector3d& pm) {
    if (filter_.initialised == 0) {
        filter_.initialised = 1;
        jumpCount_ = 0;
        // The first position is taken over directly, so the update below finds no difference to
        // correct.
        filter_.x.head<3>() = pm;
    } else if ((pm - filter_.position()).norm() > kJumpDistanceMm) {
        // Hold a few isolated outliers on the prediction; a jump that
        // persists is a real move and the filter restarts there.
        ++jumpCount_;
        if (jumpCount_ <= kMaxJumpsHeld) {
            // The outlier itself is not used; the estimate coasts on its velocity and its
            // covariance grows.
            filter_.predict();
            return;
        }
        // Only the position and its covariance block restart; the velocity estimate is kept.
        filter_.x.head<3>() = pm;
        filter_.P.topLeftCorner<3, 3>() = 100.0 * Eigen::Matrix3d::Identity();
        jumpCount_ = 0;
    } else {
        jumpCount_ = 0;
    }
    filter_.predict();
    filter_.update(pm);
}

bool CoilPoseSolver::searchPose(const Coupling& corrected, const Coupling& compensated, double r0) {
    const double energy = compensated.squaredNorm();
    // The limits scale with the signal but have floors: an energy of 1000 allows a cost of 50 for
    // tracking and 150 for acquisition, while an energy of 100 gets the floors of 20 and 40.
    const double trackingAcceptance = std::max(0.05 * energy, 20.0);
    const double globalAcceptance = std::max(0.15 * energy, 40.0);

    // Both ways to a pose end here, so the stored pose, its cost and the failure count always
    // change together.
    const auto accept = [&](const Eigen::Vector3d& p, const Quat& q, double cost) {
        prevPosition_ = p;
        prevQ_ = q;
        prevCost_ = cost;
        prevValid_ = 1;
        trackingFailures_ = 0;
        return true;
    };

    if (prevValid_ != 0) {
        const PoseFit fit =
            refinePose(cache_, corrected, prevPosition_, prevQ_, kTrackingRefineOptions);
        if (fit.cost < trackingAcceptance &&
            (fit.position - prevPosition_).norm() < kMaxTrackingStep) {
            Quat q = normalizedQuat(fit.q);
            // q and -q are the same rotation; choosing the sign nearer to the last one avoids a
            // jump in the components.
            if (q.dot(prevQ_) < 0.0) q = -q;
            return accept(fit.position, q, fit.cost);
        }
        // An early failure returns without a pose but keeps the old one for the next frame. The
        // third in a row drops it and goes on to acquisition in the same call. While
        // globalAcquisition is off, the search then keeps failing until reset() supplies a
        // position.
        ++trackingFailures_;
        if (trackingFailures_ <= kTrackingFailuresKept) return false;
        prevValid_ = 0;
    }
    if (globalAcquisition == 0) return false;

    const PoseStart start = initialPoseFromRange(cache_, corrected, compensated, r0);
    // The field hardly tells p from -p, so both sides are refined and the height test decides
    // which may be used.
    const PoseFit a =
        refinePose(cache_, corrected, start.position, start.q, kGlobalRefineOptions);
    const PoseFit b =
        refinePose(cache_, corrected, -start.position, start.q, kGlobalRefineOptions);
    const bool aUsable = belowHemisphereHeight(cache_.T_pos_rigid, a.position);
    const bool bUsable = belowHemisphereHeight(cache_.T_pos_rigid, b.position);
    const PoseFit* chosen = nullptr;
    if (aUsable && bUsable) {
        chosen = b.cost < a.cost ? &b : &a;
    } else if (aUsable) {
        chosen = &a;
    } else if (bUsable) {
        chosen = &b;
    } else {
        return false;
    }
    // Written so that a NaN cost fails too.
    if (!(chosen->cost <= globalAcceptance)) return false;
    return accept(chosen->position, normalizedQuat(chosen->q), chosen->cost);
}

// ---- free functions ----

PoseFit refinePose(const SolverModel& model, const Coupling& corrected,
                   const Eigen::Vector3d& startPosition, const Quat& startQ,
                   const PoseRefineOptions& options) {
    const auto eval = [&](const Eigen::Vector3d& p, const Quat& q, Coupling& r, PoseJacobian* J) {
        solverResidualAndJacobian(model, corrected, p, q, r, J);
    };
    return levenbergMarquardt(eval, startPosition, startQ, options);
}

PoseFit refineSeedPose(const CalibParams& model, const Eigen::Vector3d& startPosition,
                       const Quat& startQ, const SeedSet& seeds) {
    return refineSeedPoseWith(seedFitModel(model), startPosition, startQ, seeds.corrected);
}

double seedCost(const Coupling& measurement, const CalibParams& model, const AcquireLimits& limits) {
    const SeedSet set = seedCandidates(measurement, model, limits);
    // Infinity makes a measurement without valid seeds lose every comparison of costs.
    if (set.valid == 0) return kInf;
    return set.bestCost(model);
}

double refinedSeedCost(const Coupling& measurement, const CalibParams& model,
                       const AcquireLimits& limits) {
    const SeedSet set = seedCandidates(measurement, model, limits);
    if (set.valid == 0 || set.seeds.size() < 2) return kInf;
    const SolverModel seedModel = seedFitModel(model);
    double best = kInf;
    for (std::size_t s = 0; s < 2; ++s) {
        const Eigen::Vector3d& p = set.seeds[s];
        const Quat q0 = orientationFromFields(fieldsFromParams(model, p), set.compensated);
        // fmin ignores a NaN operand, so one failed fit does not spoil the other's result.
        best = std::fmin(best, refineSeedPoseWith(seedModel, p, q0, set.corrected).cost);
    }
    return best;
}

AcquireResult acquirePose(const Coupling& measurement, const CalibParams& model,
                          const AcquireLimits& limits) {
    AcquireResult result;
    const SeedSet set = seedCandidates(measurement, model, limits);
    if (set.valid == 0) return result;
    const SolverModel seedModel = seedFitModel(model);

    struct Best {
        Eigen::Vector3d position;
        Eigen::Vector3d rigidMm;
        double cost = kInf;
        bool found = false;
    };
    // Two winners are kept: a fit within the limits at cost 5 is preferred to one outside at cost
    // 3, and the outside one is returned, with limitsMet at 0, only if no fit met the limits.
    Best inLimits;
    Best any;
    const auto consider = [](Best& best, const Eigen::Vector3d& p, const Eigen::Vector3d& t,
                             double cost) {
        if (!best.found || cost < best.cost) best = Best{p, t, cost, true};
    };
    for (const Eigen::Vector3d& seed : set.seeds) {
        const Quat q0 = orientationFromFields(fieldsFromParams(model, seed), set.compensated);
        const PoseFit fit = refineSeedPoseWith(seedModel, seed, q0, set.corrected);
        const Quat q = normalizedQuat(fit.q);
        // Candidates are ranked by the cost under the given model after normalising the
        // quaternion, not by the cost the fit reported.
        const double cost = poseCost(model, set.corrected, fit.position, q);
        if (!std::isfinite(cost)) continue;
        const Eigen::Vector3d t = rigidPositionMm(model.T_pos_rigid, fit.position);
        const double range = t.norm();
        if (t[2] < limits.zMax && t[0] > limits.xMin && range > limits.minRange &&
            range < limits.maxRange) {
            consider(inLimits, fit.position, t, cost);
        }
        consider(any, fit.position, t, cost);
    }
    const Best& taken = inLimits.found ? inLimits : any;
    if (!taken.found) return result;
    result.position = taken.position;
    result.rigidPositionMm = taken.rigidMm;
    result.limitsMet = inLimits.found ? 1 : 0;
    result.valid = 1;
    return result;
}

// Expects the quaternion as x, y, z, w. A quarter turn about z, (0, 0, 0.7071, 0.7071), gives
// atan2(1, 0) and so a yaw of 90 degrees.
Eigen::Vector3d rollPitchYawDeg(const Quat& q) {
    const double x = q[0], y = q[1], z = q[2], w = q[3];
    const double roll = std::atan2(2.0 * (w * x + y * z), 1.0 - 2.0 * (x * x + y * y));
    const double sinPitch = 2.0 * (w * y - x * z);
    // Rounding can push the sine just beyond 1, where asin would return NaN; the pitch is then set
    // to 90 degrees with the matching sign.
    const double pitch =
        std::fabs(sinPitch) >= 1.0 ? std::copysign(std::numbers::pi / 2.0, sinPitch) : std::asin(sinPitch);
    const double yaw = std::atan2(2.0 * (w * z + x * y), 1.0 - 2.0 * (y * y + z * z));
    return Eigen::Vector3d(roll, pitch, yaw) * kRadToDeg;
}

}  // namespace zelora_magsensor
