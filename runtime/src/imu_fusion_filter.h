#pragma once

// Error-state Kalman filter of one tracked channel: the receiver coil's
// rotation relative to the transmitter plus both gyro biases, driven by the
// gyros and corrected by magnetic attitude, gravity and transmitter zero-rate
// observations. A plain value inside the channel tracker; nothing here
// allocates after configure.

#include <zelora_magsensor/stationarity.h>

#include <Eigen/Core>

#include <array>
#include <cstdint>
#include <vector>

namespace zelora_magsensor {

using Matrix9d = Eigen::Matrix<double, 9, 9>;

// Filter configuration as the channel tracker builds it. Degrees and
// millimetres as named; the filter converts them once in configure. Defaults
// are those of a default calibration record.
struct TrackerConfig {
    Eigen::Matrix3d imuToCoil = Eigen::Matrix3d::Zero();  // receiver IMU -> coil (used transposed)
    Eigen::Matrix3d txImuToCoil = Eigen::Matrix3d::Identity();
    Eigen::Vector3d txGravityDirection{0.0, 0.0, 1.0};
    Eigen::Matrix3d attitudeAlignment = Eigen::Matrix3d::Identity();
    Eigen::Vector3d rxGyroBiasCoil = Eigen::Vector3d::Zero();  // rad/s
    Eigen::Vector3d txGyroBiasCoil = Eigen::Vector3d::Zero();  // rad/s
    Eigen::Vector3d accScale{1.0, 1.0, 1.0};
    Eigen::Vector3d accBias = Eigen::Vector3d::Zero();  // g
    std::uint8_t useTxImu = 1;
    double sampleRateHz = 100.0;
    double gyroNoiseDegS = 0.02;
    double rxBiasWalkDegS = 0.002;
    double txBiasWalkDegS = 0.005;
    double attitudeNoiseHighDeg = 2.0;
    double gravityNoiseSingleDeg = 0.5;
    double gravityNoiseDualDeg = 2.0;
    std::uint8_t learnGravityOffset = 1;
    double gravityOffsetTauS = 5.0;
    double goodAttitudeResidualDeg = 15.0;
    double goodAttitudeJitterDeg = 1.0;
    double holdPositionScale = 30.0;
    double disturbedHeadingScale = 100.0;
    double maxSkippedUpdates = 1e6;
    double maxSkippedUpdateTimeS = 10.0;
    double initAttitudeSigmaDeg = 5.0;
    double initRxBiasSigmaDegS = 0.05;
    double initTxBiasSigmaDegS = 0.5;
    double maxPositionMm = 220.0;
    double gravity = 9.81;  // m/s^2 per g
    double txZeroRateGateDegS = 3.0;
    double txZeroRateNoiseDegS = 0.1;
    double gyroNoiseRateFactor = 0.01;  // extra gyro noise per rad/s of rate
    double attitudeNoiseDeg = 0.5;
    double residualGood = 0.05;
    std::uint8_t detectDisturbance = 1;
    std::uint8_t trackExcessResidual = 1;
    std::uint8_t useDisturbanceCriteria = 1;
    double referenceResyncExcess = 0.1;
    double exitResidualRatio = 0.8;
    std::int32_t enterFrames = 3;
    std::int32_t exitFrames = 20;
    double expectedResidualBase = 0.036;
    double expectedResidualMotion = 1.3;
    double gyroSaturationDegS = 2250.0;
    double slowRelativeRateDegS = 20.0;
    std::uint8_t rateDependentThreshold = 1;
    double residualThresholdBase = 0.08;
    double residualThresholdKneeDegS = 400.0;
    double residualThresholdSlope = 0.001286;
    double residualThresholdMax = 0.3147;
    double gyroRateSmoothing = 0.2;
    std::int32_t residualWindowFrames = 2;
    double anchorJumpMm = 15.0;
    double evidenceTimeS = 0.03;
    std::int32_t driftWindowFrames = 10;
    double driftThresholdBaseDegS = 20.0;
    double driftThresholdRateFactor = 0.6;
    double driftMaxRateDegS = 60.0;
    double anchorStepMm = 5.0;
    double anchorStepAccelMm = 25.0;
    double anchorStepRateMm = 0.03;
    double anchorAccelDeadbandG = 0.05;
    double anchorRateDeadbandDegS = 5.0;
    std::uint8_t enableZupt = 1;
};

// State of the magnetic disturbance detector kept inside the filter.
struct MagDisturbanceState {
    double excessResidual = 0.0;
    Eigen::Matrix3d gyroReference = Eigen::Matrix3d::Identity();
    std::uint8_t gyroReferenceValid = 0;
    std::vector<double> driftHistoryDeg;  // driftWindowFrames + 1 entries, oldest first
    Eigen::Vector3d rxAccLowPass = Eigen::Vector3d::Zero();  // g
    std::uint8_t rxAccLowPassValid = 0;
    Eigen::Vector3d txAccLowPass = Eigen::Vector3d::Zero();  // g
    std::uint8_t txAccLowPassValid = 0;
    Eigen::Vector3d anchorPosition = Eigen::Vector3d::Zero();
    std::uint8_t anchorValid = 0;
    double anchorDeviation = 0.0;
    double smoothedGyroDegS = 0.0;
    std::vector<std::int32_t> residualWindow;  // residualWindowFrames entries of 0 or 1
    std::int32_t residualWindowIndex = 0;
    std::int32_t residualWindowSum = 0;
    std::int32_t staticResidualCount = 0;
    std::int32_t missingSolutionCount = 0;
    std::uint8_t disturbed = 0;
    std::int32_t enterCount = 0;
    std::int32_t exitCount = 0;
    double lastRelativeRate = 0.0;  // |omegaRel| of the last propagation
};

struct FusionInput;
struct FusionOutput;
// Acceleration x, y, z (g) then angular rate x, y, z (deg/s).
using ImuSix = std::array<double, 6>;

// Body rates of one propagation, coil frames, bias removed.
struct PropagationRates {
    Eigen::Vector3d rx = Eigen::Vector3d::Zero();
    Eigen::Vector3d tx = Eigen::Vector3d::Zero();
    Eigen::Vector3d relative = Eigen::Vector3d::Zero();
};

// [v]x, so that skewMatrix(v) * u == v.cross(u).
Eigen::Matrix3d skewMatrix(const Eigen::Vector3d& v);
Eigen::Vector3d rotationLog(const Eigen::Matrix3d& R);
Eigen::Matrix3d rotationExp(const Eigen::Vector3d& w);
// The proper rotation closest to m in the Frobenius sense.
Eigen::Matrix3d nearestRotation(const Eigen::Matrix3d& m);

class ImuFusionFilter {
public:
    // Full reset from the configuration; the filter then waits for its first
    // magnetic attitude.
    void configure(const TrackerConfig& cfg);

