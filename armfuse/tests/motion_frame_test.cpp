/*
 * Tests the last stage before sending: framing a payload with header and CRC, placing hand joints
 * on the wrists, and assembling the motion payload from body and hands. The placement tests write
 * a wrist into a cleared payload, run placeHandJoints for one side and read back the slots. Slots
 * 9 and 38 hold the left and right wrist, 10 and 39 the hand joints. Joints are copied in and out
 * whole, since their fields sit inside a packed struct.
 */
#include "armfuse_crc.h"
#include "motion_frame.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace {

using qvx::mocap::FrameEncoder;
using qvx::mocap::MotionPayload;
using qvx::protocol::JointRecord;
using qvx::protocol::ZeloraPayload;

const std::uint8_t* bytes(const void* p) { return static_cast<const std::uint8_t*>(p); }

TEST(EncodeFrame, CrcWithInitialOneOverHeaderAndPayload) {
    std::uint8_t payload[1850];
    // Multiplying by 7 keeps 256 consecutive bytes distinct, so shifted or swapped bytes would be
    // noticed.
    for (int i = 0; i < 1850; ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
    FrameEncoder enc;
    ASSERT_FALSE(qvx::mocap::encodeFrame(enc, payload, 1850, 0));
    // 6 header bytes + 1850 payload bytes + 4 CRC bytes. At full length the packet struct and the
    // wire bytes coincide.
    EXPECT_EQ(enc.wire_size, 1860u);
    EXPECT_EQ(std::memcmp(enc.wire.data(), &enc.packet, 1860), 0);
    EXPECT_EQ(+enc.packet.crc, qvx::mocap::crc32(bytes(&enc.packet), 1856, 1));
    // Guards against the common CRC-32 convention, which starts from all ones and inverts the
    // result.
    EXPECT_NE(+enc.packet.crc, ~qvx::mocap::crc32(bytes(&enc.packet), 1856, 0xFFFFFFFFu));
    // The CRC goes out low byte first, directly behind the payload.
    EXPECT_EQ(enc.wire[1856], +enc.packet.crc & 0xFF);
}

TEST(EncodeFrame, LengthLimitsAndNullPayload) {
    std::uint8_t payload[1851] = {};
    FrameEncoder enc;
    // encodeFrame reports failure as true. One byte over the limit is refused, and so is a null
    // payload with a nonzero length, whereas null with length 0 makes a valid empty frame.
    EXPECT_TRUE(qvx::mocap::encodeFrame(enc, payload, 1851, 0));
    EXPECT_TRUE(qvx::mocap::encodeFrame(enc, nullptr, 4, 0));

    ASSERT_FALSE(qvx::mocap::encodeFrame(enc, nullptr, 0, 3));
    // With no payload the CRC follows the header at once: 6 + 4 bytes.
    EXPECT_EQ(enc.wire_size, 10u);
    EXPECT_EQ(+enc.packet.magic, 0x55AA);
    EXPECT_EQ(+enc.packet.type, 3);
    EXPECT_EQ(+enc.packet.length, 0);
    const std::uint8_t header[6] = {0xAA, 0x55, 3, 0, 0, 0};
    EXPECT_EQ(std::memcmp(enc.wire.data(), header, 6), 0);
    EXPECT_EQ(+enc.packet.crc, qvx::mocap::crc32(header, 6, 1));
}

ZeloraPayload handAt(float x, float y, float z) {
    ZeloraPayload h;
    std::memset(&h, 0, sizeof h);
    for (JointRecord& j : h.joints) {
        j.position[0] = x;
        j.position[1] = y;
        j.position[2] = z;
        j.rotation[0] = 1.0f;
    }
    return h;
}

void setJoint(MotionPayload& p, int slot, const float pos[3], const float rot[4]) {
    JointRecord j;
    std::memcpy(j.position, pos, sizeof j.position);
    std::memcpy(j.rotation, rot, sizeof j.rotation);
    p.joints[slot] = j;
}

TEST(PlaceHandJoints, HandCollapsedOnItsRootLandsOnTheWrist) {
    MotionPayload p;
    std::memset(&p, 0, sizeof p);
    const float wristPos[3] = {0.3f, 0.2f, 1.1f};
    const float wristRot[4] = {0.0f, 0.0f, 0.0f, 2.0f};  // normalised before use
    setJoint(p, 9, wristPos, wristRot);
    // Only offsets from the hand's root matter. With the joints all at (5, 6, 7) each offset is
    // zero, so they land on the wrist.
    qvx::mocap::placeHandJoints(handAt(5.0f, 6.0f, 7.0f), 0, p);
    for (int slot : {10, 15, 20, 23, 34}) {
        const JointRecord j = p.joints[slot];
        for (int a = 0; a < 3; ++a) EXPECT_FLOAT_EQ(j.position[a], wristPos[a]) << slot;
        EXPECT_FLOAT_EQ(j.rotation[3], 1.0f) << slot;  // z of the normalised wrist rotation
    }
    const JointRecord wrist = p.joints[9];
    EXPECT_FLOAT_EQ(wrist.position[0], 0.3f);
    // The normalised rotation is also written back to the wrist slot: 2 becomes 1.
    EXPECT_FLOAT_EQ(wrist.rotation[3], 1.0f);
    EXPECT_EQ(+p.joints[39].position[0], 0.0f);  // the right side is untouched
}

TEST(PlaceHandJoints, ZeroWristRotationIsUsedAsIs) {
    MotionPayload p;
    std::memset(&p, 0, sizeof p);
    const float wristPos[3] = {1.0f, 2.0f, 3.0f};
    const float zero[4] = {0, 0, 0, 0};
    setJoint(p, 38, wristPos, zero);
    ZeloraPayload hand = handAt(0.0f, 0.0f, 0.0f);
    hand.joints[17].position[1] = -0.1f;  // thumb tip
    qvx::mocap::placeHandJoints(hand, 1, p);
    const JointRecord tip = p.joints[47];
    EXPECT_FLOAT_EQ(tip.position[0], 1.0f);
    // The zero quaternion leaves the offset unturned, 2.0 - 0.1 = 1.9, but multiplying by it makes
    // the joint rotations zero as well.
    EXPECT_FLOAT_EQ(tip.position[1], 1.9f);
    EXPECT_FLOAT_EQ(tip.position[2], 3.0f);
    for (float c : tip.rotation) EXPECT_EQ(c, 0.0f);
}

TEST(PlaceHandJoints, TurnedWristRotatesOffsetsAndComposesRotations) {
    MotionPayload p;
    std::memset(&p, 0, sizeof p);
    const float s = std::sqrt(0.5f);
    const float wristPos[3] = {0.0f, 0.0f, 1.0f};
    const float turn90z[4] = {s, 0.0f, 0.0f, s};
    setJoint(p, 9, wristPos, turn90z);
    ZeloraPayload hand = handAt(0.0f, 0.0f, 0.0f);
    hand.joints[6].position[0] = 0.1f;  // middle near, 10 cm along x from the root
    qvx::mocap::placeHandJoints(hand, 0, p);
    const JointRecord middle = p.joints[23];
    EXPECT_NEAR(middle.position[0], 0.0f, 1e-6);
    // A quarter turn about z takes the offset (0.1, 0, 0) to (0, 0.1, 0); adding the wrist at (0,
    // 0, 1) gives (0, 0.1, 1).
    EXPECT_NEAR(middle.position[1], 0.1f, 1e-6);
    EXPECT_NEAR(middle.position[2], 1.0f, 1e-6);
    // The hand joint moves to the middle finger's knuckle, the wrist keeps its place.
    const JointRecord handJoint = p.joints[10];
    EXPECT_NEAR(handJoint.position[1], 0.1f, 1e-6);
    const JointRecord wrist = p.joints[9];
    EXPECT_FLOAT_EQ(wrist.position[2], 1.0f);
    EXPECT_NEAR(wrist.rotation[0], s, 1e-6);
    EXPECT_NEAR(wrist.rotation[3], s, 1e-6);
}

TEST(BuildMotionPayload, BodyJointsGoToTheirSlots) {
    qvx::velunt::BodyFrameRecord body;
    std::memset(&body, 0, sizeof body);
    body.timestamp_us = 123000;
    for (int i = 0; i < 24; ++i) {
        // The x coordinate carries the body joint's index, so a joint in the wrong slot identifies
        // itself.
        JointRecord j{{float(i), 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f, 0.0f}};
        body.joints[i] = j;
    }
    // Not cleared here, unlike in the placement tests: buildMotionPayload has to set the reserved
    // bytes and the controls itself.
    MotionPayload p;
    qvx::mocap::buildMotionPayload(p, body, handAt(0, 0, 0), handAt(0, 0, 0));
    EXPECT_EQ(+p.timestamp, 123000u);
    for (int i = 0; i < 24; ++i) {
        const int slot = qvx::mocap::kMotionSlotOfBodyJoint[i];
        // The wrist slots are not skipped, because the placement leaves the wrist's position
        // alone.
        if (slot == 10 || slot == 39) continue;  // hand joints are replaced by the hand placement
        EXPECT_EQ(+p.joints[slot].position[0], float(i)) << i;
    }
    for (std::uint8_t b : p.reserved) EXPECT_EQ(b, 0);
    EXPECT_EQ(+p.left_controls.buttons, 0);
}

}  // namespace
