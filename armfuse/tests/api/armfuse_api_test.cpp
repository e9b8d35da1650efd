// What a caller of libarmfuse.so sees: only the public header and the shared
// library.

#include "../tracker_script.h"

#include <qvx/mocap/armfuse_api.h>
#include <zelora_magsensor/crc32.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>

namespace {

using qvx::mocap::ArmfuseApi;
using qvx::protocol::MotionFramePacket;

// The CRC and the header are checked on the raw bytes, so the layout of the packet is tested along
// with its values.
const std::uint8_t* bytes(const MotionFramePacket& p) { return reinterpret_cast<const std::uint8_t*>(&p); }

std::uint64_t wallUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Header, length and a CRC that the glove link's routine reproduces.
void expectWellFormed(const MotionFramePacket& p) {
    EXPECT_EQ(bytes(p)[0], 0xAA);
    EXPECT_EQ(bytes(p)[1], 0x55);
    // Unary plus makes a copy, so the macros bind no reference to a packet field that may be
    // misaligned.
    EXPECT_EQ(+p.type, 0);
    EXPECT_EQ(+p.length, 1850);
    // The CRC starts from 1 and covers the 1856 bytes in front of the crc field, six more than the
    // length field states.
    EXPECT_EQ(zelora_magsensor::crc32(bytes(p), 1856, 1), +p.crc);
}

TEST(ArmfuseApi, PacketAfterConstructionHasHeaderZeroJointsAndValidCrc) {
    auto api = std::make_unique<ArmfuseApi>();
    // The two clock readings bracket the call, so the stamp must be wall time in microseconds,
    // taken while the packet is built.
    const std::uint64_t before = wallUs();
    const MotionFramePacket p = api->get_motion_frame();
    const std::uint64_t after = wallUs();
    expectWellFormed(p);
    EXPECT_GE(+p.timestamp_us, before);
    EXPECT_LE(+p.timestamp_us, after);
    const std::uint8_t* b = bytes(p);
    // The first 14 bytes hold the header fields and the time stamp, which are not zero.
    for (int i = 14; i < 1856; ++i) ASSERT_EQ(b[i], 0) << "byte " << i;
    // The usual CRC-32 (initial 0xFFFFFFFF, final inversion) is not the one used.
    EXPECT_NE(~zelora_magsensor::crc32(b, 1856, 0xFFFFFFFFu), +p.crc);
}

TEST(ArmfuseApi, WristIndicesUnknownUntilIdentifiedAndForgottenOnReset) {
    ArmfuseApi api;
    // Starting from 7 shows that a failed call still writes -1 to both.
    int left = 7, right = 7;
    EXPECT_FALSE(api.get_wrist_tracker_indices(left, right));
    EXPECT_EQ(left, -1);
    EXPECT_EQ(right, -1);

    const armfuse_test::TrackerScript script{2, 4};
    // Twelve frames are the minimum: one arms the identifier, one picks the candidates and ten
    // vote.
    for (int k = 0; k < 12; ++k) api.set_tracker_pose(script.frame(1000 + 8 * k, k));
    ASSERT_TRUE(api.get_wrist_tracker_indices(left, right));
    EXPECT_EQ(left, 2);
    EXPECT_EQ(right, 4);

    api.reset();
    EXPECT_FALSE(api.get_wrist_tracker_indices(left, right));
    EXPECT_EQ(left, -1);
    EXPECT_EQ(right, -1);
    expectWellFormed(api.get_motion_frame());
}

TEST(ArmfuseApi, HeadModeFramesFillTheBodyAndHandSlots) {
    ArmfuseApi api;
    api.set_hmd_in_head(true);
    const armfuse_test::TrackerScript script;
    qvx::protocol::ZeloraPayload hand;
    std::memset(&hand, 0, sizeof hand);
    // The other rotation components stay zero from the memset, so each joint has a unit
    // quaternion.
    for (int j = 0; j < 22; ++j) {
        hand.joints[j].position[1] = 0.01f * j;
        hand.joints[j].rotation[0] = 1.0f;
    }
    // Twenty frames leave eight spare after the earliest possible wrist decision.
    for (int k = 0; k < 20; ++k) {
        api.set_tracker_pose(script.frame(1000 + 8 * k, k));
        api.set_left_zelora_frame(hand);
        api.set_right_zelora_frame(hand);
    }
    const MotionFramePacket p = api.get_motion_frame();
    expectWellFormed(p);
    // Head (slot 0) from the headset's estimate, finger tips placed on the wrists.
    EXPECT_NE(+p.joints[0].position[2], 0.0f);
    // Joints are all zero after construction, so a nonzero component shows that the slot was
    // filled.
    EXPECT_NE(+p.joints[34].rotation[0], 0.0f);
    EXPECT_NE(+p.joints[63].rotation[0], 0.0f);
}

TEST(ArmfuseApi, VersionText) { EXPECT_EQ(ArmfuseApi().get_version(), "untagged_a61c8f38_dirty"); }

}  // namespace
