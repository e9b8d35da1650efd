#pragma once

// Public face of libarmfuse.so: the records that cross the library boundary
// and the facade class. Every record is a fixed little-endian byte layout
// that callers build and read without any other agreement, so each size is
// pinned below.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>

#define ARMFUSE_EXPORT __attribute__((visibility("default")))

static_assert(std::endian::native == std::endian::little,
              "the body library's records are little-endian byte layouts");

namespace qvx::protocol {

// One frame of the body tracking system. Positions in metres in the tracking
// system's frame.
struct TrackerPayload {
    // 19 floats. Entries 0-23 are body joints of the headset's full-body
    // estimate; 24-29 are the six motion trackers.
    struct Entry {
        float position[3];
        float rotation[4];     // x, y, z, w
        float valid_flags[2];  // motion trackers: valid when both are exactly 1.0
        float reserved[10];
    };
    std::uint32_t timestamp_ms;  // 0 or not increasing: the library stamps the frame
    Entry entries[30];
};

// One joint of a hand pose or of the motion frame.
struct JointRecord {
    float position[3];  // metres
    float rotation[4];  // w, x, y, z
};

// One hand pose: 22 joints (0-14 finger joints, 15 forearm node, 16 hand
// root, 17-21 finger tips).
struct ZeloraPayload {
    std::int32_t header;
    JointRecord joints[22];
};

#pragma pack(push, 1)

// One raw glove frame. The library reads bytes 0-217 only.
struct Glove2DataPayload {
    struct Node {
        std::int16_t rotation[4];  // w, x, y, z, each times 10000
        std::int16_t status;       // 1000..1999: valid
        std::int16_t reserved;
    };
    std::int32_t header;
    Node nodes[17];
    std::int16_t buttons[3];  // 1 means released
    std::int16_t stick_x;     // raw, centre 1650
    std::int16_t stick_y;     // raw, centre 1650
};

}  // namespace qvx::protocol

namespace qvx::velunt {

// Buttons and joystick of one glove as carried by the motion frame.
struct GloveControls {
    std::uint8_t buttons;  // bit 0 glove seen; bits 1-3 buttons pressed
    float stick_x;         // -1..1 after the dead zone
    float stick_y;         // -1..1 after the dead zone, up positive
};

}  // namespace qvx::velunt

namespace qvx::protocol {

// The library's output: one whole-body pose of 64 joints with both hands.
struct MotionFramePacket {
    std::uint16_t magic;  // 0x55AA
    std::uint16_t type;   // 0
    std::uint16_t length; // 1850, the bytes from timestamp_us to the end of reserved
    std::uint64_t timestamp_us;  // wall clock, microseconds since the Unix epoch
    JointRecord joints[64];
    velunt::GloveControls left_controls;
    velunt::GloveControls right_controls;
    std::uint8_t reserved[32];
    std::uint32_t crc;  // CRC-32 (reflected 0xEDB88320, initial 1, no final inversion) of bytes 0-1855
};

#pragma pack(pop)

static_assert(sizeof(TrackerPayload::Entry) == 76);
static_assert(sizeof(TrackerPayload) == 2284);
static_assert(sizeof(JointRecord) == 28);
static_assert(sizeof(ZeloraPayload) == 620);
static_assert(sizeof(Glove2DataPayload) == 218);
static_assert(offsetof(Glove2DataPayload, buttons) == 208);
static_assert(offsetof(Glove2DataPayload, stick_y) == 216);
static_assert(sizeof(velunt::GloveControls) == 9);
static_assert(sizeof(MotionFramePacket) == 1860);
static_assert(offsetof(MotionFramePacket, joints) == 14);
static_assert(offsetof(MotionFramePacket, left_controls) == 1806);
static_assert(offsetof(MotionFramePacket, crc) == 1856);

}  // namespace qvx::protocol

namespace qvx::mocap {

// Turns tracker frames and hand poses into motion frame packets. One object
// per caller thread; it reports no errors.
class ARMFUSE_EXPORT ArmfuseApi {
public:
    ArmfuseApi();
    ~ArmfuseApi();
    ArmfuseApi(const ArmfuseApi&) = delete;
    ArmfuseApi& operator=(const ArmfuseApi&) = delete;

    // Forgets everything, including the identified wrist trackers.
    void reset();
    void set_hmd_in_head(bool on);
    void set_tracker_pose(const protocol::TrackerPayload& frame);
    void set_left_glove_orientation(const protocol::Glove2DataPayload& frame);
    void set_right_glove_orientation(const protocol::Glove2DataPayload& frame);
    void set_left_zelora_frame(const protocol::ZeloraPayload& hand);
    void set_right_zelora_frame(const protocol::ZeloraPayload& hand);
    // The string comes from the library's own C++ runtime.
    std::string get_version() const;
    // Motion tracker numbers 0-5 of the wrists, -1 while unknown; true when both are known.
    bool get_wrist_tracker_indices(int& left, int& right) const;
    protocol::MotionFramePacket get_motion_frame();

    struct Impl;

private:
    Impl* impl_;
};

}  // namespace qvx::mocap
