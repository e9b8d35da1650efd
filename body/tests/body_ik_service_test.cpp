/*
 * Checks the body-IK service: its joint table, its refusals before initialisation, its two body
 * modes, the per-hand forearm flags and its handling of bad numbers. Simulated poses are encoded
 * as datagrams and parsed by the real receiver, then fed to step(). ensureInitialized() has to
 * come before step() and readJoints(), and again after reset(). Results are looked up by frame
 * index, which differs from the row number.
 */
#include "body_test_support.h"

#include <zeq/body_ik_service.h>
#include <zeq/pico_tracker_receiver.h>

#include <picosim/pico_truth.h>

#include <cmath>
#include <set>

namespace body_ik_service_test {
namespace {

using zeq::BodyIkService;

const QString kNotConfigured = QStringLiteral("body IK 未配置");

// Going through the receiver gives the tests the same frame layout the service gets from a real
// datagram. A rejected datagram is recorded as a failure and the test carries on.
zeq::PicoTrackerFrame frameOf(const picosim::BodyTruth& truth) {
    zeq::PicoTrackerReceiver r;
    EXPECT_TRUE(r.parseDatagram(bodytest::validDatagram(false, truth)));
    zeq::PicoTrackerFrame f;
    r.trackerFrame(&f);
    return f;
}

const zeq::BodyIkJoint& rowAt(const BodyIkService& s, int frameIndex) {
    for (const zeq::BodyIkJoint& j : s.joints())
        if (j.frameIndex == frameIndex) return j;
    // A static default row gives the caller something valid to refer to after the failure is
    // recorded.
    static const zeq::BodyIkJoint none;
    ADD_FAILURE() << "no row for frame index " << frameIndex;
    return none;
}

TEST(BodyIkService, JointTableHasSixtyTwoRowsHangingFromTheChest) {
    BodyIkService s;
    EXPECT_TRUE(s.isAvailable());
    EXPECT_TRUE(s.joints().empty());
    // Filled beforehand to show that success leaves the caller's text untouched.
    QString error = QStringLiteral("kept");
    ASSERT_TRUE(s.ensureInitialized(&error));
    EXPECT_EQ(error, QStringLiteral("kept"));
    const std::vector<zeq::BodyIkJoint>& j = s.joints();
    ASSERT_EQ(j.size(), 62u);

    struct Expected {
        int row;
        int frameIndex;
        const char* name;
        const char* label;
        int parentRow;
    };
    // Row number and frame index part ways: row 10 is frame index 35 and row 14 is 11. parentRow
    // counts rows, so LeftThumbNear hangs from 9 and RightThumbNear from 13, the rows of the
    // wrists.
    const Expected cases[] = {
        {0, 2, "Chest", "胸", -1},           {1, 1, "Neck", "颈", 0},
        {2, 0, "Head", "头", 1},             {5, 5, "Waist", "腰", 4},
        {9, 9, "LeftWrist", "左腕", 8},      {10, 35, "RightCollar", "右锁骨", 0},
        {13, 38, "RightWrist", "右腕", 12},  {14, 11, "LeftHip", "左髋", 5},
        {21, 43, "RightFoot", "右脚", 20},   {22, 15, "LeftThumbNear", "左拇指近", 9},
        {23, 16, "LeftThumbMid", "左拇指中", 22}, {41, 34, "LeftPinkyEnd", "左小指端", 40},
        {42, 44, "RightThumbNear", "右拇指近", 13}, {57, 59, "RightRingEnd", "右无名端", 56},
        {61, 63, "RightPinkyEnd", "右小指端", 60},
    };
    for (const Expected& e : cases) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(j[e.row].frameIndex, e.frameIndex);
        EXPECT_EQ(j[e.row].name, QString::fromLatin1(e.name));
        EXPECT_EQ(j[e.row].label, QString::fromUtf8(e.label));
        EXPECT_EQ(j[e.row].parentRow, e.parentRow);
    }
    // The set exposes duplicates: 62 rows must give 62 distinct indices, with 10 and 39 left
    // unused.
    std::set<int> indices;
    for (const zeq::BodyIkJoint& row : j) {
        indices.insert(row.frameIndex);
        EXPECT_EQ(row.orientation[0], 1.0f);
        EXPECT_EQ(row.position[0], 0.0f);
        if (row.parentRow >= 0) EXPECT_LT(row.parentRow, int(j.size()));
    }
    EXPECT_EQ(indices.size(), 62u);
    EXPECT_EQ(indices.count(10), 0u);
    EXPECT_EQ(indices.count(39), 0u);
}

TEST(BodyIkService, UnconfiguredServiceRefusesWithOneText) {
    BodyIkService s;
    // Sized by frame index, which runs up to 63, not by the 62 rows.
    float positions[64][3];
    float orientations[64][4];
    const zeq::BodyHandBlock hand;
    QString error;
    EXPECT_FALSE(s.step(frameOf(picosim::restingTruth()), false, hand, false, hand, &error));
    EXPECT_EQ(error, kNotConfigured);
    // Cleared so that the next check proves this call wrote the text itself.
    error.clear();
    EXPECT_FALSE(s.readJoints(positions, orientations, &error));
    EXPECT_EQ(error, kNotConfigured);

    ASSERT_TRUE(s.ensureInitialized(nullptr));
    EXPECT_TRUE(s.readJoints(positions, orientations, nullptr));
    error.clear();
    EXPECT_FALSE(s.readJoints(positions, nullptr, &error)) << "a missing array fails even while ready";
    EXPECT_EQ(error, kNotConfigured);

    // reset() returns the service to its uninitialised state, so step() refuses again until
    // ensureInitialized() rebuilds the table.
    s.reset();
    EXPECT_TRUE(s.joints().empty());
    EXPECT_FALSE(s.isReady());
    error.clear();
    EXPECT_FALSE(s.step(frameOf(picosim::restingTruth()), false, hand, false, hand, &error));
    EXPECT_EQ(error, kNotConfigured);
    ASSERT_TRUE(s.ensureInitialized(nullptr));
    ASSERT_EQ(s.joints().size(), 62u);
    EXPECT_EQ(s.joints()[0].orientation[0], 1.0f);
}

TEST(BodyIkService, StepWithoutHandsStillMovesTheTable) {
    BodyIkService s;
    ASSERT_TRUE(s.ensureInitialized(nullptr));
    const zeq::BodyHandBlock hand;
    const picosim::BodyTruth truth = picosim::restingTruth();
    // Hands are passed as absent, so the arms have to be solved from the tracker frame alone.
    for (int k = 0; k < 30; ++k) ASSERT_TRUE(s.step(frameOf(truth), false, hand, false, hand, nullptr));
    // Head mode: the chest is where the headset reports it.
    const zeq::BodyIkJoint& chest = rowAt(s, 2);
    for (int a = 0; a < 3; ++a) EXPECT_NEAR(chest.position[a], truth.chestPosition[a], 1e-5);
    const picosim::ArmPose left = picosim::armTruth(truth, 0);
    EXPECT_NE(rowAt(s, 8).position[0], 0.0f) << "the left elbow was solved";
    // Only the horizontal offset of the shoulder is held to 1 cm; its height is not compared.
    EXPECT_LT(std::hypot(rowAt(s, 7).position[0] - left.shoulder.position[0],
                         rowAt(s, 7).position[1] - left.shoulder.position[1]),
              0.01);

    float positions[64][3];
    float orientations[64][4];
    ASSERT_TRUE(s.readJoints(positions, orientations, nullptr));
    for (const zeq::BodyIkJoint& row : s.joints()) {
        // The arrays are filled by frame index, the table by row, and both must hold exactly the
        // same values.
        for (int a = 0; a < 3; ++a) EXPECT_EQ(positions[row.frameIndex][a], row.position[a]);
        for (int a = 0; a < 4; ++a) EXPECT_EQ(orientations[row.frameIndex][a], row.orientation[a]);
    }
}

TEST(BodyIkService, HalfBodyModeTakesEffectOnCreationAndAtOnceLater) {
    const zeq::BodyHandBlock hand;
    const picosim::BodyTruth truth = picosim::restingTruth();
    // Frame indices 14 and 43 are the left and right foot.
    auto feetMidpointZ = [](const BodyIkService& s) {
        return 0.5 * (rowAt(s, 14).position[2] + rowAt(s, 43).position[2]);
    };
    BodyIkService s;
    // Set before anything is created, so the service has to remember the mode and apply it on
    // creation. The later switch is made without a new ensureInitialized().
    s.setHalfBodyMode(true);
    EXPECT_TRUE(s.isHalfBodyMode());
    ASSERT_TRUE(s.ensureInitialized(nullptr));
    for (int k = 0; k < 30; ++k) ASSERT_TRUE(s.step(frameOf(truth), false, hand, false, hand, nullptr));
    // Body mode stands the default skeleton on the midpoint of its feet.
    EXPECT_NEAR(feetMidpointZ(s), 0.0, 1e-5);

    s.setHalfBodyMode(false);
    for (int k = 0; k < 30; ++k) ASSERT_TRUE(s.step(frameOf(truth), false, hand, false, hand, nullptr));
    // Head mode shows the feet where the headset puts them.
    EXPECT_LT(feetMidpointZ(s), truth.chestPosition[2] - 1.0);
    // The lower bound tells this result from body mode, where the same midpoint sits at zero.
    EXPECT_GT(feetMidpointZ(s), 0.05);
}

// The first argument picks the hand, the second is the value. Giving the hands opposite values
// both ways round would reveal a shared or swapped flag. No initialisation is needed.
TEST(BodyIkService, ForearmFlagsAreKeptPerHand) {
    BodyIkService s;
    s.setForearmMissing(true, true);
    EXPECT_TRUE(s.forearmMissing(true));
    EXPECT_FALSE(s.forearmMissing(false));
    s.setForearmMissing(false, true);
    s.setForearmMissing(true, false);
    EXPECT_FALSE(s.forearmMissing(true));
    EXPECT_TRUE(s.forearmMissing(false));
}

TEST(BodyIkService, NonFiniteAndZeroTrackerValuesNeverCrash) {
    BodyIkService s;
    ASSERT_TRUE(s.ensureInitialized(nullptr));
    const zeq::BodyHandBlock hand;
    // Good frames come first, so the bad ones meet a service that already holds a solved pose.
    for (int k = 0; k < 20; ++k) ASSERT_TRUE(s.step(frameOf(picosim::restingTruth()), false, hand, false, hand, nullptr));
    const float bad[] = {std::nanf(""), INFINITY, 0.0f};
    // The service is kept across the values, so damage left by NaN would carry into the later
    // steps. The zero case also gives quaternions of zero length, which cannot be normalised. Only
    // success and the table size are checked, not the resulting pose.
    for (float v : bad) {
        zeq::PicoTrackerFrame f = frameOf(picosim::restingTruth());
        for (int r = 24; r < 30; ++r)
            for (int i = 0; i < 7; ++i) f.entries[r][i] = v;
        EXPECT_TRUE(s.step(f, false, hand, false, hand, nullptr));
    }
    EXPECT_EQ(s.joints().size(), 62u);
}

}  // namespace
}  // namespace body_ik_service_test
