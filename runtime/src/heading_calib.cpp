// Automatic magnetic-heading calibration: keeps each 6D channel filter's
// heading, which drifts and has no absolute reference, in line with the
// magnetic solution. Heading differences between the IMU prediction and the
// magnetic attitude are collected in a window of 80; a full window turns the
// filter by a bounded step towards their median. The first decision after a
// reset may turn up to 90 degrees, later ones only track drift.

#include "attitude_bank_state.h"

#include <algorithm>
#include <cmath>

namespace zelora_magsensor {
namespace {

// Gates of an accepted heading sample.
constexpr double kMaxResidualFraction = 0.5;  // of the residual scale
constexpr double kMinResidualScale = 1e-9;
constexpr double kMaxRateDps = 40.0;  // faster turns smear the two attitudes apart in time

// Heading decision (degrees).
constexpr double kBootstrapDeadbandDeg = 1.5;
constexpr double kBootstrapFullTurnFromDeg = 15.0;  // at or above: trust the estimate outright
constexpr double kBootstrapLimitDeg = 90.0;
constexpr double kBootstrapSmallStepDeg = 2.0;
constexpr double kTrackingDeadbandDeg = 3.0;
constexpr double kTrackingStepDeg = 3.0;

constexpr int kMedianRank = HeadingCalibState::kWindow / 2;  // the upper middle value

bool validChannel(int channel) { return channel >= 0 && channel < kChannelCount; }

double rateOrZero(double rateDps) { return rateDps >= 0.0 ? rateDps : 0.0; }  // NaN too

bool passesGates(const ChannelAttitudeSample& s, double channelRateDps, double txRateDps) {
    if (!s.magValid || s.magDisturbed) return false;
    if (!std::isfinite(s.residual) || !std::isfinite(s.residualScale) || !(s.residualScale > kMinResidualScale) ||
        !(s.residual < kMaxResidualFraction * s.residualScale)) {
        return false;
    }
    if (!(channelRateDps < 0.0 && txRateDps < 0.0) &&
        std::max(rateOrZero(channelRateDps), rateOrZero(txRateDps)) > kMaxRateDps) {
        return false;
    }
    return true;
}

}  // namespace

int AttitudeBank::State::headingMedianStep(int channel, const ChannelAttitudeSample& sample,
                                           double channelRateDps, double txRateDps) {
    Quat channelQ;
    if (!passesGates(sample, channelRateDps, txRateDps) || !usableExtrinsic(extrinsics[channel]) ||
        !channelQuat(channel, channelQ)) {
        return 0;
    }
    const double d = wrapDeg180(yawDifferenceDeg(channelQ, txAttitude, sample.magAttitude, extrinsics[channel]));
    if (!std::isfinite(d)) return 0;

    HeadingCalibState& h = heading[channel];
    h.window[h.count++] = d;
    if (h.count < HeadingCalibState::kWindow) return 0;

    // Plain median of the wrapped values: differences near ±180 degrees are
    // not combined circularly.
    std::array<double, HeadingCalibState::kWindow> sorted = h.window;
    std::nth_element(sorted.begin(), sorted.begin() + kMedianRank, sorted.end());
    h.count = 0;
    return headingDecision(channel, sorted[kMedianRank]);
}

int AttitudeBank::State::headingDecision(int channel, double estimateDeg) {
    HeadingCalibState& h = heading[channel];
    const double x = wrapDeg180(estimateDeg);
    if (!std::isfinite(x)) {
        h.bootstrap = 0;
        return 0;
    }
    double turn = 0.0;
    if (h.bootstrap) {
        h.bootstrap = 0;
        if (std::fabs(x) < kBootstrapDeadbandDeg) return 0;
        // A moderate first estimate is approached in small steps, a large one
        // (the filter started with an arbitrary heading) at once.
        const double limit = std::fabs(x) >= kBootstrapFullTurnFromDeg ? kBootstrapLimitDeg : kBootstrapSmallStepDeg;
        turn = std::clamp(x, -limit, limit);
    } else {
        if (std::fabs(x) < kTrackingDeadbandDeg) return 0;
        turn = std::clamp(x, -kTrackingStepDeg, kTrackingStepDeg);
    }
    if (!usableExtrinsic(extrinsics[channel])) return 0;
    return rotateHeading(channel, turn) ? 1 : 0;
}

int AttitudeBank::setMagInterference(int channel, int disturbed, int frame) {
    if (!validChannel(channel)) return 0;
    HeadingCalibState& h = state_->heading[channel];
    // A second report within one frame is ignored, whatever it says.
    if (frame == h.frame) return h.interferenceChanged;
    const int previous = h.interference;
    h.frame = frame;
    h.interferenceChanged = static_cast<std::uint8_t>(previous ^ disturbed);
    h.interference = static_cast<std::uint8_t>(disturbed);
    if (h.interferenceChanged) h.count = 0;
    return disturbed ^ previous;
}

bool AttitudeBank::magInterferenceChanged(int channel) const {
    return validChannel(channel) && state_->heading[channel].interferenceChanged != 0;
}

int AttitudeBank::autoHeadingStep(int channel, const ChannelAttitudeSample& sample) {
    if (!validChannel(channel)) return 0;
    State& s = *state_;
    const HeadingCalibState& h = s.heading[channel];
    if (!s.txValid || h.interferenceChanged || h.interference) return 0;
    if (!s.channelFilters[channel]) return 0;
    return s.headingMedianStep(channel, sample, sample.channelRateDps, sample.txRateDps);
}

}  // namespace zelora_magsensor
