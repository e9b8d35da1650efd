/*
 * Provides the filter's rotation maths, set-up, gyro prediction and measurement correction.
 * configure has to run first, since it derives the radian and metre constants and the starting
 * covariance. propagate then advances R and P by one sample period, and kalmanUpdate corrects R,
 * both gyro biases and P from a residual. Both multiply the small rotation onto the right of R, so
 * F and H must use that convention and the state order attitude, receiver bias, transmitter bias.
 */
#include "imu_fusion_filter.h"

#include <Eigen/LU>
#include <Eigen/SVD>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace zelora_magsensor {
namespace {

constexpr double kRadPerDeg = std::numbers::pi / 180.0;
constexpr double kMinSampleRateHz = 0.001;
// Below this a vector or angle counts as zero: normalising or dividing by it
// would amplify rounding noise.
constexpr double kTiny = 1e-9;
// sin(theta) below this near a half turn: the antisymmetric part of R no
// longer carries the axis to double precision.
constexpr double kHalfTurnSin = 1e-4;

}  // namespace

Eigen::Matrix3d skewMatrix(const Eigen::Vector3d& v) {
    Eigen::Matrix3d s;
    s << 0.0, -v.z(), v.y(),  //
        v.z(), 0.0, -v.x(),   //
        -v.y(), v.x(), 0.0;
    return s;
}

// Returns axis times angle in radians. A quarter turn about z gives v = (0, 0, 2), theta = pi/2
// and s = 1, hence (0, 0, pi/2).
Eigen::Vector3d rotationLog(const Eigen::Matrix3d& R) {
    // Rounding can push the cosine slightly outside -1 to 1, where acos would return NaN.
    const double theta = std::acos(std::clamp((R.trace() - 1.0) / 2.0, -1.0, 1.0));
    const Eigen::Vector3d v(R(2, 1) - R(1, 2), R(0, 2) - R(2, 0), R(1, 0) - R(0, 1));
    // v is 2 sin(theta) times the axis, so for a tiny angle half of it is already the result and
    // no division by sin(theta) is needed.
    if (theta < kTiny) return v / 2.0;
    const double s = std::sin(theta);
    // The second condition keeps small angles on this formula: their sine is below the limit too,
    // but v still carries the axis accurately there.
    if (s >= kHalfTurnSin || theta < std::numbers::pi / 2) return v * theta / (2.0 * s);
    // Near a half turn v vanishes, and at exactly pi the plain formula would
    // return no rotation at all. The symmetric part is (1 - cos) a a^T plus
    // cos I: take the axis from its strongest column, the sign from v, and the
    // angle from atan2, which unlike acos stays accurate here.
    const double cosTheta = (R.trace() - 1.0) / 2.0;
    const double angle = std::atan2(v.norm() / 2.0, cosTheta);
    const Eigen::Matrix3d B = (R + R.transpose()) / 2.0 - cosTheta * Eigen::Matrix3d::Identity();
    Eigen::Index k = 0;
    // The diagonal holds (1 - cos) times the squared axis components. Near a half turn these sum
    // to about 2, so the largest is at least about 2/3 and its column can be normalised.
    B.diagonal().maxCoeff(&k);
    Eigen::Vector3d axis = B.col(k).normalized();
    // At exactly pi v is zero and the sign stays as found; both signs describe the same rotation.
    if (axis.dot(v) < 0.0) axis = -axis;
    return axis * angle;
}

Eigen::Matrix3d rotationExp(const Eigen::Vector3d& w) {
    const double theta = w.norm();
    // First-order form for tiny angles, which avoids dividing by theta; nearestRotation removes
    // the small departure from orthogonality.
    if (theta < kTiny) return nearestRotation(Eigen::Matrix3d::Identity() + skewMatrix(w));
    const Eigen::Matrix3d K = skewMatrix(w / theta);
    return Eigen::Matrix3d::Identity() + std::sin(theta) * K + (1.0 - std::cos(theta)) * K * K;
}

// Drops the singular values of m and keeps only its rotation part, which removes the stretch and
// skew that rounding builds up over repeated products.
Eigen::Matrix3d nearestRotation(const Eigen::Matrix3d& m) {
    const Eigen::JacobiSVD<Eigen::Matrix3d> svd(m, Eigen::ComputeFullU | Eigen::ComputeFullV);
    const Eigen::Matrix3d& U = svd.matrixU();
    const Eigen::Matrix3d& V = svd.matrixV();
    // A negative product means U * V^T would be a reflection. The singular values are sorted in
    // decreasing order, so the third direction is the weakest.
    if (U.determinant() * V.determinant() < 0.0) {
        // Flip the weakest direction: the closest proper rotation to a reflection.
        return U * Eigen::Vector3d(1.0, 1.0, -1.0).asDiagonal() * V.transpose();
    }
    return U * V.transpose();
}

