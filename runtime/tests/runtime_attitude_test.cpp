// The frame pipeline's use of the attitude bank: channel set-up hands each
// channel's extrinsic to the bank, and every frame steps the transmitter
// filter and the filters of the channels with an IMU.

#include <glovesim/invented_params.h>
#include <glovesim/stream_session.h>

#include "runtime_impl.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

namespace zm = zelora_magsensor;

TEST(RuntimeAttitude, FramesStepTheBankForChannelsWithAnImu) {
    zm::Runtime::Impl impl;
    impl.sharedReset(0, 120.0);
    impl.mlpTried = true;  // the predictor is not under test: no model search, no log file
    const struct {
        int channel;
        bool withImu;
    } channels[] = {{0, true}, {2, false}, {5, true}};
    for (const auto& c : channels) {
        zm::CalibParams p = glovesim::inventCalibParams(300 + c.channel);
        if (!c.withImu) {
            p.imu_R_ic.setZero();
            p.imu_R_ic_valid = 0;
        }
        impl.configureChannel(c.channel, p);
        const zm::ChannelExtrinsic e = impl.attitudeBank->channelExtrinsic(c.channel);
        EXPECT_EQ(e.valid, c.withImu ? 1 : 0) << c.channel;
        EXPECT_TRUE(e.R_att_rigid.isApprox(p.R_att_rigid)) << c.channel;
    }
    impl.initialised = true;

    zm::GloveFrame frame;
    frame.kind = 2;
    frame.hasImuBlock = 1;
    for (auto& raw : frame.imuBlock) raw = glovesim::imuRawAt(zm::kIdentityQuat, Eigen::Vector3d(0.0, 0.0, 20.0));
    for (int i = 0; i < 5; ++i) {
        frame.stampMs = 1000 + 8 * i;
        impl.prepareFrameImu(frame);
    }
    EXPECT_TRUE(impl.attitudeBank->hasTxAttitude());
    for (int c = 0; c < zm::kChannelCount; ++c) {
        const bool stepped = c == 0 || c == 5;
        const zm::RelativeAttitude& r = impl.relativeAttitudes[c];
        EXPECT_EQ(r.valid, stepped ? 1 : 0) << c;
        // Same gyro on both modules: the trackers see a gap no larger than the
        // channel's own static gyro bias correction (below 1 deg/s here).
        EXPECT_EQ(std::isnan(r.rateGapDps), !stepped) << c;
        if (stepped) {
            EXPECT_LT(r.rateGapDps, 1.0) << c;
        }
    }

    // A new set-up starts the filters afresh and keeps the extrinsics.
    impl.attitudeBank->reset();
    EXPECT_FALSE(impl.attitudeBank->hasTxAttitude());
    EXPECT_EQ(impl.attitudeBank->channelExtrinsic(0).valid, 1);
}

}  // namespace
