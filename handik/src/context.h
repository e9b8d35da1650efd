#pragma once

// What one hand's IK context holds, and the conditioning of measured coil
// poses into the hand model's axes that the solve and the queries share.

#include "ik_solver.h"
#include "pinch.h"

#include <zq_ik/hand_calibration.h>
#include <zq_ik/hand_model.h>
#include <zq_ik/ik_config.h>
#include <zq_ik/zq_ik.h>

#include <Eigen/Core>

#include <array>
#include <cstdint>
#include <memory>

namespace zq_ik {

// Five finger coil poses in model axes: positions x[5], y[5], z[5] (metres)
// and quaternions w[5], x[5], y[5], z[5].
struct CoilPoses {
    std::array<FiveD, 3> pos{};
    std::array<FiveD, 4> quat{};
};

// Rotation to unit quaternion (w, x, y, z) by the trace-based branches.
Eigen::Vector4d wxyz_from_rotation(const Eigen::Matrix3d& r);

// Brings the frame's five finger coil poses into model axes: transmitter
// bias, base transform, left-hand mirror, coil mounting offset, thumb turn.
// Fixed-size work only.
CoilPoses condition_coil_poses(const HandCalibration& calibration, std::uint8_t hand,
                               const zq_ik_frame& frame);

// Which pinch diagnostic state the solve ended in.
enum class PinchStopState : std::int32_t {
    None = -1,
    AtContact = 0,
    CeresShort,
    CmdLag,
    CloserThanCmd,
    Tracking,
};

}  // namespace zq_ik

struct zq_ik_context {
    std::uint8_t hand = 0;
    zq_ik::HandCalibration calibration;
    zq_ik::IkConfig configuration;
    std::unique_ptr<zq_ik::HandModel> model;
    std::unique_ptr<zq_ik::HandIkSolver> solver;
    std::unique_ptr<zq_ik::PinchController> pinch;
    Eigen::VectorXd q;
    std::array<kinematics::FrameIndex, ZQ_IK_KEYPOINT_COUNT> keypoint_frames{};

    std::int32_t last_solved_frame_id = 0;
    bool solved = false;

    struct CoilCache {
        bool valid = false;
        std::int32_t frame_id = 0;
        zq_ik::CoilPoses poses;
    } coil_cache;

    struct ForearmCache {
        bool valid = false;
        std::int32_t frame_id = 0;
        bool forearm_valid = false;
        Eigen::Vector3d position = Eigen::Vector3d::Zero();
        Eigen::Vector4d quaternion{1.0, 0.0, 0.0, 0.0};  // w, x, y, z
    } forearm_cache;

    bool kinematics_current = false;
    bool pinch_diagnostics = false;
    std::int32_t diag_frame_id = 0;
    zq_ik::PinchStopState diag_state = zq_ik::PinchStopState::None;
    bool has_previous_solve_time = false;
    std::int64_t previous_solve_time_ns = 0;
    zq_ik_solve_result stored{};
    // Angles before the solve, kept for the pinch diagnostics.
    Eigen::VectorXd q_before;
};

namespace zq_ik {

// Records the frame's forearm entry in the context's forearm cache: only
// mirrored for a left hand, identity at the origin when not valid.
void refresh_forearm_cache(zq_ik_context& context, const zq_ik_frame& frame);

}  // namespace zq_ik
