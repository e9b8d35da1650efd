#pragma once

// The state behind one ArmfuseApi facade and the per-frame fusion pipeline:
// tracker decoding and wrist identification, pose filters, arm solver, body
// frame and motion frame.

#include "arm_inverse_kinematics.h"
#include "armfuse_clock.h"
#include "body_types.h"
#include "glove_kinematics.h"
#include "motion_frame.h"
#include "pose_filter.h"
#include "wrist_identifier.h"

#include <qvx/mocap/armfuse_api.h>

#include <array>
#include <cstdint>

namespace qvx::mocap {

// Rate-limited return of one arm to the solver's output after its wrist
// tracker was lost, so that the arm does not jump: each joint turns at most
// 2° per frame until all three have caught up.
void blendArm(const std::array<velunt::ArmJointPose, 3>& solved, const velunt::TrackerJoint& wrist,
              bool& pending, std::array<velunt::ArmJointPose, 3>& arm);

struct __attribute__((visibility("hidden"))) ArmfuseApi::Impl {
    // Builds a fresh state. The clock is not owned and must outlive the state.
    explicit Impl(const ArmfuseClock& clock = systemClock());
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // Facade operations.
    void setTrackerPose(const protocol::TrackerPayload& frame);
    void setGloveOrientation(int side, const protocol::Glove2DataPayload& frame);
    void setZeloraFrame(int side, const protocol::ZeloraPayload& hand);
    bool wristTrackerIndices(int& left, int& right) const;
    protocol::MotionFramePacket motionFrame() const;

    // Frame time stamp repair: a missing or non-increasing stamp becomes the
    // monotonic milliseconds since this state was created, or the previous
    // stamp + 1 when that is not later.
    std::uint32_t repairTimestamp(std::uint32_t timestampMs);
    // The hold hints of both sides as of now (index 0 left, 1 right).
    std::array<velunt::GloveHoldHint, 2> holdHints() const;

    // Pipeline.
    void resetPipeline();
    void setHmdInHead(bool on);
    void update(const protocol::TrackerPayload& frame, const velunt::GloveHoldHint& left,
                const velunt::GloveHoldHint& right);
    void writeBodyFrame(std::uint32_t timestampMs);

    // Tracker decoding and wrist identification. ingestTrackers returns true
    // when the frame may be fused: wrists identified and the frame not degenerate.
    void resetTrackerState();
    bool ingestTrackers(const protocol::TrackerPayload& frame);
    void decodeTrackers(const protocol::TrackerPayload& frame);
    bool trackerFrameDegenerate() const;
    void orientWristTrackers();

    std::array<velunt::BodyJoint, 24> body_joints{};
    std::array<velunt::TrackerJoint, 6> motion_trackers{};
    velunt::TrackerJoint* left_wrist = nullptr;
    velunt::TrackerJoint* right_wrist = nullptr;
    velunt::WristIdentifier wrist_identifier;
    velunt::Quat heading{velunt::kIdentityQuat};
    bool heading_set = false;
    std::array<velunt::BodyJoint, 24> fused_joints{};
    velunt::TrackerJoint fused_pelvis;
    velunt::TrackerJoint fused_left_wrist;
    velunt::TrackerJoint fused_right_wrist;
    velunt::ArmInverseKinematics arm_ik;
    velunt::PoseFilter pelvis_filter;
    velunt::PoseFilter left_wrist_filter;
    velunt::PoseFilter right_wrist_filter;
    std::array<bool, 2> arm_blend_pending{};
    std::array<velunt::ArmJointPose, 3> left_arm{};
    std::array<velunt::ArmJointPose, 3> right_arm{};
    velunt::BodyFrameRecord body_frame{};
    bool ready = false;
    bool hmd_in_head = true;
    MotionPayload motion_payload{};
    GloveKinematics left_glove;
    GloveKinematics right_glove;
    protocol::TrackerPayload tracker_frame{};
    protocol::ZeloraPayload left_hand{};
    protocol::ZeloraPayload right_hand{};
    protocol::MotionFramePacket motion_frame{};
    velunt::GloveControls left_controls{};
    velunt::GloveControls right_controls{};
    struct HandHint {
        bool fine_hold = false;
        bool hold = false;
        bool glove_seen = false;
    };
    HandHint left_hint;
    HandHint right_hint;
    std::int64_t left_glove_time_ns = 0;
    std::int64_t right_glove_time_ns = 0;
    std::uint32_t last_timestamp_ms = 0;

    const ArmfuseClock* clock;
    std::int64_t created_ns;  // monotonic time at creation, origin of repaired stamps
};

}  // namespace qvx::mocap
