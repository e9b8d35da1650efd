// A held finger reported at its trusted position instead of its last
// measured one.

#include "imu_motion.h"
#include "predictor_test_support.h"
#include "runtime_impl.h"
#include "substitution.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

namespace substitution_test {
namespace {

namespace zm = zelora_magsensor;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::uint32_t kStamp = 5000;

// Components are in the order x, y, z, w; equal x and w parts of sqrt(0.5) make 90° about x.
zm::Quat quarterTurnAboutX() { return {std::sqrt(0.5), 0.0, 0.0, std::sqrt(0.5)}; }

// The defaults describe a finger that does get substituted. Table rows name just what differs, so
// a refused row shows which single condition stops the substitution.
struct Case {
    const char* name;
    int channel = 1;
    bool held = true;
    bool pureMagnetic = false;
    bool trusted = true;
    zm::Vec3 trustedPosition{10.0, -20.0, 30.0};
    bool attitudeUsable = true;
    bool guardBlend = false;
};

struct Expectation {
    bool substituted;
    zm::Quat orientation;  // when substituted
};

TEST(TrustedPositionSubstitution, ReportsTheTrustedPositionOrChangesNothing) {
    const zm::Quat attitude = quarterTurnAboutX();
    // 0.1 is the half angle, so the guard turns by 0.2 rad about z. Being about another axis than
    // the attitude, it also exposes a product taken in the wrong order.
    const zm::Quat guard{0.0, 0.0, std::sin(0.1), std::cos(0.1)};
    // A half turn about y, different from the attitude with or without the guard, so a block that
    // kept its orientation is recognisable.
    const zm::Quat untouched{0.0, 1.0, 0.0, 0.0};  // what the block showed before
    const struct {
        Case setup;
        Expectation expected;
    } cases[] = {
        {{.name = "finger with a trusted position"}, {true, attitude}},
        {{.name = "little finger", .channel = 4}, {true, attitude}},
        {{.name = "guard blend turns the attitude", .guardBlend = true}, {true, zm::quatProduct(guard, attitude)}},
        {{.name = "unusable attitude keeps the block's", .attitudeUsable = false}, {true, untouched}},
        {{.name = "forearm", .channel = 5}, {false, {}}},
        {{.name = "not held", .held = false}, {false, {}}},
        {{.name = "pure-magnetic mode", .pureMagnetic = true}, {false, {}}},
        {{.name = "no trusted position", .trusted = false}, {false, {}}},
        {{.name = "trusted position not finite", .trustedPosition = {1.0, kNaN, 3.0}}, {false, {}}},
    };
    for (const auto& c : cases) {
        const Case& s = c.setup;
        SCOPED_TRACE(s.name);
        // A new object per row keeps anchors, slots and the last good pose of one case out of the
        // next.
        zm::Runtime::Impl impl;
        impl.sharedReset(0, 120.0);
        impl.pureMagnetic = s.pureMagnetic;
        zm::TrustedAnchor& anchor = impl.anchors[s.channel];
        anchor.position = s.trustedPosition;
        anchor.velocity = {50.0, 0.0, -5.0};
        anchor.valid = s.trusted ? 1 : 0;
        zm::RelativeAttitude& a = impl.relativeAttitudes[s.channel];
        // The quaternion has length 2, while the expected orientation has length 1 and is compared
        // to 1e-12, so a missing normalisation fails the test.
        a.x = 2.0 * attitude[0];  // not normalised on purpose
        a.y = 2.0 * attitude[1];
        a.z = 2.0 * attitude[2];
        a.w = 2.0 * attitude[3];
        a.valid = s.attitudeUsable ? 1 : 0;
        zm::ChannelSlot& slot = impl.slots[s.channel];
        slot.guardBlendActive = s.guardBlend ? 1 : 0;
        // The correction is filled in for each row, even with the blend off. Rows without the flag
        // thereby prove that the flag, not the stored value, decides whether it is applied.
        slot.guardCorrection = guard;
        // Starts at 1 so that both outcomes show: a substitution must clear it, a refusal must
        // leave it.
        slot.stationaryHold = 1;
        const zm::LastGoodPose lastBefore = slot.lastGood;

        zm::ChannelOutput block;
        block.orientation = untouched;
        // Angles and orientation agree from the start. In the row with an unusable attitude the
        // block keeps its orientation, and the angle check further down still has to hold.
        block.euler = zm::eulerDegreesFromMatrix(zm::quatToRotation(untouched));
        const zm::ChannelOutput blockBefore = block;

        const bool done = impl.substituteTrustedPosition(s.channel, block, kStamp, s.held);
        ASSERT_EQ(done, c.expected.substituted);
        // A refusal must leave no trace, neither in the output block nor in the slot, since the
        // caller goes on using both.
        if (!done) {
            EXPECT_EQ(block.valid, blockBefore.valid);
            EXPECT_EQ(block.held, blockBefore.held);
            EXPECT_EQ(block.quality, blockBefore.quality);
            EXPECT_EQ(block.position, blockBefore.position);
            EXPECT_EQ(block.orientation, blockBefore.orientation);
            EXPECT_EQ(slot.lastGood.valid, lastBefore.valid);
            EXPECT_EQ(slot.stationaryHold, 1);
            continue;
        }
        // A substitute counts as valid but stays recognisable: held is 1 and quality is 0.
        // Position and velocity come unchanged from the anchor.
        EXPECT_EQ(block.valid, 1);
        EXPECT_EQ(block.held, 1);
        EXPECT_EQ(block.quality, 0.0f);
        EXPECT_EQ(block.position, s.trustedPosition);
        EXPECT_EQ(block.velocity, anchor.velocity);
        // Subtracting quaternions is stricter than comparing rotations: the sign must match too,
        // as -q would be about 2 away from q.
        EXPECT_LT((block.orientation - c.expected.orientation).norm(), 1e-12);
        const zm::Vec3 eulerOf = zm::eulerDegreesFromMatrix(zm::quatToRotation(block.orientation));
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(block.euler[k], eulerOf[k], 1e-9);

        // The last good pose becomes a copy of what was just reported, with its stamp, so anything
        // that falls back on it continues from the substitute and not from the older measurement.
        EXPECT_EQ(slot.lastGood.valid, 1);
        EXPECT_EQ(slot.lastGood.stamp, kStamp);
        EXPECT_EQ(slot.lastGood.position, block.position);
        EXPECT_EQ(slot.lastGood.velocity, block.velocity);
        EXPECT_EQ(slot.lastGood.euler, block.euler);
        EXPECT_EQ(slot.lastGood.orientation, block.orientation);
        EXPECT_EQ(slot.stationaryHold, 0);
    }
}

// A disturbed finger that turns with the transmitter: the predictor front
// starts a rigid segment and holds the finger's attitude at the one it had on
// entry, and the held record carries the trusted position.
TEST(HeldFinger, PredictorFrontStartsARigidSegmentAndTheRecordIsSubstituted) {
    if (!predictor_test::FakeLibraryProbe().ok()) GTEST_SKIP() << "stand-in inference library not built";
    constexpr int kRing = 3;
    predictor_test::TempDir root;
    ASSERT_FALSE(root.path().empty());
    // The runtime log lands in the working folder; the previous one comes back on every exit.
    struct WorkingFolder {
        // Reads the old directory on construction, so the object must exist before the change
        // below. Being declared after root, it is destroyed first, and the process has left the
        // temporary folder by the time root goes.
        std::filesystem::path previous = std::filesystem::current_path();
        ~WorkingFolder() { std::filesystem::current_path(previous); }
    } restore;
    std::filesystem::current_path(root.path());

    zm::Runtime::Impl impl;
    impl.sharedReset(0, 120.0);
    impl.mlpModelDirectory = root.path() + "/models";
    // Model and scaler files for this channel have to be in place before setupMlp, which is asked
    // to load from that directory.
    predictor_test::writeText(predictor_test::modelFile(impl.mlpModelDirectory, true, kRing),
                              predictor_test::affineModel(20, 3, {}, {1.0f, 2.0f, 3.0f}));
    predictor_test::writeText(predictor_test::scalerFile(impl.mlpModelDirectory, true),
                              predictor_test::identityScalerJson({kRing}));
    ASSERT_TRUE(impl.setupMlp(nullptr, nullptr));
    impl.attitudeBank->setChannelExtrinsic(kRing, imu_motion::skewedExtrinsic());

    // Same swinging gyro on both modules until the bank reports co-rotation.
    for (int i = 0; i < 60 && !impl.attitudeBank->channelReady(kRing); ++i) {
        // m swings between 10 and 50 with a period of 17 samples. Since 0.6² + 0.8² = 1, the rate
        // vector has length m and keeps its axis while its size varies.
        const double m = 30.0 + 20.0 * std::sin(2 * M_PI * i / 17.0);
        const zm::ImuReading r{{0.0, 0.0, 1.0}, {0.6 * m, -0.8 * m, 0.0}};
        impl.attitudeBank->updateTx(r);
        zm::ChannelAttitudeSample sample;
        sample.imu = r;
        impl.attitudeBank->updateChannel(kRing, sample);
    }
    // The loop also ends after 60 rounds without success, so readiness has to be asserted
    // separately.
    ASSERT_TRUE(impl.attitudeBank->channelReady(kRing));

    zm::RelativeAttitude entry;
    entry.x = 0.0;
    entry.y = 0.0;
    // Half angle 0.2 at length 2: a turn of 0.4 rad about z, not normalised. The later attitude
    // below has half angle 0.5, a turn of 1 rad, and unit length.
    entry.z = 2.0 * std::sin(0.2);
    entry.w = 2.0 * std::cos(0.2);
    entry.valid = 1;
    zm::RelativeAttitude later = entry;
    later.z = std::sin(0.5);
    later.w = std::cos(0.5);

    zm::ChannelSlot& slot = impl.slots[kRing];
    impl.anchors[kRing].magPosition = {10.0, 20.0, 30.0};
    impl.mlpStep(kRing, 1000, entry);
    EXPECT_FALSE(slot.rigidSegmentActive) << "an undisturbed finger starts no segment";

    // The flag is raised between steps, so the step at 1008 is the segment's first and sees entry,
    // while the one at 1016 sees later. relAtt must still show the 0.4 rad of entry, normalised,
    // and not the 1 rad of later.
    slot.disturbed = 1;
    impl.mlpStep(kRing, 1008, entry);
    impl.mlpStep(kRing, 1016, later);
    EXPECT_TRUE(slot.rigidSegmentActive);
    EXPECT_TRUE(slot.relAttValid);
    EXPECT_LT((slot.relAtt - zm::Quat(0.0, 0.0, std::sin(0.2), std::cos(0.2))).norm(), 1e-12);

    // The substitution takes its attitude from this table and not from mlpStep's argument, so the
    // test fills it in by hand.
    impl.relativeAttitudes[kRing] = later;
    zm::ChannelOutput block;
    ASSERT_TRUE(impl.substituteTrustedPosition(kRing, block, 1016, true));
    EXPECT_EQ(block.position, impl.anchors[kRing].position);
    // The anchor bears the stamp of the last step, not that of the segment's entry at 1008, so it
    // was brought up to date while the finger was held.
    EXPECT_EQ(impl.anchors[kRing].stamp, 1016u);
}

}  // namespace
}  // namespace substitution_test
