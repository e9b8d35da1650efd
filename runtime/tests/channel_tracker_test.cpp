/*
 * Runs the tracker of one channel frame by frame on a simulated finger and compares its poses,
 * flags and counters with the known truth. Finger produces the frames, warmedTracker uses the
 * first ten to initialise a tracker, and the Tracker fixture works on a copy of it from frame 10
 * onwards. A fixture test therefore calls start before it feeds frames, and its counter keeps
 * simulation and tracker on the same frame number. Faults are put into a frame between generating
 * and feeding it. The TrackerRules tests cover decisions that need no simulated motion.
 */
#include "channel_tracker.h"

#include <glovesim/imu_scenario.h>
#include <glovesim/invented_params.h>

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numbers>
#include <vector>

namespace channel_tracker_test {
namespace {

using namespace zelora_magsensor;
using Eigen::Vector3d;

constexpr double kRateHz = 120.0;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// At 120 frames per second these ten frames end after about 0.08 s, well inside the rest of 0.5 s,
// so the warm-up sees a still hand.
constexpr int kWarmupFrames = 10;
constexpr double kRestS = 0.5;  // the simulated hand rests this long, then waves

std::array<double, 9> toArray(const Coupling& c) {
    std::array<double, 9> a{};
    // Runs over the linear index, so the nine values keep the storage order of the coupling type.
    for (int k = 0; k < 9; ++k) a[static_cast<std::size_t>(k)] = c[k];
    return a;
}

double angleBetweenDeg(const Quat& a, const Quat& b) {
    // The arrays hold x, y, z, w, whereas Eigen's constructor takes w first.
    const Eigen::Quaterniond qa(a[3], a[0], a[1], a[2]);
    const Eigen::Quaterniond qb(b[3], b[0], b[1], b[2]);
    // Normalising removes any scale, and angularDistance treats q and -q as the same rotation, so
    // the sign of a quaternion does not count as an error.
    return qa.normalized().angularDistance(qb.normalized()) * 180.0 / std::numbers::pi;
}

double distanceMm(const Vec3& a, const Vec3& b) {
    return std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]);
}

bool finitePose(const ChannelPose& p) {
    return isFinite(p.position) && isFinite(p.euler) && p.orientation.allFinite();
}

// Settings of an IMU finger channel as the runtime's set-up makes them, with
// fewer acquisition seeds to keep the sanitised build quick.
ChannelTrackerSettings fingerSettings() {
    ChannelTrackerSettings s;
    s.autoReacquire = 1;
    // One second at 120 frames per second; the re-acquisition test sees it as the gap between
    // attempts 61 and 181.
    s.reacquireCooldownFrames = 120;
    // While no solve succeeds, solves run when the frame counter is a multiple of 25.
    s.solveInterval = 25;
    s.decimateSolves = 1;
    s.hemisphereRule = 1;
    s.mirrorSide = 0;
    s.seedCount = 3;
    return s;
}

// A simulated finger that rests for half a second, then waves, with the
// transmitter turning too, streamed through the glove's wire format; sign -1
// gives the stream of a coil wound the other way round.
struct Finger {
    explicit Finger(double sign = 1.0)
        : sign(sign),
          params(glovesim::inventCalibParams(3)),
          path(restThenWave(params)),
          scenario(params, path, kRateHz, wire(), imuErrors()) {}

    // Couplings as 16-bit counts, IMUs with noise and gyro biases the
    // calibration does not know.
    static glovesim::MeasurementOptions wire() {
        glovesim::MeasurementOptions m;
        m.format = glovesim::WireFormat::Int16Scaled;
        return m;
    }
    static glovesim::ImuErrorOptions imuErrors() {
        glovesim::ImuErrorOptions e;
        e.gyroNoiseDegS = 0.1;
        e.accNoiseG = 0.002;
        e.rxGyroBiasDegS = Vector3d(0.3, -0.2, 0.1);
        e.txGyroBiasDegS = Vector3d(-0.2, 0.1, 0.3);
        return e;
    }

