// The pose choice of a tracked channel and of the pure-magnetic output, fed
// with hand-made tracker results.

#include "channel_update.h"
#include "runtime_impl.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

namespace {

namespace zm = zelora_magsensor;

// The stored last good pose is stamped 8 earlier, so a test can tell a renewed stamp from one left
// untouched.
constexpr std::uint32_t kStamp = 5000;
// The three positions differ on each axis, so an exact match on the output position shows which
// source the pose was taken from.
const zm::Vec3 kClean{10.0, 80.0, -20.0};
const zm::Vec3 kLastGood{11.0, 81.0, -21.0};
const zm::Vec3 kMagnetic{12.0, 82.0, -22.0};

TEST(ChannelUpdate, QualityFallsWithTheResidual) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The non-negative rows lie on 1 / (1 + (rho / 0.1)^2): 0.1 gives 1 / (1 + 1) = 0.5 and 0.3
    // gives 1 / (1 + 9) = 0.1. A negative or NaN residual has to give zero quality instead.
    const struct {
        double rho;
        float quality;
    } cases[] = {{0.0, 1.0f}, {0.1, 0.5f}, {0.3, 0.1f}, {-1.0, 0.0f}, {nan, 0.0f}};
    for (const auto& c : cases) EXPECT_FLOAT_EQ(zm::qualityFromResidual(c.rho), c.quality) << c.rho;
}

class PoseChoice : public ::testing::Test {
protected:
    // The table tests also call this by hand for each row. Assigning a new Impl destroys the
    // previous one, so no slot or anchor state leaks from row to row.
    void SetUp() override {
        impl = std::make_unique<zm::Runtime::Impl>();
        impl->sharedReset(0, 120.0);
        impl->mlpTried = true;
        zm::ChannelSlot& s = slot();
        // Identity transforms add no offset or rotation, which lets the tests compare positions
        // exactly.
        s.params.T_pos_rigid = Eigen::Matrix4d::Identity();
        s.params.R_att_rigid = Eigen::Matrix3d::Identity();
        s.configured = 1;
    }

    // Looked up through impl on each call, because a reference kept across SetUp() would point
    // into the destroyed Impl.
    zm::ChannelSlot& slot() { return impl->slots[kChannel]; }

    void withCleanMag() { slot().cleanMag = {kClean, {1, 2, 3}, zm::kIdentityQuat, 1}; }
    void withLastGood() { slot().lastGood = {kLastGood, {5, 5, 5}, {4, 5, 6}, zm::kIdentityQuat, kStamp - 8, 1}; }

    // A residual of 0.1 is behind the 0.5 quality in the tables. The quaternion is the quarter
    // turn about z that matches the 90 degree angle, as sin 45 and cos 45 are both sqrt(0.5).
    static zm::ChannelSolveResult magneticResult(bool interference, bool stationary) {
        zm::ChannelSolveResult r;
        r.magneticValid = 1;
        r.magnetic.valid = 1;
        r.magneticPose = {kMagnetic, {0, 0, 90}, {0.0, 0.0, std::sqrt(0.5), std::sqrt(0.5)}};
        r.relativeResidual = 0.1;
        r.magInterference = interference ? 1 : 0;
        r.published.bothStationary = stationary ? 1 : 0;
        return r;
    }

    static constexpr int kChannel = 1;
    std::unique_ptr<zm::Runtime::Impl> impl;
};

