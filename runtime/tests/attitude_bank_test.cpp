/*
 * Checks how a transmitter IMU and a channel IMU are combined into the attitude between them. The
 * first tests call the free functions with hand-made quaternions; the next ones give the bank
 * input it must refuse and check that refusals change nothing. The fixture then drives the bank
 * with simulated readings of two rigidly joined modules and compares its estimates with the
 * attitudes of the simulation. In each frame the transmitter sample goes in before the channel
 * sample, because the channel update gives a default record until a transmitter attitude exists.
 */
#include "attitude_bank.h"
#include "co_rotation.h"

#include "imu_motion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

namespace zm = zelora_magsensor;
using imu_motion::toEigen;
using imu_motion::toQuat;

// At 120 samples per second the sample counts below read as time: 60 are 0.5 s and 600 are 5 s.
constexpr double kPeriodS = 1.0 / 120.0;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int kChannel = 2;

// Gravity along z and no turning: a fresh filter fed with this starts at the identity attitude,
// which the reset test relies on.
const zm::ImuReading kLevelAtRest{{0.0, 0.0, 1.0}, {0.0, 0.0, 0.0}};

zm::ChannelAttitudeSample imuOnly(const zm::ImuReading& r) {
    zm::ChannelAttitudeSample s;
    s.imu = r;
    return s;
}

// The record returned on refusal: identity quaternion, flags cleared, rates NaN. The rates need
// isnan because NaN compares unequal even to itself.
bool isDefaultRecord(const zm::RelativeAttitude& r) {
    return r.x == 0.0 && r.y == 0.0 && r.z == 0.0 && r.w == 1.0 && r.valid == 0 && r.coRotating == 0 &&
           std::isnan(r.channelRateDps) && std::isnan(r.txRateDps) && std::isnan(r.rateGapDps);
}

zm::Quat channelQuat(const zm::AttitudeBank& bank, int channel) {
    zm::Quat q = zm::kIdentityQuat;
    // EXPECT rather than ASSERT, since gtest's ASSERT macros work only in functions returning
    // void. After a failure the test goes on with whatever q holds.
    EXPECT_TRUE(bank.channelAttitude(channel, &q));
    return q;
}

// Gravity as the module sees it: what a heading turn must leave alone.
Eigen::Vector3d gravityInModule(const zm::Quat& q) {
    // A heading turn Y goes in front, giving Y * q. Its conjugate is q^-1 * Y^-1, and Y^-1 leaves
    // the vertical in place, so the result is the same before and after the turn.
    return toEigen(q).conjugate() * Eigen::Vector3d::UnitZ();
}

TEST(RelativeAttitude, PureFunctions) {
    const zm::ChannelExtrinsic identity{Eigen::Matrix3d::Identity(), Eigen::Matrix3d::Identity(),
                                        Eigen::Matrix3d::Identity(), 1};
    const zm::Quat q = toQuat(Eigen::Quaterniond(Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, -2, 0.5).normalized())));
    const zm::RelativeAttitude same = zm::imuRelativeAttitude(q, q, identity);
    EXPECT_EQ(same.valid, 1);
    EXPECT_NEAR(same.x, 0.0, 1e-12);
    EXPECT_NEAR(same.y, 0.0, 1e-12);
    EXPECT_NEAR(same.z, 0.0, 1e-12);
    // q and -q are the same rotation, so w may come out as 1 or -1.
    EXPECT_NEAR(std::fabs(same.w), 1.0, 1e-12);

    zm::ChannelExtrinsic unusable = imu_motion::skewedExtrinsic();
    unusable.valid = 0;
    zm::ChannelExtrinsic nonFinite = imu_motion::skewedExtrinsic();
    // The valid flag stays set here, so the refusal has to come from looking at the matrix entries
    // themselves.
    nonFinite.Ric_tx(1, 2) = kNaN;
    const zm::Quat nanQuat(0.0, kNaN, 0.0, 1.0);
    const zm::ChannelExtrinsic good = imu_motion::skewedExtrinsic();
    const struct {
        const char* name;
        zm::Quat channelQ, txQ, magQ;
        zm::ChannelExtrinsic extrinsic;
    } refused[] = {
        {"NaN channel attitude", nanQuat, q, q, good},
        {"NaN transmitter attitude", q, nanQuat, q, good},
        {"NaN magnetic attitude", q, q, nanQuat, good},
        {"extrinsic not valid", q, q, q, unusable},
        {"extrinsic not finite", q, q, q, nonFinite},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        // A refusal is exactly 0, not NaN. The number alone therefore cannot be told apart from
        // two attitudes that really agree.
        EXPECT_EQ(zm::yawDifferenceDeg(c.channelQ, c.txQ, c.magQ, c.extrinsic), 0.0);
    }
    EXPECT_EQ(zm::imuRelativeAttitude(nanQuat, q, good).valid, 0);
    EXPECT_EQ(zm::imuRelativeAttitude(q, q, unusable).valid, 0);
}

