#pragma once

// Synthetic IMU data that agrees with a simulated coil motion: the receiver
// and transmitter accelerometers and gyros a glove would report while its
// receiver follows a given path relative to the transmitter and the
// transmitter itself turns in the room; plus magnetic disturbances injected
// into the coupling values (constant offsets, one-frame spikes, slowly
// growing distortion).
//
// Frames: the attitude a tracker fuses maps the receiver body frame into the
// transmitter frame turned by the channel's R_att_rigid (called the filter
// frame here); the room's "up" is +z; a resting accelerometer reads +1 g up.

#include <glovesim/coupling_generator.h>

#include <zelora_magsensor/calib_params.h>
#include <zelora_magsensor/decoder.h>

#include <Eigen/Core>

#include <array>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

namespace glovesim {

// Acceleration x, y, z (g) then angular rate x, y, z (deg/s), as the glove's
// IMU modules report them after scaling.
using ImuSix = std::array<double, 6>;

// One instant of a channel's motion.
struct ChannelMotion {
    CoilPose coil;  // receiver relative to the transmitter (metres, magnetic frame)
    // Filter frame of the transmitter into the room. Identity leaves the
    // transmitter resting with its configured gravity direction (0, 0, 1) up.
    Eigen::Matrix3d txAttitude = Eigen::Matrix3d::Identity();
};

using MotionPath = std::function<ChannelMotion(double tS)>;

struct ImuErrorOptions {
    double gyroNoiseDegS = 0.0;  // white noise per axis, both modules
    double accNoiseG = 0.0;
    Eigen::Vector3d rxGyroBiasDegS = Eigen::Vector3d::Zero();  // beyond the calibrated one
    Eigen::Vector3d txGyroBiasDegS = Eigen::Vector3d::Zero();
    std::uint32_t seed = 7;
};

struct ImuPairSample {
    ImuSix rx{};
    ImuSix tx{};
};

// Wire resolution of the glove's IMU values.
inline constexpr double kImuAccGPerCount = 2.44e-4;
inline constexpr double kImuGyroDegSPerCount = 0.14;

// The raw counts a module sends for a sample (rounded, saturated at the
// 16-bit range); the seventh value stays 0.
zelora_magsensor::ImuRaw toImuRaw(const ImuSix& sample);

// Turns a motion path into IMU samples through the channel's calibration:
// the receiver sample goes through imu_R_ic, the calibrated gyro bias and the
// accelerometer scale and bias (so that the tracker's corrections undo them);
// the transmitter sample through Ric_tx.
class ImuGenerator {
public:
    ImuGenerator(const zelora_magsensor::CalibParams& params, ImuErrorOptions options = {});

    // Noise-free rates and specific forces at tS, by central differences.
    ImuPairSample ideal(const MotionPath& path, double tS) const;
    ImuPairSample sample(const MotionPath& path, double tS);

private:
    zelora_magsensor::CalibParams params_;
    ImuErrorOptions options_;
    std::mt19937 rng_;
    std::normal_distribution<double> unit_{0.0, 1.0};
};

// Additive magnetic disturbance on the nine coupling values.
struct MagDisturbance {
    enum class Kind {
        Offset,  // constant from startS to endS
        Spike,   // only in the first frame at or after startS
        Growth,  // rises linearly from 0 at startS to full at endS, then stays
    };
    Kind kind = Kind::Offset;
    double startS = 0.0;
    double endS = 0.0;
    // Size relative to the undisturbed coupling's length: 0.2 adds a vector
    // of 20 % of the field's length in a fixed random direction.
    double relativeSize = 0.0;
    std::uint32_t seed = 11;
};

class DisturbanceInjector {
public:
    void add(const MagDisturbance& disturbance);
    bool empty() const { return entries_.empty(); }
    // Adds every disturbance active at tS to raw (dt: frame period, for spikes).
    void apply(CouplingValues& raw, const CouplingValues& undisturbed, double tS, double dt) const;

private:
    struct Entry {
        MagDisturbance d;
        CouplingValues direction;  // unit length
    };
    std::vector<Entry> entries_;
};

// One frame of a simulated channel: what the tracker is fed and the truth.
struct ScenarioFrame {
    CouplingValues raw = CouplingValues::Zero();
    ImuPairSample imu;
    ChannelMotion truth;
    double tS = 0.0;
};

// Couplings, IMU samples and disturbances of one channel along a path at a
// fixed frame rate.
class ChannelScenario {
public:
    ChannelScenario(const zelora_magsensor::CalibParams& params, MotionPath path, double rateHz,
                    MeasurementOptions magnetic = {}, ImuErrorOptions imu = {});

    DisturbanceInjector& disturbances() { return injector_; }
    double rateHz() const { return rateHz_; }
    ScenarioFrame frame(std::int32_t index);

private:
    MotionPath path_;
    double rateHz_;
    CouplingGenerator coupling_;
    ImuGenerator imu_;
    DisturbanceInjector injector_;
};

// Paths for tests and benchmarks.
// At rest at a TX-frame position (metres) with a fixed attitude.
MotionPath restingPath(const Eigen::Vector3d& positionM, const QuatXyzw& q);
// A finger-like motion around a centre: position swings up to amplitudeM on
// each axis at incommensurate frequencies, the attitude nods and turns by up
// to amplitudeRad, and the transmitter (the back of the hand) turns slowly
// in the room when txTurns is set.
MotionPath wavingPath(const Eigen::Vector3d& centreM, double amplitudeM, double amplitudeRad,
                      bool txTurns);

}  // namespace glovesim
