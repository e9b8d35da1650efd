/*
 * Produces successive stream frames for a simulated glove, and raw IMU counts for a given attitude
 * and turning rate. The session owns one optional coupling generator per channel along with the
 * running sequence number and time stamp. Each call to next advances that state, so the order of
 * calls determines the output.
 */
#include <glovesim/stream_session.h>

#include <Eigen/Geometry>

#include <cmath>

namespace glovesim {
namespace {

namespace zm = zelora_magsensor;

constexpr double kAccGPerCount = 2.44e-4;
constexpr double kGyroDpsPerCount = 0.14;
constexpr double kFramePeriodMs = 1000.0 / 120.0;

std::int16_t count(double value, double unit) {
    const double raw = std::nearbyint(value / unit);
    // Limits the value before the cast, since an out-of-range conversion would be undefined.
    return static_cast<std::int16_t>(std::fmax(-32768.0, std::fmin(32767.0, raw)));
}

}  // namespace

ImuRaw imuRawAt(const QuatXyzw& attitude, const Eigen::Vector3d& rateDps) {
    // An accelerometer at rest reads the reaction to gravity: +1 g along world up.
    const Eigen::Quaterniond q(attitude[3], attitude[0], attitude[1], attitude[2]);
    const Eigen::Vector3d up = q.toRotationMatrix().transpose() * Eigen::Vector3d::UnitZ();
    // Only six entries are set below, so the seventh count stays 0.
    ImuRaw raw{};
    for (int k = 0; k < 3; ++k) {
        raw[k] = count(up[k], kAccGPerCount);
        raw[3 + k] = count(rateDps[k], kGyroDpsPerCount);
    }
    return raw;
}

GloveStreamSession::GloveStreamSession(
    const std::array<std::optional<zm::CalibParams>, zm::kChannelCount>& params,
    std::uint16_t identifier, MeasurementOptions options)
    : identifier_(identifier) {
    for (int c = 0; c < zm::kChannelCount; ++c) {
        if (params[c]) {
            MeasurementOptions o = options;
            // Gives each channel its own noise sequence: with seed 11, channel 3 uses 14 whether
            // or not the channels before it have parameters.
            o.seed = options.seed + static_cast<std::uint32_t>(c);
            generators_[c].emplace(*params[c], o);
        }
    }
}

StreamFrame GloveStreamSession::next(const HandCoilPoses& poses,
                                     const std::array<ImuRaw, zm::kImuModuleCount>& imu,
                                     std::uint16_t batteryMv, int skipFrames) {
    // Skipped frames advance sequence and time but draw no measurement; skipFrames = 2 moves the
    // sequence on by 3.
    for (int i = 0; i < skipFrames + 1; ++i) {
        ++sequence_;
        stampFraction_ += kFramePeriodMs;
        // Carries the part below a millisecond to the next frame. Dropping it would advance the
        // stamp by 8 ms instead of 8.333 and lose 40 ms every second.
        const double whole = std::floor(stampFraction_);
        stampMs_ += static_cast<std::uint32_t>(whole);
        stampFraction_ -= whole;
    }
    StreamFrame f;
    f.identifier = identifier_;
    f.stampMs = stampMs_;
    f.sequence = sequence_;
    f.batteryMv = batteryMv;
    f.imu = imu;
    for (int c = 0; c < zm::kChannelCount; ++c) {
        if (!generators_[c]) continue;
        const CouplingValues m = generators_[c]->measure(poses[c]);
        for (int k = 0; k < zm::kCoilValuesPerChannel; ++k) f.coil[c][k] = m[k];
    }
    return f;
}

}  // namespace glovesim
