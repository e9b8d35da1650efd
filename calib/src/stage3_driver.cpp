/*
 * Prepares a capture for the stage 3 search, runs it and writes the fit back into the staged
 * calibration. Optional open and fist poses become the first two rows, and the coil poses then go
 * through the base transform, the left-hand mirroring and the removal of rotation offsets, in that
 * order. The fitted bones and knuckles feed the estimate of the thumb knuckle height. Failures
 * thrown as std::exception, cancellation included, come back as false with a message.
 */
#include <zq_calib/stage12.h>
#include <zq_calib/stage3.h>

#include <algorithm>
#include <cmath>
#include <exception>

namespace zq_calib {

namespace {

void fail(std::string* error, const std::string& text) {
    if (error) *error = text;
}

}  // namespace

// Takes a fixed share of bone length plus knuckle height away from the knuckle height of each
// non-thumb finger, limits the rest to between zero and that height, and averages the four. For
// the index, a height of 0.07 and 80 mm of bones give 0.07 - 0.15 * 0.4487, about 0.0027. The mean
// is finally clamped to 0.006 to 0.014.
bool estimate_thumb_knuckle_z(StagedCalib& staged, const double bones[kFingerCount][3]) {
    if (!staged.seed.has_palm_mcp) return false;
    constexpr double kReach[4] = {0.4487, 0.4037, 0.3932, 0.4295};
    double sum = 0.0;
    for (int f = 1; f < kFingerCount; ++f) {
        const double z = staged.seed.palm_mcp[f][2];
        const double z_plus = std::max(z, 0.0);
        const double L = std::max((bones[f][0] + bones[f][1] + bones[f][2]) / 1000.0, 0.0);
        sum += std::min(std::max(z - (L + z_plus) * kReach[f - 1], 0.0), z_plus);
    }
    const double m = sum / 4.0;
    // The clamp below would let a NaN through, so a non-finite mean leaves the stored thumb height
    // alone.
    if (!std::isfinite(m)) return false;
    staged.seed.palm_mcp[0][2] = std::clamp(m, 0.006, 0.014);
    return true;
}

bool run_stage3(const Eigen::MatrixXd& capture_pos, const Eigen::MatrixXd& capture_quat,
                const std::int64_t* timestamps_ns, std::int64_t n, StagedCalib* staged,
                const std::string& model_path, const CalibIkConfig& config, const double* open_pos,
                const double* open_quat, const double* fist_pos, const double* fist_quat,
                HandCalibState* out_state, std::string* error, const std::atomic<bool>* cancel) {
    if (staged == nullptr) {
        fail(error, "null state");
        return false;
    }
    try {
        const Eigen::Index frames = std::clamp<Eigen::Index>(
            static_cast<Eigen::Index>(std::max<std::int64_t>(n, 0)), 0,
            std::min(capture_pos.rows(), capture_quat.rows()));
        const bool anchored = open_pos && open_quat && fist_pos && fist_quat;
        // The anchors are used only if all four pose pointers are given; otherwise motion starts
        // at row 0.
        const Eigen::Index head = anchored ? 2 : 0;
        Eigen::MatrixXd P(frames + head, 15), Q(frames + head, 20);
        if (anchored) {
            for (int j = 0; j < 15; ++j) P(0, j) = open_pos[j], P(1, j) = fist_pos[j];
            for (int j = 0; j < 20; ++j) Q(0, j) = open_quat[j], Q(1, j) = fist_quat[j];
        }
        P.bottomRows(frames) = capture_pos.topLeftCorner(frames, 15);
        Q.bottomRows(frames) = capture_quat.topLeftCorner(frames, 20);

        Eigen::Matrix3d R;
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) R(r, c) = staged->base_rot[r][c];
        }
        transform_coil_poses(P, Q, R, Eigen::Vector3d(staged->base_pos[0], staged->base_pos[1], staged->base_pos[2]));
        if (staged->seed.hand == "left") {
            // The model is a right hand: mirror across the YZ plane.
            for (int c = 0; c < kFingerCount; ++c) {
                P.col(3 * c) *= -1.0;
                // A mirror in x keeps turns about x and reverses those about y and z, which for
                // quaternions stored as w, x, y, z means negating the last two components.
                Q.col(4 * c + 2) *= -1.0;
                Q.col(4 * c + 3) *= -1.0;
            }
        }
        remove_coil_rot_offsets(Q, staged->coil_offset_rot_rpy);

        const HandCalibState start = make_hand_calib_state(*staged);
        HandCalibState result = stage3_outer_search(start, model_path, P, Q, config, static_cast<int>(head),
                                                    timestamps_ns, n, cancel);
        // Throws for the first finger whose geometry makes no bones.
        const SegmentTable bones = effective_segments(result);

        // The writes to staged in this function begin here, after the search and the bone
        // computation, so an exception from either skips them. The thumb's bone lengths are left
        // as they were.
        for (int f = 1; f < kFingerCount; ++f) {
            for (int k = 0; k < 3; ++k) staged->bone_lengths[f][k] = bones[f][k];
        }
        for (int k = 0; k < 3; ++k) staged->base_pos[k] = result.base_pos[k];
        if (result.calib.has_palm_mcp) {
            staged->seed.has_palm_mcp = true;
            for (int f = 0; f < kFingerCount; ++f) {
                for (int k = 0; k < 3; ++k) staged->seed.palm_mcp[f][k] = result.calib.palm_mcp[f][k];
            }
        }
        // Needs the bone lengths and knuckles copied above, and replaces the thumb height that was
        // just copied with them.
        estimate_thumb_knuckle_z(*staged, staged->bone_lengths);
        for (int f = 1; f < kFingerCount; ++f) {
            const double* d = result.coil_pos_delta[f];
            if (d[0] != 0.0 || d[1] != 0.0 || d[2] != 0.0) {
                for (int k = 0; k < 3; ++k) staged->coil_offset_pos[f][k] += d[k];
            }
        }
        if (out_state) *out_state = std::move(result);
        return true;
    } catch (const std::exception& e) {
        fail(error, e.what());
        return false;
    }
}

}  // namespace zq_calib
