#include <vqf/vqf.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

// Every formula below is evaluated in the written order (sums left to right):
// the filter reproduces the published reference outputs to the last bit, and
// regrouping would move results by a few ulp and could flip threshold ties.

namespace {

using real = vqf_real_t;

constexpr real kPi = 3.14159265358979323846;
constexpr real kSqrt2 = 1.41421356237309504880;
constexpr real kEps = std::numeric_limits<real>::epsilon();
constexpr real kNaN = std::numeric_limits<real>::quiet_NaN();
// Parameters in deg/s become rad/s through this one rounded constant.
constexpr real kDegToRad = kPi / 180.0;

inline real square(real x) { return x * x; }

// Second-order Butterworth low-pass with time constant tau, discretised by
// the bilinear transform with pre-warping; a time constant below half the
// sample period cannot be represented and passes the signal through.
void butterworth(real tau, real ts, real b[3], real a[2]) {
    if (tau < ts / 2.0) {
        b[0] = 1.0;
        b[1] = 0.0;
        b[2] = 0.0;
        a[0] = 0.0;
        a[1] = 0.0;
        return;
    }
    const real fc = (kSqrt2 / (2.0 * kPi)) / tau;
    const real c = std::tan((kPi * fc) * ts);
    const real d = c * c + kSqrt2 * c + 1.0;
    const real b0 = c * c / d;
    b[0] = b0;
    b[1] = 2.0 * b0;
    b[2] = b0;
    a[0] = 2.0 * (c * c - 1.0) / d;
    a[1] = (1.0 - kSqrt2 * c + c * c) / d;
}

// Transposed direct form II, one channel; s holds (s0, s1).
real filterStep(real x, const real b[3], const real a[2], real s[2]) {
    const real y = b[0] * x + s[0];
    s[0] = b[1] * x - a[0] * y + s[1];
    s[1] = b[2] * x - a[1] * y;
    return y;
}

// Low-pass of an n-vector that starts by averaging: until n·ts reaches tau
// the output is the running mean, then the filter starts in steady state at
// that mean. This avoids the long transient a zero start would cause.
void filterVec(const real x[], std::size_t n, real tau, real ts, const real b[3], const real a[2],
               real state[], real out[]) {
    if (std::isnan(state[0])) {
        if (std::isnan(state[1])) {
            state[1] = 0.0;
            for (std::size_t i = 0; i < n; ++i) state[2 + i] = 0.0;
        }
        state[1] += 1.0;
        for (std::size_t i = 0; i < n; ++i) {
            state[2 + i] += x[i];
            out[i] = state[2 + i] / state[1];
        }
        if (state[1] * ts >= tau) {
            for (std::size_t i = 0; i < n; ++i) {
                state[2 * i] = out[i] * (1.0 - b[0]);
                state[2 * i + 1] = out[i] * (b[2] - a[1]);
            }
        }
        return;
    }
    for (std::size_t i = 0; i < n; ++i) out[i] = filterStep(x[i], b, a, state + 2 * i);
}

void clip(real v[], std::size_t n, real limit) {
    for (std::size_t i = 0; i < n; ++i) {
        if (v[i] < -limit) {
            v[i] = -limit;
        } else if (v[i] > limit) {
            v[i] = limit;
        }
    }
}

// Row-major 3x3 matrix of a quaternion's rotation.
void rotationMatrix(const real q[4], real m[9]) {
    const real w = q[0], x = q[1], y = q[2], z = q[3];
    m[0] = 1.0 - 2.0 * y * y - 2.0 * z * z;
    m[1] = 2.0 * (x * y - w * z);
    m[2] = 2.0 * (x * z + w * y);
    m[3] = 2.0 * (x * y + w * z);
    m[4] = 1.0 - 2.0 * x * x - 2.0 * z * z;
    m[5] = 2.0 * (y * z - w * x);
    m[6] = 2.0 * (x * z - w * y);
    m[7] = 2.0 * (y * z + w * x);
    m[8] = 1.0 - 2.0 * x * x - 2.0 * y * y;
}

// out = a · b for row-major 3x3 matrices (out must not alias a or b);
// transposeA / transposeB read the operand transposed.
void matMul3(const real a[9], bool transposeA, const real b[9], bool transposeB, real out[9]) {
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            real sum = 0.0;
            for (int k = 0; k < 3; ++k) {
                const real aik = transposeA ? a[3 * k + i] : a[3 * i + k];
                const real bkj = transposeB ? b[3 * j + k] : b[3 * k + j];
                sum += aik * bkj;
            }
            out[3 * i + j] = sum;
        }
    }
}

