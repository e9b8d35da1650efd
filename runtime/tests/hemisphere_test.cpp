/*
 * Table-driven checks of the region a position falls in, the side test for a thumb position, and
 * the flip of a solved position through the origin. The first two are checked as plain functions
 * of position and hand, so their rows need no setup. The flip works on a solve result: it negates
 * the solver position in metres, then rebuilds the fused position in millimetres through the
 * slot's rigid transform.
 */
#include "hemisphere.h"

#include <gtest/gtest.h>

#include <Eigen/Core>

#include <limits>

namespace {

namespace zm = zelora_magsensor;

TEST(Hemisphere, ClassifiesEachChannelsRegion) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The same point can change region with the hand: on channel 0, (20, 0, 30) gives 3 for the
    // right hand and 0 for the left. A NaN coordinate gives 0.
    const struct {
        int channel;
        zm::Vec3 p;
        bool left;
        int region;
    } cases[] = {
        {1, {0, -80, -5}, true, 2},  {2, {0, 5, 3}, true, 1},    {3, {0, 20, 50}, true, 0},
        {4, {0, 20, -50}, false, 0}, {0, {20, 0, 30}, false, 3}, {0, {20, 0, 30}, true, 0},
        {0, {-20, 0, 30}, true, 3},  {0, {0, -71, 0}, true, 2},  {5, {0, 0, 0}, true, 1},
        {5, {0, -1, 0}, true, 0},    {1, {nan, 0, 0}, true, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zm::classifyRegion(c.channel, c.p, c.left), c.region)
            << "channel " << c.channel << " at " << c.p[0] << "," << c.p[1] << "," << c.p[2];
    }
}

TEST(Hemisphere, ThumbSide) {
    const double inf = std::numeric_limits<double>::infinity();
    // The y limit is inclusive: -70 passes and -70.5 fails. The accepted sign of x swaps with the
    // hand.
    const struct {
        zm::Vec3 p;
        bool left;
        bool ok;
    } cases[] = {
        {{0, -70.5, 0}, true, false}, {{0, -70, 0}, true, true},  {{-5, 0, 30}, true, false},
        {{5, 0, 30}, true, true},     {{5, 0, 30}, false, false}, {{-5, 0, 30}, false, true},
        {{inf, 0, 0}, true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zm::thumbSideOk(c.p, c.left), c.ok) << c.p[0] << "," << c.p[1] << "," << c.p[2];
    }
}

}  // namespace

namespace {

zm::ChannelSlot slotWithRigidFrame() {
    zm::ChannelSlot slot;
    slot.params.T_pos_rigid = Eigen::Matrix4d::Identity();
    slot.params.T_pos_rigid(0, 3) = 5.0;  // mm, so that a mirror is not just the negation
    slot.params.R_att_rigid = Eigen::Matrix3d::Identity();
    return slot;
}

TEST(Hemisphere, FlipMovesAFusedResultToItsMirror) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        const char* name;
        bool fusedValid;
        Eigen::Vector3d solverM;
        bool flips;
    } cases[] = {
        {"valid", true, {0.01, 0.02, -0.03}, true},
        {"fused output not valid", false, {0.01, 0.02, -0.03}, false},
        {"position not finite", true, {nan, 0.02, -0.03}, false},
    };
    const zm::ChannelSlot slot = slotWithRigidFrame();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zm::ChannelSolveResult r;
        r.published.attitudeValid = c.fusedValid ? 1 : 0;
        r.published.position = c.solverM;
        // Deliberately not unit length, so the exact comparison below would also catch a
        // renormalisation.
        r.published.quaternion = {0.0, 0.0, 0.3, 1.0};
        // Unrelated to the solver position, so negating this value instead of recomputing it would
        // fail.
        r.fusedPose.position = {1.0, 2.0, 3.0};
        zm::Vec3 mirroredM{};
        ASSERT_EQ(zm::flipHemisphere(r, slot, mirroredM), c.flips);
        if (!c.flips) {
            EXPECT_EQ(r.fusedPose.position, (zm::Vec3{1.0, 2.0, 3.0}));
            continue;
        }
        EXPECT_TRUE(r.published.position.isApprox(-c.solverM));
        EXPECT_NEAR(mirroredM[0], -c.solverM.x(), 1e-15);
        const zm::Vec3 expected = zm::rigidOutputMm(mirroredM, slot.params.T_pos_rigid);
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(r.fusedPose.position[k], expected[k], 1e-9);
        // The attitude is not mirrored.
        EXPECT_EQ(r.published.quaternion, (zm::Quat{0.0, 0.0, 0.3, 1.0}));
    }
}

}  // namespace
