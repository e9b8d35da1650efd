/*
 * Runs the keyframe solver over lists of frames, scores how well one finger's coil positions are
 * met, and has helpers for frame subsets, search grids and the capture rate.
 * evaluate_finger_candidate ties the first two together: it applies one candidate geometry, solves
 * each frame through solve_keyframe_counted and hands the assembled rows to finger_position_rmse.
 * Row i of the solved rows belongs to entry i of the frame list, while the coil matrices are
 * indexed by the frame number itself.
 */
#include <zq_calib/keyframe_rows.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace zq_calib {

namespace {

constexpr double kHeavyWeight = 1.000000001;
constexpr int kSubsetLight = 10;

// out must already have one row per frame. A missing frame throws partway, after earlier rows were
// written.
void gatherRows(const FrameRowIndex& map, const Eigen::MatrixXd& Q, const FrameList& frames, Eigen::MatrixXd& out,
                const char* missing) {
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const auto it = map.find(frames[i]);
        if (it == map.end()) throw std::runtime_error(missing);
        out.row(static_cast<Eigen::Index>(i)) = Q.row(it->second);
    }
}

// One set of counters per thread: read and reset it on the thread that ran the solves.
thread_local KeyframeSolveStats tStats;

}  // namespace

const Eigen::VectorXd& solve_keyframe_counted(KeyframeIkProblem& problem,
                                              const Eigen::Matrix<double, kFingerCount, 3>& positions,
                                              const Eigen::Matrix<double, kFingerCount, 4>& quaternions,
                                              const Eigen::VectorXd& initial,
                                              const Eigen::VectorXd* smoothing_reference, int max_iterations) {
    const Eigen::VectorXd& x =
        solve_keyframe_ik(problem, positions, quaternions, initial, smoothing_reference, max_iterations);
    ++tStats.solves;
    // Ceres starts both step counts at -1, so a solve that ended before the minimizer ran sums to
    // -2 and has to count as zero.
    const auto steps = problem.summary.num_successful_steps + problem.summary.num_unsuccessful_steps;
    tStats.iterations += steps > 0 ? steps : 0;
    return x;
}

KeyframeSolveStats keyframe_solve_stats() { return tStats; }
void reset_keyframe_solve_stats() { tStats = {}; }

FrameRowIndex frame_row_index(const FrameList& frames) {
    FrameRowIndex map;
    map.reserve(frames.size());
    // With a duplicate the last row wins: frames 5, 9, 5 map 5 to row 2 and 9 to row 1.
    for (std::size_t i = 0; i < frames.size(); ++i) map[frames[i]] = static_cast<int>(i);
    return map;
}

Eigen::MatrixXd q_rows_for_frames(const FrameRowIndex& map, const Eigen::MatrixXd& Q, const FrameList& frames) {
    Eigen::MatrixXd out(static_cast<Eigen::Index>(frames.size()), Q.cols());
    gatherRows(map, Q, frames, out, "q_rows_for_frames: frame not in inner set");
    return out;
}

void fill_q_rows_for_frames(const FrameRowIndex& map, const Eigen::MatrixXd& Q, const FrameList& frames,
                            Eigen::MatrixXd* out) {
    if (out == nullptr) throw std::runtime_error("fill_q_rows_for_frames: null out");
    out->resize(static_cast<Eigen::Index>(frames.size()), Q.cols());
    // The same message as the allocating form: callers report the frame, not the helper.
    gatherRows(map, Q, frames, *out, "q_rows_for_frames: frame not in inner set");
}