// Builds a new filter and moves it over this one, so state not set here returns to its default. A
// new converted parameter must be copied here or it keeps its default whatever the configuration
// says.
void ImuFusionFilter::configure(const TrackerConfig& cfg) {
    ImuFusionFilter fresh;
    fresh.config = cfg;

    fresh.imuToCoilT = cfg.imuToCoil.transpose();
    fresh.txImuToCoil = cfg.txImuToCoil;
    // A direction too short to normalise is replaced by the z axis.
    const double gLen = cfg.txGravityDirection.norm();
    fresh.gravityDirection =
        gLen > kTiny ? Eigen::Vector3d(cfg.txGravityDirection / gLen) : Eigen::Vector3d::UnitZ();
    fresh.attitudeAlignment = cfg.attitudeAlignment;
    fresh.accScale = cfg.accScale;
    fresh.accBias = cfg.accBias;
    fresh.useTxImu = cfg.useTxImu;
    // The lower bound keeps a rate of zero or less from giving an infinite or negative period; 100
    // Hz gives 0.01 s.
    fresh.dt = 1.0 / std::max(cfg.sampleRateHz, kMinSampleRateHz);
    fresh.gravity = cfg.gravity;
    fresh.gyroNoise = cfg.gyroNoiseDegS * kRadPerDeg;
    fresh.gyroNoiseRateFactor = cfg.gyroNoiseRateFactor;
    fresh.rxBiasWalk = cfg.rxBiasWalkDegS * kRadPerDeg;
    fresh.txBiasWalk = cfg.txBiasWalkDegS * kRadPerDeg;
    fresh.initAttitudeSigma = cfg.initAttitudeSigmaDeg * kRadPerDeg;
    fresh.initRxBiasSigma = cfg.initRxBiasSigmaDegS * kRadPerDeg;
    fresh.initTxBiasSigma = cfg.initTxBiasSigmaDegS * kRadPerDeg;
    fresh.attitudeNoise = cfg.attitudeNoiseDeg * kRadPerDeg;
    fresh.attitudeNoiseHigh = cfg.attitudeNoiseHighDeg * kRadPerDeg;
    fresh.residualGood = cfg.residualGood;
    fresh.maxSkippedUpdates = cfg.maxSkippedUpdates;
    fresh.maxSkippedUpdateTimeS = cfg.maxSkippedUpdateTimeS;
    fresh.gravityNoiseSingle = cfg.gravityNoiseSingleDeg * kRadPerDeg;
    fresh.gravityNoiseDual = cfg.gravityNoiseDualDeg * kRadPerDeg;
    fresh.learnGravityOffset = cfg.learnGravityOffset;
    fresh.gravityOffsetTauS = cfg.gravityOffsetTauS;
    fresh.goodAttitudeResidual = cfg.goodAttitudeResidualDeg * kRadPerDeg;
    fresh.goodAttitudeJitter = cfg.goodAttitudeJitterDeg * kRadPerDeg;
    fresh.txZeroRateGate = cfg.txZeroRateGateDegS * kRadPerDeg;
    fresh.txZeroRateNoise = cfg.txZeroRateNoiseDegS * kRadPerDeg;
    fresh.maxPosition = cfg.maxPositionMm / 1000.0;

    // Gravity learning starts from the normalised direction, so this has to follow its computation
    // above.
    fresh.learnedTxGravity = fresh.gravityDirection;
    fresh.txGravity = fresh.gravityDirection;
    fresh.holdPositionScale = cfg.holdPositionScale;
    fresh.disturbedHeadingScale = cfg.disturbedHeadingScale;

    // Already in rad/s and coil axes, so unlike the sigmas these are not converted.
    fresh.bRx = cfg.rxGyroBiasCoil;
    fresh.bTx = cfg.txGyroBiasCoil;
    Eigen::Matrix<double, 9, 1> variances;
    // The order must match the error state. An attitude sigma of 5 degrees is 0.0873 rad, a
    // variance of about 0.0076.
    variances << Eigen::Vector3d::Constant(fresh.initAttitudeSigma * fresh.initAttitudeSigma),
        Eigen::Vector3d::Constant(fresh.initRxBiasSigma * fresh.initRxBiasSigma),
        Eigen::Vector3d::Constant(fresh.initTxBiasSigma * fresh.initTxBiasSigma);
    fresh.P = variances.asDiagonal();

    fresh.detectDisturbance = cfg.detectDisturbance;
    fresh.trackExcessResidual = cfg.trackExcessResidual;
    fresh.useDisturbanceCriteria = cfg.useDisturbanceCriteria;
    fresh.enableZupt = cfg.enableZupt;

    // Window lengths from the configuration; a nonsensical one still leaves
    // room for the newest entry so indexing stays in bounds.
    const auto driftEntries = static_cast<std::size_t>(std::max(cfg.driftWindowFrames, 0)) + 1;
    const auto residualEntries = static_cast<std::size_t>(std::max(cfg.residualWindowFrames, 1));
    // NaN marks entries that hold no measurement yet, where 0 would read as a real angle. The
    // default of 10 frames gives 11 entries, enough for a difference across 10 frames.
    fresh.disturbance.driftHistoryDeg.assign(driftEntries,
                                             std::numeric_limits<double>::quiet_NaN());
    fresh.disturbance.residualWindow.assign(residualEntries, 0);
    fresh.disturbance.smoothedGyroDegS = std::numeric_limits<double>::quiet_NaN();

    *this = std::move(fresh);
}

