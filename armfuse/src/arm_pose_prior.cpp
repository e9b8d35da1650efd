#include "arm_pose_prior.h"

#include <cmath>
#include <limits>

namespace qvx::velunt {

ArmFeatures packArmFeatures(double s, const Mat3& a, const Mat3& b) {
    return {{s * a[0][1], a[1][1], s * a[2][1], a[0][2], s * a[1][2], a[2][2],
             s * b[0][1], b[1][1], s * b[2][1], b[0][2], s * b[1][2], b[2][2]}};
}

// The mixture kernel is straight-line arithmetic that the solver runs
// thousands of times per assembly; coverage hooks on its loop counters
// tell a fuzzer nothing and would dominate its run time.
#if defined(__clang__) && __clang_major__ >= 13
#define ARM_PRIOR_NO_COVERAGE __attribute__((no_sanitize("coverage")))
#else
#define ARM_PRIOR_NO_COVERAGE
#endif

ARM_PRIOR_NO_COVERAGE double ArmPosePrior::cost(const ArmFeatures& features, ArmFeatureGradient* gradient) {
    constexpr int n = kArmFeatureCount;
    const ArmPosePriorTable& table = kArmPosePriorTable;
    std::array<double, kArmPriorComponents> t{};
    std::array<std::array<double, n>, kArmPriorComponents> y{};
    double maxT = -std::numeric_limits<double>::infinity();
    // Raw pointers in the 24 × 12 × 12 kernel: checked std::array indexing
    // (assertion and fuzzing builds) would cost more than the arithmetic.
    const double* f = features.values.data();
    for (int j = 0; j < kArmPriorComponents; ++j) {
        double d[n];
        for (int i = 0; i < n; ++i) d[i] = f[i] - table.means[j][i];
        double* yj = y[j].data();
        double quad = 0.0;
        for (int r = 0; r < n; ++r) {
            const double* row = &table.precisions[j][r * n];
            double yr = 0.0;
            for (int c = 0; c < n; ++c) yr += row[c] * d[c];
            yj[r] = yr;
            quad += d[r] * yr;
        }
        t[j] = -0.5 * quad + table.logWeights[j];
        if (t[j] > maxT) maxT = t[j];
    }
    double sum = 0.0;
    if (gradient) gradient->fill(0.0);
    for (int j = 0; j < kArmPriorComponents; ++j) {
        const double e = std::exp(t[j] - maxT);
        sum += e;
        if (gradient)
            for (int i = 0; i < n; ++i) (*gradient)[i] += e * y[j][i];
    }
    if (gradient)
        for (double& g : *gradient) g /= n * sum;
    return -(std::log(sum) + maxT) / n;
}

const std::array<double, kArmFeatureCount> kArmMotionScales{
    404.79051456813954, 318.7531127737424, 327.9430326792276, 782.4046720398039,
    562.0131686938277,  487.0049776654895, 455.36166126751743, 707.6763410207552,
    674.1599635047639,  858.3782115604946, 844.0665343025167, 983.7560763165058};

ArmFrameStep armFrameStep(std::int32_t timestampMs, std::int32_t lastTimestampMs, bool hasPrevious) {
    // Assumed when the gap says nothing useful: the tracker's frame period.
    constexpr double kDefaultStepS = 1.0 / 90.0;
    // Stamps are milliseconds that wrap: the modular difference read as
    // signed stays right across the wrap, where an int32 subtraction
    // overflows.
    const auto delta = static_cast<std::int32_t>(static_cast<std::uint32_t>(timestampMs) -
                                                 static_cast<std::uint32_t>(lastTimestampMs));
    if (!hasPrevious) return {kDefaultStepS, false};
    if (delta < 0) return {kDefaultStepS, true};
    return {delta >= 1 ? delta / 1000.0 : kDefaultStepS, false};
}

void ArmMotionPrior::beginFrame(bool usable, double dt) {
    // The prediction is only trusted over frame gaps a tracker produces in
    // normal running (20 Hz to 1 kHz).
    constexpr double kMaxStepS = 0.05;
    constexpr double kMinStepS = 0.001;
    active_ = false;
    if (!usable || dt > kMaxStepS || dt < kMinStepS || !std::isfinite(dt)) {
        hasPrevious_ = false;
        hasVelocity_ = false;
        velocity_ = ArmFeatures{};
        dtS_ = 0.0;
        previousDtS_ = 0.0;
        return;
    }
    dtS_ = dt;
    prediction_ = previous_;
    if (hasVelocity_)
        for (int i = 0; i < kArmFeatureCount; ++i) prediction_.values[i] += velocity_.values[i] * dt;
    active_ = hasPrevious_;
}

double ArmMotionPrior::cost(const ArmFeatures& f, ArmFeatureGradient* gradient) const {
    if (gradient) gradient->fill(0.0);
    if (!active_) return 0.0;
    const double h = hasVelocity_ ? (previousDtS_ + dtS_) / 2.0 : dtS_;
    const double k = dtS_ * h;
    double sum = 0.0;
    for (int i = 0; i < kArmFeatureCount; ++i) {
        const double allowed = kArmMotionScales[i] * k;
        const double e = (f.values[i] - prediction_.values[i]) / allowed;
        const double r = std::hypot(1.0, e);
        sum += r - 1.0;
        if (gradient) (*gradient)[i] = e / (allowed * r * kArmFeatureCount);
    }
    return sum / kArmFeatureCount;
}

void ArmMotionPrior::commit(const ArmFeatures& f) {
    if (hasPrevious_ && dtS_ > 0.0) {
        for (int i = 0; i < kArmFeatureCount; ++i)
            velocity_.values[i] = (f.values[i] - previous_.values[i]) / dtS_;
        hasVelocity_ = true;
    }
    previous_ = f;
    previousDtS_ = dtS_;
    hasPrevious_ = true;
}

void ArmMotionPrior::reset() {
    active_ = false;
    hasPrevious_ = false;
    hasVelocity_ = false;
    velocity_ = ArmFeatures{};
    dtS_ = 0.0;
    previousDtS_ = 0.0;
}

}  // namespace qvx::velunt
