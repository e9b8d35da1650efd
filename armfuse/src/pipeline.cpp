/*
 * Fuses tracker frames into a 24-joint body record. Each update takes in the trackers, expresses
 * both wrists relative to the body, filters them and solves the arms, and a solved result is
 * written out as the new record. With hmd_in_head set the torso comes from body_joints; otherwise
 * a rest pose is hung on the pelvis tracker and turned by a heading captured once. Filters, arm
 * solver, heading and blend flags carry over between frames, so a mode switch or a reset has to
 * clear them.
 */
#include "armfuse_impl.h"

#include "body_math.h"

#include <cmath>

namespace qvx::mocap {

using velunt::BodyJoint;
using velunt::Quat;
using velunt::TrackerJoint;
using velunt::Vec3;

namespace {

constexpr int kChestJoint = 9;
constexpr int kLeftFootJoint = 10;
constexpr int kRightFootJoint = 11;
// Head mode: the wrist point lies 13 cm along the tracker's own y axis.
constexpr double kHeadModeWristOffsetM = 0.13;
// Body mode: the pelvis tracker sits this far behind and below the chest.
constexpr Vec3 kBodyModeWristOffset{0.1, 0.0, 0.11};
// A returning arm turns back at most this far per frame and joint (2°).
constexpr double kBlendStepRad = 0.03490658503988659;

// Rest pose of the body, chest at the origin: +x forward, +y left, +z up.
constexpr Vec3 kDefaultBodyPositions[24] = {
    {0.000230125, 0.0, -0.317179172},          {-0.017361751, 0.061987256, -0.404308783},
    {-0.017361751, -0.061987256, -0.404308783}, {-0.03379113, 0.0, -0.199006081},
    {-0.014746033, 0.10316338, -0.786326272},  {-0.014746033, -0.10316338, -0.786326272},
    {-0.013422547, 0.0, -0.0601927},           {-0.051882656, 0.118518279, -1.193873128},
    {-0.051882656, -0.118518279, -1.193873128}, {0.0, 0.0, 0.0},
    {0.066524279, 0.151072307, -1.249984688},  {0.066524279, -0.151072307, -1.249984688},
    {-0.038864093, 0.0, 0.215350135},          {-0.022750897, 0.081077943, 0.113036175},
    {-0.022750897, -0.081077943, 0.113036175}, {0.006459435, 0.0, 0.286600353},
    {-0.025, 0.189382668, 0.115},              {-0.025, -0.189382668, 0.115},
    {-0.076341128, 0.427669352, 0.119621937},  {-0.076341128, -0.427669352, 0.119621937},
    {-0.230142262, 0.684298883, 0.05679345},   {-0.230142262, -0.684298883, 0.05679345},
    {-0.243280643, 0.773987179, 0.046933969},  {-0.243280643, -0.773987179, 0.046933969},
};

// Body mode turns the upper body with the pelvis; the legs keep the rest pose.
constexpr int kChainOrder[15] = {6, 3, 9, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23};
// Parent of each joint, -1 for the pelvis. kChainOrder must list a joint after its parent, which
// is why 6 comes before 3.
constexpr int kParent[24] = {-1, 0, 0, 6, 1, 2, 0, 4, 5, 3, 7, 8, 9, 9, 9, 12, 13, 14, 16, 17, 18, 19, 20, 21};

std::array<BodyJoint, 24> defaultBodyPose() {
    std::array<BodyJoint, 24> pose{};
    for (int i = 0; i < 24; ++i) {
        pose[i].slot = kMotionSlotOfBodyJoint[i];
        pose[i].position = kDefaultBodyPositions[i];
        pose[i].rotation = velunt::kIdentityQuat;
    }
    return pose;
}

// Built at start-up from the slot table of another source file. That table has to remain
// constant-initialised, or it might not be filled yet when this runs.
const std::array<BodyJoint, 24> kDefaultBodyPose = defaultBodyPose();

}  // namespace

// Decides which arm pose is shown. While the wrist is lost the last pose is kept; once it returns,
// the rotations approach the solved arm in limited steps until all three joints have caught up;
// otherwise the solved arm is copied as it is.
void blendArm(const std::array<velunt::ArmJointPose, 3>& solved, const TrackerJoint& wrist,
              bool& pending, std::array<velunt::ArmJointPose, 3>& arm) {
    if (!wrist.valid) {
        pending = true;  // the arm freezes where it was
        return;
    }
    if (!pending) {
        arm = solved;
        return;
    }
    // The first joint's position is taken over at once; only rotations are blended, and the other
    // two positions are rebuilt from them below.
    arm[0].position = solved[0].position;
    bool allConverged = true;
    for (int k = 0; k < 3; ++k) {
        arm[k].slot = solved[k].slot;
        const Quat a = velunt::qnormalized(solved[k].rotation);
        const Quat s = velunt::qnormalized(arm[k].rotation);
        const double theta = velunt::angleBetween(s, a);
        // Taking the target exactly within one step also keeps a zero angle out of the division
        // below.
        if (theta <= kBlendStepRad) {
            arm[k].rotation = a;
        } else {
            // The fraction turns by exactly one step: at 9° it is 2/9, leaving 7°. Against a still
            // target the following frames leave 5°, 3° and 1°, and the fifth frame snaps to the
            // target.
            arm[k].rotation = velunt::qnormalized(velunt::slerp(s, a, kBlendStepRad / theta));
            allConverged = false;
        }
    }
    for (int k = 1; k < 3; ++k) {
        // The bone is read in the solved parent's frame and then turned by the blended parent, so
        // the arm keeps its solved bone lengths while it swings. Ascending order matters, as arm[k
        // - 1] must already be final.
        const Vec3 bone = velunt::rotate(velunt::qconj(solved[k - 1].rotation),
                                         velunt::sub(solved[k].position, solved[k - 1].position));
        arm[k].position = velunt::add(arm[k - 1].position, velunt::rotate(arm[k - 1].rotation, bone));
    }
    // Blending ends only when all three joints arrive in the same frame. Until then a joint that
    // arrived early is still checked against the moving target.
    if (allConverged) {
        arm = solved;
        pending = false;
    }
}

void ArmfuseApi::Impl::resetPipeline() {
    resetTrackerState();
    heading = velunt::kIdentityQuat;
    heading_set = false;
    arm_ik.reset();
    pelvis_filter.reset();
    left_wrist_filter.reset();
    right_wrist_filter.reset();
    // With no blend pending, the first solved arm that has a valid wrist is shown at once instead
    // of being swung into place.
    arm_blend_pending = {false, false};
    body_frame = velunt::BodyFrameRecord{};
    body_frame.magic = kFrameMagic;
    body_frame.type = 1;
    body_frame.length = 676;
    ready = false;
    hmd_in_head = true;
}

void ArmfuseApi::Impl::setHmdInHead(bool on) {
    // Repeating the current mode must not disturb the filters or drop the ready flag.
    if (on == hmd_in_head) return;
    // The two modes express the wrists in different frames, so filter and solver history from one
    // mode would be wrong in the other.
    pelvis_filter.reset();
    left_wrist_filter.reset();
    right_wrist_filter.reset();
    arm_ik.reset();
    arm_blend_pending = {false, false};
    // No record counts as ready again until the arms have been solved in the new mode.
    ready = false;
    if (hmd_in_head && !on) {
        // The heading is captured again on the next body-mode frame.
        heading = velunt::kIdentityQuat;
        heading_set = false;
    }
    hmd_in_head = on;
}

void ArmfuseApi::Impl::update(const protocol::TrackerPayload& frame,
                              const velunt::GloveHoldHint& leftHint,
                              const velunt::GloveHoldHint& rightHint) {
    const std::uint32_t t = frame.timestamp_ms;
    // Until the wrists are known, and on a degenerate frame, there is nothing to fuse.
    if (!ingestTrackers(frame)) return;

    // A copy, so the filtering below does not write back into motion_trackers. The wrists are
    // dereferenced only after ingestTrackers has succeeded.
    TrackerJoint pelvis = motion_trackers[0];
    const TrackerJoint leftTracker = *left_wrist;
    const TrackerJoint rightTracker = *right_wrist;
    // Runs in head mode too, although the filtered pelvis is used only in body mode.
    pelvis_filter.apply(pelvis, velunt::GloveHoldHint{}, t);
    // Body mode hangs the whole body on the pelvis tracker; without it there is nothing to pose.
    if (!hmd_in_head && !pelvis.valid) return;

    if (hmd_in_head) {
        const Vec3& chest = body_joints[kChestJoint].position;
        const Quat chestInv = velunt::qconj(body_joints[kChestJoint].rotation);
        const auto toChest = [&](const TrackerJoint& tracker, double side) {
            TrackerJoint out;
            // The rotation comes first because the wrist offset is turned by it. With chest and
            // tracker unturned and the tracker 0.3 m ahead of the chest, the left wrist becomes
            // (0.3, 0.13, 0) and the right one (0.3, -0.13, 0).
            out.rotation = velunt::qmul(chestInv, tracker.rotation);
            out.position = velunt::add(velunt::rotate(chestInv, velunt::sub(tracker.position, chest)),
                                       velunt::rotate(out.rotation, Vec3{0.0, side * kHeadModeWristOffsetM, 0.0}));
            out.valid = tracker.valid;
            return out;
        };
        fused_left_wrist = toChest(leftTracker, 1.0);
        fused_right_wrist = toChest(rightTracker, -1.0);
    } else {
        const Vec3& p0 = pelvis.position;
        const Quat q0Inv = velunt::qconj(pelvis.rotation);
        const auto toPelvis = [&](const TrackerJoint& tracker) {
            TrackerJoint out;
            out.position = velunt::add(velunt::rotate(q0Inv, velunt::sub(tracker.position, p0)),
                                       kBodyModeWristOffset);
            out.rotation = velunt::qmul(q0Inv, tracker.rotation);
            out.valid = tracker.valid;
            return out;
        };
        fused_left_wrist = toPelvis(leftTracker);
        fused_right_wrist = toPelvis(rightTracker);
        if (!heading_set) {
            // The first body-mode frame's yaw is taken as straight ahead.
            const Quat q0 = velunt::qnormalized(pelvis.rotation);
            const Vec3 x = velunt::rotate(q0, Vec3{1.0, 0.0, 0.0});
            const Vec3 y = velunt::rotate(q0, Vec3{0.0, 1.0, 0.0});
            // Yaw is the direction of the turned x axis seen from above. When that axis is almost
            // vertical it has no usable direction, so the yaw is taken from the y axis instead.
            const double yaw = x[0] * x[0] + x[1] * x[1] > 1e-12 ? std::atan2(x[1], x[0])
                                                                 : std::atan2(-y[0], y[1]);
            // Components run x, y, z, w, and the minus sign makes this the inverse turn. A pelvis
            // facing +y has a yaw of 90°, giving about (0, 0, -0.7071, 0.7071), which brings it
            // round to face +x.
            heading = {0.0, 0.0, -std::sin(yaw / 2.0), std::cos(yaw / 2.0)};
            heading_set = true;
        }
        fused_pelvis.position = {0.0, 0.0, 0.0};
        fused_pelvis.rotation = velunt::qnormalized(velunt::qmul(heading, pelvis.rotation));
        fused_pelvis.valid = true;
        // Each body-mode frame starts again from the rest pose, so posing errors do not add up.
        fused_joints = kDefaultBodyPose;
    }

    // Filtering comes after the change of frame, so the filters see the wrists' motion relative to
    // the body, and before the solver, which reads the filtered values.
    left_wrist_filter.apply(fused_left_wrist, leftHint, t);
    right_wrist_filter.apply(fused_right_wrist, rightHint, t);
    arm_ik.update(fused_left_wrist, fused_right_wrist, static_cast<std::int32_t>(t));
    // If the arms are not solved, the previous record and the ready flag stay as they were.
    if (arm_ik.solved) {
        writeBodyFrame(t);
        ready = true;
    }
}

// Builds the joints in a local array, then converts them into body_frame. The torso has to be
// complete and centred before the arms are attached, because they are placed from the chest.
void ArmfuseApi::Impl::writeBodyFrame(std::uint32_t timestampMs) {
    std::array<BodyJoint, 24> w;
    if (hmd_in_head) {
        w = body_joints;
    } else {
        const std::array<BodyJoint, 24>& f = fused_joints;
        w = f;
        w[0].rotation = velunt::qnormalized(fused_pelvis.rotation);
        for (int j : kChainOrder) {
            const int p = kParent[j];
            w[j].position = velunt::add(
                w[p].position, velunt::rotate(w[p].rotation, velunt::sub(f[j].position, f[p].position)));
            // Each joint passes on its parent's rotation, so the whole upper body turns rigidly
            // with the pelvis.
            w[j].rotation = w[p].rotation;
        }
        // Centre on the midpoint of the feet.
        const Vec3 m = velunt::scale(velunt::add(w[kLeftFootJoint].position, w[kRightFootJoint].position), 0.5);
        // The legs stay in the rest pose, so the midpoint is (0.066524, 0, -1.249985) and the
        // pelvis ends up about 0.933 m above the feet joints.
        for (BodyJoint& joint : w) joint.position = velunt::sub(joint.position, m);
    }

    // The arms are blended relative to the chest, so an arm frozen by a lost wrist still moves
    // along with the body.
    blendArm(arm_ik.leftArm, fused_left_wrist, arm_blend_pending[0], left_arm);
    blendArm(arm_ik.rightArm, fused_right_wrist, arm_blend_pending[1], right_arm);

    // Read after the centring above; an earlier value would leave the arms displaced from the
    // torso.
    const Vec3 c = w[kChestJoint].position;
    const Quat qc = w[kChestJoint].rotation;
    constexpr int kLeftArmJoints[3] = {16, 18, 20};
    constexpr int kRightArmJoints[3] = {17, 19, 21};
    for (int k = 0; k < 3; ++k) {
        const velunt::ArmJointPose* poses[2] = {&left_arm[k], &right_arm[k]};
        const int joints[2] = {kLeftArmJoints[k], kRightArmJoints[k]};
        for (int side = 0; side < 2; ++side) {
            // Replaces the values joints 16 to 21 had so far. The hand joints 22 and 23 are left
            // alone here, and their slots are overwritten when the glove hands are placed.
            BodyJoint& out = w[joints[side]];
            out.slot = poses[side]->slot;
            out.position = velunt::add(c, velunt::rotate(qc, poses[side]->position));
            out.rotation = velunt::qnormalized(velunt::qmul(qc, poses[side]->rotation));
        }
    }

    body_frame.timestamp_us = timestampMs * 1000u;
    for (int i = 0; i < 24; ++i) {
        protocol::JointRecord r;
        for (int a = 0; a < 3; ++a) r.position[a] = static_cast<float>(w[i].position[a]);
        // The pose keeps w last while the record wants it first, hence the shifted indices.
        r.rotation[0] = static_cast<float>(w[i].rotation[3]);
        r.rotation[1] = static_cast<float>(w[i].rotation[0]);
        r.rotation[2] = static_cast<float>(w[i].rotation[1]);
        r.rotation[3] = static_cast<float>(w[i].rotation[2]);
        body_frame.joints[i] = r;
    }
}

}  // namespace qvx::mocap
