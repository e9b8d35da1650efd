#pragma once

// Assembly, framing and checksum of the motion frame packet.

#include "body_types.h"

#include <qvx/mocap/armfuse_api.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace qvx::mocap {

constexpr std::uint16_t kFrameMagic = 0x55AA;
constexpr std::uint16_t kMotionFrameType = 0;
constexpr std::size_t kMotionPayloadSize = 1850;

#pragma pack(push, 1)
// Bytes 6-1855 of the packet.
struct MotionPayload {
    std::uint64_t timestamp;
    protocol::JointRecord joints[64];
    velunt::GloveControls left_controls;
    velunt::GloveControls right_controls;
    std::uint8_t reserved[32];
};
#pragma pack(pop)
static_assert(sizeof(MotionPayload) == kMotionPayloadSize);

// Motion frame slot of body joint i (the tracker frame's entry order).
extern const std::array<int, 24> kMotionSlotOfBodyJoint;

struct HandJointSlot {
    int hand_joint;
    int left_slot;
    int right_slot;
};
// Where each hand joint goes; row 0 is the hand root.
extern const std::array<HandJointSlot, 21> kHandJointSlots;

// Body joints into their slots, then both hands placed on the wrists.
void buildMotionPayload(MotionPayload& payload, const velunt::BodyFrameRecord& body,
                        const protocol::ZeloraPayload& left, const protocol::ZeloraPayload& right);

// Moves one hand record onto the wrist slot of side 0 (left) or 1 (right).
void placeHandJoints(const protocol::ZeloraPayload& hand, int side, MotionPayload& payload);

// The packet record and its wire form, which hold the same bytes for a
// full-length payload.
struct FrameEncoder {
    protocol::MotionFramePacket packet;
    std::array<std::uint8_t, sizeof(protocol::MotionFramePacket)> wire;
    std::size_t wire_size = 0;
};

// The default packet: header of the motion frame, every other byte zero.
protocol::MotionFramePacket defaultMotionFramePacket();

// Frames `length` payload bytes; returns true on failure (null payload with a
// non-zero length, or a length above 1850).
bool encodeFrame(FrameEncoder& encoder, const std::uint8_t* payload, std::size_t length,
                 std::uint16_t type);

}  // namespace qvx::mocap