    static glovesim::MotionPath restThenWave(const CalibParams& params) {
        // The centre is given in the rigid output frame in millimetres and converted to the
        // transmitter frame. The re-acquisition test offers this same point as its position hint.
        const Vector3d centre =
            glovesim::txPositionFromRigidMm(params, Vector3d(70.0, 35.0, -40.0));
        const glovesim::MotionPath wave = glovesim::wavingPath(centre, 0.02, 0.5, true);
        // Time is held at 0 during the rest, so t = 0.25 gives the start of the path and t = 0.75
        // gives the wave at 0.25 s, without a jump in position.
        return [wave](double t) { return wave(std::max(0.0, t - kRestS)); };
    }

    glovesim::ScenarioFrame frame(int index) {
        glovesim::ScenarioFrame f = scenario.frame(index);
        // Just the couplings change sign; the IMU samples and the truth stay the same, as for a
        // coil with reversed winding.
        f.raw *= sign;
        return f;
    }

    Vec3 truthRigidMm(const glovesim::ScenarioFrame& f) const {
        const Vector3d& p = f.truth.coil.positionM;
        // Puts the true position through the calibration's rigid transform, so that it can be
        // compared with the tracker's fused position in the same frame and unit.
        return rigidOutputMm({p.x(), p.y(), p.z()}, params.T_pos_rigid);
    }

    // Members are initialised in the order declared here. The path needs params and the scenario
    // needs both, so reordering them would use members before they are built.
    double sign;
    CalibParams params;
    glovesim::MotionPath path;
    glovesim::ChannelScenario scenario;
};

// The acquisition is the slow step: each polarity is warmed up once per process.
const ChannelTracker& warmedTracker(double sign) {
    // Keyed by the sign, where 1.0 and -1.0 are exact values and compare reliably. References to
    // map entries stay valid when another entry is added.
    static std::map<double, ChannelTracker> cache;
    auto it = cache.find(sign);
    if (it != cache.end()) return it->second;
    Finger finger(sign);
    ChannelTracker t;
    // The calibration and settings have to be in place before the warm-up, which searches for the
    // pose with them.
    t.configure(finger.params, fingerSettings());
    std::vector<std::array<double, 9>> mags;
    std::vector<ImuSix> rx, tx;
    for (int i = 0; i < kWarmupFrames; ++i) {
        const glovesim::ScenarioFrame f = finger.frame(i);
        mags.push_back(toArray(f.raw));
        rx.push_back(f.imu.rx);
        tx.push_back(f.imu.tx);
    }
    // A fatal assertion cannot be used in a function that returns a value, so a failed warm-up is
    // recorded and the run continues.
    EXPECT_TRUE(t.initializeFromWarmup(mags, rx, tx, kRateHz));
    return cache.emplace(sign, t).first->second;
}

class Tracker : public ::testing::Test {
protected:
    void start(double sign = 1.0) {
        finger = Finger(sign);
        // Assigned by value, so whatever a test does to its tracker leaves the cached one as it
        // was after the warm-up.
        tracker = warmedTracker(sign);
        next = kWarmupFrames;
    }

    // Expects f to be the frame with number next, possibly altered by the test. The counter moves
    // on afterwards, so a test has to generate its frame before calling this.
    const ChannelSolveResult& feed(const glovesim::ScenarioFrame& f) {
        ImuPair pair;
        pair.receiver = f.imu.rx;
        pair.transmitter = f.imu.tx;
        pair.receiverPresent = 1;
        pair.transmitterPresent = 1;
        return tracker.process(toArray(f.raw), pair, next++);
    }
    const ChannelSolveResult& feedNext() { return feed(finger.frame(next)); }

    Finger finger;
    ChannelTracker tracker;
    int next = kWarmupFrames;
};

