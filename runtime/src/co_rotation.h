#pragma once

// Whether a channel module turns together with the transmitter module, from
// the two gyro signals alone, and the heading offset that makes a collection
// of (transmitter, channel) attitudes look like one rigid body.

#include "attitude_bank.h"

#include <array>
#include <cstdint>
#include <span>

namespace zelora_magsensor {

struct CoRotationConfig {
    std::int32_t window = 24;       // samples per evaluation, kept within 8..64
    std::int32_t maxLag = 1;        // largest lag tried; negative: lag 0 only
    double minRateDps = 2.0;        // a mean rate below this is at rest
    double minStdDps = 5.0;         // least spread of each rate for a strong evaluation
    double agreeRho = 0.88;
    double agreeRelGap = 0.2;
    std::int32_t lockCount = 8;     // agreeing evaluations in a row that lock
    double mismatchRho = 0.85;
    double mismatchRelGap = 0.2;
    std::int32_t unlockCount = 8;   // mismatching evaluations in a row that unlock
    double strongRho = 0.95;
    double strongRelGap = 0.1;
    std::int32_t strongCount = 3;   // strong evaluations in a row that confirm the lock
};

class CoRotationTracker {
public:
    static constexpr int kMinWindow = 8;
    static constexpr int kMaxWindow = 64;

    CoRotationTracker() { configure(CoRotationConfig{}); }

    void configure(const CoRotationConfig& config);
    void reset();
    // One pair of gyro samples (deg/s). Ignored unless valid and finite.
    void update(const Vec3& channelGyroDps, const Vec3& txGyroDps, bool valid,
                double samplePeriodS);

    bool locked() const { return locked_ != 0; }
    // Locked, and the last strongCount evaluations were strong.
    bool confirmed() const;

    const CoRotationConfig& config() const { return config_; }
    double channelRateDps() const { return channelRateDps_; }
    double txRateDps() const { return txRateDps_; }
    double rateGapDps() const { return rateGapDps_; }
    double lastRho() const { return lastRho_; }
    double lastRelGap() const { return lastRelGap_; }
    bool lastStrong() const { return lastStrong_ != 0; }
    std::int32_t strongRun() const { return strongRun_; }

private:
    struct Entry {
        Vec3 channelGyroDps;
        Vec3 txGyroDps;
        double samplePeriodS;  // kept with the sample; the evaluation uses magnitudes only
    };
    struct Evaluation {
        bool agree;
        bool mismatch;
        bool strong;
        double relGap;
        double rho;
    };

    Evaluation evaluate() const;

    CoRotationConfig config_;
    std::uint8_t locked_ = 0;
    std::int32_t agreeRun_ = 0;
    std::int32_t mismatchRun_ = 0;
    std::int32_t strongRun_ = 0;
    double channelRateDps_ = 0.0;
    double txRateDps_ = 0.0;
    double rateGapDps_ = 0.0;
    double lastRelGap_ = 0.0;
    double lastRho_ = 0.0;
    std::uint8_t lastStrong_ = 0;
    std::array<Entry, kMaxWindow> ring_{};
    std::int32_t count_ = 0;
    std::int32_t head_ = 0;  // once full: the oldest entry, overwritten next
};

// Pearson correlation of two equal-length series; NaN when empty or when
// either series is constant.
double pearsonCorrelation(const double* a, const double* b, int n);

// Spread of roll and pitch (square degrees, population variances summed) of
// the coil attitudes relative to the transmitter after turning every channel
// attitude by headingDeg about the vertical; +inf when nothing can be judged.
double rigidYawCost(std::span<const Quat> txAttitudes, std::span<const Quat> channelAttitudes,
                    const ChannelExtrinsic& extrinsic, double headingDeg);

// Heading offset (degrees, within [-90, 90], 0.1-degree grid) of the channel
// attitudes that makes the relative attitude most constant over the
// collection. Needs at least 30 pairs; on refusal writes nothing.
bool searchRigidYawOffset(std::span<const Quat> txAttitudes, std::span<const Quat> channelAttitudes,
                          const ChannelExtrinsic& extrinsic, double* yawDeg, double* cost);

}  // namespace zelora_magsensor
