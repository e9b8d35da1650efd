/*
 * Runs one orientation filter for the transmitter and one per channel on accelerometer and gyro
 * readings, and combines each pair of attitudes into a coil attitude relative to the transmitter.
 * updateTx leaves the transmitter's attitude, rates and valid flag in the shared state;
 * updateChannel needs them, so a channel gives nothing until a usable transmitter reading has come
 * in. A channel step advances its filter, then the co-rotation tracker, then perhaps the heading,
 * and reads the result last. Heading turns are written into the filter itself, so later steps
 * build on them.
 */
#include "attitude_bank.h"

#include "attitude_bank_state.h"

#include <cmath>

namespace zelora_magsensor {
namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kDegToRad = kPi / 180.0;
constexpr double kRadToDeg = 180.0 / kPi;
constexpr double kGravityMps2 = 9.806;  // g to m/s^2 for the filters
constexpr double kMinAccG = 1e-6;
constexpr double kManyTurnsDeg = 1e6;

bool validChannel(int channel) { return channel >= 0 && channel < kChannelCount; }

double magnitude(const Vec3& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

// The filters keep w, x, y, z; the bank x, y, z, w.
Quat fromVqf(const vqf_real_t q[4]) { return {q[1], q[2], q[3], q[0]}; }
void toVqf(const Quat& q, vqf_real_t out[4]) {
    out[0] = q[3];
    out[1] = q[0];
    out[2] = q[1];
    out[3] = q[2];
}

void stepFilter(VQF& filter, const ImuReading& reading) {
    const vqf_real_t gyr[3] = {reading.gyro[0] * kDegToRad, reading.gyro[1] * kDegToRad,
                               reading.gyro[2] * kDegToRad};
    const vqf_real_t acc[3] = {reading.acc[0] * kGravityMps2, reading.acc[1] * kGravityMps2,
                               reading.acc[2] * kGravityMps2};
    filter.update(gyr, acc);
}

Quat quat6D(const VQF& filter) {
    vqf_real_t q[4];
    filter.getQuat6D(q);
    return fromVqf(q);
}

// Unlike the samples, the filter's gyro thresholds and bias clip stay in deg/s, so the settings go
// in unconverted.
VQF makeFilter(const BankFilterSettings& s, double samplePeriodS) {
    VQFParams p;
    p.tauAcc = s.tauAccS;
    p.motionBiasEstEnabled = s.motionBiasEstEnabled;
    p.restBiasEstEnabled = s.restBiasEstEnabled;
    p.restThGyr = s.restThGyrDps;
    p.restThAcc = s.restThAccMps2;
    p.restMinT = s.restMinTS;
    p.biasClip = s.biasClipDps;
    p.magDistRejectionEnabled = false;
    return VQF(p, samplePeriodS, samplePeriodS, -1.0);  // no magnetometer, ever
}

// Shared by construction and reset. Extrinsics, settings and sample period stay as they are.
// Clearing txValid silences the channels until the next usable updateTx, and a fresh
// HeadingCalibState puts the heading calibration back into its bootstrap.
void createFilters(AttitudeBank::State& s) {
    s.txFilter.emplace(makeFilter(s.settings, s.samplePeriodS));
    for (auto& f : s.channelFilters) f.emplace(makeFilter(s.settings, s.samplePeriodS));
    for (auto& h : s.heading) h = HeadingCalibState{};
    for (auto& t : s.coRotation) t.reset();
    s.txAttitude = kIdentityQuat;
    s.txValid = 0;
    s.txRateDps = -1.0;
    s.txGyroDps = {};
    s.txGyroValid = 0;
}

bool finite4(const Quat& q) { return q.allFinite(); }

}  // namespace

// Applied to a vector, b acts first and a second. A heading turn therefore goes on the left, where
// it acts about the reference vertical instead of the module's own axis.
Quat quatProduct(const Quat& a, const Quat& b) {
    return {a[3] * b[0] + a[0] * b[3] + a[1] * b[2] - a[2] * b[1],
            a[3] * b[1] - a[0] * b[2] + a[1] * b[3] + a[2] * b[0],
            a[3] * b[2] + a[0] * b[1] - a[1] * b[0] + a[2] * b[3],
            a[3] * b[3] - a[0] * b[0] - a[1] * b[1] - a[2] * b[2]};
}

Quat quatConjugate(const Quat& q) { return {-q[0], -q[1], -q[2], q[3]}; }

bool usableReading(const ImuReading& r) {
    return isFinite(r.acc) && isFinite(r.gyro) && magnitude(r.acc) > kMinAccG;
}

bool usableExtrinsic(const ChannelExtrinsic& e) {
    return e.valid != 0 && e.imu_R_ic.allFinite() && e.Ric_tx.allFinite() && e.R_att_rigid.allFinite();
}

Quat headingQuat(double angleRad) {
    return {0.0, 0.0, std::sin(angleRad / 2.0), std::cos(angleRad / 2.0)};
}

// The comparisons are strict, so 180 and -180 both stay as they are: 190 becomes -170 and 540
// becomes 180. NaN and infinity come back unchanged.
double wrapDeg180(double angleDeg) {
    if (!std::isfinite(angleDeg)) return angleDeg;
    // Whole turns first, so a wild value cannot keep the loops below busy.
    if (std::fabs(angleDeg) > kManyTurnsDeg) angleDeg = std::fmod(angleDeg, 360.0);
    while (angleDeg > 180.0) angleDeg -= 360.0;
    while (angleDeg < -180.0) angleDeg += 360.0;
    return angleDeg;
}

RelativeAttitude imuRelativeAttitude(const Quat& channelQ, const Quat& txQ, const ChannelExtrinsic& e) {
    RelativeAttitude r;
    if (!finite4(channelQ) || !finite4(txQ) || !usableExtrinsic(e)) return r;
    // Read from the right: coil frame to channel IMU, up to the reference, down to the transmitter
    // IMU by the transpose, then through the two fixed rotations. A heading error shared by both
    // filters cancels in the middle; only their difference reaches the result.
    const Eigen::Matrix3d m =
        e.R_att_rigid * e.Ric_tx * quatToRotation(txQ).transpose() * quatToRotation(channelQ) * e.imu_R_ic;
    const Quat q = normalizedQuat(quatFromMatrix(m));
    r.x = q[0];
    r.y = q[1];
    r.z = q[2];
    r.w = q[3];
    r.valid = finite4(q) ? 1 : 0;
    return r;
}

double yawDifferenceDeg(const Quat& channelQ, const Quat& txQ, const Quat& magQ, const ChannelExtrinsic& e) {
    if (!finite4(channelQ) || !finite4(txQ) || !finite4(magQ) || !usableExtrinsic(e)) return 0.0;
    const Quat qA = quatFromMatrix(quatToRotation(txQ) * e.Ric_tx.transpose());
    const Quat qB = quatFromMatrix(e.R_att_rigid.transpose() * quatToRotation(magQ));
    const Quat qC = quatFromMatrix(quatToRotation(channelQ) * e.imu_R_ic);
    // Setting the prediction equal to magQ and solving for the turn on channelQ gives qA * qB *
    // conj(qC). Ideally that is a pure turn about z; a tilt mismatch leaves x and y parts, which
    // the next line ignores.
    const Quat qE = quatProduct(quatProduct(qA, qB), quatConjugate(qC));
    // Twice atan2 can pass 180 degrees, hence the wrap: z = 0.5 with w = -0.866 gives 150, doubled
    // 300, wrapped -60, the same as for the negated quaternion.
    const double delta = wrapDeg180(2.0 * std::atan2(qE[2], qE[3]) * kRadToDeg);
    return std::isfinite(delta) ? delta : 0.0;
}

AttitudeBank::AttitudeBank(double samplePeriodS) : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.samplePeriodS = samplePeriodS > 0.0 && std::isfinite(samplePeriodS) ? samplePeriodS
                                                                          : kDefaultSamplePeriodS;
    for (auto& t : s.coRotation) t.configure(CoRotationConfig{});
    createFilters(s);
}