// Inverse by cofactors; a (nearly) singular matrix gives the zero matrix, so
// a Kalman gain built from it changes nothing.
void inverse3(const real s[9], real out[9]) {
    const real det = s[0] * (s[4] * s[8] - s[5] * s[7]) + s[1] * (s[5] * s[6] - s[3] * s[8]) +
                     s[2] * (s[3] * s[7] - s[4] * s[6]);
    if (det >= -kEps && det <= kEps) {
        std::fill(out, out + 9, 0.0);
        return;
    }
    out[0] = (s[4] * s[8] - s[5] * s[7]) / det;
    out[1] = (s[2] * s[7] - s[1] * s[8]) / det;
    out[2] = (s[1] * s[5] - s[2] * s[4]) / det;
    out[3] = (s[5] * s[6] - s[3] * s[8]) / det;
    out[4] = (s[0] * s[8] - s[2] * s[6]) / det;
    out[5] = (s[2] * s[3] - s[0] * s[5]) / det;
    out[6] = (s[3] * s[7] - s[4] * s[6]) / det;
    out[7] = (s[1] * s[6] - s[0] * s[7]) / det;
    out[8] = (s[0] * s[4] - s[1] * s[3]) / det;
}

}  // namespace

VQF::VQF(const VQFParams& params, real gyrTs, real accTs, real magTs) : params_(params) {
    if (!(gyrTs > 0.0) || !std::isfinite(gyrTs)) {
        throw std::invalid_argument("VQF: gyroscope sampling time must be positive");
    }
    coeffs_.gyrTs = gyrTs;
    coeffs_.accTs = accTs > 0.0 ? accTs : gyrTs;
    coeffs_.magTs = magTs > 0.0 ? magTs : gyrTs;

    butterworth(params_.tauAcc, coeffs_.accTs, coeffs_.accLpB, coeffs_.accLpA);

    // Covariances and noise terms live in (0.01 deg/s)^2, hence the factors 100.
    coeffs_.biasP0 = square(params_.biasSigmaInit * 100.0);
    coeffs_.biasV = square(0.1 * 100.0) * coeffs_.accTs / params_.biasForgettingTime;
    const real pMotion = square(params_.biasSigmaMotion * 100.0);
    coeffs_.biasMotionW = square(pMotion) / coeffs_.biasV + pMotion;
    coeffs_.biasVerticalW =
        coeffs_.biasMotionW / std::max(params_.biasVerticalForgettingFactor, 1e-10);
    const real pRest = square(params_.biasSigmaRest * 100.0);
    coeffs_.biasRestW = square(pRest) / coeffs_.biasV + pRest;

    butterworth(params_.restFilterTau, coeffs_.gyrTs, coeffs_.restGyrLpB, coeffs_.restGyrLpA);
    butterworth(params_.restFilterTau, coeffs_.accTs, coeffs_.restAccLpB, coeffs_.restAccLpA);

    resetState();
}

