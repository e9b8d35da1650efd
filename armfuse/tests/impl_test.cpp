/*
 * Drives the implementation object through its setters for gloves, tracked hands and tracker
 * poses, and checks the hold hints and motion packets that come out. Time comes from FakeClock
 * where a test depends on it, so glove age and packet stamps are exact. Setters store their result
 * in the object and motionFrame packs the current state, so it can be called repeatedly without
 * new input. The last test feeds broken values through these setters and checks the packet framing
 * after each step.
 */
#include "armfuse_crc.h"
#include "armfuse_impl.h"
#include "fake_clock.h"
#include "tracker_script.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace {

using qvx::mocap::ArmfuseApi;
using qvx::protocol::Glove2DataPayload;
using qvx::protocol::MotionFramePacket;

// A glove at rest: identity rotations, stick at 1650. The forearm status is a parameter because
// the hold hints depend on it.
Glove2DataPayload restGlove(std::int16_t forearmStatus = 1500) {
    Glove2DataPayload g;
    std::memset(&g, 0, sizeof g);
    for (auto& n : g.nodes) {
        n.rotation[0] = 10000;
        n.status = 1500;
    }
    g.nodes[15].status = forearmStatus;
    g.buttons[0] = g.buttons[1] = g.buttons[2] = 1;
    g.stick_x = g.stick_y = 1650;
    return g;
}

void expectWellFormed(const MotionFramePacket& p) {
    // The unary plus makes a temporary copy. EXPECT_EQ takes its arguments by reference, and a
    // reference cannot bind to a packed field.
    EXPECT_EQ(+p.magic, 0x55AA);
    EXPECT_EQ(+p.type, 0);
    EXPECT_EQ(+p.length, 1850);
    // The CRC covers the 6 header bytes and the 1850 payload bytes, and starts from 1.
    EXPECT_EQ(+p.crc, qvx::mocap::crc32(reinterpret_cast<const std::uint8_t*>(&p), 1856, 1));
}

TEST(GloveHint, FreshForAtMostOneHundredMilliseconds) {
    struct Case {
        std::int64_t ageMs;
        bool fresh;
    };
    for (const Case& c : {Case{90, true}, Case{100, true}, Case{101, false}, Case{150, false}}) {
        // Declared before the implementation, which takes it by reference, so that it is destroyed
        // after it.
        armfuse_test::FakeClock clock;
        ArmfuseApi::Impl impl(clock);
        EXPECT_FALSE(impl.holdHints()[0].fresh);  // no glove seen yet
        impl.setGloveOrientation(0, restGlove(1110));
        clock.advanceMs(c.ageMs);
        const auto hints = impl.holdHints();
        EXPECT_EQ(hints[0].fresh, c.fresh) << c.ageMs;
        // The hold flags keep their last value after the hint has gone stale, so a reader has to
        // look at `fresh` as well. Exactly 100 ms still counts as fresh, 101 ms does not.
        EXPECT_TRUE(hints[0].hold);
        EXPECT_TRUE(hints[0].fine_hold);
        EXPECT_FALSE(hints[1].fresh);
    }
}

TEST(MotionFrame, WallClockStampAndGloveControls) {
    armfuse_test::FakeClock clock;
    ArmfuseApi::Impl impl(clock);
    Glove2DataPayload g = restGlove();
    g.buttons[1] = 0;
    g.stick_x = 3300;
    impl.setGloveOrientation(1, g);
    const MotionFramePacket p = impl.motionFrame();
    expectWellFormed(p);
    EXPECT_EQ(+p.timestamp_us, std::uint64_t(clock.wall_us));
    EXPECT_EQ(+p.left_controls.buttons, 0);
    EXPECT_EQ(+p.right_controls.buttons, 0x09);
    // Twice the rest value of 1650 arrives as exactly 1.0. The left controls stay at zero because
    // only the right glove has reported.
    EXPECT_EQ(+p.right_controls.stick_x, 1.0f);
    clock.advanceMs(5);
    const MotionFramePacket q = impl.motionFrame();
    EXPECT_EQ(+q.timestamp_us, +p.timestamp_us + 5000);
    // Only the stamp moves on between the two packets; building one does not change the joints.
    EXPECT_EQ(std::memcmp(p.joints, q.joints, sizeof p.joints), 0);
}