TEST_F(Tracker, WarmupFindsTheSamePoseForEitherCoilPolarity) {
    for (const double sign : {1.0, -1.0}) {
        SCOPED_TRACE(sign);
        start(sign);
        // The warm-up itself works out the polarity: the reversed stream must give -1 and still
        // lead to the same pose.
        EXPECT_EQ(tracker.measurementSign, static_cast<int>(sign));
        EXPECT_TRUE(tracker.initialized);
        EXPECT_FALSE(tracker.solver.globalAcquisition);
        const glovesim::ScenarioFrame f = finger.frame(next);
        const ChannelSolveResult& r = feed(f);
        ASSERT_TRUE(r.magneticValid);
        ASSERT_TRUE(r.published.attitudeValid);
        // This is the first frame after the warm-up and the hand is still at rest, so the limit
        // can be ten times tighter than for the waving hand.
        EXPECT_LT(distanceMm(r.fusedPose.position, finger.truthRigidMm(f)), 0.1);
        EXPECT_LT(angleBetweenDeg(r.published.quaternion, f.truth.coil.q), 0.1);
    }
}

TEST_F(Tracker, WarmupNeedsMeasurements) {
    ChannelTracker t;
    t.configure(finger.params, fingerSettings());
    // With no samples there is nothing to search, so the call reports failure and the tracker
    // stays uninitialised.
    EXPECT_FALSE(t.initializeFromWarmup({}, {}, {}, kRateHz));
    EXPECT_FALSE(t.initialized);
}

TEST_F(Tracker, FusedPoseStaysWithinAMillimetreAndADegreeOfAWavingHand) {
    start();
    // 0.5 s at 120 frames per second is frame 60, so frames 10 to 59 are fed without being
    // measured and the errors below belong to the motion.
    const int firstMoving = static_cast<int>(kRestS * kRateHz);
    while (next < firstMoving) feedNext();
    double worstMm = 0.0, worstDeg = 0.0;
    for (int i = 0; i < static_cast<int>(5 * kRateHz); ++i) {
        const glovesim::ScenarioFrame f = finger.frame(next);
        const ChannelSolveResult& r = feed(f);
        ASSERT_TRUE(r.published.attitudeValid) << i;
        EXPECT_FALSE(r.magInterference) << i;
        // The worst of 600 frames is kept and compared once, so a single bad frame is enough to
        // fail and the message shows its size.
        worstMm = std::max(worstMm, distanceMm(r.fusedPose.position, finger.truthRigidMm(f)));
        worstDeg = std::max(worstDeg, angleBetweenDeg(r.published.quaternion, f.truth.coil.q));
    }
    EXPECT_LT(worstMm, 1.0);
    EXPECT_LT(worstDeg, 1.0);
}

TEST_F(Tracker, ARestingHandReadsExactlyStillDespiteMagneticNoise) {
    for (const bool zupt : {true, false}) {
        SCOPED_TRACE(zupt);
        start();
        tracker.setEnableZupt(zupt);
        // The fixed seed is set again for each switch position, so both runs see the same noise.
        std::mt19937 rng(9);
        std::normal_distribution<double> noise(0.0, 0.3);
        ChannelPose first;
        int unchanged = 0;
        // Frames 10 to 49, which end before the motion starts at frame 60.
        for (int i = 0; i < 40; ++i) {
            glovesim::ScenarioFrame f = finger.frame(next);
            for (int k = 0; k < 9; ++k) f.raw[k] += noise(rng);
            const ChannelSolveResult& r = feed(f);
            ASSERT_TRUE(r.magneticValid);
            if (i == 0) first = r.fusedPose;
            // An exact comparison, since a held pose must not change even in the last digit.
            if (r.fusedPose.position == first.position &&
                r.fusedPose.orientation == first.orientation) {
                ++unchanged;
            }
        }
        // With ZUPT on, the pose stays frozen for the 40 frames. With it off, the first frame is
        // the sole match because it is compared with itself, which shows that the noise really
        // reaches the pose.
        EXPECT_EQ(unchanged, zupt ? 40 : 1);
    }
}