void VQF::resetState() {
    VQFState& s = state_;
    const real identity[4] = {1.0, 0.0, 0.0, 0.0};
    std::copy(identity, identity + 4, s.gyrQuat);
    std::copy(identity, identity + 4, s.accQuat);
    s.delta = 0.0;
    s.restDetected = false;
    s.magDistDetected = true;
    std::fill(std::begin(s.lastAccLp), std::end(s.lastAccLp), 0.0);
    std::fill(std::begin(s.accLpState), std::end(s.accLpState), kNaN);
    s.lastAccCorrAngularRate = 0.0;
    s.kMagInit = 1.0;
    s.lastMagDisAngle = 0.0;
    s.lastMagCorrAngularRate = 0.0;
    std::fill(std::begin(s.bias), std::end(s.bias), 0.0);
    std::fill(std::begin(s.biasP), std::end(s.biasP), 0.0);
    s.biasP[0] = s.biasP[4] = s.biasP[8] = coeffs_.biasP0;
    std::fill(std::begin(s.motionBiasEstRLpState), std::end(s.motionBiasEstRLpState), kNaN);
    std::fill(std::begin(s.motionBiasEstBiasLpState), std::end(s.motionBiasEstBiasLpState), kNaN);
    std::fill(std::begin(s.restLastSquaredDeviations), std::end(s.restLastSquaredDeviations), 0.0);
    s.restT = 0.0;
    std::fill(std::begin(s.restLastGyrLp), std::end(s.restLastGyrLp), 0.0);
    std::fill(std::begin(s.restGyrLpState), std::end(s.restGyrLpState), kNaN);
    std::fill(std::begin(s.restLastAccLp), std::end(s.restLastAccLp), 0.0);
    std::fill(std::begin(s.restAccLpState), std::end(s.restAccLpState), kNaN);
    s.magRefNorm = 0.0;
    s.magRefDip = 0.0;
    s.magUndisturbedT = 0.0;
    s.magRejectT = params_.magMaxRejectionTime;
    s.magCandidateNorm = -1.0;
    s.magCandidateDip = 0.0;
    s.magCandidateT = 0.0;
    std::fill(std::begin(s.magNormDip), std::end(s.magNormDip), 0.0);
    std::fill(std::begin(s.magNormDipLpState), std::end(s.magNormDipLpState), kNaN);
}

void VQF::update(const real gyr[3], const real acc[3]) {
    updateGyr(gyr);
    updateAcc(acc);
}

void VQF::updateGyr(const real gyr[3]) {
    VQFState& s = state_;
    if (params_.restBiasEstEnabled || params_.magDistRejectionEnabled) {
        filterVec(gyr, 3, params_.restFilterTau, coeffs_.gyrTs, coeffs_.restGyrLpB,
                  coeffs_.restGyrLpA, s.restGyrLpState, s.restLastGyrLp);
        const real* r = s.restLastGyrLp;
        s.restLastSquaredDeviations[0] =
            square(gyr[0] - r[0]) + square(gyr[1] - r[1]) + square(gyr[2] - r[2]);
        // A large but steady rate is not rest even though it deviates little.
        const real biasClip = params_.biasClip * kDegToRad;
        if (s.restLastSquaredDeviations[0] >= square(params_.restThGyr * kDegToRad) ||
            std::fabs(r[0]) > biasClip || std::fabs(r[1]) > biasClip ||
            std::fabs(r[2]) > biasClip) {
            s.restT = 0.0;
            s.restDetected = false;
        }
    }

    // Strapdown integration with the bias as it stood before this sample.
    real w[3] = {gyr[0] - s.bias[0], gyr[1] - s.bias[1], gyr[2] - s.bias[2]};
    const real rate = norm(w, 3);
    if (rate > kEps) {
        const real angle = rate * coeffs_.gyrTs;
        const real k = std::sin(angle / 2.0) / rate;
        const real step[4] = {std::cos(angle / 2.0), k * w[0], k * w[1], k * w[2]};
        quatMultiply(s.gyrQuat, step, s.gyrQuat);
        normalize(s.gyrQuat, 4);
    }
}