TEST(MotionFrame, InitialHandsAreTheRestSkeleton) {
    ArmfuseApi::Impl impl;
    EXPECT_EQ(impl.left_hand.header, 0);
    EXPECT_NEAR(impl.left_hand.joints[17].position[1], 0.108735f, 1e-6);
    EXPECT_NEAR(impl.right_hand.joints[17].position[1], -0.108735f, 1e-6);
}

TEST(MotionFrame, LastHandWriterWins) {
    ArmfuseApi::Impl impl;
    qvx::protocol::ZeloraPayload hand;
    std::memset(&hand, 0, sizeof hand);
    hand.header = 77;
    impl.setZeloraFrame(0, hand);
    EXPECT_EQ(impl.left_hand.header, 77);
    // Hand frames do not count as glove data, so they cannot make a hold hint fresh.
    EXPECT_FALSE(impl.left_hint.glove_seen);
    Glove2DataPayload g = restGlove();
    g.header = 12;
    impl.setGloveOrientation(0, g);
    EXPECT_EQ(impl.left_hand.header, 12);
    EXPECT_EQ(impl.right_hand.header, 0);
}

// Every kind of bad input at every stage: no crash, no sanitizer report, and
// every packet keeps its header, length and CRC.
TEST(BadInput, PacketsStayWellFormed) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float huge = std::numeric_limits<float>::max();
    const float values[] = {nan, inf, -inf, huge, -huge, 0.0f};
    for (bool head : {true, false}) {
        armfuse_test::FakeClock clock;
        ArmfuseApi::Impl impl(clock);
        impl.setHmdInHead(head);
        const armfuse_test::TrackerScript script;
        std::uint32_t t = 100;
        for (int k = 0; k < 14; ++k, t += 8) impl.setTrackerPose(script.frame(t, k));
        // The script must get this far first, or the bad values below would not meet an
        // implementation that is already running.
        ASSERT_TRUE(impl.ready);
        // The object is kept across the values, so each meets whatever state the previous ones
        // left. Squaring the largest float overflows to infinity, and a zero quaternion has no
        // length to normalise by.
        for (float v : values) {
            for (int entry : {9, 20, 24, 27, 29}) {
                auto p = script.frame(t += 8, 3);
                for (float& f : p.entries[entry].position) f = v;
                for (float& f : p.entries[entry].rotation) f = v;
                impl.setTrackerPose(p);
                expectWellFormed(impl.motionFrame());
            }
            qvx::protocol::ZeloraPayload hand;
            for (auto& j : hand.joints) {
                for (float& f : j.position) f = v;
                for (float& f : j.rotation) f = v;
            }
            hand.header = -1;
            impl.setZeloraFrame(0, hand);
            // A good tracker frame follows the bad hand, so the hand is combined with valid arm
            // input.
            impl.setTrackerPose(script.frame(t += 8, 4));
            expectWellFormed(impl.motionFrame());
        }
        // Negating -32768 does not fit into 16 bits, which makes it a case of its own beside the
        // largest value.
        for (std::int16_t s : {std::int16_t(-32768), std::int16_t(32767), std::int16_t(0)}) {
            Glove2DataPayload g;
            std::memset(&g, 0, sizeof g);
            for (auto& n : g.nodes) {
                for (auto& c : n.rotation) c = s;
                n.status = s;
            }
            for (auto& b : g.buttons) b = s;
            g.stick_x = g.stick_y = s;
            impl.setGloveOrientation(0, g);
            impl.setGloveOrientation(1, g);
            // The first argument drops back to 0 after the rising t of the earlier frames.
            impl.setTrackerPose(script.frame(0, 5));
            expectWellFormed(impl.motionFrame());
        }
        // Everything coinciding, and an all-zero frame.
        qvx::protocol::TrackerPayload zero;
        std::memset(&zero, 0, sizeof zero);
        impl.setTrackerPose(zero);
        expectWellFormed(impl.motionFrame());
    }
}

}  // namespace