TEST(RelativeAttitude, HeadingWrap) {
    const struct {
        double in, out;
    } cases[] = {{180.0, 180.0}, {-180.0, -180.0}, {181.0, -179.0}, {-181.0, 179.0},
                 {720.5, 0.5}};
    // Whole turns are removed: 181 - 360 = -179 and 720.5 - 2 * 360 = 0.5. Both ends of the range
    // are kept, so 180 and -180 each come back with their own sign.
    for (const auto& c : cases) EXPECT_NEAR(zm::wrapDeg180(c.in), c.out, 1e-9) << c.in;
    EXPECT_LE(std::fabs(zm::wrapDeg180(-1e300)), 180.0);  // returns at once, not after 1e297 turns
    EXPECT_TRUE(std::isnan(zm::wrapDeg180(kNaN)));
}

// The heading that yawDifferenceDeg reports is the one that, put in front of
// the channel attitude, reproduces the magnetic attitude, for any extrinsic.
TEST(RelativeAttitude, YawDifferenceRecoversTheHeadingThatMakesTheAttitudesAgree) {
    const zm::ChannelExtrinsic e = imu_motion::skewedExtrinsic();
    const zm::Quat channelQ = toQuat(Eigen::Quaterniond(Eigen::AngleAxisd(1.1, Eigen::Vector3d(2, 1, -1).normalized())));
    const zm::Quat txQ = toQuat(Eigen::Quaterniond(Eigen::AngleAxisd(-0.4, Eigen::Vector3d(0, 1, 3).normalized())));
    // The values stop short of 180 on both sides, because 180 and -180 are the same turn and the
    // expected sign would be ambiguous there.
    for (double delta : {-179.5, -120.0, -37.3, -0.05, 0.0, 12.0, 90.0, 179.5}) {
        SCOPED_TRACE(delta);
        // The turn is multiplied from the left, about the world's vertical. With the transmitter
        // attitude and extrinsic unchanged, delta is the one difference left to find.
        const zm::Quat turned = toQuat(toEigen(imu_motion::yawQuat(delta)) * toEigen(channelQ));
        const zm::RelativeAttitude mag = zm::imuRelativeAttitude(turned, txQ, e);
        ASSERT_EQ(mag.valid, 1);
        const double got = zm::yawDifferenceDeg(channelQ, txQ, zm::Quat(mag.x, mag.y, mag.z, mag.w), e);
        EXPECT_NEAR(got, delta, 1e-9);
        EXPECT_LE(std::fabs(got), 180.0);
    }
}