void VQF::updateAcc(const real acc[3]) {
    VQFState& s = state_;
    // An exactly zero sample means "no accelerometer data": nothing counts.
    if (acc[0] == 0.0 && acc[1] == 0.0 && acc[2] == 0.0) return;

    const real ts = coeffs_.accTs;
    if (params_.restBiasEstEnabled) {
        filterVec(acc, 3, params_.restFilterTau, ts, coeffs_.restAccLpB, coeffs_.restAccLpA,
                  s.restAccLpState, s.restLastAccLp);
        const real* r = s.restLastAccLp;
        s.restLastSquaredDeviations[1] =
            square(acc[0] - r[0]) + square(acc[1] - r[1]) + square(acc[2] - r[2]);
        if (s.restLastSquaredDeviations[1] >= square(params_.restThAcc)) {
            s.restT = 0.0;
            s.restDetected = false;
        } else {
            // Accumulated, not counted: the rounding of the sum decides on
            // which sample rest is first declared.
            s.restT += ts;
            if (s.restT >= params_.restMinT) s.restDetected = true;
        }
    }

    // Low-pass in frame I, where slow drift of the frame is negligible and
    // linear accelerations average out.
    real accI[3];
    quatRotate(s.gyrQuat, acc, accI);
    filterVec(accI, 3, params_.tauAcc, ts, coeffs_.accLpB, coeffs_.accLpA, s.accLpState,
              s.lastAccLp);

    real u[3];
    quatRotate(s.accQuat, s.lastAccLp, u);
    normalize(u, 3);

    // Shortest rotation taking u onto the vertical; for u (almost) straight
    // down that rotation is ill-defined and a half turn about x is used.
    const real qw = std::sqrt((u[2] + 1.0) / 2.0);
    real correction[4];
    if (qw > 1e-6) {
        correction[0] = qw;
        correction[1] = 0.5 * u[1] / qw;
        correction[2] = -0.5 * u[0] / qw;
        correction[3] = 0.0;
    } else {
        correction[0] = 0.0;
        correction[1] = 1.0;
        correction[2] = 0.0;
        correction[3] = 0.0;
    }
    quatMultiply(correction, s.accQuat, s.accQuat);
    normalize(s.accQuat, 4);

    s.lastAccCorrAngularRate = std::acos(u[2]) / ts;

    if (params_.motionBiasEstEnabled || params_.restBiasEstEnabled) updateBias(u);
}

