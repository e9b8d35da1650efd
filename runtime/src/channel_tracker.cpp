/*
 * Sets up the per-channel tracker that combines the magnetic solver with the IMU filter. configure
 * stores the model and settings, but tracking starts only with initializeFromWarmup, which
 * averages the first measurements, settles their sign, acquires a position and replays the warm-up
 * frames. The remaining methods adjust a tracker from outside: biases, hints, interference options
 * and position resets. Solver positions are in metres, whereas rigid positions are in millimetres
 * behind T_pos_rigid, so reseedAt converts between them.
 */
#include "channel_tracker.h"

#include <Eigen/LU>

#include <algorithm>
#include <cmath>

namespace zelora_magsensor {
namespace {

constexpr double kRadPerDeg = 0.017453292519943295;
constexpr double kDefaultRateHz = 100.0;
constexpr double kMinGravityLength = 1e-9;
// Range window of an acquisition, mm: closer the dipole model breaks down,
// farther the field drowns in noise.
constexpr double kAcquireMinRangeMm = 30.0;
constexpr double kAcquireMaxRangeMm = 220.0;
// Warm-up frames that may decide the measurement sign on their own.
constexpr std::size_t kPolarityCandidates = 8;
// A sign wins when its seed cost is under half the other's.
constexpr double kDecisiveCostRatio = 0.5;
// Hemisphere rules: rigid heights (mm) within which the coil may sit on
// the wrong side of the transmitter.
constexpr double kThumbMirrorHeightMm = 40.0;
constexpr double kFingerMirrorHeightMm = 20.0;

Vec3 toVec3(const Eigen::Vector3d& v) {
    return {v.x(), v.y(), v.z()};
}

// -1 or +1 when one of the two costs is decisively lower, 0 otherwise.
int decisiveSign(double costNegated, double costAsIs) {
    const double lo = std::min(costNegated, costAsIs);
    const double hi = std::max(costNegated, costAsIs);
    // Costs of 3 and 10 are decisive because 3 is below 5, while 6 and 10 are not. Two zero costs
    // also give no decision.
    if (!std::isfinite(lo) || !(lo < kDecisiveCostRatio * hi)) return 0;
    return costAsIs > costNegated ? -1 : 1;
}

}  // namespace

// t is the rigid position in millimetres. Under rule 2, (0, -50, 10) is mirrored because its
// height is below 20 and its y is negative. For the thumb, mirrorSide decides which sign of x
// counts as the wrong side.
bool warmupMirrors(std::int32_t hemisphereRule, std::uint8_t mirrorSide, const Eigen::Vector3d& t) {
    switch (hemisphereRule) {
        case 0:
            return std::fabs(t[2]) <= kThumbMirrorHeightMm &&
                   (mirrorSide == 0 ? t[0] >= 0.0 : t[0] <= 0.0);
        case 1:
        case 2:
        case 3:
        case 4:
            return std::fabs(t[2]) < kFingerMirrorHeightMm && t[1] < 0.0;
        default:
            return false;
    }
}

ChannelSolveResult::ChannelSolveResult() {
    magnetic.orientation = kIdentityQuat;
}

TrackerConfig buildTrackerConfig(const CalibParams& model, bool useTxImu, double rateHz) {
    TrackerConfig c;
    c.imuToCoil = model.imu_R_ic;
    c.txImuToCoil = model.Ric_tx;
    // A gravity vector of practically no length has no direction, so the z axis stands in for it.
    c.txGravityDirection =
        model.imu_ghat_tx.norm() < kMinGravityLength ? Eigen::Vector3d::UnitZ() : model.imu_ghat_tx;
    c.attitudeAlignment = model.R_att_rigid;
    // The calibrated bias is per IMU axis in deg/s; the filter wants it in the
    // coil frame in rad/s.
    c.rxGyroBiasCoil = kRadPerDeg * (model.imu_R_ic.transpose() * model.imu_gyro_bias);
    c.txGyroBiasCoil = Eigen::Vector3d::Zero();
    c.accScale = model.imu_acc_scale;
    c.accBias = model.imu_acc_bias;
    c.useTxImu = useTxImu ? 1 : 0;
    // The caller's rate wins, then the one in the calibration record, then 100 Hz.
    c.sampleRateHz = rateHz > 0.0              ? rateHz
                     : model.imu_rate_hz > 0.0 ? model.imu_rate_hz
                                               : kDefaultRateHz;
    return c;
}

// Acceleration is in g, so a resting sensor reads about 1. The lower bound turns away an all-zero
// sample, which would give no gravity direction.
bool isUsableTxSample(const ImuSix& s) {
    if (!std::all_of(s.begin(), s.end(), [](double v) { return std::isfinite(v); })) return false;
    const double acc = std::sqrt(s[0] * s[0] + s[1] * s[1] + s[2] * s[2]);
    return acc > 0.1 && acc < 5.0;
}

ChannelTracker::ChannelTracker() {
    configuration = buildTrackerConfig(model, settings.useTxImu, sampleRateHz);
}

// Clears the initialized flag but leaves the solver and filter alone; they receive the new model
// in initializeFromWarmup.
void ChannelTracker::configure(const CalibParams& m, const ChannelTrackerSettings& s) {
    model = m;
    settings = s;
    initialized = 0;
    lastResult = ChannelSolveResult{};
    framesWithoutSolve = 0;
    reacquireCooldown = 0;
    frameCounter = 0;
    measurementSign = 1;
    sampleRateHz = model.imu_rate_hz > 0.0 ? model.imu_rate_hz : kDefaultRateHz;
    configuration = buildTrackerConfig(model, settings.useTxImu != 0, sampleRateHz);
    // buildTrackerConfig does not fill in this field, so it has to be copied after each rebuild of
    // the configuration.
    configuration.enableZupt = settings.zuptEnabled;
}

// The flag lives in three places: the settings and configuration carry it into the next warm-up,
// and the filter copy acts at once.
void ChannelTracker::setEnableZupt(bool on) {
    settings.zuptEnabled = on ? 1 : 0;
    configuration.enableZupt = settings.zuptEnabled;
    filter.enableZupt = settings.zuptEnabled;
}

void ChannelTracker::setMagInterfOptions(const TrackerInterfOptions& options) {
    filter.disturbanceCriteria = options;
}

void ChannelTracker::setGyroBias(const Vec3& rx, bool useRx, const Vec3& tx, bool useTx) {
    rxGyroBias = rx;
    txGyroBias = tx;
    // A non-finite bias is stored but marked invalid, so the flag has to be checked before the
    // value is used.
    rxGyroBiasValid = useRx && isFinite(rx) ? 1 : 0;
    txGyroBiasValid = useTx && isFinite(tx) ? 1 : 0;
}

// Keeps the published position and the fused pose in step. The pose is composed from position and
// quaternion together, so without a valid attitude neither is touched.
void ChannelTracker::movePublishedPosition(const Eigen::Vector3d& positionM) {
    FusionOutput& published = lastResult.published;
    if (!published.attitudeValid) return;
    published.position = positionM;
    lastResult.fusedPose = composeChannelPose(toVec3(positionM), published.quaternion,
                                              model.T_pos_rigid, model.R_att_rigid);
}

// Takes metres in the solver frame, unlike reseedAt, which takes rigid millimetres.
void ChannelTracker::reset(const Vec3& positionM) {
    const Eigen::Vector3d p(positionM[0], positionM[1], positionM[2]);
    solver.reset(p);
    filter.mirror();
    movePublishedPosition(p);
}

std::optional<Eigen::Vector3d> ChannelTracker::solverPositionOf(const Vec3& rigidMm) const {
    const Eigen::Vector4d h(rigidMm[0], rigidMm[1], rigidMm[2], 1.0);
    // Undoes the rigid transform: with an identity matrix, 50 mm comes out as 0.05 m. A singular
    // T_pos_rigid gives non-finite numbers, which the check below turns into an empty result.
    const Eigen::Vector4d solverMm = model.T_pos_rigid.inverse() * h;
    const Eigen::Vector3d p = solverMm.head<3>() / 1000.0;
    if (!p.allFinite()) return std::nullopt;
    return p;
}

void ChannelTracker::reseedAt(const Vec3& positionMm) {
    // All refusals come before the first change, so solver, filter and published pose either move
    // together or stay put.
    if (!isFinite(positionMm) || !initialized) return;
    const std::optional<Eigen::Vector3d> p = solverPositionOf(positionMm);
    if (!p) return;
    solver.reset(*p);
    filter.reseedAt(*p);
    movePublishedPosition(*p);
}

void ChannelTracker::setPositionHint(const Vec3& positionMm, bool valid) {
    if (valid && isFinite(positionMm)) {
        positionHint = positionMm;
        positionHintValid = 1;
    } else {
        positionHintValid = 0;
    }
}

AcquireLimits ChannelTracker::acquireLimits() const {
    return {settings.acquireZMax, settings.acquireXMin, kAcquireMinRangeMm, kAcquireMaxRangeMm,
            settings.seedCount};
}

Coupling ChannelTracker::rotatedMeasurement(const std::array<double, 9>& m, double sign) const {
    Coupling w;
    for (int k = 0; k < 3; ++k) {
        // Three consecutive values form one vector, so k = 1 reads m[3] to m[5]. Each is rotated
        // by the transpose of R_ortho, and the sign applies to all nine.
        const Eigen::Vector3d axis(m[static_cast<std::size_t>(3 * k)],
                                   m[static_cast<std::size_t>(3 * k + 1)],
                                   m[static_cast<std::size_t>(3 * k + 2)]);
        w.segment<3>(3 * k) = sign * (model.R_ortho.transpose() * axis);
    }
    return w;
}

bool ChannelTracker::initializeFromWarmup(const std::vector<std::array<double, 9>>& measurements,
                                          const std::vector<ImuSix>& rxSamples,
                                          const std::vector<ImuSix>& txSamples, double rateHz) {
    if (measurements.empty()) return false;
    sampleRateHz = rateHz > 0.0 ? rateHz : sampleRateHz;
    configuration = buildTrackerConfig(model, settings.useTxImu != 0, sampleRateHz);
    configuration.enableZupt = settings.zuptEnabled;

    // At least one and at most all frames are averaged: a setting of 0 becomes 1, and 5 with three
    // measurements becomes 3. The divisor below is therefore never zero.
    const std::size_t averaged = std::min(
        static_cast<std::size_t>(std::max(settings.warmupAverageFrames, 1)), measurements.size());
    Coupling average = Coupling::Zero();
    for (std::size_t i = 0; i < averaged; ++i) average += rotatedMeasurement(measurements[i], 1.0);
    average /= static_cast<double>(averaged);

    const AcquireLimits limits = acquireLimits();
    measurementSign = 1;
    if (settings.polarityDetection) {
        // The sign is sought in steps: the seed cost of the average, then of up to eight single
        // frames until one is decisive, then the refined cost. If that is undecided too, the sign
        // stays +1.
        int sign =
            decisiveSign(seedCost(-average, model, limits), seedCost(average, model, limits));
        const std::size_t candidates = std::min(measurements.size(), kPolarityCandidates);
        for (std::size_t i = 0; sign == 0 && i < candidates; ++i) {
            const Coupling e = rotatedMeasurement(measurements[i], 1.0);
            sign = decisiveSign(seedCost(-e, model, limits), seedCost(e, model, limits));
        }
        if (sign == 0) {
            sign = decisiveSign(refinedSeedCost(-average, model, limits),
                                refinedSeedCost(average, model, limits)) == -1
                       ? -1
                       : 1;
        }
        measurementSign = sign;
    }

    const AcquireResult acquired = acquirePose(measurementSign * average, model, limits);
    // Leaves the initialized flag as it was, so a later call with other frames can try again.
    if (!acquired.valid) return false;

    Eigen::Vector3d P = acquired.position;
    // A dipole field is the same at P and -P, so the magnetic data cannot tell the two apart and
    // the hemisphere rule has to choose.
    if (warmupMirrors(settings.hemisphereRule, settings.mirrorSide, acquired.rigidPositionMm))
        P = -P;

    solver.configure(model, sampleRateHz);
    solver.globalAcquisition = 0;
    solver.reset(P);
    // Saved across filter.configure so that options set before the warm-up still hold afterwards,
    // whatever configure does to them.
    const TrackerInterfOptions criteria = filter.disturbanceCriteria;
    filter.configure(configuration);
    filter.disturbanceCriteria = criteria;

    initialized = 1;
    framesWithoutSolve = 0;
    reacquireCooldown = 0;

    // The loop reads all three arrays at the same index, so the shortest one limits it.
    const std::size_t replay =
        std::min({averaged, measurements.size(), rxSamples.size(), txSamples.size()});
    for (std::size_t i = 0; i < replay; ++i) {
        // An unusable transmitter sample is passed as null, and the frame is still replayed with
        // its magnetic and receiver data.
        const bool txOk = settings.useTxImu && isUsableTxSample(txSamples[i]);
        solveChannel(measurements[i], rxSamples[i], txOk ? &txSamples[i] : nullptr,
                     static_cast<std::int32_t>(i));
    }
    return true;
}

}  // namespace zelora_magsensor