PropagationRates ImuFusionFilter::propagate(const Eigen::Vector3d& rxGyroDegS,
                                            const Eigen::Vector3d& txGyroDegS, bool txUsed) {
    PropagationRates w;
    // The bias is subtracted last because it is stored in rad/s along the coil axes.
    w.rx = imuToCoilT * (rxGyroDegS * kRadPerDeg) - bRx;
    if (txUsed) w.tx = txImuToCoil * (txGyroDegS * kRadPerDeg) - bTx;
    // R maps receiver to transmitter axes, so its transpose brings the transmitter's rate into
    // receiver axes. When both turn together the difference is zero; without a transmitter sample
    // w.tx stays zero and the receiver's rate counts alone.
    w.relative = w.rx - R.transpose() * w.tx;
    disturbance.lastRelativeRate = w.relative.norm();

    const Eigen::Vector3d step = w.relative * dt;
    R = nearestRotation(R * rotationExp(step));

    const Eigen::Matrix3d I = Eigen::Matrix3d::Identity();
    Matrix9d F = Matrix9d::Identity();
    F.block<3, 3>(0, 0) = I - skewMatrix(step);
    // The signs follow the relative rate: a larger receiver bias lowers it, hence -dt, and a
    // larger transmitter bias raises it through R^T.
    F.block<3, 3>(0, 3) = -I * dt;
    // Without a transmitter sample this coupling and the bias noise below are both left out, so
    // the variance of bTx does not change in this step.
    if (txUsed) F.block<3, 3>(0, 6) = R.transpose() * dt;

    // Fast motion makes the gyros less certain: with a factor of 0.01, rates adding up to 5 rad/s
    // raise the noise by 0.05 rad/s.
    const double sigmaTheta = gyroNoise + gyroNoiseRateFactor * (w.rx.norm() + w.tx.norm());
    Matrix9d Q = Matrix9d::Zero();
    Q.block<3, 3>(0, 0) = sigmaTheta * sigmaTheta * dt * I;
    Q.block<3, 3>(3, 3) = rxBiasWalk * rxBiasWalk * dt * I;
    if (txUsed) Q.block<3, 3>(6, 6) = txBiasWalk * txBiasWalk * dt * I;

    propagateCovariance(P, F, Q);
    return w;
}

void ImuFusionFilter::propagateCovariance(Matrix9d& P, const Matrix9d& F, const Matrix9d& Q) {
    P = F * P * F.transpose() + Q;
}

template <int M>
void ImuFusionFilter::kalmanUpdate(const Eigen::Matrix<double, M, 1>& y,
                                   const Eigen::Matrix<double, M, 9>& H,
                                   const Eigen::Matrix<double, M, M>& Rm) {
    // Expected covariance of the residual: the state's uncertainty seen through H plus the
    // measurement noise. A large Rm shrinks the gain and so the correction.
    const Eigen::Matrix<double, M, M> S = H * P * H.transpose() + Rm;
    const Eigen::Matrix<double, 9, M> K = P * H.transpose() * S.partialPivLu().inverse();
    // The correction is added to the state, so y must be observed minus predicted; the opposite
    // sign would drive the filter away from the measurement.
    const Eigen::Matrix<double, 9, 1> dx = K * y;

    R = nearestRotation(R * rotationExp(dx.template head<3>()));
    bRx += dx.template segment<3>(3);
    bTx += dx.template segment<3>(6);

    // Joseph form: stays symmetric and positive semi-definite under rounding.
    const Matrix9d IKH = Matrix9d::Identity() - K * H;
    P = IKH * P * IKH.transpose() + K * Rm * K.transpose();
}

// The template body is visible only here and the header declares these sizes extern, so another M
// needs an instantiation here as well or it will not link.
template void ImuFusionFilter::kalmanUpdate<1>(const Eigen::Matrix<double, 1, 1>&,
                                               const Eigen::Matrix<double, 1, 9>&,
                                               const Eigen::Matrix<double, 1, 1>&);
template void ImuFusionFilter::kalmanUpdate<3>(const Eigen::Matrix<double, 3, 1>&,
                                               const Eigen::Matrix<double, 3, 9>&,
                                               const Eigen::Matrix<double, 3, 3>&);

// The stored positions flip together: a position of 0.1 m with its anchor left behind would appear
// 0.2 m away from it. Attitude, biases and covariance are kept.
void ImuFusionFilter::mirror() {
    position = -position;
    heldPosition = -heldPosition;
    disturbance.anchorPosition = -disturbance.anchorPosition;
}

// A non-finite p is ignored. An anchor that is not valid is neither moved nor made valid.
void ImuFusionFilter::reseedAt(const Eigen::Vector3d& p) {
    if (!p.allFinite()) return;
    position = p;
    heldPosition = p;
    if (disturbance.anchorValid) disturbance.anchorPosition = p;
}

}  // namespace zelora_magsensor
