/*
 * Finds, for fingers 1 to 4, the rotation offset of the coil from a finger frame built on gravity
 * and the flexion axis. The still part of the open take gives the mean coil orientation and
 * gravity; the busiest part of the repeated-fist take gives the gyro rates whose main direction is
 * the flexion axis. Both go through the same chain of coil map, coil orientation and base
 * rotation, so they meet in the base frame. The axis is then compared with one taken from the coil
 * orientations of the same fast frames. Results are written finger by finger, so a failure midway
 * leaves the earlier fingers filled in.
 */
#include <zq_calib/coil_rot.h>

#include <zq_calib/axis_map.h>
#include <zq_calib/static_window.h>

#include "stage_rotations.h"

#include <Eigen/Geometry>
#include <Eigen/SVD>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

namespace zq_calib {

namespace {

// The open take's static window here is fixed, not configured.
constexpr double kOpenWindowS = 1.5;
// A variance of 1e-6 m² is a standard deviation of 1 mm.
constexpr double kOpenMaxVarM2 = 1e-6;
constexpr double kAxisCheckLimitDeg = 25.0;
// A normalised direction shorter than this is missing.
constexpr double kMissingNorm = 1e-9;
// Relative turns below this carry no usable axis.
constexpr double kMinTurnRad = 0.001;

bool fail(std::string* error, const std::string& message) {
    if (error) *error = message;
    return false;
}

// The result has length 1 or 0, and callers read a length near zero as "no direction".
Eigen::Vector3d normalizedOrZero(const Eigen::Vector3d& v) {
    const double n = v.norm();
    return n < rot::kTinyNorm ? Eigen::Vector3d::Zero() : Eigen::Vector3d(v / n);
}

Eigen::Matrix3d quatRotation(const double* q) { return rot::quat_to_matrix(q[0], q[1], q[2], q[3]); }

// Frames [first, last] of the repeated-fist take where the four long
// fingers turn fastest on average over `window_s`.
void activeWindow(const CalibSession& take, double window_s, int* first, int* last) {
    // The whole take is the default and stays in force when no window below qualifies.
    const int n = take.frame_count;
    *first = 0;
    *last = std::max(0, n - 1);
    if (n <= 1) return;
    std::vector<double> activity(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        double sum = 0.0;
        for (int f = 1; f < kFingerCount; ++f) {
            // Values lie frame by frame, then finger by finger: with five fingers, frame 2 and
            // finger 3 start at (2 * 5 + 3) * 3 = 39.
            const double* g = &take.imu_gyro_dps[(static_cast<std::size_t>(i) * kFingerCount + f) * 3];
            sum += std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]);
        }
        activity[static_cast<std::size_t>(i)] = 0.25 * sum;
    }
    const std::int64_t span = std::llround(window_s * 1e9);
    const std::int64_t half = span / 2;
    const auto& t = take.monotonic_ns;
    double best = -1.0;
    int end = 0;
    for (int i = 0; i < n; ++i) {
        // With a span of zero the loop below does not advance end, so it has to be pulled up to i
        // here. Otherwise end only moves forward, which relies on ascending timestamps.
        if (end < i) end = i;
        while (end < n - 1 && t[static_cast<std::size_t>(end)] - t[static_cast<std::size_t>(i)] < span) ++end;
        // Windows cut short by the end of the take count if they cover at least half the span, so
        // a burst in the last few frames cannot win on a tiny mean. For a 2 s window, 1.2 s of
        // remaining take is accepted and 0.8 s is skipped.
        if (t[static_cast<std::size_t>(end)] - t[static_cast<std::size_t>(i)] < half) continue;
        double sum = 0.0;
        for (int k = i; k <= end; ++k) sum += activity[static_cast<std::size_t>(k)];
        const double mean = sum / (end - i + 1);
        // The strict comparison keeps the earliest of equally active windows.
        if (mean > best) best = mean, *first = i, *last = end;
    }
}

}  // namespace

