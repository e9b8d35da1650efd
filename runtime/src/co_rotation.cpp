/*
 * Judges from two gyro streams whether two modules turn together, and separately searches the
 * heading offset that makes paired attitudes look most rigid. Accepted sample pairs go into a
 * ring; from the pair that fills it on, update() calls evaluate() and feeds its agree, mismatch
 * and strong flags into run counters that gain, drop or confirm the lock. configure() clamps the
 * window before it resets, and the ring arithmetic relies on that bound. The yaw search shares no
 * state with the tracker: it minimises rigidYawCost over a coarse grid, then over a fine one
 * around the best coarse angle.
 */
#include "co_rotation.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zelora_magsensor {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kDegToRad = 3.141592653589793 / 180.0;
constexpr double kMinCorrelationDenominator = 1e-12;
constexpr double kMinMeanRateForGapDps = 1e-9;

// Rigid yaw search grid (degrees).
constexpr double kYawLimitDeg = 90.0;
constexpr double kCoarseStepDeg = 2.0;
constexpr double kFineHalfSpanDeg = 5.0;
constexpr double kFineStepDeg = 0.1;
constexpr double kFineEndSlackDeg = 1e-9;  // keeps the last grid point despite summed rounding
constexpr std::size_t kMinRigidPairs = 30;

