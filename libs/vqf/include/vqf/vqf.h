#pragma once

// VQF orientation filter (Laidig and Seel, Information Fusion 91, 2023),
// gyroscope plus accelerometer ("6D") path.
//
// Quaternions are (w, x, y, z), Hamilton product. Inputs are rad/s and m/s^2.
// The filter integrates the gyroscope into gyrQuat (sensor -> almost-inertial
// frame I), low-passes the accelerometer in frame I and turns accQuat
// (I -> earth frame E, z up, heading arbitrary) so that it points up; the 6D
// attitude is accQuat * gyrQuat. Gyro bias is estimated while moving and at
// rest. The magnetometer half of the published method is not provided: its
// parameters and state fields exist so the records are complete.

#include <cstddef>

// One real type for the whole filter; the reference vectors are reproduced
// bit for bit in double precision.
using vqf_real_t = double;

struct VQFParams {
    vqf_real_t tauAcc = 3.0;  // s, accelerometer low-pass (inclination trust)
    vqf_real_t tauMag = 9.0;  // s
    bool motionBiasEstEnabled = true;
    bool restBiasEstEnabled = true;
    // In the 6D path this only decides whether the gyro half of rest detection
    // runs while restBiasEstEnabled is false.
    bool magDistRejectionEnabled = true;
    vqf_real_t biasSigmaInit = 0.5;               // deg/s
    vqf_real_t biasForgettingTime = 100.0;        // s to grow the bias std by 0.1 deg/s
    vqf_real_t biasClip = 2.0;                    // deg/s
    vqf_real_t biasSigmaMotion = 0.1;             // deg/s
    vqf_real_t biasVerticalForgettingFactor = 0.0001;
    vqf_real_t biasSigmaRest = 0.03;              // deg/s
    vqf_real_t restMinT = 1.5;                    // s
    vqf_real_t restFilterTau = 0.5;               // s
    vqf_real_t restThGyr = 2.0;                   // deg/s
    vqf_real_t restThAcc = 0.5;                   // m/s^2
    vqf_real_t magCurrentTau = 0.05;              // s
    vqf_real_t magRefTau = 20.0;                  // s
    vqf_real_t magNormTh = 0.1;
    vqf_real_t magDipTh = 10.0;                   // deg
    vqf_real_t magNewTime = 20.0;                 // s
    vqf_real_t magNewFirstTime = 5.0;             // s
    vqf_real_t magNewMinGyr = 20.0;               // deg/s
    vqf_real_t magMinUndisturbedTime = 0.5;       // s
    vqf_real_t magMaxRejectionTime = 60.0;        // s
    vqf_real_t magRejectionFactor = 2.0;
};

// Everything that evolves while the filter runs. A low-pass state of 2N values
// holds (s0, s1) per channel; while the filter still averages its start-up
// samples, slot 0 is NaN, slot 1 the sample count and slots 2..N+1 the sums
// (all NaN before the first sample).
struct VQFState {
    vqf_real_t gyrQuat[4];
    vqf_real_t accQuat[4];
    vqf_real_t delta;
    bool restDetected;
    bool magDistDetected;
    vqf_real_t lastAccLp[3];                 // low-passed acc in frame I
    vqf_real_t accLpState[3 * 2];
    vqf_real_t lastAccCorrAngularRate;       // rad/s, size of the last inclination correction
    vqf_real_t kMagInit;
    vqf_real_t lastMagDisAngle;
    vqf_real_t lastMagCorrAngularRate;
    vqf_real_t bias[3];                      // rad/s
    vqf_real_t biasP[9];                     // row-major, in (0.01 deg/s)^2
    vqf_real_t motionBiasEstRLpState[9 * 2];
    vqf_real_t motionBiasEstBiasLpState[2 * 2];
    vqf_real_t restLastSquaredDeviations[2]; // gyro (rad/s)^2, acc (m/s^2)^2
    vqf_real_t restT;                        // s spent quiet so far
    vqf_real_t restLastGyrLp[3];             // rad/s
    vqf_real_t restGyrLpState[3 * 2];
    vqf_real_t restLastAccLp[3];             // m/s^2
    vqf_real_t restAccLpState[3 * 2];
    vqf_real_t magRefNorm;
    vqf_real_t magRefDip;
    vqf_real_t magUndisturbedT;
    vqf_real_t magRejectT;
    vqf_real_t magCandidateNorm;
    vqf_real_t magCandidateDip;
    vqf_real_t magCandidateT;
    vqf_real_t magNormDip[2];
    vqf_real_t magNormDipLpState[2 * 2];
};

// Values fixed at construction from the parameters and sampling times.
struct VQFCoefficients {
    vqf_real_t gyrTs;
    vqf_real_t accTs;
    vqf_real_t magTs;
    vqf_real_t accLpB[3];
    vqf_real_t accLpA[2];
    vqf_real_t biasP0;        // (0.01 deg/s)^2
    vqf_real_t biasV;         // process noise per accelerometer sample
    vqf_real_t biasMotionW;
    vqf_real_t biasVerticalW;
    vqf_real_t biasRestW;
    vqf_real_t restGyrLpB[3];
    vqf_real_t restGyrLpA[2];
    vqf_real_t restAccLpB[3];
    vqf_real_t restAccLpA[2];
};

class VQF {
public:
    // gyrTs must be positive and finite (throws std::invalid_argument
    // otherwise); accTs or magTs that are not positive mean "same as gyrTs".
    VQF(const VQFParams& params, vqf_real_t gyrTs, vqf_real_t accTs = -1.0,
        vqf_real_t magTs = -1.0);

    // One gyroscope sample (rad/s) and one accelerometer sample (m/s^2).
    void update(const vqf_real_t gyr[3], const vqf_real_t acc[3]);

    void getQuat3D(vqf_real_t out[4]) const;
    void getQuat6D(vqf_real_t out[4]) const;

    const VQFParams& getParams() const { return params_; }
    const VQFCoefficients& getCoeffs() const { return coeffs_; }
    const VQFState& getState() const { return state_; }
    // Replaces the whole state verbatim: no check, no normalisation.
    void setState(const VQFState& state) { state_ = state; }
    void resetState();

    static void quatMultiply(const vqf_real_t q1[4], const vqf_real_t q2[4], vqf_real_t out[4]);
    static void quatConjugate(const vqf_real_t q[4], vqf_real_t out[4]);
    // Rotates v by q through q's rotation matrix (out may alias v).
    static void quatRotate(const vqf_real_t q[4], const vqf_real_t v[3], vqf_real_t out[3]);
    static vqf_real_t norm(const vqf_real_t vec[], std::size_t n);
    // Divides by the Euclidean norm; a vector shorter than machine epsilon is
    // left as it is.
    static void normalize(vqf_real_t vec[], std::size_t n);

private:
    void updateGyr(const vqf_real_t gyr[3]);
    void updateAcc(const vqf_real_t acc[3]);
    void updateBias(const vqf_real_t u[3]);

    VQFParams params_;
    VQFCoefficients coeffs_{};
    VQFState state_{};
};