// Direction of largest spread about the mean. For example (1,0,0) and (3,0,0) centre to (-1,0,0)
// and (1,0,0) and give the x axis, with either sign, so callers must settle or ignore the sign. An
// empty list gives x.
Eigen::Vector3d principal_axis(const std::vector<Eigen::Vector3d>& vectors) {
    if (vectors.empty()) return Eigen::Vector3d(1, 0, 0);
    Eigen::MatrixXd m(static_cast<Eigen::Index>(vectors.size()), 3);
    for (std::size_t i = 0; i < vectors.size(); ++i) m.row(static_cast<Eigen::Index>(i)) = vectors[i].transpose();
    m.rowwise() -= m.colwise().mean();
    // Eigen sorts singular values in decreasing order, so column 0 of V belongs to the largest.
    const Eigen::JacobiSVD<Eigen::MatrixXd> svd(m, Eigen::ComputeThinV);
    return normalizedOrZero(svd.matrixV().col(0));
}

// Each neighbouring pair of orientations yields a turn axis in the base frame, scaled by its
// angle, and principal_axis condenses them. Zero means there were fewer than two orientations or
// no pair turned far enough.
Eigen::Vector3d relative_rotation_axis(const std::vector<Eigen::Vector4d>& quaternions, const Eigen::Matrix3d& R_base) {
    if (quaternions.size() < 2) return Eigen::Vector3d::Zero();
    std::vector<Eigen::Vector3d> kept;
    for (std::size_t i = 1; i < quaternions.size(); ++i) {
        const Eigen::Vector4d& a = quaternions[i - 1];
        const Eigen::Vector4d& b = quaternions[i];
        const Eigen::Matrix3d bp = R_base * rot::quat_to_matrix(a[0], a[1], a[2], a[3]);
        const Eigen::Matrix3d bc = R_base * rot::quat_to_matrix(b[0], b[1], b[2], b[3]);
        // This is the turn as seen from the earlier pose, which is why the axis below is
        // multiplied by bp to reach the base frame.
        const Eigen::Matrix3d rr = bp.transpose() * bc;
        // The trace of a rotation is 1 + 2 cos(angle): a trace of 3 gives c = 1 and no turn, a
        // trace of 1 gives c = 0 and 90 degrees.
        const double c = (rr.trace() - 1.0) * 0.5;
        double angle;
        // Rounding can push c just outside [-1, 1], where acos returns NaN. Below the range is
        // taken as a half turn, above it as no turn.
        if (c < -1.0) {
            angle = 3.14159265358979323846;
        } else if (c > 1.0) {
            continue;
        } else {
            angle = std::acos(c);
            if (angle < kMinTurnRad) continue;
        }
        // The antisymmetric part is the axis times 2 sin(angle). It vanishes at a half turn, and
        // the entry kept for such a pair is then about zero or zero.
        const Eigen::Vector3d e(rr(2, 1) - rr(1, 2), rr(0, 2) - rr(2, 0), rr(1, 0) - rr(0, 1));
        Eigen::Vector3d axis = normalizedOrZero(bp * e);
        // Opening and closing turn about opposite axes on the same line; folding them to x >= 0
        // brings them together.
        if (axis.x() < 0) axis = -axis;
        kept.push_back(axis * angle);
    }
    if (kept.empty()) return Eigen::Vector3d::Zero();
    return principal_axis(kept);
}

// Reflects a rotation across the plane x = 0. The determinant is unchanged, so the result is still
// a rotation: +30 degrees about z becomes -30, while a turn about x stays as it is.
Eigen::Matrix3d mirror_x(const Eigen::Matrix3d& X) {
    const Eigen::Matrix3d s = Eigen::Vector3d(-1, 1, 1).asDiagonal();
    return s * X * s;
}

