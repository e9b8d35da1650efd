/*
 * Decides from acceleration and rotation-rate norms whether a sensor is at rest. Each norm feeds a
 * sliding window with running sums, so the variance costs the same for any window length. update
 * pushes a sample and gives a yes or no, while stillnessScore grades given norms against the same
 * bounds without pushing.
 */
#include <zelora_magsensor/stationarity.h>

#include <algorithm>
#include <cmath>

namespace zelora_magsensor {
namespace {

constexpr float kGravity = 9.81f;       // m/s^2
constexpr int kRecomputeEvery = 1000;   // pushes; bounds float drift of the running sums
constexpr float kBoundFloor = 1e-9f;

}  // namespace

void MovingStats::reset(std::int32_t windowLength) {
    // At least 1, because push takes the index modulo this length.
    windowLength_ = std::clamp(windowLength, 1, kCapacity);
    ring_.fill(0.0f);
    newest_ = -1;
    count_ = 0;
    sum_ = 0.0f;
    sumSq_ = 0.0f;
    pushesSinceRecompute_ = 0;
}

void MovingStats::push(float sample) {
    const std::int32_t at = (newest_ + 1) % windowLength_;
    // In a full window the oldest sample leaves the sums before its place is overwritten. With a
    // window of 3 holding 1, 2, 3, pushing 4 turns the sum 6 into 9 and the squares 14 into 29.
    if (count_ == windowLength_) {
        sum_ -= ring_[at];
        sumSq_ -= ring_[at] * ring_[at];
    } else {
        ++count_;
    }
    ring_[at] = sample;
    newest_ = at;
    sum_ += sample;
    sumSq_ += sample * sample;
    if (++pushesSinceRecompute_ == kRecomputeEvery) {
        sum_ = 0.0f;
        sumSq_ = 0.0f;
        // Slots fill from index 0, so the first count_ entries are the valid ones even before the
        // window is full.
        for (std::int32_t i = 0; i < count_; ++i) {
            sum_ += ring_[i];
            sumSq_ += ring_[i] * ring_[i];
        }
        pushesSinceRecompute_ = 0;
    }
}

float MovingStats::variance() const {
    if (count_ == 0) return 0.0f;
    const float n = static_cast<float>(count_);
    const float mean = sum_ / n;
    const float v = sumSq_ / n - mean * mean;
    // Rounding can push the difference slightly below zero when the samples are nearly equal.
    return v > 0.0f ? v : 0.0f;
}

ZuptThresholds ZuptThresholds::defaults() { return {0.1f, 0.01f, 0.2f * 9.81f, 0.5f, 3, 3}; }

ZuptThresholds ZuptThresholds::strict() { return {0.04f, 0.0004f, 0.1f * 9.81f, 0.004f, 10, 5}; }

void ZuptDetector::reset(std::int32_t windowLength) {
    acc_.reset(windowLength);
    gyro_.reset(windowLength);
}

bool ZuptDetector::update(float accNorm, float gyroNorm, const ZuptThresholds& t) {
    acc_.push(accNorm);
    gyro_.push(gyroNorm);
    // Both windows are fed before this test, so they fill together; with a length of 10 the tenth
    // sample is the first that can pass.
    if (!acc_.full() || !gyro_.full()) return false;
    // Each test fails only above its bound; a NaN sample fails none of them.
    if (gyro_.latest() > t.gyroMax) return false;
    if (std::fabs(acc_.latest() - kGravity) > t.accDeviationMax) return false;
    if (gyro_.variance() > t.gyroVarianceMax) return false;
    if (acc_.variance() > t.accVarianceMax) return false;
    return true;
}

// The largest ratio of a value to its bound: a rate at three times gyroMax scores at least 3. The
// variances come from samples already pushed, and count only once both windows are full.
double ZuptDetector::stillnessScore(float accNorm, float gyroNorm, const ZuptThresholds& t) const {
    // The floor keeps a bound of zero from causing a division by zero.
    const float a = std::max(kBoundFloor, t.accDeviationMax);
    const float g = std::max(kBoundFloor, t.gyroMax);
    float score = std::max(gyroNorm / g, std::fabs(accNorm - kGravity) / a);
    if (!acc_.full() || !gyro_.full()) return score;
    score = std::max(score, acc_.variance() / std::max(kBoundFloor, t.accVarianceMax));
    return std::max(static_cast<double>(score), static_cast<double>(gyro_.variance()) /
                                                    std::max(kBoundFloor, t.gyroVarianceMax));
}

}  // namespace zelora_magsensor
