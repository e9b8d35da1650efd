// The runtime's own disturbance criteria (coil spikes, attitude against the
// IMU filters) and the guard that protects a channel's orientation.

#include "interference.h"
#include "runtime_impl.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

namespace zm = zelora_magsensor;

constexpr double kPi = 3.14159265358979323846;
constexpr int kIndex = 1;

// Multiplying by pi/360 converts to radians and halves the angle, as a quaternion needs: 90
// degrees about axis 2 gives z and w of about 0.7071 each. Axes 0 to 2 index x, y, z; index 3 is
// w.
zm::Quat aboutAxis(int axis, double deg) {
    const double h = deg * kPi / 360.0;
    zm::Quat q{0.0, 0.0, 0.0, std::cos(h)};
    q[axis] = std::sin(h);
    return q;
}

// Writes into a ring of three frames, the number a second difference needs. The fourth push
// overwrites slot 0, while count stays at 3 to mean that the ring is full.
void push(zm::Runtime::Impl::RawHistory& h, const zm::CoilBlock& raw) {
    h.values[h.next] = raw;
    h.next = (h.next + 1) % 3;
    if (h.count < 3) ++h.count;
}

zm::CoilBlock filled(double v) {
    zm::CoilBlock b{};
    b.fill(v);
    return b;
}