    // One frame of fusion (imu_fusion_step.h); tx is null without a
    // transmitter sample.
    void step(FusionOutput& out, const FusionInput& input, const ImuSix& rx, const ImuSix* tx);

    // Gyros (deg/s, as sampled) drive R by one sample period; the
    // transmitter's rate only counts when txUsed.
    PropagationRates propagate(const Eigen::Vector3d& rxGyroDegS, const Eigen::Vector3d& txGyroDegS,
                               bool txUsed);

    // Error-state update with residual y, Jacobian H over (dTheta, dbRx, dbTx)
    // and measurement noise Rm.
    template <int M>
    void kalmanUpdate(const Eigen::Matrix<double, M, 1>& y, const Eigen::Matrix<double, M, 9>& H,
                      const Eigen::Matrix<double, M, M>& Rm);

    static void propagateCovariance(Matrix9d& P, const Matrix9d& F, const Matrix9d& Q);

    // The hemisphere flip of the tracker: every stored position changes sign.
    void mirror();
    // Moves the current and held position (and a valid anchor) to p, metres.
    void reseedAt(const Eigen::Vector3d& p);

    // 1. Configuration as given.
    TrackerConfig config;

    // 2. Derived constants (radians, rad/s, metres).
    Eigen::Matrix3d imuToCoilT = Eigen::Matrix3d::Zero();
    Eigen::Matrix3d txImuToCoil = Eigen::Matrix3d::Identity();
    Eigen::Vector3d gravityDirection{0.0, 0.0, 1.0};
    Eigen::Matrix3d attitudeAlignment = Eigen::Matrix3d::Identity();
    Eigen::Vector3d accScale{1.0, 1.0, 1.0};
    Eigen::Vector3d accBias = Eigen::Vector3d::Zero();
    std::uint8_t useTxImu = 1;
    double dt = 0.01;  // s
    double gravity = 9.81;
    double gyroNoise = 0.0;
    double gyroNoiseRateFactor = 0.0;
    double rxBiasWalk = 0.0;
    double txBiasWalk = 0.0;
    double initAttitudeSigma = 0.0;
    double initRxBiasSigma = 0.0;
    double initTxBiasSigma = 0.0;
    double attitudeNoise = 0.0;
    double attitudeNoiseHigh = 0.0;
    double residualGood = 0.0;
    double maxSkippedUpdates = 0.0;
    double maxSkippedUpdateTimeS = 0.0;
    double gravityNoiseSingle = 0.0;
    double gravityNoiseDual = 0.0;
    std::uint8_t learnGravityOffset = 1;
    double gravityOffsetTauS = 0.0;
    double goodAttitudeResidual = 0.0;
    double goodAttitudeJitter = 0.0;
    double txZeroRateGate = 0.0;
    double txZeroRateNoise = 0.0;
    double maxPosition = 0.0;