double finger_position_rmse(const CalibHandModel& model, kinematics::Data& data, const CalibModelLayout& layout,
                            const Eigen::MatrixXd& rows, const FrameList& frames, const Eigen::MatrixXd& coil_pos,
                            int finger, const std::vector<double>& weights) {
    double sum = 0.0, total = 0.0;
    const Eigen::Matrix3d identity = Eigen::Matrix3d::Identity();
    const Eigen::Vector3d zero = Eigen::Vector3d::Zero();
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const double w = i < weights.size() ? weights[i] : 0.0;
        // Written so that a NaN weight is skipped too.
        if (!(w > 0.0)) continue;
        const Eigen::VectorXd q = rows.row(static_cast<Eigen::Index>(i)).transpose();
        const Eigen::Vector3d p = model_coil_position(model, data, layout, q, identity, zero, finger, nullptr);
        const Eigen::Vector3d m = coil_pos.row(frames[i]).segment<3>(3 * finger).transpose();
        sum += w * (p - m).squaredNorm();
        total += w;
    }
    // Without any weighted frame the score is infinite and cannot beat a finite one. The 3 below
    // makes the result a per-axis value: a single frame off by (3, 0, 0) gives sqrt(9 / 3), about
    // 1.73.
    if (!(total > 0.0)) return std::numeric_limits<double>::infinity();
    return std::sqrt(sum / (3.0 * total));
}

double evaluate_finger_candidate(const FingerCandidateContext& ctx, int max_iterations, const FrameList& frames,
                                 const std::vector<double>& weights, const Eigen::MatrixXd& warm_rows,
                                 double scale, double r_pp, double r_mp) {
    const int g = ctx.finger;
    // A copy, so ctx.state keeps its values. The geometry update is given ctx.model itself and
    // nothing here undoes it; the solver must be built on that same model for the candidate to
    // count in the solves.
    HandCalibState s = *ctx.state;
    s.finger_scale[g] = scale;
    s.r_pp[g] = r_pp;
    s.r_mp[g] = r_mp;
    for (int k = 0; k < 3; ++k) s.coil_pos_delta[g][k] = ctx.coil_pos_delta[k];
    for (int f = 0; f < kFingerCount; ++f) s.finger_flags[f] = f != 0;
    update_finger_geometry(*ctx.model, *ctx.layout, s, g, *ctx.reference, true);

    Eigen::MatrixXd& solved = *ctx.solved_rows;
    solved.resize(static_cast<Eigen::Index>(frames.size()), ctx.layout->nq);
    Eigen::Matrix<double, kFingerCount, 3> pos;
    Eigen::Matrix<double, kFingerCount, 4> quat;
    Eigen::VectorXd start;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const Eigen::Index row = static_cast<Eigen::Index>(i);
        const std::int64_t n = frames[i];
        for (int c = 0; c < kFingerCount; ++c) {
            pos.row(c) = ctx.coil_pos->row(n).segment<3>(3 * c);
            quat.row(c) = ctx.coil_quat->row(n).segment<4>(4 * c);
        }
        // Each frame starts from its own warm row, so one frame's solution does not feed into the
        // next.
        start = warm_rows.row(row).transpose();
        const Eigen::VectorXd& x = solve_keyframe_counted(*ctx.solver, pos, quat, start, nullptr, max_iterations);
        solved.row(row) = warm_rows.row(row);
        // Coordinates outside q_indices keep their warm values in the score. x refers to the
        // solver's own vector, so it is read before the next solve.
        for (int j : ctx.q_indices) solved(row, j) = x[j];
    }
    return finger_position_rmse(*ctx.model, *ctx.data, *ctx.layout, solved, frames, *ctx.coil_pos, g, weights);
}