TEST_F(PoseChoice, PureMagneticReportsTheSolveOrTheLastCleanPose) {
    // The solve wins unless it is absent, or the channel is still with zuptEnabled set and a clean
    // pose stored. After it come the clean pose, then the last good one. Interference does not
    // reject the solve here; it sets held and brings quality to 0.
    const struct {
        const char* name;
        bool zupt, magnetic, interference, stationary, clean, lastGood;
        zm::Vec3 position;  // expected; NaN x: invalid
        std::uint8_t held;
        float quality;
    } cases[] = {
        {"moving solve", true, true, false, false, true, true, kMagnetic, 0, 0.5f},
        {"solve under interference", true, true, true, false, true, true, kMagnetic, 1, 0.0f},
        {"still: frozen at the clean pose", true, true, false, true, true, true, kClean, 0, 0.5f},
        {"still without rest freeze", false, true, false, true, true, true, kMagnetic, 0, 0.5f},
        {"no solve: clean pose", true, false, false, false, true, true, kClean, 0, 0.5f},
        {"no solve, no clean pose: last good", true, false, true, false, false, true, kLastGood, 1, 0.0f},
        {"nothing at all", true, false, false, false, false, false,
         {std::numeric_limits<double>::quiet_NaN(), 0, 0}, 0, 0.5f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        impl->zuptEnabled = c.zupt;
        if (c.clean) withCleanMag();
        if (c.lastGood) withLastGood();
        zm::ChannelSolveResult r = magneticResult(c.interference, c.stationary);
        // Only this flag is cleared. The result still carries kMagnetic and magnetic.valid, so a
        // choice that ignored the flag would report kMagnetic and fail the row.
        r.magneticValid = c.magnetic ? 1 : 0;
        zm::ChannelOutput out;
        impl->outputPureMagnetic(kChannel, slot(), r, false, kStamp, out);
        // NaN equals nothing, itself included, so the marker needs isnan and the row must leave
        // before the equality checks. An invalid output must not create a last good pose either.
        if (std::isnan(c.position[0])) {
            EXPECT_EQ(out.valid, 0);
            EXPECT_EQ(slot().lastGood.valid, 0);
            continue;
        }
        ASSERT_EQ(out.valid, 1);
        EXPECT_EQ(out.position, c.position);
        EXPECT_EQ(out.held, c.held);
        EXPECT_FLOAT_EQ(out.quality, c.quality);
        EXPECT_EQ(slot().disturbed, c.interference ? 1 : 0);
        // A re-emitted pose must report zero velocity. For a fresh solve the velocity is left
        // unchecked.
        if (c.position != kMagnetic) {
            EXPECT_EQ(out.velocity, zm::Vec3{});
        }
        // Whatever was reported becomes the pose the next hold starts from.
        EXPECT_EQ(slot().lastGood.position, c.position);
        EXPECT_EQ(slot().lastGood.stamp, kStamp);
        // A reported solve also replaces the clean pose and the anchor, and that includes the row
        // under interference.
        if (c.position == kMagnetic) {
            EXPECT_EQ(slot().cleanMag.position, kMagnetic);
            EXPECT_EQ(impl->anchors[kChannel].position, kMagnetic);
        }
    }
}

TEST_F(PoseChoice, TrackedChannelStates) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Unlike the pure-magnetic output, interference here never lets the solve through: the last
    // good pose is held, or the output is invalid. Codes 3 and 4 separate moving from still under
    // interference.
    const struct {
        const char* name;
        bool interference, stationary, lastGood;
        zm::Vec3 position;  // expected; NaN x: invalid
        std::uint8_t held, code, disturbed;
    } cases[] = {
        {"moving", false, false, true, kMagnetic, 0, 0, 0},
        {"still: last good re-emitted", false, true, true, kLastGood, 0, 1, 0},
        {"still, first frame", false, true, false, kMagnetic, 0, 1, 0},
        {"interference while still", true, true, true, kLastGood, 1, 4, 1},
        {"interference while moving", true, false, true, kLastGood, 1, 3, 1},
        {"interference, nothing to hold", true, false, false, {nan, 0, 0}, 1, 3, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        if (c.lastGood) withLastGood();
        zm::ChannelSolveResult r = magneticResult(c.interference, c.stationary);
        r.published.attitudeValid = 1;
        // This position matches no expected one, so a position taken from the fused pose would
        // fail.
        r.fusedPose = {{13.0, 83.0, -23.0}, {}, zm::kIdentityQuat};
        zm::ChannelOutput out;
        impl->selectPose(kChannel, slot(), r, kStamp, out);
        // Checked ahead of the NaN exit, because the row with nothing to hold must still set its
        // code, disturbed and held.
        EXPECT_EQ(slot().stateCode, c.code);
        EXPECT_EQ(slot().disturbed, c.disturbed);
        EXPECT_EQ(out.held, c.held);
        if (std::isnan(c.position[0])) {
            EXPECT_EQ(out.valid, 0);
            continue;
        }
        ASSERT_EQ(out.valid, 1);
        EXPECT_EQ(out.position, c.position);
        EXPECT_FLOAT_EQ(out.quality, c.held ? 0.0f : 0.5f);
        if (c.stationary) {
            EXPECT_EQ(out.velocity, zm::Vec3{});
        }
    }
}

TEST_F(PoseChoice, StepLimitedRecoveryMovesAtMostFourMillimetresPerFrame) {
    withLastGood();
    slot().stepLimitFrames = 2;
    zm::ChannelSolveResult r = magneticResult(false, false);
    r.published.attitudeValid = 1;
    r.fusedPose = {{13.0, 83.0, -23.0}, {}, zm::kIdentityQuat};
    // The jump is 30 along x alone, so the whole limited step shows in x: 11 + 4 = 15 instead of
    // 41.
    r.magneticPose.position = {kLastGood[0] + 30.0, kLastGood[1], kLastGood[2]};
    zm::ChannelOutput out;
    impl->selectPose(kChannel, slot(), r, kStamp, out);
    EXPECT_EQ(slot().stateCode, 5);
    EXPECT_NEAR(out.position[0], kLastGood[0] + 4.0, 1e-9);
    // The velocity follows the limited step: 4 / 0.01 = 400, where the full jump over the same
    // time would give 3000.
    EXPECT_NEAR(out.velocity[0], 400.0, 1e-6);
    EXPECT_EQ(slot().stepLimitFrames, 1);
}

}  // namespace