TEST(AttitudeBank, RefusesWorkWithoutTransmitterOrUsableInput) {
    zm::AttitudeBank bank(kPeriodS);
    EXPECT_FALSE(bank.hasTxAttitude());
    EXPECT_EQ(bank.txAttitude(), zm::kIdentityQuat);
    // Set first, so that the refusals that follow come from the missing transmitter attitude and
    // not from a missing extrinsic.
    bank.setChannelExtrinsic(kChannel, imu_motion::skewedExtrinsic());

    // Before any transmitter sample nothing moves.
    EXPECT_TRUE(isDefaultRecord(bank.updateChannel(kChannel, imuOnly({{0.3, 0.0, 0.9}, {50, 0, 0}}))));
    EXPECT_TRUE(isDefaultRecord(bank.relativeAttitude(kChannel)));
    zm::Quat out = zm::kIdentityQuat;
    EXPECT_FALSE(bank.channelAttitude(kChannel, &out));
    EXPECT_FALSE(bank.applyHeadingOffsetDeg(kChannel, 10.0));

    // A zero acceleration is "no sample", for the transmitter as for a channel.
    bank.updateTx({{0.0, 0.0, 0.0}, {1.0, 2.0, 3.0}});
    EXPECT_FALSE(bank.hasTxAttitude());
    bank.updateTx(kLevelAtRest);
    ASSERT_TRUE(bank.hasTxAttitude());
    // Readable although no channel sample has been accepted yet: the same call failed above,
    // before the transmitter had an attitude.
    const zm::Quat before = channelQuat(bank, kChannel);
    EXPECT_TRUE(isDefaultRecord(bank.updateChannel(kChannel, imuOnly({{0.0, 0.0, 0.0}, {90, 0, 0}}))));
    // Exact equality on purpose: integrating the refused sample's 90 deg/s for one period would
    // already turn the attitude by 0.75 degrees.
    EXPECT_EQ(channelQuat(bank, kChannel), before);

    const struct {
        const char* name;
        int channel;
    } badIndex[] = {{"negative", -1}, {"transmitter slot", 6}, {"far out", 1000}};
    // The transmitter has an attitude by now, so the index is what causes each refusal.
    for (const auto& c : badIndex) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(isDefaultRecord(bank.updateChannel(c.channel, imuOnly(kLevelAtRest))));
        EXPECT_TRUE(isDefaultRecord(bank.relativeAttitude(c.channel)));
        EXPECT_FALSE(bank.channelAttitude(c.channel, &out));
        EXPECT_FALSE(bank.applyHeadingOffsetDeg(c.channel, 1.0));
        EXPECT_FALSE(bank.channelReady(c.channel));
        EXPECT_FALSE(bank.headingCorrelationReady(c.channel));
        const zm::ChannelExtrinsic e = bank.channelExtrinsic(c.channel);
        EXPECT_EQ(e.valid, 0);
        EXPECT_TRUE(e.imu_R_ic.isIdentity() && e.Ric_tx.isIdentity() && e.R_att_rigid.isIdentity());
    }
    EXPECT_FALSE(bank.channelAttitude(kChannel, nullptr));
}

TEST(AttitudeBank, UnusableExtrinsicStopsTheFilterButKeepsTheTrackerFigures) {
    zm::AttitudeBank bank(kPeriodS);
    zm::ChannelExtrinsic e = imu_motion::skewedExtrinsic();
    e.valid = 0;
    bank.setChannelExtrinsic(kChannel, e);
    for (int i = 0; i < 30; ++i) {
        // Both modules get good samples, which leaves the cleared valid flag as the reason for
        // every default record.
        bank.updateTx(kLevelAtRest);
        EXPECT_TRUE(isDefaultRecord(bank.updateChannel(kChannel, imuOnly(kLevelAtRest))));
    }
    const zm::RelativeAttitude r = bank.relativeAttitude(kChannel);
    EXPECT_EQ(r.valid, 0);
    EXPECT_EQ(r.w, 1.0);
    EXPECT_FALSE(bank.applyHeadingOffsetDeg(kChannel, 5.0));
}

