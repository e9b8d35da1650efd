/*
 * Solves a hand pose for each keyframe from measured coil positions and orientations, and measures
 * how well such poses reproduce the measurements. Solving returns one row of joint values per
 * keyframe in list order, and the error function expects rows and keyframes paired the same way.
 * Solver problems are built on first use and kept in the caller's cache. In warm runs a solution
 * can start the next one, so the order of the keyframes affects the result.
 */
#include <zq_calib/keyframe_batch.h>

#include <Eigen/Geometry>

#include <cmath>
#include <stdexcept>

namespace zq_calib {

namespace {

const std::vector<std::string> kFourFingers = {"index", "middle", "ring", "little"};

bool listed(const std::vector<std::string>& fingers, const char* name) {
    for (const std::string& f : fingers) {
        if (f == name) return true;
    }
    return false;
}

// Scales to unit length first, since the conversion to a matrix assumes it. A quaternion of almost
// zero length has no direction and gives the identity.
Eigen::Matrix3d unitRotation(const Eigen::Vector4d& wxyz) {
    const double n = wxyz.norm();
    if (n < 1e-12) return Eigen::Matrix3d::Identity();
    const Eigen::Quaterniond q(wxyz[0] / n, wxyz[1] / n, wxyz[2] / n, wxyz[3] / n);
    return q.toRotationMatrix();
}

}  // namespace

// Solves all fingers jointly or, with per_finger, one problem per finger. An empty finger list
// means the four long fingers.
Eigen::MatrixXd batch_solve_keyframes(Eigen::MatrixXd* rows_out, const Eigen::MatrixXd& coil_pos,
                                      const Eigen::MatrixXd& coil_quat, const FrameList& keyframes,
                                      const CalibIkConfig& config, int cap, const Eigen::MatrixXd* initial_rows,
                                      bool per_finger, const std::vector<std::string>& given_fingers,
                                      bool sequence, long long f, const CalibHandModel* model,
                                      kinematics::Data* data, const CalibModelLayout* layout,
                                      KeyframeProblemCache& cache, bool warm) {
    const std::vector<std::string>& fingers = given_fingers.empty() ? kFourFingers : given_fingers;
    if (model == nullptr || data == nullptr || layout == nullptr) {
        throw std::runtime_error("batch_solve_keyframes requires model/data/layout");
    }
    const int nq = layout->nq;
    Eigen::MatrixXd rows = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(keyframes.size()), nq);

    std::vector<std::vector<int>> q_indices;
    q_indices.reserve(fingers.size());
    for (const std::string& name : fingers) q_indices.push_back(finger_q_indices(*layout, name));

    std::vector<KeyframeIkProblem*> problems;
    if (per_finger) {
        for (const std::string& name : fingers) {
            auto& slot = cache[name];
            // Model, layout, configuration and sequence take effect when a slot is built; a filled
            // slot is used as it stands. A cache must therefore not be carried over to calls where
            // these differ.
            if (!slot) build_keyframe_ik(slot, *model, *data, *layout, config, {name}, sequence, nullptr, false, false);
            problems.push_back(slot.get());
        }
    } else {
        auto& slot = cache[kJointProblemKey];
        // The key is the same for every finger list, so a cached joint problem also fixes the
        // fingers it was built for.
        if (!slot) build_keyframe_ik(slot, *model, *data, *layout, config, fingers, sequence, nullptr, false, false);
        problems.push_back(slot.get());
    }

    bool all_four = true;
    for (const std::string& name : kFourFingers) all_four = all_four && listed(fingers, name.c_str());
    const bool thumb_listed = listed(fingers, "thumb");
    // First frame of the motion part; a negative f counts as 0.
    const long long t = std::max<long long>(f, 0);
    const Eigen::Index initial_count = initial_rows ? initial_rows->rows() : 0;
    const Eigen::VectorXd neutral = neutral_q(*model);
    const int warmup = config.inner_ik.warmup_frames;