AttitudeBank::~AttitudeBank() = default;

void AttitudeBank::reset() { createFilters(*state_); }

double AttitudeBank::samplePeriod() const { return state_->samplePeriodS; }

void AttitudeBank::setChannelExtrinsic(int channel, const ChannelExtrinsic& extrinsic) {
    if (validChannel(channel)) state_->extrinsics[channel] = extrinsic;
}

ChannelExtrinsic AttitudeBank::channelExtrinsic(int channel) const {
    return validChannel(channel) ? state_->extrinsics[channel] : ChannelExtrinsic{};
}

// An unusable reading changes nothing, the valid flag included, so channels go on against the last
// good transmitter attitude.
void AttitudeBank::updateTx(const ImuReading& reading) {
    State& s = *state_;
    if (!usableReading(reading) || !s.txFilter) return;
    stepFilter(*s.txFilter, reading);
    s.txValid = 1;
    s.txRateDps = magnitude(reading.gyro);
    s.txGyroDps = reading.gyro;
    s.txGyroValid = isFinite(reading.gyro) ? 1 : 0;
    s.txAttitude = quat6D(*s.txFilter);
}

RelativeAttitude AttitudeBank::updateChannel(int channel, const ChannelAttitudeSample& sample) {
    State& s = *state_;
    // These refusals come before the filter step, so a refused sample advances neither filter nor
    // tracker.
    if (!validChannel(channel) || !s.txValid || !s.channelFilters[channel] || !usableReading(sample.imu) ||
        !usableExtrinsic(s.extrinsics[channel])) {
        return RelativeAttitude{};
    }
    stepFilter(*s.channelFilters[channel], sample.imu);

    // A negative or NaN rate fails the comparison and is replaced by the gyro magnitude seen by
    // the bank.
    const double channelRate = sample.channelRateDps >= 0.0 ? sample.channelRateDps : magnitude(sample.imu.gyro);
    const double txRate = sample.txRateDps >= 0.0 ? sample.txRateDps : s.txRateDps;

    const bool pairValid = s.txGyroValid && isFinite(sample.imu.gyro);
    s.coRotation[channel].update(sample.imu.gyro, pairValid ? s.txGyroDps : Vec3{}, pairValid,
                                 s.samplePeriodS);

    const HeadingCalibState& h = s.heading[channel];
    // Magnetic heading is used here only while both interference flags are clear. The step must
    // come before relativeAttitude, or its turn would show one frame late.
    if (!h.interferenceChanged && !h.interference) {
        s.headingMedianStep(channel, sample, channelRate, txRate);
    }
    // Any heading turn of this step is already inside the filter's attitude.
    return relativeAttitude(channel);
}