// The coil map comes from r_coil if given, otherwise from the axis map text, and one of the two is
// required. Missing gravity or too few fast frames on one finger ends the run; a failed axis check
// does so only with fail_on_axis_check, and is recorded either way.
bool run_coil_rot(const CalibSession& open_take, const CalibSession& repeated_fist, const double R_base[3][3],
                  const double gyro_bias[kFingerCount][3], const std::string& hand, CoilRotResult* out,
                  double omega_thresh_dps, double window_s, std::string* error, int min_fast_frames,
                  bool fail_on_axis_check, const double* r_coil, const std::string& axis_map_json) {
    if (!out) return fail(error, "run_coil_rot: null out");
    if (open_take.imu_acc_g.empty() || repeated_fist.imu_gyro_dps.empty())
        return fail(error, "CoilRot requires imu_acc_g (open) and imu_gyro_dps (repeated_fist)");
    Eigen::Matrix3d coilMap;
    if (r_coil) {
        // Eigen's comma initialiser fills row by row, so the nine values are in row-major order.
        coilMap << r_coil[0], r_coil[1], r_coil[2], r_coil[3], r_coil[4], r_coil[5], r_coil[6], r_coil[7], r_coil[8];
    } else if (!axis_map_json.empty()) {
        AxisMap map;
        std::string mapError;
        if (!AxisMap::from_json(axis_map_json, &map, &mapError)) return fail(error, mapError);
        const double* m = map.R_coil_body_hw_to_urdf;
        coilMap << m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8];
    } else {
        return fail(error, "run_coil_rot: need R_coil or mvqt_json_path");
    }

    StaticWindow open;
    if (!find_static_window(open_take.monotonic_ns.data(), open_take.frame_count, open_take.coil_pos_m.data(), &open,
                            error, kOpenWindowS, kOpenMaxVarM2))
        return false;
    int activeFirst = 0, activeLast = 0;
    activeWindow(repeated_fist, window_s, &activeFirst, &activeLast);
    std::string lowered = hand;
    // "Left" and "LEFT" match too, and other text is handled as not left. The unsigned char
    // matters because tolower is undefined for negative values.
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const bool left = lowered == "left";
    const Eigen::Matrix3d base = rot::to_eigen(R_base);
    *out = CoilRotResult{};

    const std::size_t activeCount = static_cast<std::size_t>(activeLast - activeFirst + 1);
    // Both lists are filled together, so index k means the same frame in each.
    std::vector<Eigen::Vector3d> rates;
    std::vector<Eigen::Vector4d> fastQuats;
    rates.reserve(activeCount);
    fastQuats.reserve(activeCount);
    for (int f = 1; f < kFingerCount; ++f) {
        // The coil's orientation in the open hand, in the base frame.
        Eigen::Vector4d sum = Eigen::Vector4d::Zero();
        for (int i = open.first; i <= open.last; ++i) {
            const double* q = &open_take.coil_quat_wxyz[(static_cast<std::size_t>(i) * kFingerCount + f) * 4];
            // q and -q are the same rotation but would cancel in a sum. With the flip,
            // (0.8,0.6,0,0) and (-0.8,-0.6,0,0) add to (1.6,1.2,0,0), which normalises back to the
            // first.
            const double sign = q[0] < 0 ? -1.0 : 1.0;
            sum += sign * Eigen::Vector4d(q[0], q[1], q[2], q[3]);
        }
        const double sumNorm = sum.norm();
        const Eigen::Vector4d mean = sumNorm < rot::kTinyNorm ? Eigen::Vector4d(1, 0, 0, 0) : Eigen::Vector4d(sum / sumNorm);
        Eigen::Matrix3d coil = base * rot::quat_to_matrix(mean[0], mean[1], mean[2], mean[3]);

        // Gravity as the fingertip accelerometer feels it, in the base frame.
        Eigen::Vector3d acc = Eigen::Vector3d::Zero();
        int accCount = 0;
        for (int i = open.first; i <= open.last; ++i) {
            if (!open_take.imu_valid.empty() && open_take.imu_valid[static_cast<std::size_t>(i) * kFingerCount + f] == 0)
                continue;
            const double* a = &open_take.imu_acc_g[(static_cast<std::size_t>(i) * kFingerCount + f) * 3];
            acc += Eigen::Vector3d(a[0], a[1], a[2]);
            ++accCount;
        }
        // Without a valid sample acc stays zero and the gravity test below reports it.
        if (accCount > 0) acc /= accCount;
        const Eigen::Vector3d gravity = normalizedOrZero(coil * coilMap.transpose() * acc);
        if (gravity.norm() < kMissingNorm) return fail(error, "CoilRot: zero gravity on finger " + std::to_string(f));

        rates.clear();
        fastQuats.clear();
        for (int i = activeFirst; i <= activeLast; ++i) {
            const double* g = &repeated_fist.imu_gyro_dps[(static_cast<std::size_t>(i) * kFingerCount + f) * 3];
            const Eigen::Vector3d w(g[0] - gyro_bias[f][0], g[1] - gyro_bias[f][1], g[2] - gyro_bias[f][2]);
            // Written as a negated comparison so that a NaN rate is skipped as well.
            if (!(w.norm() > omega_thresh_dps)) continue;
            const double* q = &repeated_fist.coil_quat_wxyz[(static_cast<std::size_t>(i) * kFingerCount + f) * 4];
            rates.push_back(w);
            fastQuats.emplace_back(q[0], q[1], q[2], q[3]);
        }
        // Stored before the test, so the count can still be read after a failure.
        out->n_fast_frames[f] = static_cast<std::int32_t>(rates.size());
        if (static_cast<int>(rates.size()) < min_fast_frames)
            return fail(error, "CoilRot: finger " + std::to_string(f) + " only " + std::to_string(rates.size()) +
                                   " frames above omega thresh");

        // The fingertip's angular velocity in the base frame spreads along
        // the flexion axis.
        std::vector<Eigen::Vector3d> turns;
        turns.reserve(rates.size());
        for (std::size_t k = 0; k < rates.size(); ++k) {
            const Eigen::Vector4d& q = fastQuats[k];
            turns.push_back(base * quatRotation(q.data()) * coilMap.transpose() * rates[k]);
        }
        const Eigen::Vector3d principal = principal_axis(turns);
        // Removing the part along gravity makes the axis perpendicular to it: (0.8,0.6,0) with
        // gravity (0,1,0) leaves (0.8,0,0), normalised to (1,0,0).
        Eigen::Vector3d axis = normalizedOrZero(principal - principal.dot(gravity) * gravity);
        // A principal direction parallel to gravity leaves nothing, so a direction perpendicular
        // to both gravity and z stands in.
        if (axis.norm() < kMissingNorm) axis = normalizedOrZero(gravity.cross(Eigen::Vector3d::UnitZ()));
        if (axis.x() < 0) axis = -axis;
        for (int k = 0; k < 3; ++k) out->flex_axis[f][k] = axis[k];

        const Eigen::Vector3d c = normalizedOrZero(axis.cross(gravity));
        // For a unit axis perpendicular to gravity this gives the axis back, so the columns are
        // axis, gravity and their cross product: a right-handed frame.
        const Eigen::Vector3d b = normalizedOrZero(gravity.cross(c));
        Eigen::Matrix3d frame;
        frame.col(0) = b, frame.col(1) = gravity, frame.col(2) = c;
        // Coil and frame are mirrored together, so their relative rotation stays consistent. The
        // flex_axis stored above is not mirrored.
        if (left) {
            coil = mirror_x(coil);
            frame = mirror_x(frame);
        }
        // Ring and little: the offset is the open-pose coil orientation itself.
        if (f >= 3) frame = Eigen::Matrix3d::Identity();
        rot::from_eigen(frame, out->finger_frame[f]);
        const Eigen::Vector3d rpy = rot::rpy_deg_of(frame.transpose() * coil);
        for (int k = 0; k < 3; ++k) out->rot_rpy_deg[f][k] = rpy[k];

        // Plausibility: the axis about which consecutive coil orientations turn.
        const Eigen::Vector3d a = normalizedOrZero(axis);
        const Eigen::Vector3d b2 = normalizedOrZero(relative_rotation_axis(fastQuats, base));
        bool failed;
        if (a.norm() < kMissingNorm || b2.norm() < kMissingNorm) {
            out->axis_check_deg[f] = std::numeric_limits<double>::infinity();
            failed = true;
        } else {
            // The absolute value compares lines rather than directions, giving 0 to 90 degrees,
            // and the min keeps rounding from making acos NaN. A dot product of -0.9 gives about
            // 25.8 degrees and fails the limit of 25.
            out->axis_check_deg[f] = std::acos(std::min(1.0, std::abs(a.dot(b2)))) * 180.0 / 3.14159265358979323846;
            failed = out->axis_check_deg[f] > kAxisCheckLimitDeg;
        }
        out->axis_check_failed[f] = failed;
        if (failed && fail_on_axis_check) return fail(error, "CoilRot: finger " + std::to_string(f) + " pose-axis check failed");
    }
    return true;
}

}  // namespace zq_calib