    // 3. Magnetic attitude statistics (degrees).
    double attitudeResidualMeanDeg = 0.0;
    double attitudeJitterDeg = kJitterUnknownDeg;

    // 4. Gravity learning.
    Eigen::Vector3d gravityOffset = Eigen::Vector3d::Zero();
    Eigen::Vector3d learnedTxGravity{0.0, 0.0, 1.0};
    std::uint8_t goodAttitude = 0;
    Eigen::Matrix3d lastMagAttitude = Eigen::Matrix3d::Identity();

    // 5. Further converted parameters.
    double holdPositionScale = 30.0;
    double disturbedHeadingScale = 100.0;

    // 6. Nominal state: gyro biases (rad/s, coil frames) and attitude (rx coil -> tx coil).
    Eigen::Vector3d bRx = Eigen::Vector3d::Zero();
    Eigen::Vector3d bTx = Eigen::Vector3d::Zero();
    Eigen::Matrix3d R = Eigen::Matrix3d::Identity();

    // 7. Covariance of (dTheta, dbRx, dbTx); dTheta is applied on the right of R.
    Matrix9d P = Matrix9d::Zero();

    // 8.
    Eigen::Vector3d position = Eigen::Vector3d::Zero();

    // 9.
    Eigen::Vector3d txGravity{0.0, 0.0, 1.0};
    std::uint8_t initialised = 0;
    Eigen::Vector3d heldPosition = Eigen::Vector3d::Zero();
    Eigen::Matrix3d heldAttitude = Eigen::Matrix3d::Identity();

    // 10. Counters and statistics.
    std::int32_t skippedUpdates = 0;
    double lastResidualDeg = 0.0;
    std::int32_t framesWithoutSolution = 0;
    double positionHoldFactor = 1.0;
    double headingNoiseScale = 1.0;
    double positionJump = 0.0;

    // 11. Switches; the criteria follow the runtime's interference options.
    std::uint8_t detectDisturbance = 1;
    std::uint8_t trackExcessResidual = 1;
    std::uint8_t useDisturbanceCriteria = 1;
    std::uint8_t enableZupt = 1;
    std::array<std::uint8_t, 5> disturbanceCriteria{1, 1, 1, 1, 1};

    // 12.
    MagDisturbanceState disturbance;

    // 13. Stationarity of the receiver and of the transmitter module; a
    // default detector already holds windows of 10 samples.
    ZuptDetector rxZupt;
    ZuptDetector txZupt;

    // No jitter measured yet: far above any threshold it is compared with.
    static constexpr double kJitterUnknownDeg = 99.0;
};

extern template void ImuFusionFilter::kalmanUpdate<1>(const Eigen::Matrix<double, 1, 1>&,
                                                      const Eigen::Matrix<double, 1, 9>&,
                                                      const Eigen::Matrix<double, 1, 1>&);
extern template void ImuFusionFilter::kalmanUpdate<3>(const Eigen::Matrix<double, 3, 1>&,
                                                      const Eigen::Matrix<double, 3, 9>&,
                                                      const Eigen::Matrix<double, 3, 3>&);

}  // namespace zelora_magsensor
