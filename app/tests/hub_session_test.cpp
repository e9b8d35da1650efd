// The frame hub behind a live session on a simulated glove: the forearm
// hint reads the hand's buffer only once the hand has a worker and a frame.

#include "controller_test_support.h"

#include <zeq/app_controller.h>

#include <glovesim/pty_glove.h>
#include <glovesim/simulated_hand.h>

#include <gtest/gtest.h>

namespace {

using apptest::pumpUntil;
using apptest::ScopedAppEnvironment;
using zeq::AppController;
using zeq::HandFrameSnapshot;

// Setting a glove up takes about 1.5 s; a sanitizer build is much slower.
constexpr int kStreamWaitMs = 30000;

TEST(HubSession, ForearmHintFollowsTheNewestFrameOfAStreamingHand) {
    ScopedAppEnvironment env;
    qunsetenv("ZEQ_SKIP_IK");
    const glovesim::HandParams params = glovesim::inventHandParams(41);
    glovesim::PtyGlove glove(glovesim::simulatedGloveParams(params, /*hand=*/1, 41));
    glove.setStreamSource(glovesim::handMotionSource(params));
    ASSERT_TRUE(glove.start());

    AppController controller;
    apptest::FakeVizSink sink;
    controller.attachVizSink(&sink);
    ASSERT_TRUE(controller.login(QStringLiteral("hub"), nullptr));
    controller.setHandTopology(0);
    controller.setLeftPort(QString::fromStdString(glove.portPath()));
    controller.startSession();

    // Until the glove names its hand the worker counts as its slot's hand.
    ASSERT_TRUE(controller.isHandActive(zeq::LeftHand));
    ASSERT_EQ(controller.frameBuffers()[0].sequence.load(), 0u);
    EXPECT_FALSE(controller.isForearmMissing(zeq::LeftHand)) << "no frame yet";

    ASSERT_TRUE(pumpUntil([&] { return controller.frameBuffers()[1].sequence.load() > 5; },
                          kStreamWaitMs));
    ASSERT_TRUE(controller.isHandActive(zeq::RightHand));
    EXPECT_EQ(controller.frameBuffers()[0].sequence.load(), 0u);
    EXPECT_GT(sink.repaints.load(), 0);

    // The glove keeps streaming: compare against the frame that was newest
    // just before and just after the question, and accept either.
    HandFrameSnapshot before;
    HandFrameSnapshot after;
    ASSERT_TRUE(controller.frameBuffers()[1].read(&before).ok);
    const bool missing = controller.isForearmMissing(zeq::RightHand);
    ASSERT_TRUE(controller.frameBuffers()[1].read(&after).ok);
    const auto expected = [](const HandFrameSnapshot& s) { return s.ikValid && !s.forearmValid; };
    EXPECT_TRUE(missing == expected(before) || missing == expected(after));
    EXPECT_FALSE(controller.isForearmMissing(zeq::LeftHand));

    controller.stopSession();
    controller.attachVizSink(nullptr);
}

}  // namespace
