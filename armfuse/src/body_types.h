#pragma once

// Double-precision records of the body fusion. Quaternions are stored
// x, y, z, w; positions are metres in the library's frame (the tracking
// system's frame mirrored in y: +x forward, +y the body's left, +z up).

#include <array>
#include <cstdint>

#include <qvx/mocap/armfuse_api.h>

namespace qvx::velunt {

using Vec3 = std::array<double, 3>;
using Quat = std::array<double, 4>;  // x, y, z, w

constexpr Quat kIdentityQuat{0.0, 0.0, 0.0, 1.0};

struct BodyJoint {
    std::int32_t slot = 0;  // motion frame slot this joint feeds
    Vec3 position{};
    Quat rotation{};
};

// The arm solver's output joints have the body joints' shape.
using ArmJointPose = BodyJoint;

struct TrackerJoint {
    Vec3 position{};
    Quat rotation{};
    bool valid = false;
};

// Steers the wrist filter from the glove: hold still while the wearer grips.
struct GloveHoldHint {
    bool fine_hold = false;
    bool hold = false;
    bool fresh = false;  // the side's last glove payload is at most 100 ms old
};

}  // namespace qvx::velunt

namespace qvx::velunt {

#pragma pack(push, 1)
// The fused body pose handed to the motion frame assembly.
struct BodyFrameRecord {
    std::uint16_t magic;         // 0x55AA
    std::uint16_t type;          // 1
    std::uint16_t length;        // 676
    std::uint32_t timestamp_us;  // frame time stamp in ms times 1000, modulo 2^32
    protocol::JointRecord joints[24];  // body joint order, rotations w, x, y, z
    std::uint8_t unused[4];
};
#pragma pack(pop)
static_assert(sizeof(BodyFrameRecord) == 686);

}  // namespace qvx::velunt
