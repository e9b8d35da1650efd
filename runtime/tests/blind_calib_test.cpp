// Heading correction of a held channel from rigid motion with the
// transmitter: the sample list, the evaluation's gates and the runtime steps
// that collect samples and write an accepted offset into the channel filter.

#include "blind_calib.h"
#include "imu_motion.h"
#include "runtime_impl.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>

namespace blind_calib_test {
namespace {

namespace zm = zelora_magsensor;
using imu_motion::toEigen;
using imu_motion::toQuat;

constexpr double kPeriodS = 1.0 / 120.0;

struct SampleShape {
    int count = zm::RigidSampleList::kCapacity;
    double headingOffsetDeg = 10.0;  // drift of the channel filter's heading
    double txStepDeg = 0.5;          // turn of the transmitter between samples
    double rateDps = 40.0;           // every gyro axis of both modules
    int txZExcited = -1;             // samples with transmitter z above 30 deg/s; -1: all
    int frameStep = 1;
    bool rigid = true;               // false: the channel tumbles on its own
};

// Pairs of attitudes of a finger fixed to the transmitter, the finger filter's
// heading drifted by the offset, turning about an axis that wanders; or of a
// finger tumbling on its own.
zm::RigidSampleList makeSamples(const SampleShape& shape) {
    const Eigen::Quaterniond mount(Eigen::AngleAxisd(0.6, Eigen::Vector3d(1, 1, 0).normalized()));
    const Eigen::Quaterniond drift = toEigen(imu_motion::yawQuat(-shape.headingOffsetDeg));
    zm::RigidSampleList list;
    Eigen::Quaterniond tx = Eigen::Quaterniond::Identity();
    for (int i = 0; i < shape.count; ++i) {
        const Eigen::Vector3d axis(std::sin(0.3 * i), 1.0, 0.5 * std::cos(0.2 * i));
        tx = (tx * Eigen::Quaterniond(Eigen::AngleAxisd(shape.txStepDeg * M_PI / 180.0, axis.normalized())))
                 .normalized();
        const Eigen::Quaterniond tumble(Eigen::AngleAxisd(0.9 * i, Eigen::Vector3d(1.0, std::cos(i), 0.3).normalized()));
        zm::RigidSample s;
        s.txAttitude = toQuat(tx);
        s.channelAttitude = toQuat(shape.rigid ? (drift * tx * mount).normalized() : tumble);
        s.channelRateDps = {shape.rateDps, -shape.rateDps, shape.rateDps};
        const bool zExcited = shape.txZExcited < 0 || i < shape.txZExcited;
        s.txRateDps = {-shape.rateDps, shape.rateDps, zExcited ? shape.rateDps : 10.0};
        s.frame = i * shape.frameStep;
        list.append(s);
    }
    return list;
}

TEST(RigidSampleList, KeepsTheNewestWithinCapacityAndWindow) {
    const struct {
        const char* name;
        int appended;
        std::int64_t pruneAt;  // < 0: no pruning
        int size;
        std::int32_t oldestFrame;
    } cases[] = {
        {"below capacity", 150, -1, 150, 0},
        {"oldest dropped beyond capacity", 250, -1, 200, 50},
        {"window not yet reached", 200, 2400, 200, 0},
        {"older than the window dropped", 200, 2450, 150, 50},
        {"everything too old", 200, 5000, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zm::RigidSampleList list;
        for (int i = 0; i < c.appended; ++i) {
            zm::RigidSample s;
            s.frame = i;
            list.append(s);
        }
        if (c.pruneAt >= 0) list.dropOlderThanWindow(c.pruneAt);
        ASSERT_EQ(list.size(), c.size);
        if (c.size > 0) {
            EXPECT_EQ(list[0].frame, c.oldestFrame);
            EXPECT_EQ(list[c.size - 1].frame, c.oldestFrame + c.size - 1);
        }
    }
}

TEST(RigidEvaluation, GatesAndVerdicts) {
    const zm::ChannelExtrinsic extrinsic = imu_motion::skewedExtrinsic();
    const struct {
        const char* name;
        SampleShape shape;
        zm::RigidVerdict verdict;
    } cases[] = {
        {"199 samples", {.count = 199}, zm::RigidVerdict::TooFewSamples},
        {"transmitter turned 20 degrees", {.txStepDeg = 20.0 / 199.0}, zm::RigidVerdict::TooLittleRotation},
        {"transmitter z excited in 30 samples", {.txZExcited = 30}, zm::RigidVerdict::TooLittleExcitation},
        {"rates of exactly 30 deg/s", {.rateDps = 30.0}, zm::RigidVerdict::TooLittleExcitation},
        {"offset below the search grid", {.headingOffsetDeg = 0.03}, zm::RigidVerdict::SearchRejected},
        {"channel not rigid", {.rigid = false}, zm::RigidVerdict::CostTooHigh},
        {"rigid with a drifted heading", {.headingOffsetDeg = -3.5}, zm::RigidVerdict::Accepted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const zm::RigidEvaluation e = zm::evaluateRigidSamples(makeSamples(c.shape), extrinsic);
        EXPECT_EQ(e.verdict, c.verdict);
        if (c.verdict == zm::RigidVerdict::Accepted) {
            EXPECT_NEAR(e.yawDeg, c.shape.headingOffsetDeg, 0.05 + 1e-9);
            EXPECT_LE(e.cost, zm::kRigidMaxCost);
        }
        if (c.verdict == zm::RigidVerdict::CostTooHigh) {
            EXPECT_GT(e.cost, zm::kRigidMaxCost);
        }
    }
}

TEST(RigidEvaluation, TransmitterPathSumsConsecutiveTurns) {
    const zm::RigidSampleList list = makeSamples({.count = 101, .txStepDeg = 0.25});
    EXPECT_NEAR(zm::rigidTxPathDeg(list), 25.0, 1e-6);
}

// A runtime whose channel filter has settled level and still, so that its
// attitude and a heading turn of it are well defined.
struct SettledRuntime {
    static constexpr int kChannel = 4;
    zm::Runtime::Impl impl;

    SettledRuntime() {
        impl.sharedReset(0, 120.0);
        impl.attitudeBank->setChannelExtrinsic(kChannel, imu_motion::skewedExtrinsic());
        const zm::ImuReading still{{0.0, 0.0, 1.0}, {0.0, 0.0, 0.0}};
        for (int i = 0; i < 10; ++i) {
            impl.attitudeBank->updateTx(still);
            zm::ChannelAttitudeSample s;
            s.imu = still;
            impl.relativeAttitudes[kChannel] = impl.attitudeBank->updateChannel(kChannel, s);
        }
    }
    zm::Quat channelQ() const {
        zm::Quat q;
        EXPECT_TRUE(impl.attitudeBank->channelAttitude(kChannel, &q));
        return q;
    }
};

// Heading (degrees) of the turn that takes attitude a to attitude b.
double headingTurnDeg(const zm::Quat& a, const zm::Quat& b) {
    const Eigen::Matrix3d r = (toEigen(b) * toEigen(a).conjugate()).toRotationMatrix();
    return std::atan2(r(1, 0), r(0, 0)) * 180.0 / M_PI;
}

TEST(RigidBlindCalibration, WritesOnlyAnAcceptedOffsetAndEmptiesAfterASearch) {
    const struct {
        const char* name;
        SampleShape shape;
        std::uint32_t sequence;
        double headingChangeDeg;
        int samplesLeft;
    } cases[] = {
        {"199 samples wait", {.count = 199}, 200, 0.0, 199},
        {"20 degrees of path wait", {.txStepDeg = 20.0 / 199.0}, 200, 0.0, 200},
        {"unexcited transmitter z waits", {.txZExcited = 30}, 200, 0.0, 200},
        {"offset of 0.03 degrees is dropped", {.headingOffsetDeg = 0.03}, 200, 0.0, 0},
        {"cost too high is dropped", {.rigid = false}, 200, 0.0, 0},
        {"accepted offset turns the filter", {.headingOffsetDeg = -3.5}, 200, -3.5, 0},
        {"samples spread over more than 20 s are pruned", {.headingOffsetDeg = -3.5, .frameStep = 13}, 2600, 0.0, 184},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SettledRuntime rt;
        rt.impl.outputSequence = c.sequence;
        rt.impl.rigidSamples[SettledRuntime::kChannel] = makeSamples(c.shape);
        const zm::Quat before = rt.channelQ();
        rt.impl.rigidBlindCalibrate(SettledRuntime::kChannel);
        EXPECT_NEAR(headingTurnDeg(before, rt.channelQ()), c.headingChangeDeg, 1e-6);
        EXPECT_EQ(rt.impl.rigidSamples[SettledRuntime::kChannel].size(), c.samplesLeft);
        const zm::RelativeAttitude now = rt.impl.attitudeBank->relativeAttitude(SettledRuntime::kChannel);
        const zm::RelativeAttitude& stored = rt.impl.relativeAttitudes[SettledRuntime::kChannel];
        EXPECT_DOUBLE_EQ(stored.z, now.z) << "relative attitude refreshed after a heading change";
        EXPECT_DOUBLE_EQ(stored.w, now.w);
    }
}

TEST(RigidBlindCalibration, EndOfSamplingEmptiesWhateverTheOutcome) {
    for (int count : {150, 200}) {
        SCOPED_TRACE(count);
        SettledRuntime rt;
        rt.impl.outputSequence = 200;
        rt.impl.rigidSamples[SettledRuntime::kChannel] = makeSamples({.count = count, .headingOffsetDeg = 2.0});
        const zm::Quat before = rt.channelQ();
        rt.impl.endRigidSampling(SettledRuntime::kChannel);
        EXPECT_TRUE(rt.impl.rigidSamples[SettledRuntime::kChannel].empty());
        EXPECT_NEAR(headingTurnDeg(before, rt.channelQ()), count == 200 ? 2.0 : 0.0, 1e-6);
    }
}

// The whole loop on simulated IMUs: a finger fixed to the transmitter, whose
// filter heading has drifted, is held while the hand turns. The segment step
// collects while the bank reports co-rotation; when the finger stops turning
// with the transmitter the segment ends, the search runs and the drift is
// taken out of the filter.
TEST(RigidSegment, CollectsWhileCoRotatingAndCalibratesAtTheEnd) {
    constexpr int kChannel = 1;
    constexpr double kDriftDeg = 6.0;
    zm::Runtime::Impl impl;
    impl.sharedReset(0, 120.0);
    impl.attitudeBank->setChannelExtrinsic(kChannel, imu_motion::skewedExtrinsic());
    zm::ChannelSlot& slot = impl.slots[kChannel];
    slot.disturbed = 1;

    const Eigen::Quaterniond mount(Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, -2, 1).normalized()));
    imu_motion::RigidPair hand(mount, kPeriodS);
    const auto rate = [](int i) {
        const double t = i * kPeriodS;
        return Eigen::Vector3d(150.0 * std::sin(2 * M_PI * 0.9 * t), 140.0 * std::sin(2 * M_PI * 1.3 * t + 0.8),
                               130.0 * std::cos(2 * M_PI * 0.7 * t));
    };
    zm::Quat beforeStep = zm::kIdentityQuat;  // channel filter attitude of the frame, before the step
    const auto frame = [&](const Eigen::Vector3d& txRate, const Eigen::Vector3d& channelRate, bool move) {
        zm::ImuReading tx, ch;
        if (move) {
            hand.step(txRate, tx, ch);
        } else {
            tx = imu_motion::reading(hand.txAttitude(), txRate);
            ch = imu_motion::reading(hand.channelAttitude(), channelRate);
        }
        ch.gyro = {channelRate.x(), channelRate.y(), channelRate.z()};
        ++impl.outputSequence;
        impl.attitudeBank->updateTx(tx);
        zm::ChannelAttitudeSample s;
        s.imu = ch;
        impl.relativeAttitudes[kChannel] = impl.attitudeBank->updateChannel(kChannel, s);
        impl.txRate = tx.gyro;
        impl.rxRate[kChannel] = ch.gyro;
        EXPECT_TRUE(impl.attitudeBank->channelAttitude(kChannel, &beforeStep));
        impl.rigidSegmentStep(kChannel, slot, impl.relativeAttitudes[kChannel], true);
    };

    // Settle level and still, then let the heading drift.
    for (int i = 0; i < 20; ++i) frame(Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero(), false);
    ASSERT_TRUE(impl.attitudeBank->applyHeadingOffsetDeg(kChannel, kDriftDeg));
    EXPECT_FALSE(slot.rigidSegmentActive) << "at rest the bank does not lock before a full window";

    bool started = false;
    for (int i = 0; i < 600; ++i) {
        const Eigen::Vector3d r = rate(i);
        frame(r, mount.conjugate() * r, true);
        if (slot.rigidSegmentActive && !started) {
            started = true;
            EXPECT_TRUE(slot.relAttValid);
            const zm::RelativeAttitude& a = impl.relativeAttitudes[kChannel];
            EXPECT_NEAR(std::fabs(slot.relAtt.dot(zm::Quat(a.x, a.y, a.z, a.w))), 1.0, 1e-12)
                << "hold attitude captured at segment start";
        }
    }
    ASSERT_TRUE(started);
    ASSERT_TRUE(slot.rigidSegmentActive);
    EXPECT_EQ(impl.rigidSamples[kChannel].size(), zm::RigidSampleList::kCapacity);
    const zm::Quat heldAtt = slot.relAtt;

    // Fast turns move the two filters' headings apart by more than the
    // injected drift, so the reference is the rigid body itself: the heading
    // turn that brings the channel filter back onto the transmitter filter
    // turned by the mount, taken on the last rigid frame.
    const zm::Quat expected = toQuat(toEigen(impl.attitudeBank->txAttitude()) * mount);
    zm::Quat lastRigid;
    ASSERT_TRUE(impl.attitudeBank->channelAttitude(kChannel, &lastRigid));
    const double mismatchDeg = headingTurnDeg(lastRigid, expected);
    EXPECT_GT(std::fabs(mismatchDeg), kDriftDeg - 1.0);

    // The finger turns on its own while the transmitter keeps its motion:
    // co-rotation is lost and the segment ends.
    const auto ownRate = [](int i) {
        return Eigen::Vector3d(15.0 + 10.0 * std::sin(2 * M_PI * 2.3 * i * kPeriodS), 0.0, 0.0);
    };
    for (int i = 600; i < 700 && slot.rigidSegmentActive; ++i) frame(rate(i), ownRate(i), false);
    ASSERT_FALSE(slot.rigidSegmentActive);
    EXPECT_EQ(slot.rigidBlendFrames, zm::kRigidBlendFrames);
    EXPECT_NEAR(std::fabs(slot.rigidBlendQuat.dot(zm::normalizedQuat(heldAtt))), 1.0, 1e-12);
    EXPECT_TRUE(impl.rigidSamples[kChannel].empty()) << "an accepted offset empties the samples";

    zm::Quat after;
    ASSERT_TRUE(impl.attitudeBank->channelAttitude(kChannel, &after));
    EXPECT_NEAR(headingTurnDeg(beforeStep, after), mismatchDeg, 1.0);
}

TEST(RigidSegment, WithoutCoRotationNothingStarts) {
    zm::Runtime::Impl impl;
    impl.sharedReset(0, 120.0);
    zm::ChannelSlot& slot = impl.slots[2];
    zm::RelativeAttitude a;
    a.valid = 1;
    impl.rxRate[2] = {100.0, 100.0, 100.0};
    impl.txRate = {100.0, 100.0, 100.0};
    for (int channel : {2, -1, 6}) impl.rigidSegmentStep(channel, slot, a, true);
    EXPECT_FALSE(slot.rigidSegmentActive);
    EXPECT_FALSE(slot.relAttValid);
    EXPECT_EQ(slot.rigidBlendFrames, 0);
    EXPECT_TRUE(impl.rigidSamples[2].empty());
}

}  // namespace

// The two places outside the segment step that close a rigid segment's
// samples: a clean heading step ends sampling, and the hold orientation runs
// the segment step first, evaluating at a segment end only when it samples.
TEST(RigidSegment, HeadingStepAndHoldOrientationCloseTheSamples) {
    enum class Call { CleanHeadingStep, DisturbedHeadingStep, HoldSampling, HoldNotSampling };
    const struct {
        const char* name;
        Call call;
        double headingChangeDeg;
        int samplesLeft;
        bool segmentLeft;
        int blendFrames;
    } cases[] = {
        {"clean heading step evaluates and empties", Call::CleanHeadingStep, 2.0, 0, false, 0},
        {"interference keeps everything", Call::DisturbedHeadingStep, 0.0, 200, true, 0},
        {"sampling hold ends the segment and evaluates", Call::HoldSampling, 2.0, 0, false, zm::kRigidBlendFrames},
        {"older frame ends the segment and keeps samples", Call::HoldNotSampling, 0.0, 200, false,
         zm::kRigidBlendFrames},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SettledRuntime rt;
        zm::Runtime::Impl& impl = rt.impl;
        constexpr int kChannel = SettledRuntime::kChannel;
        impl.outputSequence = 200;
        impl.rigidSamples[kChannel] = makeSamples({.headingOffsetDeg = 2.0});
        // A segment whose co-rotation the bank no longer reports.
        zm::ChannelSlot& slot = impl.slots[kChannel];
        ASSERT_FALSE(impl.attitudeBank->channelReady(kChannel));
        slot.rigidSegmentActive = 1;
        slot.relAttValid = 1;
        slot.relAtt = zm::kIdentityQuat;
        const zm::Quat before = rt.channelQ();

        zm::ChannelSolveResult result;
        zm::ChannelOutput out;
        switch (c.call) {
            case Call::CleanHeadingStep:
            case Call::DisturbedHeadingStep:
                result.magInterference = c.call == Call::DisturbedHeadingStep ? 1 : 0;
                impl.headingStep(kChannel, slot, result);
                break;
            case Call::HoldSampling:
            case Call::HoldNotSampling:
                impl.holdOrientationStep(kChannel, out, impl.relativeAttitudes, c.call == Call::HoldSampling);
                break;
        }
        EXPECT_NEAR(headingTurnDeg(before, rt.channelQ()), c.headingChangeDeg, 1e-6);
        EXPECT_EQ(impl.rigidSamples[kChannel].size(), c.samplesLeft);
        EXPECT_EQ(slot.rigidSegmentActive != 0, c.segmentLeft);
        // The blend back only starts from a segment end; the hold orientation
        // then runs its first frame at once.
        const int expectedBlend = c.blendFrames > 0 ? c.blendFrames - 1 : 0;
        EXPECT_EQ(slot.rigidBlendFrames, expectedBlend);
    }
}

}  // namespace blind_calib_test
