// Read-outs after a solve: keypoints, forearm pose, measured coil poses, coil
// fit and palm-relative poses. They read the placements the latest solve left
// in the model and never run the forward kinematics or allocate.

#include "context.h"

#include <zq_ik/zq_ik.h>

#include <algorithm>
#include <cmath>

namespace zq_ik {

namespace {

constexpr double kTinyNorm = 1e-12;
constexpr double kDegPerRad = 57.29577951308232;

// Dereferences context.model unconditionally, so an entry point must have returned
// ZQ_IK_ERR_NO_MODEL for a missing model before calling this or palm_pose.
const kinematics::Placement& world_pose(const zq_ik_context& context,
                                        kinematics::FrameIndex frame) {
    return context.model->data().framePoses.at(frame);
}

// Keypoint 0 is the reference for each palm-relative read-out here.
const kinematics::Placement& palm_pose(const zq_ik_context& context) {
    return world_pose(context, context.keypoint_frames[0]);
}

template <typename T>
void write_pose(const Eigen::Vector3d& p, const Eigen::Matrix3d& r, T* pos_out, T* quat_out) {
    // The quaternion comes out in w, x, y, z order. Arithmetic stays in double up to the casts, so
    // a float caller loses precision only in the stored result.
    const Eigen::Vector4d q = wxyz_from_rotation(r);
    for (int k = 0; k < 3; ++k) pos_out[k] = static_cast<T>(p[k]);
    for (int k = 0; k < 4; ++k) quat_out[k] = static_cast<T>(q[k]);
}

// Pose relative to the palm: R_wᵀ (p - p_w), R_wᵀ R.
template <typename T>
void write_palm_relative(const kinematics::Placement& palm, const Eigen::Vector3d& p,
                         const Eigen::Matrix3d& r, T* pos_out, T* quat_out) {
    // The transpose of a rotation is its inverse, which undoes the palm's orientation once its
    // origin has been subtracted. With an unrotated palm at (1, 0, 0), a point at (1, 0, 2) comes
    // out as (0, 0, 2).
    const Eigen::Matrix3d rt = palm.rotation.transpose();
    write_pose<T>(rt * (p - palm.translation), rt * r, pos_out, quat_out);
}

// Takes the angle of the rotation between two wxyz quaternions. The absolute value is needed
// because q and -q are the same rotation, and dividing by both norms lets the inputs be
// unnormalised. For (1, 0, 0, 0) against (0.7071, 0.7071, 0, 0) the dot product is 0.7071, acos
// gives 45 degrees, and doubling gives 90.
double rotation_error_deg(const double* a, const double* b) {
    const Eigen::Map<const Eigen::Vector4d> qa(a);
    const Eigen::Map<const Eigen::Vector4d> qb(b);
    const double na = qa.norm();
    const double nb = qb.norm();
    // The negated comparisons also catch NaN norms, so a zero or NaN quaternion yields 0 rather
    // than a NaN; a result of 0 therefore does not prove a match.
    if (!(na >= kTinyNorm) || !(nb >= kTinyNorm)) return 0.0;
    // Rounding can push the ratio slightly above 1, where acos would return NaN.
    const double d = std::min(1.0, std::abs(qa.dot(qb)) / (na * nb));
    return 2.0 * std::acos(d) * kDegPerRad;
}

}  // namespace

}  // namespace zq_ik

