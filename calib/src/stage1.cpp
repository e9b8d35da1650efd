/*
 * Finds the base's orientation from an open-hand and a fist recording, plus a gyro bias per
 * finger. Roll and yaw come from the averaged transmitter attitude in the open hand's still
 * window; pitch comes from a search for the angle at which the curling fingers move least along
 * the rotated x axis. The still windows have to be found first, since the averages are taken over
 * them. The orientation is written to the output before the gyro data is checked, so the output is
 * complete only when the result is true.
 */
#include <zq_calib/stage12.h>

#include "stage_rotations.h"

#include <cmath>
#include <string>
#include <vector>

namespace zq_calib {

namespace {

constexpr double kDefaultDurationS = 1.5;
constexpr double kDefaultMaxVarM2 = 1.0e-6;
// The transmitter's attitude estimate reads 5 degrees more roll than the base.
constexpr double kTxRollOffsetDeg = 5.0;
// A fingertip that moved less than this between open hand and fist (in the
// Y-Z plane) did not curl.
constexpr double kCurlChordM = 0.030;
// Pitch candidates: -60 .. +60 degrees in steps of 0.05.
constexpr int kPitchSteps = 2401;
constexpr double kPitchStepDeg = 0.05;
constexpr double kPitchStartDeg = -60.0;

bool fail(std::string* error, const std::string& message) {
    if (error) *error = message;
    return false;
}

Eigen::Vector3d coilMean(const StaticWindow& w, int coil) {
    return Eigen::Vector3d(w.mean_coil_pos[coil][0], w.mean_coil_pos[coil][1], w.mean_coil_pos[coil][2]);
}

// Mean attitude of the valid AHRS samples (w, x, y, z) in the window.
bool averageAttitude(const CalibSession& take, const StaticWindow& w, Eigen::Vector4d* mean) {
    Eigen::Vector4d sum = Eigen::Vector4d::Zero();
    int count = 0;
    for (int i = w.first; i <= w.last; ++i) {
        if (take.tx_ahrs_valid[static_cast<std::size_t>(i)] == 0) continue;
        const double* q = &take.tx_ahrs_quat_wxyz[static_cast<std::size_t>(i) * 4];
        // q and -q are the same rotation, so samples are brought to a non-negative w before
        // summing; otherwise equal attitudes with opposite signs would cancel out.
        const double sign = q[0] < 0 ? -1.0 : 1.0;
        sum += sign * Eigen::Vector4d(q[0], q[1], q[2], q[3]);
        ++count;
    }
    if (count == 0) return false;
    const double n = sum.norm();
    *mean = n < 1e-12 ? Eigen::Vector4d(1, 0, 0, 0) : Eigen::Vector4d(sum / n);
    return true;
}

}  // namespace

bool run_stage1(const CalibSession& open_take, const CalibSession& fist_take, const CalibIkConfig* config,
                Stage1Result* out, std::string* error) {
    if (!out) return fail(error, "calib: null out");
    const double duration = config ? config->static_.duration_s : kDefaultDurationS;
    const double maxVar = config ? config->static_.max_pos_var_m2 : kDefaultMaxVarM2;

    StaticWindow open;
    if (!find_static_window(open_take.monotonic_ns.data(), open_take.frame_count, open_take.coil_pos_m.data(), &open,
                            error, duration, maxVar))
        return false;
    if (open_take.tx_ahrs_quat_wxyz.empty() || open_take.tx_ahrs_valid.empty())
        return fail(error, "Stage1 requires tx_ahrs_quat_wxyz + tx_ahrs_valid (schema v2 hardware take)");
    Eigen::Vector4d q;
    if (!averageAttitude(open_take, open, &q))
        return fail(error, "Stage1: no valid TX AHRS samples in open_static S2 window");

    // X and Y angles of a Z-Y-X reading of the transmitter attitude.
    const double w = q[0], x = q[1], y = q[2], z = q[3];
    const double r20 = 2 * (x * z - w * y), r21 = 2 * (y * z + w * x), r22 = 1 - 2 * (x * x + y * y);
    const double c2 = 1 - r20 * r20;
    const double c = c2 > 0 ? std::sqrt(c2) : 0.0;
    double phi = 0.0, beta;
    // r20 is minus the sine of beta and c its cosine. When the cosine is nearly 0, phi is no
    // longer determined, so it stays 0 and beta comes from the arcsine, clamped against rounding.
    if (c > rot::kMinCosPitch) {
        phi = std::atan2(r21, r22);
        beta = std::atan2(-r20, c);
    } else {
        beta = std::asin(std::clamp(-r20, -1.0, 1.0));
    }
    // The transmitter's X angle enters negated and its Y angle becomes the base's yaw. An identity
    // quaternion gives phi and beta 0, hence roll -5 and yaw 0.
    const double roll = -phi * rot::kRadToDeg - kTxRollOffsetDeg;
    const double yaw = beta * rot::kRadToDeg;

    StaticWindow fist;
    if (!find_static_window(fist_take.monotonic_ns.data(), fist_take.frame_count, fist_take.coil_pos_m.data(), &fist,
                            error, duration, maxVar))
        return false;

    const Eigen::Matrix3d tilt = rot::rz(yaw * rot::kDegToRad) * rot::rx(roll * rot::kDegToRad);
    std::vector<Eigen::Vector3d> moves;
    for (int f = 1; f < kFingerCount; ++f) {
        const Eigen::Vector3d d = tilt * coilMean(fist, f) - tilt * coilMean(open, f);
        // Pitch is still unknown, so curl is judged with roll and yaw only: 20 mm in y and 25 mm
        // in z make 32 mm and count. The unrotated move is stored because the search applies the
        // full rotation itself.
        if (std::hypot(d.y(), d.z()) >= kCurlChordM) moves.push_back(coilMean(fist, f) - coilMean(open, f));
    }
    if (moves.empty()) return fail(error, "Stage1 c': no finger curled far enough (YZ chord < 30 mm)");

    // The pitch at which the curled fingertips move least sideways.
    double bestCost = 1e300;
    double bestPitch = kPitchStartDeg;
    for (int l = 0; l < kPitchSteps; ++l) {
        // Computed from the index and not by adding steps, so rounding does not build up; step
        // 2400 lands on +60. With equal costs the lowest pitch stays.
        const double theta = l * kPitchStepDeg + kPitchStartDeg;
        const Eigen::Matrix3d r = rot::from_rpy_deg(roll, theta, yaw);
        double cost = 0.0;
        for (const Eigen::Vector3d& m : moves) {
            const double sideways = r.row(0).dot(m);
            cost += sideways * sideways;
        }
        cost /= static_cast<double>(moves.size());
        if (cost < bestCost) bestCost = cost, bestPitch = theta;
    }

    rot::from_eigen(rot::from_rpy_deg(roll, bestPitch, yaw), out->base_rotation);
    out->base_rot_rpy_deg[0] = roll, out->base_rot_rpy_deg[1] = bestPitch, out->base_rot_rpy_deg[2] = yaw;
    // run_stage2 copies these zeros over the seed's coil rotations.
    for (auto& coil : out->coil_rot_rpy_deg) coil[0] = coil[1] = coil[2] = 0.0;
    out->pitch_copy_deg = bestPitch;
    out->aux_flag = false;
    out->open_window = open;

    if (open_take.imu_gyro_dps.empty()) return fail(error, "Stage1 requires imu_gyro_dps for gyro_bias (open_static S2)");
    if (open.last < open.first) return fail(error, "Stage1: empty gyro window");
    for (auto& bias : out->gyro_bias) bias[0] = bias[1] = bias[2] = 0.0;
    // With an empty imu_valid each frame counts. A filled one holds a flag per frame and finger,
    // so one finger can be averaged over fewer frames than another.
    const bool checkValid = !open_take.imu_valid.empty();
    for (int f = 0; f < kFingerCount; ++f) {
        double sum[3] = {};
        int count = 0;
        for (int i = open.first; i <= open.last; ++i) {
            if (checkValid && open_take.imu_valid[static_cast<std::size_t>(i) * kFingerCount + f] == 0) continue;
            const double* g = &open_take.imu_gyro_dps[(static_cast<std::size_t>(i) * kFingerCount + f) * 3];
            for (int k = 0; k < 3; ++k) sum[k] += g[k];
            ++count;
        }
        if (count == 0)
            return fail(error, "Stage1: no valid imu_gyro samples for finger " + std::to_string(f) + " in open S2 window");
        for (int k = 0; k < 3; ++k) out->gyro_bias[f][k] = sum[k] / count;
    }
    return true;
}

}  // namespace zq_calib