TEST(AttitudeBank, ResetClearsEstimatesAndKeepsExtrinsics) {
    zm::AttitudeBank bank(kPeriodS);
    bank.setChannelExtrinsic(kChannel, imu_motion::skewedExtrinsic());
    imu_motion::RigidPair pair(Eigen::Quaterniond::Identity(), kPeriodS);
    for (int i = 0; i < 100; ++i) {
        zm::ImuReading tx, ch;
        pair.step(imu_motion::wobbleRateDps(i, kPeriodS), tx, ch);
        bank.updateTx(tx);
        bank.updateChannel(kChannel, imuOnly(ch));
    }
    // Guards the checks after the reset: had the motion not moved the estimate, they would pass
    // without a reset doing anything.
    ASSERT_NE(bank.txAttitude(), zm::kIdentityQuat);
    bank.reset();
    EXPECT_FALSE(bank.hasTxAttitude());
    EXPECT_EQ(bank.txAttitude(), zm::kIdentityQuat);
    EXPECT_TRUE(isDefaultRecord(bank.relativeAttitude(kChannel)));
    EXPECT_EQ(bank.channelExtrinsic(kChannel).valid, 1);
    EXPECT_TRUE(bank.channelExtrinsic(kChannel).Ric_tx.isApprox(imu_motion::skewedExtrinsic().Ric_tx));
    // Fresh filters: the first level sample gives the identity attitude again.
    bank.updateTx(kLevelAtRest);
    // Works without setting the extrinsic again, since the reset kept it. Any tilt left over from
    // the wobble would show as a departure from identity.
    bank.updateChannel(kChannel, imuOnly(kLevelAtRest));
    EXPECT_TRUE(channelQuat(bank, kChannel).isApprox(zm::kIdentityQuat, 1e-12));
}

// A hand whose channel module starts 37.3 degrees off the transmitter's
// heading: the filters each take their own start as heading zero, so the
// bank's prediction is off by exactly that heading until it is turned.
class RigidHand : public ::testing::Test {
protected:
    static constexpr double kOffsetDeg = 37.3;

    void SetUp() override {
        // Has to come before the first step, as the channel update refuses to run without a usable
        // extrinsic. The still samples then let both filters start level, before any motion.
        bank.setChannelExtrinsic(kChannel, extrinsic);
        for (int i = 0; i < 60; ++i) step(Eigen::Vector3d::Zero());
    }

    void step(const Eigen::Vector3d& rateDps) {
        zm::ImuReading tx, ch;
        pair.step(rateDps, tx, ch);
        bank.updateTx(tx);
        last = bank.updateChannel(kChannel, imuOnly(ch));
    }

    // The sample counter runs on across calls, so wobble(300) followed by wobble(120) continues
    // one motion without a jump in rate. The still steps of SetUp do not advance it.
    void wobble(int samples) {
        for (int i = 0; i < samples; ++i) step(imu_motion::wobbleRateDps(sample++, kPeriodS));
    }

    // The coil attitude the magnetic solve would report now.
    zm::Quat magneticAttitude() const {
        // Built from the simulated attitudes, not from the bank's estimates, so it stays a fixed
        // reference when the bank's heading is turned.
        const zm::RelativeAttitude m =
            zm::imuRelativeAttitude(toQuat(pair.channelAttitude()), toQuat(pair.txAttitude()), extrinsic);
        return {m.x, m.y, m.z, m.w};
    }

    // Has the sign that applyHeadingOffsetDeg expects: passing the result straight to it brings
    // the channel into agreement.
    double yawDifference() const {
        return zm::yawDifferenceDeg(channelQuat(bank, kChannel), bank.txAttitude(), magneticAttitude(), extrinsic);
    }

