/*
 * Simulates the IMU pair and the magnetic readings of one channel along a motion path, a function
 * from time to pose. ImuGenerator differentiates the path numerically to get turn rates and
 * accelerations, then applies the calibration errors a tracker would remove, and noise.
 * DisturbanceInjector adds offsets, spikes or slow growth to the couplings. ChannelScenario joins
 * these into frames; its noise engines advance with every frame, so a repeatable run needs the
 * same order of calls.
 */
#include <glovesim/imu_scenario.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <utility>

namespace glovesim {

using zelora_magsensor::CalibParams;

namespace {

constexpr double kDegPerRad = 180.0 / std::numbers::pi;
constexpr double kGravityMs2 = 9.81;
// Difference steps: small enough for the paths' few hertz, large enough that
// rounding stays far below the IMUs' resolution.
constexpr double kRateStepS = 1e-4;
constexpr double kAccStepS = 1e-3;

// Receiver body frame into the room.
Eigen::Matrix3d receiverInRoom(const CalibParams& p, const ChannelMotion& m) {
    // Read from the right: receiver body to transmitter, then the rigid attitude correction, then
    // the transmitter's own attitude in the room.
    return m.txAttitude * p.R_att_rigid * bodyToTxRotation(m.coil.q);
}

Eigen::Vector3d receiverPositionInRoom(const CalibParams& p, const ChannelMotion& m) {
    return m.txAttitude * p.R_att_rigid * m.coil.positionM;
}

// Body rate (rad/s) of an attitude path by a central difference.
Eigen::Vector3d bodyRate(const Eigen::Matrix3d& before, const Eigen::Matrix3d& after, double span) {
    // before^T * after expresses the turn in the body's axes, as a gyro senses it. The angle lies
    // between 0 and pi, so the body must turn less than half a revolution within the span.
    const Eigen::AngleAxisd turn(before.transpose() * after);
    return turn.axis() * turn.angle() / span;
}

ImuSix pack(const Eigen::Vector3d& accG, const Eigen::Vector3d& rateDegS) {
    return {accG.x(), accG.y(), accG.z(), rateDegS.x(), rateDegS.y(), rateDegS.z()};
}

}  // namespace

zelora_magsensor::ImuRaw toImuRaw(const ImuSix& sample) {
    const auto count = [](double value, double unit) {
        constexpr double lo = std::numeric_limits<std::int16_t>::min();
        constexpr double hi = std::numeric_limits<std::int16_t>::max();
        const double c = std::round(value / unit);
        // Out-of-range values saturate at the 16-bit limits, and NaN becomes 0 because it cannot
        // be cast.
        return static_cast<std::int16_t>(std::isnan(c) ? 0.0 : std::clamp(c, lo, hi));
    };
    zelora_magsensor::ImuRaw raw{};
    for (std::size_t k = 0; k < 3; ++k) {
        raw[k] = count(sample[k], kImuAccGPerCount);
        raw[k + 3] = count(sample[k + 3], kImuGyroDegSPerCount);
    }
    return raw;
}

ImuGenerator::ImuGenerator(const CalibParams& params, ImuErrorOptions options)
    : params_(params), options_(std::move(options)), rng_(options_.seed) {}

// Evaluates the path at tS and at two small steps to either side, so a path must accept times
// slightly before zero and return the same pose for the same time.
ImuPairSample ImuGenerator::ideal(const MotionPath& path, double tS) const {
    const ChannelMotion now = path(tS);
    const ChannelMotion rateBefore = path(tS - kRateStepS);
    const ChannelMotion rateAfter = path(tS + kRateStepS);
    const Eigen::Vector3d up = Eigen::Vector3d::UnitZ();

    const Eigen::Matrix3d rxRoom = receiverInRoom(params_, now);
    const Eigen::Vector3d rxRate = bodyRate(receiverInRoom(params_, rateBefore),
                                            receiverInRoom(params_, rateAfter), 2.0 * kRateStepS);
    // Second central difference: for x = a * t^2 / 2 the three terms add up to a * h^2, and
    // dividing by h^2 leaves a.
    const Eigen::Vector3d accRoomMs2 = (receiverPositionInRoom(params_, path(tS + kAccStepS)) -
                                        2.0 * receiverPositionInRoom(params_, now) +
                                        receiverPositionInRoom(params_, path(tS - kAccStepS))) /
                                       (kAccStepS * kAccStepS);
    // An accelerometer senses specific force, so gravity enters as +1 g upwards: a receiver at
    // rest reads 1 g along the room's up direction.
    const Eigen::Vector3d rxForceCoil = rxRoom.transpose() * (accRoomMs2 / kGravityMs2 + up);

    // The tracker turns receiver IMU vectors into the coil frame with the
    // transpose of imu_R_ic and removes the calibrated gyro bias and the
    // accelerometer scale and bias: apply the inverse of each.
    const Eigen::Vector3d rxAccImu =
        (params_.imu_R_ic * rxForceCoil).cwiseProduct(params_.imu_acc_scale) + params_.imu_acc_bias;
    const Eigen::Vector3d rxGyroImu =
        params_.imu_R_ic * (rxRate * kDegPerRad) + params_.imu_gyro_bias + options_.rxGyroBiasDegS;

    // The transmitter's vectors enter through Ric_tx as stored.
    const Eigen::Vector3d txRate =
        bodyRate(rateBefore.txAttitude, rateAfter.txAttitude, 2.0 * kRateStepS);
    // The transmitter has an attitude but no position in the room, so its accelerometer sees
    // gravity alone.
    const Eigen::Vector3d txForce = now.txAttitude.transpose() * up;
    const Eigen::Matrix3d txToImu = params_.Ric_tx.transpose();
    const Eigen::Vector3d txAccImu = txToImu * txForce;
    const Eigen::Vector3d txGyroImu = txToImu * (txRate * kDegPerRad) + options_.txGyroBiasDegS;

    return {pack(rxAccImu, rxGyroImu), pack(txAccImu, txGyroImu)};
}

ImuPairSample ImuGenerator::sample(const MotionPath& path, double tS) {
    ImuPairSample s = ideal(path, tS);
    // Each sample takes twelve draws in a fixed order, even where a noise level is zero. Changing
    // the levels therefore does not shift the random sequence.
    for (ImuSix* module : {&s.rx, &s.tx}) {
        for (int k = 0; k < 3; ++k) {
            (*module)[static_cast<std::size_t>(k)] += options_.accNoiseG * unit_(rng_);
            (*module)[static_cast<std::size_t>(k + 3)] += options_.gyroNoiseDegS * unit_(rng_);
        }
    }
    return s;
}

void DisturbanceInjector::add(const MagDisturbance& disturbance) {
    // Each disturbance has its own engine, so its direction does not depend on how many others
    // were added before it.
    std::mt19937 rng(disturbance.seed);
    std::normal_distribution<double> unit(0.0, 1.0);
    CouplingValues direction;
    for (int k = 0; k < 9; ++k) direction[k] = unit(rng);
    // The direction has unit length, which makes relativeSize a fraction of the undisturbed
    // field's length.
    entries_.push_back({disturbance, direction.normalized()});
}

void DisturbanceInjector::apply(CouplingValues& raw, const CouplingValues& undisturbed, double tS,
                                double dt) const {
    // Taken from the undisturbed values, so overlapping disturbances add up without scaling one
    // another.
    const double fieldLength = undisturbed.norm();
    for (const Entry& e : entries_) {
        const MagDisturbance& d = e.d;
        double share = 0.0;
        switch (d.kind) {
            case MagDisturbance::Kind::Offset:
                share = tS >= d.startS && tS < d.endS ? 1.0 : 0.0;
                break;
            case MagDisturbance::Kind::Spike:
                // The window is one frame long. At 120 Hz a start of 1.002 s hits frame 121
                // (1.0083 s) but not frame 122 (1.0167 s).
                share = tS >= d.startS && tS < d.startS + dt ? 1.0 : 0.0;
                break;
            case MagDisturbance::Kind::Growth:
                // Testing the end first also avoids dividing by zero when start and end coincide.
                // From 2 s to 6 s, the share at 3 s is 0.25, and it stays at 1 after the end.
                if (tS >= d.endS) {
                    share = 1.0;
                } else if (tS > d.startS) {
                    share = (tS - d.startS) / (d.endS - d.startS);
                }
                break;
        }
        raw += share * d.relativeSize * fieldLength * e.direction;
    }
}

ChannelScenario::ChannelScenario(const CalibParams& params, MotionPath path, double rateHz,
                                 MeasurementOptions magnetic, ImuErrorOptions imu)
    : path_(std::move(path)), rateHz_(rateHz), coupling_(params, magnetic), imu_(params, imu) {}

ScenarioFrame ChannelScenario::frame(std::int32_t index) {
    ScenarioFrame f;
    // Time comes from the index rather than a running sum, so rounding errors do not build up.
    f.tS = index / rateHz_;
    f.truth = path_(f.tS);
    f.raw = coupling_.measure(f.truth.coil);
    // The disturbance is added after noise and wire rounding. ideal() draws no random numbers, so
    // the noise is the same with or without disturbances.
    if (!injector_.empty())
        injector_.apply(f.raw, coupling_.ideal(f.truth.coil), f.tS, 1.0 / rateHz_);
    f.imu = imu_.sample(path_, f.tS);
    return f;
}

MotionPath restingPath(const Eigen::Vector3d& positionM, const QuatXyzw& q) {
    // Captured by value, so the returned path does not depend on the caller's arguments staying
    // alive.
    return [positionM, q](double) {
        ChannelMotion m;
        m.coil.positionM = positionM;
        m.coil.q = q;
        return m;
    };
}

MotionPath wavingPath(const Eigen::Vector3d& centreM, double amplitudeM, double amplitudeRad,
                      bool txTurns) {
    return [centreM, amplitudeM, amplitudeRad, txTurns](double t) {
        constexpr double kTwoPi = 2.0 * std::numbers::pi;
        ChannelMotion m;
        // All frequencies here are multiples of 0.05 Hz, so the whole motion repeats every 20 s.
        // The phase offsets mean that the path does not start at the centre.
        m.coil.positionM = centreM + amplitudeM * Eigen::Vector3d(std::sin(kTwoPi * 0.7 * t),
                                                                  std::sin(kTwoPi * 0.45 * t + 1.0),
                                                                  std::sin(kTwoPi * 0.3 * t + 2.0));
        const Eigen::Quaterniond q =
            Eigen::AngleAxisd(amplitudeRad * std::sin(kTwoPi * 0.5 * t), Eigen::Vector3d::UnitX()) *
            Eigen::AngleAxisd(amplitudeRad * std::sin(kTwoPi * 0.35 * t + 0.5),
                              Eigen::Vector3d::UnitY()) *
            Eigen::AngleAxisd(0.3 + amplitudeRad * std::sin(kTwoPi * 0.25 * t),
                              Eigen::Vector3d::UnitZ());
        m.coil.q = QuatXyzw(q.x(), q.y(), q.z(), q.w());
        if (txTurns) {
            m.txAttitude =
                (Eigen::AngleAxisd(0.4 * std::sin(kTwoPi * 0.2 * t), Eigen::Vector3d::UnitZ()) *
                 Eigen::AngleAxisd(0.2 * std::sin(kTwoPi * 0.15 * t), Eigen::Vector3d::UnitX()))
                    .toRotationMatrix();
        }
        return m;
    };
}

}  // namespace glovesim
