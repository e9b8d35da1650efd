#pragma once

// Forward kinematics of one inertial data glove: node rotations of a raw
// glove frame placed on a fixed 22-joint hand skeleton, optionally
// re-expressed in the forearm node's frame. Single precision, metres.

#include "float_math.h"

#include <qvx/mocap/armfuse_api.h>

#include <array>
#include <cstdint>

namespace qvx::mocap {

struct GloveJoint {
    std::int32_t id = 0;
    std::int32_t parent = 0;  // -1 for the root
    Vec3f offset;             // bone from the parent joint, in the parent's frame
    Vec3f position;
    Quatf rotation;
    Quatf local_rotation;
    bool valid = false;
};

constexpr int kGloveJointCount = 22;
constexpr int kForearmJoint = 15;
constexpr int kHandRootJoint = 16;

// A node is valid when its status lies in 1000..1999.
bool gloveNodeValid(std::int16_t status);

class GloveKinematics {
public:
    // side 0: left hand, any other value: right hand.
    void init(std::int32_t side);
    bool setOrientations(const protocol::Glove2DataPayload& frame);
    void solveForwardKinematics();
    // Re-expresses the pose in the forearm node's frame with the hand root at
    // the origin; at most once per frame and only with a valid forearm node.
    void applyForearmFrame();
    protocol::ZeloraPayload handFrame() const;
    Quatf wristNodeRotation() const { return joints_[kHandRootJoint].local_rotation; }
    const std::array<GloveJoint, kGloveJointCount>& joints() const { return joints_; }

private:
    std::int32_t side_ = 0;
    std::array<GloveJoint, kGloveJointCount> joints_{};
    bool reExpressed_ = false;
    std::int32_t header_ = 0;
};

}  // namespace qvx::mocap