void VQF::updateBias(const real u[3]) {
    VQFState& s = state_;
    const real ts = coeffs_.accTs;
    const real* b = s.bias;

    real q6[4];
    quatMultiply(s.accQuat, s.gyrQuat, q6);
    real m[9];
    rotationMatrix(q6, m);
    const real mb[2] = {m[0] * b[0] + m[1] * b[1] + m[2] * b[2],
                        m[3] * b[0] + m[4] * b[1] + m[5] * b[2]};

    // Both low-passes run on every accelerometer sample so that their history
    // is continuous whichever measurement follows.
    real r[9];
    real mbLp[2];
    filterVec(m, 9, params_.tauAcc, ts, coeffs_.accLpB, coeffs_.accLpA, s.motionBiasEstRLpState,
              r);
    filterVec(mb, 2, params_.tauAcc, ts, coeffs_.accLpB, coeffs_.accLpA,
              s.motionBiasEstBiasLpState, mbLp);

    real e[3];
    real w[3];
    bool haveMeasurement = true;
    if (s.restDetected && params_.restBiasEstEnabled) {
        // At rest the low-passed gyro is the bias itself.
        for (int i = 0; i < 3; ++i) {
            e[i] = s.restLastGyrLp[i] - b[i];
            w[i] = coeffs_.biasRestW;
        }
        std::fill(r, r + 9, 0.0);
        r[0] = r[4] = r[8] = 1.0;
    } else if (params_.motionBiasEstEnabled) {
        // The horizontal inclination error per sample, read as a rate, measures
        // the horizontal bias seen through the low-passed attitude; the
        // vertical row is a weak pull towards zero.
        e[0] = -u[1] / ts + mbLp[0] - r[0] * b[0] - r[1] * b[1] - r[2] * b[2];
        e[1] = u[0] / ts + mbLp[1] - r[3] * b[0] - r[4] * b[1] - r[5] * b[2];
        e[2] = -r[6] * b[0] - r[7] * b[1] - r[8] * b[2];
        w[0] = coeffs_.biasMotionW;
        w[1] = coeffs_.biasMotionW;
        w[2] = coeffs_.biasVerticalW;
    } else {
        haveMeasurement = false;
    }

    // Prediction: the bias uncertainty grows up to its initial value.
    for (int i = 0; i < 3; ++i) {
        if (s.biasP[4 * i] < coeffs_.biasP0) s.biasP[4 * i] += coeffs_.biasV;
    }

    if (!haveMeasurement) return;

    const real limit = params_.biasClip * kDegToRad;
    clip(e, 3, limit);

    // K = P Rᵀ (R P Rᵀ + W)⁻¹; bias += K e; P -= K R P.
    real a[9];
    matMul3(s.biasP, false, r, true, a);
    real innov[9];
    matMul3(r, false, a, false, innov);
    for (int i = 0; i < 3; ++i) innov[4 * i] += w[i];
    real innovInv[9];
    inverse3(innov, innovInv);
    real rtInv[9];
    matMul3(r, true, innovInv, false, rtInv);
    real gain[9];
    matMul3(s.biasP, false, rtInv, false, gain);

    for (int i = 0; i < 3; ++i) {
        s.bias[i] += gain[3 * i] * e[0] + gain[3 * i + 1] * e[1] + gain[3 * i + 2] * e[2];
    }

    real kr[9];
    matMul3(gain, false, r, false, kr);
    real krp[9];
    matMul3(kr, false, s.biasP, false, krp);
    for (int i = 0; i < 9; ++i) s.biasP[i] -= krp[i];

    clip(s.bias, 3, limit);
}

void VQF::getQuat3D(real out[4]) const { std::copy(state_.gyrQuat, state_.gyrQuat + 4, out); }

void VQF::getQuat6D(real out[4]) const { quatMultiply(state_.accQuat, state_.gyrQuat, out); }

void VQF::quatMultiply(const real q1[4], const real q2[4], real out[4]) {
    const real w = q1[0] * q2[0] - q1[1] * q2[1] - q1[2] * q2[2] - q1[3] * q2[3];
    const real x = q1[0] * q2[1] + q1[1] * q2[0] + q1[2] * q2[3] - q1[3] * q2[2];
    const real y = q1[0] * q2[2] - q1[1] * q2[3] + q1[2] * q2[0] + q1[3] * q2[1];
    const real z = q1[0] * q2[3] + q1[1] * q2[2] - q1[2] * q2[1] + q1[3] * q2[0];
    out[0] = w;
    out[1] = x;
    out[2] = y;
    out[3] = z;
}

void VQF::quatConjugate(const real q[4], real out[4]) {
    out[0] = q[0];
    out[1] = -q[1];
    out[2] = -q[2];
    out[3] = -q[3];
}

void VQF::quatRotate(const real q[4], const real v[3], real out[3]) {
    real m[9];
    rotationMatrix(q, m);
    const real x = m[0] * v[0] + m[1] * v[1] + m[2] * v[2];
    const real y = m[3] * v[0] + m[4] * v[1] + m[5] * v[2];
    const real z = m[6] * v[0] + m[7] * v[1] + m[8] * v[2];
    out[0] = x;
    out[1] = y;
    out[2] = z;
}

real VQF::norm(const real vec[], std::size_t n) {
    real sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum += vec[i] * vec[i];
    return std::sqrt(sum);
}

void VQF::normalize(real vec[], std::size_t n) {
    const real length = norm(vec, n);
    if (length < kEps) return;
    for (std::size_t i = 0; i < n; ++i) vec[i] /= length;
}