double magnitude(const Vec3& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

bool finite3(const Vec3& v) {
    return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

double mean(const double* v, int n) {
    double sum = 0.0;
    for (int i = 0; i < n; ++i) sum += v[i];
    return sum / n;
}

// Divides by n - 1, so it needs at least two samples; the smallest window of 8 guarantees that.
double sampleStdDev(const double* v, int n, double m) {
    double sum = 0.0;
    for (int i = 0; i < n; ++i) sum += (v[i] - m) * (v[i] - m);
    return std::sqrt(sum / (n - 1));
}

}  // namespace

double pearsonCorrelation(const double* a, const double* b, int n) {
    if (n <= 0) return kNaN;
    const double ma = mean(a, n);
    const double mb = mean(b, n);
    double sab = 0.0, saa = 0.0, sbb = 0.0;
    for (int i = 0; i < n; ++i) {
        const double da = a[i] - ma;
        const double db = b[i] - mb;
        sab += da * db;
        saa += da * da;
        sbb += db * db;
    }
    const double denominator = std::sqrt(saa * sbb);
    // Negated so that a NaN denominator is refused as well as one near zero from a constant
    // series.
    if (!(denominator >= kMinCorrelationDenominator)) return kNaN;
    return sab / denominator;
}

void CoRotationTracker::configure(const CoRotationConfig& config) {
    config_ = config;
    // ring_ holds kMaxWindow entries, so a requested window of 100 becomes 64 rather than indexing
    // past its end. The history is dropped afterwards because its layout depends on the window.
    config_.window = std::clamp(config.window, kMinWindow, kMaxWindow);
    reset();
}

void CoRotationTracker::reset() {
    for (Entry& e : ring_) e = Entry{{}, {}, AttitudeBank::kDefaultSamplePeriodS};
    count_ = 0;
    head_ = 0;
    locked_ = 0;
    agreeRun_ = 0;
    mismatchRun_ = 0;
    strongRun_ = 0;
    lastStrong_ = 0;
    channelRateDps_ = txRateDps_ = rateGapDps_ = kNaN;
    lastRelGap_ = lastRho_ = kNaN;
}

bool CoRotationTracker::confirmed() const {
    // lastStrong_ still demands a strong latest evaluation when strongCount is zero or negative.
    return locked_ && lastStrong_ && strongRun_ >= config_.strongCount;
}

void CoRotationTracker::update(const Vec3& channelGyroDps, const Vec3& txGyroDps, bool valid,
                               double samplePeriodS) {
    // A refused pair leaves everything as it was, including the lock, the runs and the last rates.
    if (!valid || !finite3(channelGyroDps) || !finite3(txGyroDps)) return;
    channelRateDps_ = magnitude(channelGyroDps);
    txRateDps_ = magnitude(txGyroDps);
    rateGapDps_ = std::fabs(channelRateDps_ - txRateDps_);

    const Entry entry{channelGyroDps, txGyroDps, samplePeriodS};
    // While the ring fills, head_ stays 0 and entry 0 is the oldest. Once it is full, the oldest
    // entry is overwritten and head_ moves on to the next oldest.
    if (count_ < config_.window) {
        ring_[count_++] = entry;
    } else {
        ring_[head_] = entry;
        head_ = (head_ + 1) % config_.window;
    }
    if (count_ < config_.window) {
        lastStrong_ = 0;
        strongRun_ = 0;
        lastRelGap_ = kNaN;
        lastRho_ = kNaN;
        return;
    }

    const Evaluation e = evaluate();
    lastStrong_ = e.strong ? 1 : 0;
    lastRelGap_ = e.relGap;
    lastRho_ = e.rho;

    // The thresholds leave a neutral band: with the defaults, a correlation of 0.86 neither agrees
    // (0.88 needed) nor mismatches (below 0.85). Such an evaluation breaks whichever run is being
    // counted, so the lock changes only after an unbroken run.
    if (locked_) {
        agreeRun_ = 0;
        if (e.mismatch) {
            if (++mismatchRun_ >= config_.unlockCount) {
                locked_ = 0;
                mismatchRun_ = 0;
                strongRun_ = 0;
                return;
            }
        } else {
            mismatchRun_ = 0;
        }
    } else {
        mismatchRun_ = 0;
        if (!e.agree) {
            agreeRun_ = 0;
            return;
        }
        // With a window of 24 and a lockCount of 8, the earliest lock comes at the 31st accepted
        // pair: the 24th gives the first evaluation, the 31st the eighth.
        if (++agreeRun_ < config_.lockCount) return;
        locked_ = 1;
        agreeRun_ = 0;
    }
    // Reached only while locked, so strong evaluations before the lock do not count, but the one
    // that completes the lock does.
    strongRun_ = e.strong ? strongRun_ + 1 : 0;
}

CoRotationTracker::Evaluation CoRotationTracker::evaluate() const {
    const int n = config_.window;
    std::array<double, kMaxWindow> a{};
    std::array<double, kMaxWindow> b{};
    for (int j = 0; j < n; ++j) {
        // Starts at the oldest entry so that both series are in time order, which the lagged
        // comparison below needs.
        const Entry& e = ring_[(head_ + j) % n];
        a[j] = magnitude(e.channelGyroDps);
        b[j] = magnitude(e.txGyroDps);
    }
    const double ma = mean(a.data(), n);
    const double mb = mean(b.data(), n);
    const double sa = sampleStdDev(a.data(), n, ma);
    const double sb = sampleStdDev(b.data(), n, mb);

    double rho = kNaN;
    if (n > 7 && config_.maxLag >= 0) {
        // Capped at a quarter of the window so that most samples still overlap: a window of 8
        // allows a lag of at most 2.
        const int maxLag = std::min(config_.maxLag, n / 4);
        for (int lag = -maxLag; lag <= maxLag; ++lag) {
            const int overlap = n - std::abs(lag);
            // Two points correlate perfectly whatever they are, so such a short overlap proves
            // nothing.
            if (overlap <= 2) continue;
            // A negative lag lets the channel trail the transmitter.
            const double r = lag < 0 ? pearsonCorrelation(a.data() - lag, b.data(), overlap)
                                     : pearsonCorrelation(a.data(), b.data() + lag, overlap);
            // The best finite correlation over all lags wins; rho stays NaN if no lag gives one.
            if (std::isfinite(r) && (!std::isfinite(rho) || r > rho)) rho = r;
        }
    } else if (n >= 3) {
        rho = pearsonCorrelation(a.data(), b.data(), n);
    }

    const double larger = std::max(ma, mb);
    // Relative to the larger mean: rates of 40 and 50 give 10 / 50 = 0.2, which by default still
    // agrees and is not yet a mismatch.
    const double relGap = larger > kMinMeanRateForGapDps ? std::fabs(ma - mb) / larger : kNaN;

    // Two modules at rest agree without any correlation, since there is no motion to compare. They
    // can never be strong, though, because that needs both mean rates at or above minRateDps.
    const bool atRest = ma < config_.minRateDps && mb < config_.minRateDps;
    const bool valid = std::isfinite(rho) && std::isfinite(relGap);
    Evaluation e{};
    e.rho = rho;
    e.relGap = relGap;
    e.agree = atRest || (valid && rho >= config_.agreeRho && relGap <= config_.agreeRelGap);
    e.mismatch = !atRest && valid && (rho < config_.mismatchRho || relGap > config_.mismatchRelGap);
    e.strong = ma >= config_.minRateDps && mb >= config_.minRateDps && sa >= config_.minStdDps &&
               sb >= config_.minStdDps && valid && rho >= config_.strongRho &&
               relGap <= config_.strongRelGap;
    return e;
}

double rigidYawCost(std::span<const Quat> txAttitudes, std::span<const Quat> channelAttitudes,
                    const ChannelExtrinsic& extrinsic, double headingDeg) {
    if (!usableExtrinsic(extrinsic) || !std::isfinite(headingDeg) ||
        txAttitudes.size() != channelAttitudes.size() || txAttitudes.empty()) {
        return kInf;
    }
    const Quat turn = headingQuat(headingDeg * kDegToRad);
    double sumRoll = 0.0, sumRoll2 = 0.0, sumPitch = 0.0, sumPitch2 = 0.0;
    std::size_t k = 0;
    for (std::size_t i = 0; i < txAttitudes.size(); ++i) {
        // The turn is multiplied on the left, so it acts about the fixed reference axis and not
        // about the module's own.
        const RelativeAttitude r =
            imuRelativeAttitude(quatProduct(turn, normalizedQuat(channelAttitudes[i])), txAttitudes[i], extrinsic);
        if (!r.valid) continue;
        const Vec3 euler = eulerDegreesFromMatrix(quatToRotation(Quat(r.x, r.y, r.z, r.w)));
        if (!std::isfinite(euler[0]) || !std::isfinite(euler[1]) || !std::isfinite(euler[2])) continue;
        sumRoll += euler[0];
        sumRoll2 += euler[0] * euler[0];
        sumPitch += euler[1];
        sumPitch2 += euler[1] * euler[1];
        ++k;
    }
    // A single attitude has no spread at any heading and would look like a perfect fit.
    if (k <= 1) return kInf;
    const double n = static_cast<double>(k);
    const double rollVar = sumRoll2 / n - (sumRoll / n) * (sumRoll / n);
    const double pitchVar = sumPitch2 / n - (sumPitch / n) * (sumPitch / n);
    // The difference of two nearly equal sums can round to slightly below zero.
    return std::max(rollVar, 0.0) + std::max(pitchVar, 0.0);
}

bool searchRigidYawOffset(std::span<const Quat> txAttitudes, std::span<const Quat> channelAttitudes,
                          const ChannelExtrinsic& extrinsic, double* yawDeg, double* cost) {
    if (yawDeg == nullptr || !usableExtrinsic(extrinsic) ||
        txAttitudes.size() != channelAttitudes.size() || txAttitudes.size() < kMinRigidPairs) {
        return false;
    }
    const auto costAt = [&](double theta) {
        return rigidYawCost(txAttitudes, channelAttitudes, extrinsic, theta);
    };

    // Only a strictly lower cost wins: ties keep the lower angle, NaN never wins.
    double bestTheta = -kYawLimitDeg;
    double bestCost = kInf;
    // 180 / 2 + 1 = 91 points, so both -90 and +90 are tried.
    const int coarseCount = static_cast<int>(2.0 * kYawLimitDeg / kCoarseStepDeg) + 1;
    for (int i = 0; i < coarseCount; ++i) {
        const double theta = -kYawLimitDeg + kCoarseStepDeg * i;
        const double c = costAt(theta);
        if (c < bestCost) {
            bestCost = c;
            bestTheta = theta;
        }
    }
    if (!std::isfinite(bestCost)) return false;

    const double coarseTheta = bestTheta;
    // The fine span is cut at the limits: a coarse best of 88 is refined over 83 to 90.
    const double lo = coarseTheta - kFineHalfSpanDeg <= -kYawLimitDeg ? -kYawLimitDeg
                                                                      : coarseTheta - kFineHalfSpanDeg;
    const double hi = (coarseTheta + kFineHalfSpanDeg >= kYawLimitDeg ? kYawLimitDeg
                                                                      : coarseTheta + kFineHalfSpanDeg) +
                      kFineEndSlackDeg;
    for (double theta = lo; theta <= hi; theta += kFineStepDeg) {
        const double c = costAt(theta);
        if (c < bestCost) {
            bestCost = c;
            bestTheta = theta;
        }
    }

    // Summed steps and the end slack can carry the last angle a hair beyond the limit.
    const double result = std::clamp(bestTheta, -kYawLimitDeg, kYawLimitDeg);
    *yawDeg = result;
    if (cost != nullptr) *cost = bestCost;
    return std::isfinite(result);
}

}  // namespace zelora_magsensor
