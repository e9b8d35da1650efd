/*
 * Turns a tracker payload into body joints and motion trackers in the library's frame, and finds
 * the two wrist trackers among them. ingestTrackers() decodes, drops degenerate frames, feeds the
 * wrist identifier and, once that has decided, rewrites the pelvis and wrist rotations in place.
 * Decoding must come first in each frame, because the rewrite is not repeatable on its own output.
 */
#include "armfuse_impl.h"

#include "body_math.h"

namespace qvx::mocap {

using velunt::Quat;

namespace {

constexpr int kBodyEntryCount = 24;
constexpr int kLeftWristEntry = 20;
constexpr int kRightWristEntry = 21;

// The library's frame is the tracking system's frame mirrored in y.
Quat mirrorY(const Quat& q) { return {-q[0], q[1], -q[2], q[3]}; }

constexpr double kHalfSqrt2 = 0.7071067811865476;
// Tracker mounting on each wrist, then the solver's forearm convention.
constexpr Quat kLeftMount{-0.5, 0.5, -0.5, 0.5};
constexpr Quat kRightMount{0.5, 0.5, 0.5, 0.5};
// In x, y, z, w order this is a turn of -90° about y.
constexpr Quat kForearmConvention{0.0, -kHalfSqrt2, 0.0, kHalfSqrt2};

template <typename Joint>
bool coincide(const Joint& a, const Joint& b) {
    // One exact match is enough, so equal rotations count even when the positions differ.
    return a.position == b.position || a.rotation == b.rotation;
}

}  // namespace

void ArmfuseApi::Impl::resetTrackerState() {
    left_wrist = nullptr;
    right_wrist = nullptr;
    wrist_identifier = velunt::WristIdentifier{};
    // The fresh identifier has to find the wrists again, so the pointers must be cleared with it
    // or ingestTrackers() would keep the old pair.
    for (int i = 0; i < kBodyEntryCount; ++i) body_joints[i].slot = kMotionSlotOfBodyJoint[i];
}

bool ArmfuseApi::Impl::ingestTrackers(const protocol::TrackerPayload& frame) {
    decodeTrackers(frame);
    // A degenerate frame does not reach the identifier, so it neither advances its state nor
    // counts as a vote.
    if (trackerFrameDegenerate()) return false;
    wrist_identifier.step(motion_trackers, body_joints);
    if (!wrist_identifier.identified) return false;
    if (left_wrist == nullptr || right_wrist == nullptr) {
        // The pointers refer to elements of motion_trackers, so they see each newly decoded frame
        // without being set again.
        left_wrist = &motion_trackers[wrist_identifier.left_index];
        right_wrist = &motion_trackers[wrist_identifier.right_index];
    }
    orientWristTrackers();
    return true;
}

void ArmfuseApi::Impl::decodeTrackers(const protocol::TrackerPayload& frame) {
    for (int i = 0; i < kBodyEntryCount; ++i) {
        const protocol::TrackerPayload::Entry& e = frame.entries[i];
        velunt::BodyJoint& j = body_joints[i];
        j.position = {e.position[0], -double(e.position[1]), e.position[2]};
        j.rotation = {-double(e.rotation[0]), e.rotation[1], -double(e.rotation[2]), e.rotation[3]};
    }
    for (int k = 0; k < 6; ++k) {
        const protocol::TrackerPayload::Entry& e = frame.entries[kBodyEntryCount + k];
        velunt::TrackerJoint& t = motion_trackers[k];
        t.position = {e.position[0], -double(e.position[1]), e.position[2]};
        // Rotations stay unmirrored here, because the wrist mounting has to be applied before the
        // mirror in orientWristTrackers().
        t.rotation = {e.rotation[0], e.rotation[1], e.rotation[2], e.rotation[3]};
        t.valid = e.valid_flags[0] == 1.0f && e.valid_flags[1] == 1.0f;
    }
}

bool ArmfuseApi::Impl::trackerFrameDegenerate() const {
    // Coinciding trackers mean the tracking system is not reporting them.
    if (coincide(body_joints[kLeftWristEntry], body_joints[kRightWristEntry])) return true;
    for (int a = 0; a < 6; ++a)
        for (int b = a + 1; b < 6; ++b)
            if (coincide(motion_trackers[a], motion_trackers[b])) return true;
    return false;
}

void ArmfuseApi::Impl::orientWristTrackers() {
    Quat& pelvis = motion_trackers[0].rotation;
    pelvis = velunt::qnormalized(mirrorY(pelvis));
    // The order matters: mounting in the tracker's own frame, then the mirror, then the forearm
    // convention.
    left_wrist->rotation = velunt::qmul(mirrorY(velunt::qmul(left_wrist->rotation, kLeftMount)), kForearmConvention);
    right_wrist->rotation = velunt::qmul(mirrorY(velunt::qmul(right_wrist->rotation, kRightMount)), kForearmConvention);
}

}  // namespace qvx::mocap
