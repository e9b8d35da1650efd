/*
 * Tests whether moving the four non-thumb knuckles up or down together lowers the mean position
 * error of the keyframes. The probe first puts the knuckles back to a reference set and scores the
 * current joints, then tries one small step each way. If a step wins, it jumps to a fixed height
 * in that direction and tries small steps around it. Trials work on a copy of the state but change
 * the shared model, so the model has to be rebuilt from the final state before the probe returns.
 */
#include <zq_calib/stage3.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace zq_calib {

namespace {

constexpr double kStep = 0.005;
// Lower limit for the index knuckle height; the other fingers follow the index and are not checked
// on their own.
constexpr double kLowestIndexZ = 0.06;
constexpr double kJumpDown = 0.06;
constexpr double kJumpUp = 0.08;
constexpr double kKnuckleYLimit = 0.003;
// Trials start from the existing joints, so a short solve is used to compare heights.
constexpr int kProbeIterations = 2;
const char* const kFour[4] = {"index", "middle", "ring", "little"};

}  // namespace

// Offers only steps that leave the index knuckle at or above the limit, down first. A height of
// 0.07 gives both steps, 0.062 gives only the upward one and 0.05 gives none. The 1e-12 slack
// keeps a height of exactly 0.065 from losing its downward step to rounding.
std::vector<double> knuckle_z_steps(double z, int max_count) {
    if (max_count < 1) return {};
    if (z - kStep + 1e-12 >= kLowestIndexZ) {
        if (max_count == 1) return {-kStep};
        return {-kStep, kStep};
    }
    if (z + kStep + 1e-12 >= kLowestIndexZ) return {kStep};
    return {};
}

// Accepts only a full step in either direction, so a best step of 0 gives no jump.
std::optional<double> knuckle_jump_target(double step) {
    if (std::abs(std::abs(step) - kStep) > 1e-12) return std::nullopt;
    return step < 0 ? kJumpDown : kJumpUp;
}

void set_index_knuckle_z(KnuckleSet& set, double target_z) {
    // The same offset goes to the four fingers, which keeps their height differences: moving the
    // index from 0.07 to 0.06 takes a finger at 0.058 to 0.048.
    const double d = target_z - set[1][2];
    for (int f = 1; f < kFingerCount; ++f) set[f][2] += d;
}

void apply_knuckle_shift(HandCalibState& state, const KnuckleSet& set, double shift) {
    if (!state.calib.has_palm_mcp) return;
    double g = std::clamp(shift, -kStep, kStep);
    // Shortens a step that would cross the limit: 0.062 with a step of -0.005 moves by -0.002 and
    // lands on 0.06. A set that starts below the limit is raised by up to one step, even for a
    // shift of 0.
    if (set[1][2] + g < kLowestIndexZ) g = std::min(kStep, kLowestIndexZ - set[1][2]);
    for (int f = 1; f < kFingerCount; ++f) {
        // Heights come from the set and not from the state, so repeated calls do not add up. The x
        // values and the thumb are left alone.
        state.calib.palm_mcp[f][1] = std::clamp(set[f][1], -kKnuckleYLimit, kKnuckleYLimit);
        state.calib.palm_mcp[f][2] = set[f][2] + g;
    }
}

KnuckleSet knuckle_set_of(const HandCalibState& state) {
    KnuckleSet set{};
    for (int f = 0; f < kFingerCount; ++f) {
        for (int k = 0; k < 3; ++k) set[f][k] = state.calib.palm_mcp[f][k];
    }
    return set;
}

// Returns the plain mean of the finger errors for one knuckle set and shift. With resolve, the
// keyframes are solved briefly from the current joints first; without it, those joints are scored
// as they are. The shared model keeps the trial geometry afterwards. With no records the result is
// 0.
double mean_keyframe_rmse(const KnuckleProbeContext& ctx, bool resolve, const KnuckleSet& set,
                          std::vector<Eigen::MatrixXd>* rows_out, double shift) {
    HandCalibState trial = *ctx.state;
    apply_knuckle_shift(trial, set, shift);
    update_hand_geometry(*ctx.model, *ctx.layout, trial, *ctx.reference, {});
    if (ctx.records.empty()) return 0.0;
    if (rows_out) rows_out->assign(ctx.records.size(), Eigen::MatrixXd());
    Eigen::Matrix<double, kFingerCount, 3> pos;
    Eigen::Matrix<double, kFingerCount, 4> quat;
    double sum = 0.0;
    for (std::size_t k = 0; k < ctx.records.size(); ++k) {
        const FingerKeyframeSet& record = ctx.records[k];
        Eigen::MatrixXd rows = q_rows_for_frames(*ctx.row_index, *ctx.joint_rows, record.frames);
        if (resolve) {
            KeyframeIkProblem& solver = *ctx.solvers->at(record.finger);
            const std::vector<int> q_indices = finger_q_indices(*ctx.layout, record.finger);
            Eigen::VectorXd start;
            for (std::size_t i = 0; i < record.frames.size(); ++i) {
                const std::int64_t n = record.frames[i];
                for (int c = 0; c < kFingerCount; ++c) {
                    pos.row(c) = ctx.coil_pos->row(n).segment<3>(3 * c);
                    quat.row(c) = ctx.coil_quat->row(n).segment<4>(4 * c);
                }
                const Eigen::Index r = static_cast<Eigen::Index>(i);
                start = rows.row(r).transpose();
                const Eigen::VectorXd& x = solve_keyframe_counted(solver, pos, quat, start, nullptr, kProbeIterations);
                // Takes over only the joints of the finger being scored, so a solve for one finger
                // cannot disturb the others in these rows.
                for (int j : q_indices) rows(r, j) = x[j];
            }
        }
        sum += finger_position_rmse(*ctx.model, *ctx.data, *ctx.layout, rows, record.frames, *ctx.coil_pos,
                                    record.finger_index, record.weights);
        if (rows_out) (*rows_out)[k] = std::move(rows);
    }
    return sum / static_cast<double>(ctx.records.size());
}