RelativeAttitude AttitudeBank::relativeAttitude(int channel) const {
    const State& s = *state_;
    if (!validChannel(channel) || !s.txValid) return RelativeAttitude{};
    RelativeAttitude r;
    Quat channelQ;
    if (s.channelQuat(channel, channelQ) && usableExtrinsic(s.extrinsics[channel])) {
        r = imuRelativeAttitude(channelQ, s.txAttitude, s.extrinsics[channel]);
    }
    // Filled in after the attitude because the assignment above replaces the whole record. These
    // fields are set even when valid is 0, so check valid before using the quaternion.
    const CoRotationTracker& t = s.coRotation[channel];
    r.coRotating = t.locked() ? 1 : 0;
    r.channelRateDps = t.channelRateDps();
    r.txRateDps = t.txRateDps();
    r.rateGapDps = t.rateGapDps();
    return r;
}

bool AttitudeBank::hasTxAttitude() const { return state_->txValid != 0; }

Quat AttitudeBank::txAttitude() const { return state_->txAttitude; }

bool AttitudeBank::channelAttitude(int channel, Quat* out) const {
    const State& s = *state_;
    Quat q;
    if (out == nullptr || !validChannel(channel) || !s.txValid || !s.channelQuat(channel, q)) return false;
    *out = q;
    return finite4(q);
}

bool AttitudeBank::applyHeadingOffsetDeg(int channel, double angleDeg) {
    State& s = *state_;
    if (!validChannel(channel) || !s.txValid || !std::isfinite(angleDeg) || !s.channelFilters[channel] ||
        !usableExtrinsic(s.extrinsics[channel])) {
        return false;
    }
    if (!s.rotateHeading(channel, angleDeg)) return false;
    // Only a turn that went through ends the bootstrap; a refused one leaves the first automatic
    // decision its wide limit.
    s.heading[channel].bootstrap = 0;
    return true;
}

bool AttitudeBank::channelReady(int channel) const {
    return validChannel(channel) && state_->coRotation[channel].locked();
}

bool AttitudeBank::headingCorrelationReady(int channel) const {
    return validChannel(channel) && state_->coRotation[channel].confirmed();
}

bool AttitudeBank::State::channelQuat(int channel, Quat& out) const {
    if (!channelFilters[channel]) return false;
    out = quat6D(*channelFilters[channel]);
    return true;
}

bool AttitudeBank::State::rotateHeading(int channel, double angleDeg) {
    std::optional<VQF>& filter = channelFilters[channel];
    if (!filter) return false;
    const double angleRad = angleDeg * kDegToRad;
    if (!std::isfinite(std::sin(angleRad / 2.0)) || !std::isfinite(std::cos(angleRad / 2.0))) return false;
    // The turn acts on the reference side, about the vertical, so the
    // inclination the filter has learned stays as it is.
    Quat p = quatProduct(normalizedQuat(headingQuat(angleRad)), quat6D(*filter));
    if (!finite4(p)) return false;
    p = normalizedQuat(p);

    // The 6D attitude is accQuat * gyrQuat; putting the turn into gyrQuat
    // leaves the inclination correction, bias and rest state untouched.
    VQFState state = filter->getState();
    vqf_real_t target[4], accConj[4];
    toVqf(p, target);
    VQF::quatConjugate(state.accQuat, accConj);
    // Solves accQuat * gyrQuat = target for gyrQuat: accQuat has unit length, so its conjugate on
    // the left cancels it.
    VQF::quatMultiply(accConj, target, state.gyrQuat);
    VQF::normalize(state.gyrQuat, 4);
    filter->setState(state);
    return true;
}

}  // namespace zelora_magsensor