    Eigen::VectorXd previous, q, result;
    Eigen::Matrix<double, kFingerCount, 3> pos;
    Eigen::Matrix<double, kFingerCount, 4> quat;
    for (std::size_t kk = 0; kk < keyframes.size(); ++kk) {
        const long long k = static_cast<long long>(kk);
        const std::int64_t n = keyframes[kk];
        const bool has_initial = initial_rows != nullptr && n >= 0 && n < initial_count;
        // Along the motion part each keyframe continues from its predecessor.
        if (warm) {
            // With f = 100, initial rows for all frames and keyframes 50, 120 and 140, a warm
            // sequence starts 50 from its initial row and the other two from their predecessors.
            if (sequence && n >= t && k > 0) q = previous;
            else if (has_initial) q = initial_rows->row(n).transpose();
            else if (k > 0) q = previous;
            else q = neutral;
        } else {
            q = has_initial ? Eigen::VectorXd(initial_rows->row(n).transpose()) : neutral;
        }
        if (has_initial && !all_four) {
            // Fingers outside the list follow this frame's initial row, even when the rest of q
            // came from the previous keyframe.
            for (const std::string& name : kFourFingers) {
                if (listed(fingers, name.c_str())) continue;
                for (int j : finger_q_indices(*layout, name)) q[j] = (*initial_rows)(n, j);
            }
        }
        // An unlisted thumb starts from zero, whatever the initial row or the predecessor held.
        if (!thumb_listed) {
            for (int j : layout->thumb_q) q[j] = 0.0;
        }
        const bool smooth = warm && sequence && k > 0 && n >= t && !(k == t && f > 0);
        // The pointer stays good through the solve because previous is replaced only afterwards.
        const Eigen::VectorXd* reference = smooth ? &previous : nullptr;
        // The first keyframes may need more iterations. With cap 20, warmup_frames 2 and
        // warmup_max_iters 100, keyframes 0 and 1 get 100 and later ones 20; a cap above 100 is
        // not lowered.
        const int iterations = (warmup > 0 && k < warmup) ? std::max(cap, config.inner_ik.warmup_max_iters) : cap;
        for (int c = 0; c < kFingerCount; ++c) {
            // Each row holds the fingers one after another, so finger 2 has position columns 6 to
            // 8 and quaternion columns 8 to 11. n must be a valid row of both matrices.
            pos.row(c) = coil_pos.row(n).segment<3>(3 * c);
            quat.row(c) = coil_quat.row(n).segment<4>(4 * c);
        }
        if (per_finger) {
            // Each finger's solve starts from the same q and contributes just its own joints, so
            // one finger's solution does not become another's start.
            result = q;
            for (std::size_t i = 0; i < fingers.size(); ++i) {
                const Eigen::VectorXd& x = solve_keyframe_counted(*problems[i], pos, quat, q, reference, iterations);
                for (int j : q_indices[i]) result[j] = x[j];
            }
        } else {
            result = solve_keyframe_counted(*problems[0], pos, quat, q, reference, iterations);
        }
        rows.row(static_cast<Eigen::Index>(kk)) = result.transpose();
        previous = result;
    }
    if (rows_out != nullptr) *rows_out = rows;
    return rows;
}

// The two position errors are averaged differently: the overall one over single coordinates, the
// per-finger one over whole distances. One finger in one keyframe that is off by (0.003, 0, 0.004)
// m gives about 0.0029 overall and 0.005 for the finger. Each output pointer may be null.
void keyframe_coil_fit_error(const CalibHandModel& model, kinematics::Data& data, const CalibModelLayout& layout,
                             const Eigen::MatrixXd& rows, const FrameList& keyframes,
                             const Eigen::MatrixXd& coil_pos, const Eigen::MatrixXd& coil_quat,
                             const std::vector<std::string>& fingers, double* pos_rmse_m, double* rot_mean_rad,
                             std::unordered_map<std::string, double>* finger_rmse_m) {
    std::vector<int> slots;
    slots.reserve(fingers.size());
    for (const std::string& name : fingers) slots.push_back(require_finger_index(name));
    double component_sum = 0.0, angle_sum = 0.0;
    std::size_t component_count = 0, angle_count = 0;
    std::vector<double> finger_sum(fingers.size(), 0.0);
    std::vector<std::size_t> finger_count(fingers.size(), 0);

    const Eigen::Matrix3d identity = Eigen::Matrix3d::Identity();
    const Eigen::Vector3d zero = Eigen::Vector3d::Zero();
    double positions[kFingerCount * 3];
    double quaternions[kFingerCount * 4];
    for (std::size_t k = 0; k < keyframes.size(); ++k) {
        const std::int64_t n = keyframes[k];
        const Eigen::VectorXd q = rows.row(static_cast<Eigen::Index>(k)).transpose();
        model_coil_poses(model, data, layout, q, identity, zero, positions, quaternions);
        for (std::size_t i = 0; i < slots.size(); ++i) {
            const int g = slots[i];
            // The model's arrays hold x for all five fingers, then y, then z, so finger 2 is at 2,
            // 7 and 12. The measured rows are grouped by finger instead.
            const Eigen::Vector3d p(positions[g], positions[g + 5], positions[g + 10]);
            const Eigen::Vector3d d = p - coil_pos.row(n).segment<3>(3 * g).transpose();
            component_sum += d.squaredNorm();
            component_count += 3;
            finger_sum[i] += d.squaredNorm();
            ++finger_count[i];
            const Eigen::Vector4d qm(quaternions[g], quaternions[g + 5], quaternions[g + 10], quaternions[g + 15]);
            const Eigen::Vector4d qs = coil_quat.row(n).segment<4>(4 * g).transpose();
            const Eigen::Matrix3d Rm = unitRotation(qm), Rs = unitRotation(qs);
            // The length of the rotation logarithm is the angle between the two orientations in
            // radians. Going through matrices makes the sign of either quaternion irrelevant.
            angle_sum += so3_log(Rs.transpose() * Rm).norm();
            ++angle_count;
        }
    }
    // Without keyframes or fingers the errors are 0, so a zero can also mean that nothing was
    // compared.
    if (pos_rmse_m) *pos_rmse_m = component_count ? std::sqrt(component_sum / component_count) : 0.0;
    if (rot_mean_rad) *rot_mean_rad = angle_count ? angle_sum / angle_count : 0.0;
    if (finger_rmse_m) {
        // Removes entries left from an earlier call with other fingers.
        finger_rmse_m->clear();
        for (std::size_t i = 0; i < fingers.size(); ++i) {
            (*finger_rmse_m)[fingers[i]] = finger_count[i] ? std::sqrt(finger_sum[i] / finger_count[i]) : 0.0;
        }
    }
}

}  // namespace zq_calib
