// Channel configuration: what a slot becomes for each kind of parameter
// record, and the extrinsic it hands to the attitude bank.
#include "runtime_impl.h"

#include <glovesim/invented_params.h>

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace {

namespace zm = zelora_magsensor;

// One kind of channel: an edit to an invented record, the hand and ZUPT switch of the runtime, and
// the slot expected from them. imuReady and extrinsicValid are separate because a non-finite
// rotation spoils the extrinsic while the channel stays an IMU channel.
struct SlotCase {
    const char* name;
    std::function<void(zm::CalibParams&)> edit;
    std::int32_t hand;
    bool zuptOn;
    std::uint8_t imuReady;
    std::uint8_t extrinsicValid;
    std::uint8_t mirrorSide;  // for IMU channels
};

TEST(ChannelSlot, ConfigurationFollowsTheRecordAndTheRuntimeSwitches) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const SlotCase cases[] = {
        {"IMU channel, left hand", [](zm::CalibParams&) {}, 0, true, 1, 1, 1},
        {"IMU channel, right hand", [](zm::CalibParams&) {}, 1, true, 1, 1, 0},
        {"IMU channel, any other hand value is the left", [](zm::CalibParams&) {}, 2, false, 1, 1, 1},
        {"no imu_R_ic: magnetic-only",
         [](zm::CalibParams& p) {
             // Matrix and flag are cleared together, the same state the parser leaves when the
             // rotation line is too short.
             p.imu_R_ic.setZero();
             p.imu_R_ic_valid = 0;
         },
         0, true, 0, 0, 0},
        {"non-finite R_att_rigid", [nan](zm::CalibParams& p) { p.R_att_rigid(1, 2) = nan; }, 0, true, 1, 0, 1},
        {"non-finite Ric_tx", [inf](zm::CalibParams& p) { p.Ric_tx(0, 0) = inf; }, 1, true, 1, 0, 0},
        {"non-finite imu_R_ic", [nan](zm::CalibParams& p) { p.imu_R_ic(2, 2) = nan; }, 0, true, 1, 0, 1},
    };
    // The baseline for the magnetic-only case, whose settings must keep their default values.
    const zm::ChannelTrackerSettings defaults;
    for (const SlotCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new runtime per case, so no slot is configured before the one under test.
        zm::Runtime::Impl impl;
        // The switch and the hand are set before the channel is configured, because its settings
        // are derived from both at that point.
        impl.zuptEnabled = c.zuptOn;
        impl.sharedReset(c.hand, 120.0);
        zm::CalibParams p = glovesim::inventCalibParams(21);
        c.edit(p);
        impl.configureChannel(3, p);

        const zm::ChannelSlot& slot = impl.slots[3];
        EXPECT_EQ(slot.configured, 1);
        EXPECT_EQ(slot.imuReady, c.imuReady);
        // One NaN or infinity in any of the three rotations edited above is enough to mark the
        // extrinsic handed to the bank as invalid.
        EXPECT_EQ(impl.attitudeBank->channelExtrinsic(3).valid, c.extrinsicValid);
        const zm::ChannelTrackerSettings& s = slot.settings;
        if (c.imuReady) {
            EXPECT_EQ(s.autoReacquire, 1);
            EXPECT_EQ(s.reacquireCooldownFrames, 120);
            EXPECT_EQ(s.solveInterval, 25);
            EXPECT_EQ(s.decimateSolves, 1);
            EXPECT_EQ(s.hemisphereRule, 3);
            // Hand 1 gives side 0, while 0 and the unexpected value 2 both give side 1.
            EXPECT_EQ(s.mirrorSide, c.mirrorSide);
            EXPECT_EQ(s.zuptEnabled, c.zuptOn ? 1 : 0);
            // The tracker holds settings of its own, so the mirror side has to reach it as well as
            // the slot.
            EXPECT_EQ(slot.tracker.settings.mirrorSide, c.mirrorSide);
        } else {
            EXPECT_EQ(s.autoReacquire, defaults.autoReacquire);
            EXPECT_EQ(s.solveInterval, defaults.solveInterval);
            EXPECT_EQ(s.hemisphereRule, defaults.hemisphereRule);
            EXPECT_EQ(s.mirrorSide, defaults.mirrorSide);
        }
        // Configuring channel 3 must leave its neighbours unconfigured.
        for (int other = 0; other < zm::kChannelCount; ++other) {
            if (other != 3) {
                EXPECT_EQ(impl.slots[other].configured, 0) << other;
            }
        }
    }
}

// Configuring a channel again starts it from nothing: no warm-up entries
// and no remembered pose survive.
TEST(ChannelSlot, ReconfiguringStartsTheChannelAfresh) {
    zm::Runtime::Impl impl;
    impl.sharedReset(0, 120.0);
    const zm::CalibParams p = glovesim::inventCalibParams(22);
    impl.configureChannel(3, p);
    // The reference is taken once and used after the second configuration too, so the slot has to
    // be reset in place.
    zm::ChannelSlot& slot = impl.slots[3];
    // Twelve pushes into a buffer of ten discard entries 0 and 1, which leaves 2 at the front.
    for (std::uint32_t i = 0; i < 12; ++i) {
        zm::pushWarmup(slot.warmupMag, zm::CoilMeasurement{});
        zm::pushWarmup(slot.warmupStamps, i);
    }
    EXPECT_EQ(slot.warmupMag.size(), zm::ChannelSlot::kWarmupFrames);
    EXPECT_EQ(slot.warmupStamps.front(), 2u);  // the ten newest, oldest first
    // Stands in for a channel that has been running: a remembered pose and a disturbance that the
    // second configuration must wipe.
    slot.lastGood.valid = 1;
    slot.disturbed = 1;

    impl.configureChannel(3, p);
    EXPECT_TRUE(slot.warmupMag.empty());
    EXPECT_TRUE(slot.warmupStamps.empty());
    EXPECT_EQ(slot.lastGood.valid, 0);
    EXPECT_EQ(slot.disturbed, 0);
    // Starting afresh also repeats the set-up, so the channel is ready for its IMU again.
    EXPECT_EQ(slot.imuReady, 1);
}

}  // namespace
