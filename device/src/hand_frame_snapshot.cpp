#include <zeq/hand_frame_snapshot.h>

#include <cstring>

namespace zeq {

HandFrameSnapshot::HandFrameSnapshot() {
    // Padding included, so that bytewise copies and comparisons of two
    // default snapshots agree.
    std::memset(static_cast<void*>(this), 0, sizeof *this);
    hand = 1;
    for (float& q : tipQuality) q = 1.0f;
    txAttitude[0] = 1.0f;
    forearmQuat[0] = 1.0f;
    coilRootQuat[0] = 1.0f;
}

}  // namespace zeq