TEST_F(Tracker, InjectedDisturbancesLatchAndReleaseTheChannel) {
    using Kind = glovesim::MagDisturbance::Kind;
    // Frames 10 to 84 are fed, so a latch still set in frame 84 counts as not released.
    constexpr int kEnd = 85;
    struct Case {
        const char* name;
        glovesim::MagDisturbance disturbance;
        int latchedFrom;  // first latched frame, -1: never latched
        int latchedTo;    // last latched frame, kEnd - 1: still latched
    };
    // Disturbed from frame 20 on; an offset ends at frame 50, a growth stays
    // at its full size from frame 50 on. Once the offset ends the magnetic
    // attitude snaps back, which reads as drift against the gyros for up to
    // a drift window (11 frames) before the twenty clean frames can count.
    const double from = 20.0 / kRateHz, to = 50.0 / kRateHz;
    // The offset latches at frame 21 and is last seen latched between 69 and 80: twenty clean
    // frames from 50 reach 69, and a drift window may add 11. The growth starts small, so it may
    // take until frame 45. One spike must not latch.
    const Case cases[] = {
        {"offset", {Kind::Offset, from, to, 0.3, 11}, 21, 50 + 19 + 11},
        {"residual growth", {Kind::Growth, from, to, 0.5, 12}, 45, kEnd - 1},
        {"single spike", {Kind::Spike, from, to, 0.5, 13}, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start();
        glovesim::DisturbanceInjector injector;
        injector.add(c.disturbance);
        int firstLatched = -1, lastLatched = -1;
        for (int i = next; i < kEnd; ++i) {
            glovesim::ScenarioFrame f = finger.frame(next);
            // Copied before the injector changes the frame, because the disturbance is worked out
            // from the clean values.
            const Coupling clean = f.raw;
            injector.apply(f.raw, clean, f.tS, 1.0 / kRateHz);
            const ChannelSolveResult& r = feed(f);
            EXPECT_TRUE(finitePose(r.fusedPose));
            if (r.magInterference) {
                if (firstLatched < 0) firstLatched = i;
                lastLatched = i;
            }
        }
        if (c.latchedFrom < 0) {
            EXPECT_EQ(firstLatched, -1);
            continue;
        }
        // The second frame above the residual threshold sets the latch.
        EXPECT_GE(firstLatched, 21);
        // Together with the lower bound this fixes the offset case to exactly 21, while the growth
        // may latch at any frame from 21 to 45.
        EXPECT_LE(firstLatched, c.latchedFrom);
        if (c.latchedTo == kEnd - 1) {
            // The growth remains at full size after frame 50, so the channel must not be released.
            EXPECT_EQ(lastLatched, kEnd - 1);
        } else {
            EXPECT_GE(lastLatched, 50 + 19);
            EXPECT_LE(lastLatched, c.latchedTo);
        }
    }
}

TEST_F(Tracker, ALostTrackIsReacquiredOnceThenCoolsDown) {
    struct Case {
        const char* name;
        bool hint;
        bool allowed;
        std::vector<int> attempts;  // frames since the track was lost
    };
    // An attempt comes once 60 frames have passed without a solve, so the first is at 61. If it
    // fails, the cool-down of 120 frames puts the next at 181. If it succeeds, the count starts
    // again from 0 and the following attempts come 61 frames apart, at 122 and 183.
    const Case cases[] = {
        {"no hint: acquisition fails on a broken frame", false, true, {61, 181}},
        {"hint: succeeds at once, count restarts", true, true, {61, 122, 183}},
        {"another channel re-acquires this frame", false, false, {}},
    };
    std::array<double, 9> broken{};
    // With nine NaN couplings no magnetic solve can succeed, so the track stays lost for the 200
    // frames.
    broken.fill(kNaN);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start();
        ImuPair resting;
        // The same receiver sample is repeated, so the IMU reports an unmoving hand while the
        // magnetic track is lost.
        resting.receiver = finger.frame(next).imu.rx;
        tracker.setPositionHint({70.0, 35.0, -40.0}, c.hint);
        // The caller decides per frame whether this channel may re-acquire; with 0 no attempt is
        // made however long the track has been lost.
        tracker.reacquireAllowed = c.allowed ? 1 : 0;
        std::vector<int> attempts;
        for (int lost = 1; lost <= 200; ++lost) {
            ImuPair pair = resting;
            const ChannelSolveResult& r = tracker.process(broken, pair, next++);
            EXPECT_FALSE(r.magneticValid);
            // A residual of -1 stands for no solve, since a real relative residual cannot be
            // negative.
            EXPECT_EQ(r.relativeResidual, -1.0);
            EXPECT_TRUE(finitePose(r.fusedPose));
            if (tracker.reacquireAttempted) {
                attempts.push_back(lost);
                // Read after the attempt: success with a hint has already reset the count, while a
                // failure leaves it at the number of frames lost.
                EXPECT_EQ(r.framesWithoutSolve, c.hint ? 0 : lost);
            }
        }
        EXPECT_EQ(attempts, c.attempts);
    }
}

