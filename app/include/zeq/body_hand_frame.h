#pragma once

// A hand frame as the body library takes it: the 21 IK joints and the
// forearm moved into the body library's axes and made relative to the
// forearm, laid out in its hand-block slot order. Pure single-precision
// arithmetic, no allocation.

#include <zeq/body_types.h>
#include <zeq/hand_frame_snapshot.h>

namespace zeq {

using BodyHandRecord = BodyHandBlock::Record;

// Fills `block` from the snapshot's IK joints and forearm pose (identity at
// the origin when the forearm is not valid). Always true.
bool bodyHandBlockFromSnapshot(const HandFrameSnapshot& snap, BodyHandBlock& block);

// hand 0 left, any other value right. out[0] is the forearm itself,
// out[k + 1] joint k.
void handJointsToBodyFrame(int hand, const BodyHandRecord joints[21], const BodyHandRecord& forearm,
                           BodyHandRecord out[22]);

// Replaces the quaternion (w, x, y, z) by that of M·R·Mᵀ; m is M row by row.
// A result that is not finite or has no length becomes the identity.
void conjugateRotation(float& w, float& x, float& y, float& z, const float m[9]);

}  // namespace zeq