    zm::ChannelExtrinsic extrinsic = imu_motion::skewedExtrinsic();
    zm::AttitudeBank bank{kPeriodS};
    // A mount that is a pure yaw leaves the two modules with a common z axis, so at a level start
    // gravity gives no hint of the 37.3 degrees.
    imu_motion::RigidPair pair{toEigen(imu_motion::yawQuat(kOffsetDeg)), kPeriodS};
    zm::RelativeAttitude last;
    int sample = 0;
};

TEST_F(RigidHand, YawDifferenceFindsTheHeadingOffsetAndTheTurnRemovesIt) {
    wobble(600);
    EXPECT_NEAR(yawDifference(), kOffsetDeg, 0.05);
    ASSERT_TRUE(bank.applyHeadingOffsetDeg(kChannel, yawDifference()));
    // One more step is needed because last still holds the result computed before the turn.
    wobble(1);
    EXPECT_LT(std::fabs(yawDifference()), 0.1);
    // The step's own result already holds the turned attitude.
    ASSERT_EQ(last.valid, 1);
    const zm::Quat predicted(last.x, last.y, last.z, last.w);
    // The dot product of two unit quaternions is the cosine of half the angle between them. For a
    // limit of 0.1 degrees that half is 0.05 degrees, or 0.1 * pi / 360 radians.
    EXPECT_GT(std::fabs(predicted.dot(magneticAttitude())), std::cos(0.1 * M_PI / 360.0));
}

TEST_F(RigidHand, HeadingTurnKeepsTheTilt) {
    wobble(300);
    const zm::Quat before = channelQuat(bank, kChannel);
    const struct {
        const char* name;
        double angleDeg;
        bool ok;
    } cases[] = {
        {"zero", 0.0, true},      {"small", 2.5, true},  {"large negative", -150.0, true},
        {"infinite", kInf, false}, {"NaN", kNaN, false},
    };
    // The turns add up, as start is read anew for each case: after 2.5 and -150 the heading is off
    // by -147.5 degrees. The infinite and NaN angles must leave that state as it is.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const zm::Quat start = channelQuat(bank, kChannel);
        ASSERT_EQ(bank.applyHeadingOffsetDeg(kChannel, c.angleDeg), c.ok);
        const zm::Quat after = channelQuat(bank, kChannel);
        EXPECT_TRUE(gravityInModule(after).isApprox(gravityInModule(start), 1e-12));
        const zm::Quat expected = c.ok ? toQuat(toEigen(imu_motion::yawQuat(c.angleDeg)) * toEigen(start)) : start;
        EXPECT_GT(std::fabs(after.dot(expected)), 1.0 - 1e-12);
    }
    EXPECT_TRUE(gravityInModule(channelQuat(bank, kChannel)).isApprox(gravityInModule(before), 1e-12));
    // The filter carries on from the turned state: still tracking the tilt.
    wobble(120);
    // Compares tilt and not the full attitude, because the heading was deliberately turned away
    // from the simulated one.
    EXPECT_TRUE(gravityInModule(channelQuat(bank, kChannel))
                    .isApprox(pair.channelAttitude().conjugate() * Eigen::Vector3d::UnitZ(), 1e-6));
}

TEST_F(RigidHand, RigidYawSearchFindsTheOffsetFromCollectedAttitudes) {
    std::vector<zm::Quat> tx, ch;
    for (int i = 0; i < 60; ++i) {
        wobble(10);
        // Both lists grow in the same pass, so equal indices describe the same instant. Samples
        // are taken 10 steps apart, which spreads the 60 pairs over 5 s of motion.
        tx.push_back(bank.txAttitude());
        ch.push_back(channelQuat(bank, kChannel));
    }
    // Starting from NaN makes the comparisons below fail if the search reports success without
    // writing its results.
    double yaw = kNaN, cost = kNaN;
    ASSERT_TRUE(zm::searchRigidYawOffset(tx, ch, extrinsic, &yaw, &cost));
    EXPECT_NEAR(yaw, kOffsetDeg, 0.1);
    EXPECT_LT(cost, 1e-3);
}

}  // namespace
