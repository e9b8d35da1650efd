#pragma once

#include <array>
#include <cstdint>

namespace zelora_magsensor {

// Mean and variance of the newest samples of one scalar, O(1) per sample and
// without heap memory.
class MovingStats {
public:
    static constexpr int kCapacity = 64;

    MovingStats() { reset(10); }
    void reset(std::int32_t windowLength);  // clamped into 1..64
    void push(float sample);
    bool full() const { return count_ == windowLength_; }
    float latest() const { return newest_ < 0 ? 0.0f : ring_[newest_]; }
    float variance() const;
    std::int32_t count() const { return count_; }
    std::int32_t windowLength() const { return windowLength_; }
    float sum() const { return sum_; }
    float sumOfSquares() const { return sumSq_; }
    std::int32_t pushesSinceRecompute() const { return pushesSinceRecompute_; }

private:
    std::array<float, kCapacity> ring_{};
    std::int32_t windowLength_ = 1;
    std::int32_t newest_ = -1;
    std::int32_t count_ = 0;
    float sum_ = 0.0f;
    float sumSq_ = 0.0f;
    std::int32_t pushesSinceRecompute_ = 0;
};

struct ZuptThresholds {
    float gyroMax;           // rad/s, newest angular-rate magnitude
    float gyroVarianceMax;   // (rad/s)^2
    float accDeviationMax;   // m/s^2, newest |acc| away from 9.81
    float accVarianceMax;    // (m/s^2)^2
    std::int32_t accWindow;  // carried only; windows take their length at reset
    std::int32_t gyroWindow;

    static ZuptThresholds defaults();
    static ZuptThresholds strict();
};

// Decides per sample whether an IMU module is at rest.
class ZuptDetector {
public:
    void reset(std::int32_t windowLength);
    // accNorm in m/s^2, gyroNorm in rad/s.
    bool update(float accNorm, float gyroNorm, const ZuptThresholds& thresholds);
    // Graded stillness of the sample last passed to update; <= 1 means within bounds.
    double stillnessScore(float accNorm, float gyroNorm, const ZuptThresholds& thresholds) const;

    const MovingStats& accWindow() const { return acc_; }
    const MovingStats& gyroWindow() const { return gyro_; }

private:
    MovingStats acc_;
    MovingStats gyro_;
};

}  // namespace zelora_magsensor
