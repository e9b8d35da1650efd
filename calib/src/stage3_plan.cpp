/*
 * Chooses the frames that the stage 3 search solves and the keyframes on which it scores each
 * finger. For one finger at a time, the motion frames are sorted by a normalised coil coordinate,
 * split into equal-width bins and thinned to a few picks per bin, so that the whole range of
 * movement counts and not just the poses held longest. The stage 3 planner limits this to a time
 * window after the static anchors and also prepares the starting joint rows.
 */
#include <zq_calib/stage3.h>
#include <zq_calib/stage12.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace zq_calib {

AxisBinPlan plan_axis_bins(const Eigen::MatrixXd& coil_pos, int n_anchor, int n_bins, int frames_per_bin,
                           const std::vector<std::string>& fingers, double extreme_bin_weight,
                           double static_anchor_weight, int axis, bool flip,
                           const std::optional<FrameList>& pool, const std::optional<FrameList>& frames_override) {
    const std::int64_t M = coil_pos.rows();
    // Frames below this count are the static anchors; motion starts at this index.
    const std::int64_t anchors = std::clamp<std::int64_t>(n_anchor, 0, M);
    const int bins = std::max(n_bins, 1);
    const int per_bin = std::max(frames_per_bin, 1);
    if (coil_pos.cols() < 15) throw std::runtime_error("urdf axis bins want coil_pos (N,15)");
    if (axis < 0 || axis > 2) throw std::runtime_error("urdf axis must be 0/1/2");

    FrameList motion;
    if (pool) {
        for (std::int64_t f : *pool) {
            // Anchors are dropped from the pool because they are added to every finger separately,
            // and frames past the end would read outside coil_pos.
            if (f >= anchors && f < M) motion.push_back(f);
        }
        std::sort(motion.begin(), motion.end());
        motion.erase(std::unique(motion.begin(), motion.end()), motion.end());
    } else {
        for (std::int64_t f = anchors; f < M; ++f) motion.push_back(f);
    }

    AxisBinPlan plan;
    FrameList all_picks;
    for (const std::string& name : fingers) {
        const int c = require_finger_index(name);
        // Three columns per finger: the little finger, index 4, on axis 2 reads column 14, which
        // is why 15 columns are required above.
        const int column = 3 * c + axis;
        FrameList keyframes;
        std::vector<double> weights;
        for (std::int64_t a = 0; a < anchors; ++a) {
            keyframes.push_back(a);
            weights.push_back(static_anchor_weight > 0.0 ? static_anchor_weight : 1.0);
        }
        if (!motion.empty()) {
            double v_min = coil_pos(motion[0], column), v_max = v_min;
            for (std::int64_t f : motion) {
                v_min = std::min(v_min, coil_pos(f, column));
                v_max = std::max(v_max, coil_pos(f, column));
            }
            // The floor prevents a division by zero. If the coordinate never changes, all frames
            // get position 0 and fall into the first bin.
            const double range = std::max(v_max - v_min, 1e-9);
            std::vector<std::pair<double, std::int64_t>> sorted;
            sorted.reserve(motion.size());
            for (std::int64_t f : motion) {
                const double v = coil_pos(f, column);
                // With flip the largest coordinate maps to 0. For a range of 0.02 to 0.10, the
                // value 0.08 becomes 0.25 flipped and 0.75 unflipped.
                sorted.emplace_back(flip ? (v_max - v) / range : (v - v_min) / range, f);
            }
            // A stable sort keeps equal positions in frame order, so the picks are repeatable.
            std::stable_sort(sorted.begin(), sorted.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
            for (int b = 0; b < bins; ++b) {
                const double lo = static_cast<double>(b) / bins, hi = static_cast<double>(b + 1) / bins;
                const bool last = b == bins - 1;
                std::vector<std::int64_t> members;
                for (const auto& [t, f] : sorted) {
                    // Bins include their lower edge but not the upper one, so with four bins 0.25
                    // belongs to the second. The last bin also takes its upper edge, or the frame
                    // at position 1 would be lost.
                    if (t >= lo && (last ? t <= hi + 1e-15 : t < hi)) members.push_back(f);
                }
                std::vector<std::int64_t> picks;
                // A sparse bin gives what it has, and an empty one gives nothing, so a finger can
                // have fewer than bins times per_bin motion keyframes.
                if (members.size() <= static_cast<std::size_t>(per_bin)) {
                    picks = members;
                } else if (frames_per_bin <= 1) {
                    picks.push_back(members.front());
                } else {
                    const double count = static_cast<double>(members.size());
                    // Spreads the picks evenly from first to last member: 3 picks from 10 members
                    // take positions 0, 4 (from 4.5) and 9. There are more members than picks
                    // here, so none is taken twice.
                    for (int i = 0; i < frames_per_bin; ++i) {
                        const double at = static_cast<double>(i) / (frames_per_bin - 1) * (count - 1);
                        picks.push_back(members[static_cast<std::size_t>(std::trunc(at))]);
                    }
                }
                // The ends of the range can be weighted more heavily. A single bin counts as an
                // end bin, and a weight of zero or less falls back to 1.
                const bool end_bin = b == 0 || last;
                for (std::int64_t f : picks) {
                    keyframes.push_back(f);
                    weights.push_back(end_bin && extreme_bin_weight > 0.0 ? extreme_bin_weight : 1.0);
                    all_picks.push_back(f);
                }
            }
        }
        plan.finger_keyframes[name] = std::move(keyframes);
        plan.finger_weights[name] = std::move(weights);
    }

    // An override replaces only the frame list; the keyframes keep the picks made above. Without
    // one, the list is the anchors followed by the sorted union of the picks, since fingers may
    // share frames.
    if (frames_override) {
        plan.frames = *frames_override;
    } else {
        for (std::int64_t a = 0; a < anchors; ++a) plan.frames.push_back(a);
        std::sort(all_picks.begin(), all_picks.end());
        all_picks.erase(std::unique(all_picks.begin(), all_picks.end()), all_picks.end());
        plan.frames.insert(plan.frames.end(), all_picks.begin(), all_picks.end());
    }
    return plan;
}

Stage3KeyframePlan plan_stage3_keyframes(const HandCalibState& state, const Eigen::MatrixXd& coil_pos,
                                         const CalibIkConfig& config, int n_anchor,
                                         const std::int64_t* timestamps_ns, std::int64_t n,
                                         const CalibHandModel& model) {
    const std::int64_t N = coil_pos.rows();
    const std::int64_t anchors = std::clamp<std::int64_t>(n_anchor, 0, N);
    Stage3KeyframePlan plan;
    const Eigen::VectorXd neutral = neutral_q(model);
    // One row per captured frame, not per chosen frame, so the rows are indexed by frame number.
    plan.q_init.resize(N, neutral.size());
    for (std::int64_t r = 0; r < N; ++r) plan.q_init.row(r) = neutral.transpose();
    if (anchors >= 2) {
        // The held fist starts from the fixed fist pose; a hand the pose
        // cannot be made for keeps the neutral row.
        try {
            const Eigen::VectorXd fist = fist_reference_q(state.calib);
            if (fist.size() == neutral.size()) plan.q_init.row(1) = fist.transpose();
        } catch (const std::exception&) {
        }
    }
    if (N <= anchors) {
        throw std::runtime_error("Stage3 keyframes: need motion frames after static anchors (n - n_anchor <= 0)");
    }
    const double rate = capture_rate_hz(timestamps_ns, n);
    // Window length in frames, kept between 1 and the motion frames available: 100 Hz for 3 s asks
    // for 300, but a capture with 120 motion frames gives 120.
    long long m = std::llround(rate * config.stage3.duration_s);
    m = std::max<long long>(std::min<long long>(m, N - anchors), 1);
    FrameList inner;
    inner.reserve(static_cast<std::size_t>(anchors + m));
    for (std::int64_t f = 0; f < anchors + m; ++f) inner.push_back(f);
    const FrameList pool(inner.begin() + anchors, inner.end());

    // Bins along z with the highest coil first. Passing inner as the override makes the search
    // solve the whole window, while scoring uses the picks only.
    AxisBinPlan bins = plan_axis_bins(coil_pos, static_cast<int>(anchors), config.stage3.n_bins,
                                      config.stage3.frames_per_bin, {"index", "middle", "ring", "little"},
                                      config.stage3.extreme_bin_weight, config.outer.static_anchor_weight, 2, true,
                                      pool, inner);
    bool motion = false;
    for (std::int64_t f : bins.frames) motion = motion || f >= anchors;
    if (!motion) {
        throw std::runtime_error(
            "Stage3 keyframes: empty motion pool after plan (need \u22651 motion keyframe when n > n_anchor)");
    }
    // Assigns only the base part, so the q_init rows filled above survive.
    static_cast<AxisBinPlan&>(plan) = std::move(bins);
    return plan;
}

}  // namespace zq_calib