// Returns true if a step was chosen or if the incoming knuckles differed from the reference in y
// or z; the caller then knows that its joint rows may no longer fit the state.
bool probe_knuckle_z(const std::string& model_path, HandCalibState* state, Eigen::MatrixXd* joint_rows,
                     const FrameList& inner_frames, const Stage3KeyframePlan& plan,
                     const Eigen::MatrixXd& coil_pos, const Eigen::MatrixXd& coil_quat,
                     const CalibIkConfig& config, CalibHandModel* model, kinematics::Data* data,
                     const CalibModelLayout* chains, KeyframeProblemCache* solvers, const KnuckleSet& reference) {
    if (!state || !joint_rows || !model || !data || !chains || !solvers || !state->calib.has_palm_mcp) return false;

    const FrameRowIndex rows_of = frame_row_index(inner_frames);
    KnuckleProbeContext ctx;
    ctx.state = state;
    ctx.model = model;
    ctx.data = data;
    ctx.layout = chains;
    ctx.reference = &cached_hand_model(model_path);
    ctx.row_index = &rows_of;
    ctx.joint_rows = joint_rows;
    ctx.solvers = solvers;
    ctx.coil_pos = &coil_pos;
    ctx.coil_quat = &coil_quat;
    for (int f = 1; f < kFingerCount; ++f) {
        const std::string name = kFour[f - 1];
        const auto it = plan.finger_keyframes.find(name);
        if (it == plan.finger_keyframes.end() || it->second.empty()) continue;
        FingerKeyframeSet record{name, f, {}, {}};
        scoring_subset(it->second, plan.finger_weights.at(name), &record.frames, &record.weights);
        if (!record.frames.empty()) ctx.records.push_back(std::move(record));
    }

    bool moved = false;
    for (int f = 1; f < kFingerCount; ++f) {
        // Has to be checked before the reset below, which overwrites the incoming values.
        moved = moved || std::abs(state->calib.palm_mcp[f][1] - reference[f][1]) > 1e-12 ||
                std::abs(state->calib.palm_mcp[f][2] - reference[f][2]) > 1e-12;
    }
    const KnuckleSet r0 = reference;
    apply_knuckle_shift(*state, r0, 0.0);

    const double margin = config.outer.rmse_improve_min_m;
    // The baseline scores the joints as they are, while the trials are solved again, so a trial
    // must win by more than the margin to count.
    double best = mean_keyframe_rmse(ctx, false, r0, nullptr, 0.0);
    double best_step = 0.0;
    bool chose_r1 = false;
    std::vector<Eigen::MatrixXd> best_rows, trial_rows;
    auto tryStep = [&](const KnuckleSet& set, double step, bool is_r1) {
        const double score = mean_keyframe_rmse(ctx, true, set, &trial_rows, step);
        if (score < best - margin) {
            best = score;
            best_step = step;
            chose_r1 = chose_r1 || is_r1;
            // Swapping keeps the winning rows without a copy; the next trial refills the other
            // buffer.
            best_rows.swap(trial_rows);
        }
    };
    for (double s : knuckle_z_steps(r0[1][2], 2)) tryStep(r0, s, false);
    KnuckleSet r1 = r0;
    // An index at 0.07 whose downward step wins is next tried at 0.06 and then 0.065; if the
    // upward step wins, it is tried at 0.08, 0.075 and 0.085.
    if (const std::optional<double> target = knuckle_jump_target(best_step)) {
        set_index_knuckle_z(r1, *target);
        tryStep(r1, 0.0, true);
        for (double s : knuckle_z_steps(*target, 2)) tryStep(r1, s, true);
    }

    // A win at the jump height itself has a step of 0, so the flag is needed to recognise it.
    if (std::abs(best_step) > 1e-15 || chose_r1) {
        apply_knuckle_shift(*state, chose_r1 ? r1 : r0, best_step);
        update_hand_geometry(*model, *chains, *state, *ctx.reference, {});
        for (std::size_t k = 0; k < ctx.records.size() && k < best_rows.size(); ++k) {
            const FingerKeyframeSet& record = ctx.records[k];
            const std::vector<int> q_indices = finger_q_indices(*chains, record.finger);
            for (std::size_t i = 0; i < record.frames.size(); ++i) {
                const auto it = rows_of.find(record.frames[i]);
                if (it == rows_of.end()) continue;
                // Only the scored frames of this finger get the trial joints; the remaining rows
                // still hold the earlier solution.
                for (int j : q_indices) (*joint_rows)(it->second, j) = best_rows[k](static_cast<Eigen::Index>(i), j);
            }
        }
        return true;
    }
    // The last trial left its own geometry in the model, so it is rebuilt from the state even when
    // nothing was chosen.
    update_hand_geometry(*model, *chains, *state, *ctx.reference, {});
    return moved;
}

}  // namespace zq_calib