extern "C" {

// Needs no model. The context is const, so poses computed on a cache miss are returned without
// being stored, and the next call for that frame computes them again.
int zq_ik_measured_coil_poses(const zq_ik_context* context, const zq_ik_frame* frame,
                              double* positions, double* quaternions) {
    if (context == nullptr || frame == nullptr || positions == nullptr || quaternions == nullptr)
        return ZQ_IK_ERR_NULL;
    const auto& cache = context->coil_cache;
    // The cache is matched on frame_id alone; the contents of the frame are not compared, so two
    // different frames must not share an id.
    const zq_ik::CoilPoses poses =
        cache.valid && cache.frame_id == frame->frame_id
            ? cache.poses
            : zq_ik::condition_coil_poses(context->calibration, context->hand, *frame);
    for (int f = 0; f < 5; ++f) {
        // The source is indexed component first and the output finger first: the y position of
        // finger 2 moves from pos[1][2] to positions[7].
        for (int k = 0; k < 3; ++k) positions[3 * f + k] = poses.pos[k][f];
        for (int k = 0; k < 4; ++k) quaternions[4 * f + k] = poses.quat[k][f];
    }
    return ZQ_IK_OK;
}

int zq_ik_forearm_pose(zq_ik_context* context, const zq_ik_frame* frame, double* position,
                       double* quaternion, uint8_t* valid) {
    if (context == nullptr || frame == nullptr || position == nullptr || quaternion == nullptr ||
        valid == nullptr)
        return ZQ_IK_ERR_NULL;
    auto& cache = context->forearm_cache;
    // Unlike the coil read-out, a miss here refreshes the cache inside the context, which is why
    // the context is not const. The reference taken above then reads the refreshed entry.
    if (!cache.valid || cache.frame_id != frame->frame_id)
        zq_ik::refresh_forearm_cache(*context, *frame);
    // Position and quaternion are copied even when the forearm is not valid, so callers must look
    // at *valid before using them.
    for (int k = 0; k < 3; ++k) position[k] = cache.position[k];
    for (int k = 0; k < 4; ++k) quaternion[k] = cache.quaternion[k];
    *valid = cache.forearm_valid ? 1 : 0;
    return ZQ_IK_OK;
}

int zq_ik_forearm_pose_in_wrist_frame(const zq_ik_context* context, const zq_ik_frame* frame,
                                      float* position, float* quaternion, uint8_t* valid) {
    if (context == nullptr || frame == nullptr || position == nullptr || quaternion == nullptr ||
        valid == nullptr)
        return ZQ_IK_ERR_NULL;
    if (!context->model) return ZQ_IK_ERR_NO_MODEL;
    const zq_ik_coil& coil = frame->coils[ZQ_IK_COIL_FOREARM];
    *valid = coil.valid ? 1 : 0;
    // An untracked forearm is not an error: the caller gets a zero position, the identity
    // quaternion and ZQ_IK_OK, with *valid telling the two cases apart.
    if (!coil.valid) {
        for (int k = 0; k < 3; ++k) position[k] = 0.0f;
        quaternion[0] = 1.0f;
        for (int k = 1; k < 4; ++k) quaternion[k] = 0.0f;
        return ZQ_IK_OK;
    }
    // The finger coils' conditioning without their per-coil bias, mounting
    // offset and thumb turn, which the forearm coil does not have.
    const zq_ik::Se3& base = context->calibration.base;
    Eigen::Vector3d p = base.rotation * Eigen::Vector3d(coil.pos[0], coil.pos[1], coil.pos[2]) +
                        base.translation;
    Eigen::Matrix3d r =
        base.rotation * zq_ik::rotation_from_wxyz(coil.quat[0], coil.quat[1], coil.quat[2], coil.quat[3]);
    // A left hand is mirrored across the plane x = 0. The mirror is applied on both sides of r so
    // that its determinant stays +1 and it remains a rotation: a turn of +30 degrees about z
    // becomes -30, while a turn about x is unchanged.
    if (context->hand == ZQ_IK_HAND_LEFT) {
        const Eigen::Vector3d mirror(-1.0, 1.0, 1.0);
        p.x() = -p.x();
        r = mirror.asDiagonal() * r * mirror.asDiagonal();
    }
    zq_ik::write_palm_relative<float>(zq_ik::palm_pose(*context), p, r, position, quaternion);
    return ZQ_IK_OK;
}

int zq_ik_get_keypoints(const zq_ik_context* context, float* positions, float* quaternions) {
    if (context == nullptr || positions == nullptr || quaternions == nullptr) return ZQ_IK_ERR_NULL;
    if (!context->model) return ZQ_IK_ERR_NO_MODEL;
    // The palm is also entry 0 of the loop, so the first keypoint comes out, up to rounding, as a
    // zero position with no rotation.
    const kinematics::Placement& palm = zq_ik::palm_pose(*context);
    for (int k = 0; k < ZQ_IK_KEYPOINT_COUNT; ++k) {
        const kinematics::Placement& pose =
            zq_ik::world_pose(*context, context->keypoint_frames[k]);
        zq_ik::write_palm_relative<float>(palm, pose.translation, pose.rotation, positions + 3 * k,
                                          quaternions + 4 * k);
    }
    return ZQ_IK_OK;
}

int zq_ik_poses_in_wrist_frame(const zq_ik_context* context, int32_t count, const double* positions,
                               const double* quaternions, float* positions_out,
                               float* quaternions_out) {
    if (context == nullptr || positions == nullptr || quaternions == nullptr ||
        positions_out == nullptr || quaternions_out == nullptr)
        return ZQ_IK_ERR_NULL;
    // A count of 0 is rejected rather than treated as nothing to do. Both output arrays must hold
    // count entries, three floats and four floats each.
    if (count < 1 || count > ZQ_IK_KEYPOINT_COUNT) return ZQ_IK_ERR_INVALID_ARGUMENT;
    if (!context->model) return ZQ_IK_ERR_NO_MODEL;
    const kinematics::Placement& palm = zq_ik::palm_pose(*context);
    for (int i = 0; i < count; ++i) {
        const double* q = quaternions + 4 * i;
        const Eigen::Vector3d p(positions[3 * i], positions[3 * i + 1], positions[3 * i + 2]);
        zq_ik::write_palm_relative<float>(palm, p,
                                          zq_ik::rotation_from_wxyz(q[0], q[1], q[2], q[3]),
                                          positions_out + 3 * i, quaternions_out + 4 * i);
    }
    return ZQ_IK_OK;
}

int zq_ik_get_coil_fit(const zq_ik_context* context, const double* measured_positions,
                       const double* measured_quaternions, double* tip_positions,
                       double* tip_quaternions, double* coil_positions, double* coil_quaternions,
                       double* position_errors_mm, double* rotation_errors_deg) {
    if (context == nullptr || measured_positions == nullptr || measured_quaternions == nullptr ||
        tip_positions == nullptr || tip_quaternions == nullptr || coil_positions == nullptr ||
        coil_quaternions == nullptr || position_errors_mm == nullptr ||
        rotation_errors_deg == nullptr)
        return ZQ_IK_ERR_NULL;
    if (!context->model) return ZQ_IK_ERR_NO_MODEL;
    for (int f = 0; f < 5; ++f) {
        // Each finger takes four keypoints after the palm, with the tip last, so the tips are
        // keypoints 4, 8, 12, 16 and 20.
        const kinematics::Placement& tip =
            zq_ik::world_pose(*context, context->keypoint_frames[4 + 4 * f]);
        // Tip and coil poses are written as the model holds them, not relative to the palm, so the
        // measured poses must be in that same frame for the errors to mean anything.
        zq_ik::write_pose<double>(tip.translation, tip.rotation, tip_positions + 3 * f,
                                  tip_quaternions + 4 * f);
        const kinematics::Placement& coil =
            zq_ik::world_pose(*context, context->model->coil_frame_ids()[f]);
        zq_ik::write_pose<double>(coil.translation, coil.rotation, coil_positions + 3 * f,
                                  coil_quaternions + 4 * f);
        const Eigen::Map<const Eigen::Vector3d> measured(measured_positions + 3 * f);
        // Positions are in metres, so a gap of 0.002 is reported as 2 mm.
        position_errors_mm[f] = (coil.translation - measured).norm() * 1000.0;
        // Reads back the coil quaternion written just above, so that write has to come first.
        rotation_errors_deg[f] =
            zq_ik::rotation_error_deg(measured_quaternions + 4 * f, coil_quaternions + 4 * f);
    }
    return ZQ_IK_OK;
}

}  // extern "C"