TEST(CoilSpike, FlagsGlitchesAndClearsAfterQuietFrames) {
    // One character per frame: 1 when the criterion marks the frame disturbed.
    std::vector<double> spikesThenQuiet{0, 1, 0, 1, 0};
    // Pads the five values with zeros to 30 frames, matching the 4 + 20 + 6 characters expected.
    // The last spike is frame 4, counted from 0, so the twentieth quiet frame is frame 24, where
    // the flag drops.
    spikesThenQuiet.resize(30, 0.0);
    std::vector<double> drift;
    // Steps of 5 are larger than any spike here, but their second difference is zero, so steady
    // motion must not be flagged.
    for (int k = 0; k < 10; ++k) drift.push_back(5.0 * k);
    // A flag takes three spikes in a row. In the broken run 0,1,0,1,1,0,1,0,1 the second
    // differences are -2, 2, -1, -1, 2, -2, 2: the two values of size 1 restart the count, so only
    // the last frame completes a run. Steps of 0.5 give second differences of size 1 and never
    // start one.
    const struct {
        const char* name;
        std::vector<double> values;  // the same value on all nine couplings
        bool enabled;
        std::string expected;
    } cases[] = {
        // Second difference RMS 2, first difference 1: flagged from the third evaluated frame
        // until twenty spike-free frames have passed.
        {"spikes then quiet", spikesThenQuiet, true, "0000" + std::string(20, '1') + std::string(6, '0')},
        {"linear drift", drift, true, std::string(10, '0')},
        {"spikes too small", {0, 0.5, 0, 0.5, 0, 0.5, 0}, true, "0000000"},
        {"broken run of spikes", {0, 1, 0, 1, 1, 0, 1, 0, 1}, true, "000000001"},
        {"switched off", {0, 1, 0, 1, 0, 1, 0}, false, "0000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh Impl for each case keeps the history and the run counters of one case out of the
        // next.
        zm::Runtime::Impl impl;
        impl.sharedReset(0, 120.0);
        impl.interferenceOptions.motorSpike = c.enabled;
        std::string got;
        for (double v : c.values) {
            push(impl.rawHistory[kIndex], filled(v));
            // The result is new on each frame, so a mark on a quiet frame can only come from the
            // spike state kept in impl.
            zm::ChannelSolveResult result;
            impl.evaluateCoilSpike(kIndex, result);
            got += result.magInterference ? '1' : '0';
        }
        EXPECT_EQ(got, c.expected);
        // Switching the criterion off must also leave its counters untouched, not just hide the
        // mark.
        if (!c.enabled) {
            EXPECT_EQ(impl.spikeRun[kIndex], 0);
            EXPECT_EQ(impl.spikeFlag[kIndex], 0);
        }
    }
}

TEST(VqfAttitude, JudgesTiltNotHeading) {
    struct Frame {
        double offsetDeg;
        int axis;  // 0 roll, 2 heading
        double rxRateDps = 0.0;
    };
    auto repeat = [](int n, Frame f) { return std::vector<Frame>(static_cast<std::size_t>(n), f); };
    auto concat = [](std::vector<Frame> a, const std::vector<Frame>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // Three mismatching frames in a row raise the mark and three agreeing ones clear it, so four
    // frames of each give 00111100. After the fast frame 0, frames 1 to 5 are held off and 6 to 8
    // form the run, so the first mark is at frame 8. A tilt of 10 degrees stays below the limit,
    // and 20 degrees of heading does not count at all.
    const struct {
        const char* name;
        std::vector<Frame> frames;
        bool enabled = true;
        bool txRateValid = true;
        bool magneticValid = true;
        std::string expected;
    } cases[] = {
        {"roll offset 20", repeat(5, {20.0, 0}), true, true, true, "00111"},
        {"heading offset 20", repeat(5, {20.0, 2}), true, true, true, "00000"},
        {"roll offset 10", repeat(5, {10.0, 0}), true, true, true, "00000"},
        {"roll offset goes away", concat(repeat(4, {20.0, 0}), repeat(4, {0.0, 0})), true, true, true, "00111100"},
        {"fast turn holds off five quiet frames", concat(repeat(1, {20.0, 0, 400.0}), repeat(9, {20.0, 0})), true, true,
         true, "0000000011"},
        {"transmitter rate unknown", repeat(5, {20.0, 0}), true, false, true, "00000"},
        {"no magnetic attitude", repeat(5, {20.0, 0}), true, true, false, "00000"},
        {"switched off", repeat(5, {20.0, 0}), false, true, true, "00000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zm::Runtime::Impl impl;
        impl.sharedReset(0, 120.0);
        impl.interferenceOptions.vqfAttitudeMismatch = c.enabled;
        zm::ChannelExtrinsic extrinsic;
        extrinsic.valid = 1;
        impl.attitudeBank->setChannelExtrinsic(kIndex, extrinsic);
        const zm::ImuReading level{{0.0, 0.0, 1.0}, {0.0, 0.0, 0.0}};
        zm::ChannelAttitudeSample sample;
        sample.imu = level;
        // Both filters need samples before they have an attitude to compare; the assertion after
        // the loop confirms that the channel has one.
        for (int k = 0; k < 20; ++k) {
            impl.attitudeBank->updateTx(level);
            impl.attitudeBank->updateChannel(kIndex, sample);
        }
        zm::Quat channelQ;
        ASSERT_TRUE(impl.attitudeBank->channelAttitude(kIndex, &channelQ));
        // Taken from the same bank that the check reads, so the offset added per frame is the
        // whole disagreement between magnetic and IMU attitude.
        const zm::RelativeAttitude p =
            zm::imuRelativeAttitude(channelQ, impl.attitudeBank->txAttitude(), extrinsic);
        ASSERT_TRUE(p.valid);
        const zm::Quat predicted{p.x, p.y, p.z, p.w};

        impl.txRateValid = c.txRateValid ? 1 : 0;
        std::string got;
        bool previousFast = false;
        for (const Frame& f : c.frames) {
            impl.rxRate[kIndex] = {f.rxRateDps, 0.0, 0.0};
            impl.rxRateValid[kIndex] = 1;
            // Only the attitude check runs here, so the test itself must record whether the frame
            // before was fast, at 300 deg/s or more.
            impl.rxFastPrevious[kIndex] = previousFast ? 1 : 0;
            previousFast = f.rxRateDps >= 300.0;
            zm::ChannelSolveResult result;
            result.magneticValid = c.magneticValid ? 1 : 0;
            result.magneticPose.orientation = zm::quaternionMultiply(aboutAxis(f.axis, f.offsetDeg), predicted);
            impl.evaluateVqfAttitude(kIndex, result);
            got += result.magInterference ? '1' : '0';
        }
        EXPECT_EQ(got, c.expected);
    }
}

TEST(AttitudeGuard, EngagesOnDisturbanceOrRepeatedMagneticSteps) {
    struct Frame {
        double magDeg;  // about x
        double imuDeg;
        double rho = 0.0;
        bool interference = false;
        bool imuOk = true;
    };
    // The first undisturbed frame supplies the reference; without one a disturbance cannot engage
    // the guard. Magnetic steps count from frame to frame against the IMU: 0, 6, 8, 10 gives three
    // suspect steps and engages, while in 0, 6, 8, 8, 10 the unchanged frame restarts the count.
    // Steps that the IMU shares, or that come with zero rho, are not suspect.
    const struct {
        const char* name;
        std::vector<Frame> frames;
        std::string engaged;  // after each frame
    } cases[] = {
        {"disturbed frame with a reference", {{0, 0}, {0, 0, 0.0, true}}, "01"},
        {"disturbed frame without a reference", {{0, 0, 0.0, true}, {0, 0, 0.0, true}}, "00"},
        {"disturbed frame without IMU attitude", {{0, 0}, {0, 0, 0.0, true, false}}, "00"},
        {"three suspect magnetic steps", {{0, 0}, {6, 0, 0.05}, {8, 0, 0.05}, {10, 0, 0.05}}, "0001"},
        {"two suspect steps then a clean frame", {{0, 0}, {6, 0, 0.05}, {8, 0, 0.05}, {8, 0, 0.05}, {10, 0, 0.05}},
         "00000"},
        {"IMU turns with the magnet", {{0, 0}, {6, 6, 0.05}, {12, 12, 0.05}, {18, 18, 0.05}}, "0000"},
        {"confident solve", {{0, 0}, {6, 0}, {8, 0}, {10, 0}}, "0000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zm::Runtime::Impl impl;
        impl.sharedReset(0, 120.0);
        // A reference, because the guard keeps its reference, counters and engaged state in the
        // slot from one call to the next.
        zm::ChannelSlot& slot = impl.slots[kIndex];
        std::string got;
        for (const Frame& f : c.frames) {
            impl.attitudeGuardStep(kIndex, slot, aboutAxis(0, f.magDeg), true, aboutAxis(0, f.imuDeg), f.rho, f.imuOk,
                                   f.interference);
            got += slot.guardEngaged ? '1' : '0';
        }
        EXPECT_EQ(got, c.engaged);
    }
}

TEST(AttitudeGuard, EngageCorrectionLastsOneFrameAndReleaseFadesOverFour) {
    zm::Runtime::Impl impl;
    impl.sharedReset(0, 120.0);
    zm::ChannelSlot& slot = impl.slots[kIndex];
    // The last output is 40 degrees about z while both sensors read level, so any switch of source
    // would show as a 40 degree jump unless a correction covers it.
    slot.lastGood.valid = 1;
    slot.lastGood.orientation = aboutAxis(2, 40.0);
    const zm::Quat level = zm::kIdentityQuat;

    // An undisturbed frame must come first, since it sets the reference that engaging depends on.
    impl.attitudeGuardStep(kIndex, slot, level, true, level, 0.0, true, false);
    ASSERT_TRUE(slot.guardRefValid);
    impl.attitudeGuardStep(kIndex, slot, level, true, level, 0.0, true, true);
    ASSERT_TRUE(slot.guardEngaged);
    ASSERT_TRUE(slot.guardBlendActive);  // maps the IMU attitude onto the last output
    EXPECT_NEAR(zm::quaternionAngleDeg(slot.guardCorrection, aboutAxis(2, 40.0)), 0.0, 1e-9);
    impl.attitudeGuardStep(kIndex, slot, level, true, level, 0.0, true, true);
    EXPECT_FALSE(slot.guardBlendActive);

    // These are 59 clean frames. The call after the loop is the sixtieth, half a second at 120 Hz,
    // and only that one releases the guard.
    for (int k = 1; k < 60; ++k) {
        impl.attitudeGuardStep(kIndex, slot, level, true, level, 0.0, true, false);
        ASSERT_TRUE(slot.guardEngaged) << k;
    }
    impl.attitudeGuardStep(kIndex, slot, level, true, level, 0.0, true, false);
    EXPECT_FALSE(slot.guardEngaged);
    // The faded share follows 3t² - 2t³ at t = 1/4, 1/2, 3/4 and 1. At 1/4 that is 0.1875 -
    // 0.03125 = 0.15625, so 33.75, 20, 6.25 and 0 degrees remain.
    const double remaining[] = {40.0 * (1 - 0.15625), 40.0 * 0.5, 40.0 * (1 - 0.84375), 0.0};
    for (int k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        // The releasing call above already did the first quarter of the fade, so k = 0 only checks
        // its result.
        if (k > 0) impl.attitudeGuardStep(kIndex, slot, level, true, level, 0.0, true, false);
        EXPECT_EQ(slot.guardBlendActive != 0, k < 3);
        EXPECT_NEAR(zm::quaternionAngleDeg(slot.guardCorrection, zm::kIdentityQuat), remaining[k], 1e-6);
    }
}

TEST(AttitudeCorrection, ArmsOnlyForAVisibleJump) {
    const struct {
        const char* name;
        bool lastGood;
        double lastDeg;
        double length;
        bool armed;
    } cases[] = {
        {"jump of 10 degrees", true, 10.0, 4.0, true},
        {"jump below half a degree", true, 0.3, 4.0, false},
        {"no last orientation", false, 10.0, 4.0, false},
        {"no frames to blend", true, 10.0, 0.0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zm::ChannelSlot slot;
        slot.lastGood.valid = c.lastGood ? 1 : 0;
        slot.lastGood.orientation = aboutAxis(1, c.lastDeg);
        // A leftover correction of 5 degrees, so that a refused call is seen to reset it to
        // identity and not just leave it alone.
        slot.guardCorrection = aboutAxis(0, 5.0);
        const zm::Quat q = aboutAxis(0, 0.0);
        EXPECT_EQ(zm::armAttitudeCorrection(slot, q, c.length), c.armed);
        EXPECT_EQ(slot.guardBlendActive != 0, c.armed);
        // q is the identity, so an armed correction has to carry the whole angle back to the last
        // orientation.
        const double expectedAngle = c.armed ? c.lastDeg : 0.0;
        EXPECT_NEAR(zm::quaternionAngleDeg(slot.guardCorrection, zm::kIdentityQuat), expectedAngle, 1e-9);
    }
}

TEST(GuardQuaternions, SlerpClampsAndTakesTheShortArc) {
    const zm::Quat a = aboutAxis(2, 0.0);
    const zm::Quat b = aboutAxis(2, 90.0);
    // -b is the same rotation as b, so a quarter of the way must be 22.5 degrees; the long way
    // round would give 67.5. Ends 1 degree apart test the range where dividing by the sine of the
    // angle becomes delicate, and a zero end has no direction to normalise.
    const struct {
        const char* name;
        zm::Quat to;
        double t;
        double expectedDeg;  // angle from a
    } cases[] = {
        {"midway", b, 0.5, 45.0},
        {"t clamped above", b, 2.0, 90.0},
        {"t clamped below", b, -1.0, 0.0},
        {"negated end", -b, 0.25, 22.5},
        {"nearly equal", aboutAxis(2, 1.0), 0.5, 0.5},
        {"zero end becomes identity", zm::Quat::Zero(), 1.0, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const zm::Quat r = zm::slerp(a, c.to, c.t);
        // Unit length must hold in each case, including the clamped ones and the zero end.
        EXPECT_NEAR(r.norm(), 1.0, 1e-12);
        EXPECT_NEAR(zm::quaternionAngleDeg(r, a), c.expectedDeg, 1e-6);
    }
}

}  // namespace