// Keeps every frame with a weight above kHeavyWeight and at most ten of the others. Lists that are
// empty or differ in length are passed through unchanged. Results are built aside first, so the
// outputs may be the same vectors as the inputs.
void scoring_subset(const FrameList& frames, const std::vector<double>& weights, FrameList* out_frames,
                    std::vector<double>* out_weights) {
    if (frames.empty() || frames.size() != weights.size()) {
        if (out_frames) *out_frames = frames;
        if (out_weights) *out_weights = weights;
        return;
    }
    std::vector<std::size_t> heavy, light, chosen;
    for (std::size_t i = 0; i < frames.size(); ++i) (weights[i] > kHeavyWeight ? heavy : light).push_back(i);
    chosen = heavy;
    if (light.size() <= static_cast<std::size_t>(kSubsetLight)) {
        chosen.insert(chosen.end(), light.begin(), light.end());
    } else {
        // Ten picks spread evenly with both ends included. With 25 light frames m is 24, and k =
        // 1, 2, 9 give 2.67, 5.33 and 24, cut to 2, 5 and 24.
        const double m = static_cast<double>(light.size() - 1);
        for (int k = 0; k < kSubsetLight; ++k) {
            chosen.push_back(light[static_cast<std::size_t>(std::trunc(m * k / (kSubsetLight - 1)))]);
        }
    }
    // Heavy picks were gathered first; sorting the positions restores the input order.
    std::sort(chosen.begin(), chosen.end());
    chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
    FrameList f;
    std::vector<double> w;
    f.reserve(chosen.size());
    w.reserve(chosen.size());
    for (std::size_t i : chosen) {
        f.push_back(frames[i]);
        w.push_back(weights[i]);
    }
    if (out_frames) *out_frames = std::move(f);
    if (out_weights) *out_weights = std::move(w);
}

std::vector<double> value_grid(double a, double b, double step) {
    const double lo = std::min(a, b), hi = std::max(a, b);
    step = std::max(step, 1e-6);
    // The small term saves an end point lost to rounding: 0.3 / 0.1 comes out just under 3 and
    // would floor to 2. When the steps miss the end, hi is added after the loop: 0 to 1 by 0.3
    // gives 0, 0.3, 0.6, 0.9, 1.
    const double m = std::floor((hi - lo) / step + 1e-9);
    const long long count = m + 1 > 0 ? static_cast<long long>(m) + 1 : 1;
    std::vector<double> out;
    for (long long i = 0; i < count; ++i) {
        const double v = static_cast<double>(i) * step + lo;
        if (v <= hi + 1e-12) out.push_back(v);
    }
    if (out.empty() || out.back() < hi - 1e-9) out.push_back(hi);
    return out;
}

double capture_rate_hz(const std::int64_t* t, std::int64_t n) {
    constexpr double kUnknownRateHz = 120.0;
    // Frames a period is measured over: a read's latency jitter is shared out
    // over this many periods, while a pause touches only the few windows
    // that hold it, which the median leaves out.
    constexpr std::int64_t kWindowFrames = 24;
    if (t == nullptr || n <= 1) return kUnknownRateHz;
    // The hand thread stamps every frame of one serial read with the read's
    // time, so each read is a run of equal stamps whose last frame is the one
    // that arrived at the stamp. Between the last frames of two reads lie as
    // many frame periods as frames, however many frames each read held and
    // wherever in a read the capture began.
    std::vector<std::int64_t> ends;
    for (std::int64_t i = 0; i < n; ++i) {
        if (i + 1 == n || t[i + 1] != t[i]) ends.push_back(i);
    }
    if (ends.size() < 2) return kUnknownRateHz;
    // At most half the span, or one frame if that is zero, so at least one window fits and the
    // median has a value to pick.
    const std::int64_t window = std::min(kWindowFrames, std::max<std::int64_t>(1, (ends.back() - ends.front()) / 2));
    std::vector<double> periods;
    for (std::size_t a = 0, b = 0; a < ends.size(); ++a) {
        while (b < ends.size() && ends[b] - ends[a] < window) ++b;
        if (b == ends.size()) break;
        // A window ends on a whole read and can be longer than asked, so the real frame count
        // divides. With 8-frame reads stamped 64 ms apart, 24 frames take 192 ms: 8 ms each, or
        // 125 Hz.
        const std::int64_t frames = ends[b] - ends[a];
        periods.push_back(static_cast<double>(t[ends[b]] - t[ends[a]]) * 1e-9 / static_cast<double>(frames));
    }
    const std::size_t mid = periods.size() / 2;
    std::nth_element(periods.begin(), periods.begin() + static_cast<std::ptrdiff_t>(mid), periods.end());
    const double median = periods[mid];
    // A median of a microsecond or less, or a negative one from stamps running backwards, gives
    // the fallback rate.
    return median > 1e-6 ? 1.0 / median : kUnknownRateHz;
}

}  // namespace zq_calib