TEST_F(Tracker, BrokenSamplesAreLeftOutAndTheTrackCarriesOn) {
    struct Case {
        const char* name;
        int coupling;  // index of a NaN coupling value, -1 for none
        int rxValue;   // index of a NaN receiver value, -1 for none
        int txValue;   // index of a NaN transmitter value, -1 for none
    };
    const Case cases[] = {
        {"NaN coupling", 4, -1, -1},
        {"NaN receiver gyro", -1, 4, -1},
        {"NaN receiver acceleration", -1, 0, -1},
        {"NaN transmitter sample", -1, -1, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start();
        tracker.setGyroBias({0.1, 0.1, 0.1}, true, {0.1, 0.1, 0.1}, true);
        for (int i = 0; i < 5; ++i) {
            glovesim::ScenarioFrame f = finger.frame(next);
            if (c.coupling >= 0) f.raw[c.coupling] = kNaN;
            if (c.rxValue >= 0) f.imu.rx[static_cast<std::size_t>(c.rxValue)] = kNaN;
            if (c.txValue >= 0) f.imu.tx[static_cast<std::size_t>(c.txValue)] = kNaN;
            const ChannelSolveResult& r = feed(f);
            ASSERT_TRUE(r.published.attitudeValid);
            EXPECT_TRUE(finitePose(r.fusedPose));
            EXPECT_TRUE(r.published.position.allFinite() && r.published.quaternion.allFinite());
            // After a failed solve the gate skips solves until the next
            // solveInterval-th frame (status 0, not run).
            if (c.coupling >= 0) {
                // The first frame follows a good solve, so it is tried and fails with status 2.
                // The remaining four are skipped, because the counter does not reach 25, the next
                // multiple of the solve interval, within this loop.
                EXPECT_EQ(r.magnetic.status, i == 0 ? 2 : 0);
            } else {
                EXPECT_EQ(r.magnetic.status, 5);
            }
            // One NaN among the six values discards that whole sample, while the other side's
            // sample is still used.
            EXPECT_EQ(r.published.rxImuUsed, c.rxValue >= 0 ? 0 : 1);
            EXPECT_EQ(r.published.txImuUsed, c.txValue >= 0 ? 0 : 1);
        }
        // A NaN that once entered the rotation or the covariance would stay there and spoil later
        // frames too, so the filter's state is checked as well as its output.
        EXPECT_TRUE(tracker.filter.R.allFinite() && tracker.filter.P.allFinite());
        const glovesim::ScenarioFrame f = finger.frame(next);
        const ChannelSolveResult& r = feed(f);
        // Five broken frames may cost a little accuracy but not the track: the next intact frame
        // must be within half a millimetre and half a degree.
        EXPECT_LT(distanceMm(r.fusedPose.position, finger.truthRigidMm(f)), 0.5);
        EXPECT_LT(angleBetweenDeg(r.published.quaternion, f.truth.coil.q), 0.5);
    }
}

TEST(TrackerRules, WarmupHemisphereRules) {
    struct Case {
        std::int32_t rule;
        std::uint8_t mirrorSide;
        Vector3d rigidMm;
        bool mirrors;
    } cases[] = {
        {0, 0, {0.0, 30.0, 40.0}, true},    {0, 1, {0.0, 30.0, 40.0}, true},
        {0, 0, {0.0, 30.0, 40.001}, false}, {0, 0, {-5.0, 30.0, 10.0}, false},
        {0, 1, {-5.0, 30.0, 10.0}, true},   {2, 0, {50.0, -0.1, -19.9}, true},
        {2, 0, {50.0, 0.0, -19.9}, false},  {4, 1, {50.0, -10.0, 20.0}, false},
        {5, 0, {0.0, -10.0, 0.0}, false},   {-1, 0, {0.0, -10.0, 0.0}, false},
    };
    // Several rows sit just beside a limit. Under rule 0, raising z from 40 to 40.001 stops the
    // mirroring, x = 0 counts for both sides, and x = -5 counts for side 1 alone. Under rule 2, y
    // = -0.1 mirrors and y = 0 does not. Rules 5 and -1 leave the pose alone even with y at -10.
    for (const Case& c : cases) {
        EXPECT_EQ(warmupMirrors(c.rule, c.mirrorSide, c.rigidMm), c.mirrors)
            << c.rule << " side " << int(c.mirrorSide) << " at " << c.rigidMm.transpose();
    }
}

TEST(TrackerRules, TransmitterSamplesNeedAPlausibleFiniteAcceleration) {
    struct Case {
        ImuSix sample;
        bool usable;
    } cases[] = {
        {{0.0, 0.0, 1.0, 0.0, 0.0, 0.0}, true},
        {{0.0, 0.1, 0.0, 0.0, 0.0, 0.0}, false},
        {{0.0, 0.0, 5.0, 0.0, 0.0, 0.0}, false},
        {{0.0, 0.0, 0.1001, 0.0, 0.0, 0.0}, true},
        {{0.0, 0.0, 4.999, 0.0, 0.0, 0.0}, true},
        {{0.0, 0.0, 1.0, kNaN, 0.0, 0.0}, false},
        {{0.0, 0.0, std::numeric_limits<double>::infinity(), 0.0, 0.0, 0.0}, false},
    };
    // The limits themselves are excluded: a magnitude of 0.1 or 5 is refused, 0.1001 and 4.999
    // pass. A NaN in the gyro part rejects the sample even though its acceleration is good.
    for (const Case& c : cases) EXPECT_EQ(isUsableTxSample(c.sample), c.usable) << c.sample[2];
}

TEST(TrackerRules, FusionConfigurationFromTheCalibration) {
    CalibParams p;
    p.imu_R_ic << 0, 1, 0, 1, 0, 0, 0, 0, -1;
    p.imu_gyro_bias = Vector3d(1.0, 2.0, 3.0);
    const TrackerConfig c = buildTrackerConfig(p, false, 0.0);
    constexpr double kRad = std::numbers::pi / 180.0;
    // The bias is rotated into the coil frame and converted from degrees to radians: swapping x
    // and y and reversing z turns (1, 2, 3) into (2, 1, -3).
    EXPECT_TRUE(c.rxGyroBiasCoil.isApprox(Vector3d(2.0, 1.0, -3.0) * kRad, 1e-15));
    EXPECT_EQ(c.txGravityDirection, Vector3d::UnitZ());
    EXPECT_EQ(c.useTxImu, 0);

    struct Rate {
        double argument, fromFile, used;
    } rates[] = {{120.0, 90.0, 120.0}, {0.0, 90.0, 90.0}, {-1.0, 0.0, 100.0}};
    // A positive argument wins over the rate in the calibration, an argument of 0 falls back to
    // the 90 stored there, and with neither positive the rate is 100.
    for (const Rate& r : rates) {
        p.imu_rate_hz = r.fromFile;
        EXPECT_EQ(buildTrackerConfig(p, true, r.argument).sampleRateHz, r.used);
    }
}

TEST(TrackerRules, InputsThatCannotBeUsedAreRefused) {
    const CalibParams params = glovesim::inventCalibParams(3);
    ChannelTracker t;
    t.configure(params, fingerSettings());

    // The two sides are judged separately: one NaN component rejects the receiver bias as a whole,
    // while the transmitter bias in the same call is accepted.
    t.setGyroBias({0.1, kNaN, 0.1}, true, {0.1, 0.2, 0.3}, true);
    EXPECT_FALSE(t.rxGyroBiasValid);
    EXPECT_TRUE(t.txGyroBiasValid);

    t.setPositionHint({1.0, 2.0, 3.0}, true);
    EXPECT_TRUE(t.positionHintValid);
    // An unusable hint also withdraws the good one given before it, so the tracker does not go on
    // using an old position.
    t.setPositionHint({1.0, kNaN, 3.0}, true);
    EXPECT_FALSE(t.positionHintValid);

    // Not initialised: a re-seed changes nothing.
    t.reseedAt({50.0, 20.0, -30.0});
    EXPECT_EQ(t.filter.position, Vector3d::Zero());
    EXPECT_FALSE(t.solver.configured());
}

TEST_F(Tracker, AReseedMovesSolverFilterAndPublishedPose) {
    start();
    // Processes one frame first, so that there is a published result for the re-seed to move.
    feedNext();
    const Vec3 target{60.0, 20.0, -35.0};
    tracker.reseedAt(target);
    EXPECT_LT(distanceMm(tracker.lastResult.fusedPose.position, target), 1e-9);
    // The target is in rigid millimetres, but the filter and the published pose work in the
    // transmitter frame, so the expected value is converted back.
    const Vector3d expectedM =
        glovesim::txPositionFromRigidMm(finger.params, Vector3d(60.0, 20.0, -35.0));
    EXPECT_TRUE(tracker.filter.position.isApprox(expectedM, 1e-12));
    EXPECT_TRUE(tracker.lastResult.published.position.isApprox(expectedM, 1e-12));

    // A target with a NaN is ignored, and the filter stays where the previous re-seed put it.
    tracker.reseedAt({kNaN, 0.0, 0.0});
    EXPECT_TRUE(tracker.filter.position.isApprox(expectedM, 1e-12));
}

TEST_F(Tracker, WhileLostOnlyEverySolveIntervalthFrameIsSolved) {
    start();
    std::array<double, 9> broken{};
    broken.fill(kNaN);
    ImuPair resting;
    resting.receiver = finger.frame(next).imu.rx;
    std::vector<std::int32_t> solvedAt;
    for (int i = 0; i < 60; ++i) {
        ImuPair pair = resting;
        const std::int32_t index = 100 + i;
        // Status 0 means that no solve was run, so this collects the tracker's own frame counter
        // wherever a solve was attempted, even though these attempts fail.
        if (tracker.process(broken, pair, index).magnetic.status != 0)
            solvedAt.push_back(tracker.frameCounter);
    }
    // The first frame after a valid solve is always solved.
    EXPECT_EQ(solvedAt, (std::vector<std::int32_t>{101, 125, 150}));

    // Frame numbers of 0 or less advance the counter by one.
    const std::int32_t before = tracker.frameCounter;
    // The frame number 0 passed below gives the tracker nothing to set its counter from, so it has
    // to count on by itself.
    ImuPair pair = resting;
    tracker.process(broken, pair, 0);
    EXPECT_EQ(tracker.frameCounter, before + 1);
}

}  // namespace
}  // namespace channel_tracker_test
