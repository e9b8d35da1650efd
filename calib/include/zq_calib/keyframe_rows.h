#pragma once

// Small operations the keyframe stages share: gathering joint rows of a
// frame list, the weighted coil-position error of one finger, the
// evaluation of one candidate finger geometry, the thinning of a keyframe
// list for scoring, candidate value grids and a take's capture rate.
// Stateless; they run on the caller's thread.

#include <zq_calib/calib_model.h>
#include <zq_calib/keyframe_ik.h>

#include <Eigen/Core>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace zq_calib {

using FrameList = std::vector<std::int64_t>;
// Frame index -> row of a joint-row matrix (the frames are the inner frames).
using FrameRowIndex = std::unordered_map<std::int64_t, int>;

// Position of every frame in the list; a repeated frame maps to its last position.
FrameRowIndex frame_row_index(const FrameList& frames);

// One row of Q per list entry. Throws "q_rows_for_frames: frame not in inner set".
Eigen::MatrixXd q_rows_for_frames(const FrameRowIndex& map, const Eigen::MatrixXd& Q, const FrameList& frames);
// The same rows into *out (its memory is kept when the size stays);
// throws "fill_q_rows_for_frames: null out" without an output.
void fill_q_rows_for_frames(const FrameRowIndex& map, const Eigen::MatrixXd& Q, const FrameList& frames,
                            Eigen::MatrixXd* out);

// sqrt(sum w |model - measured|^2 / (3 sum w)) over entries with w > 0,
// metres; +infinity when no weight is positive. rows: one per list entry.
double finger_position_rmse(const CalibHandModel& model, kinematics::Data& data, const CalibModelLayout& layout,
                            const Eigen::MatrixXd& rows, const FrameList& frames, const Eigen::MatrixXd& coil_pos,
                            int finger, const std::vector<double>& weights);

// What a candidate evaluation works over; the caller owns every part.
struct FingerCandidateContext {
    const HandCalibState* state = nullptr;
    int finger = 1;
    double coil_pos_delta[3] = {};
    CalibHandModel* model = nullptr;
    kinematics::Data* data = nullptr;
    const CalibModelLayout* layout = nullptr;
    const kinematics::Model* reference = nullptr;
    KeyframeIkProblem* solver = nullptr;
    std::vector<int> q_indices;
    const Eigen::MatrixXd* coil_pos = nullptr;
    const Eigen::MatrixXd* coil_quat = nullptr;
    Eigen::MatrixXd* solved_rows = nullptr;
};

// Applies (scale, r_pp, r_mp) of the context's finger to the shared model
// (which keeps it), re-solves the finger on every frame from the warm rows
// and returns its position RMSE. The solved rows land in ctx.solved_rows.
double evaluate_finger_candidate(const FingerCandidateContext& ctx, int max_iterations, const FrameList& frames,
                                 const std::vector<double>& weights, const Eigen::MatrixXd& warm_rows,
                                 double scale, double r_pp, double r_mp);

// All heavy entries (w > 1.000000001) and at most 10 evenly spread light
// ones, in list order.
void scoring_subset(const FrameList& frames, const std::vector<double>& weights, FrameList* out_frames,
                    std::vector<double>* out_weights);

// lo, lo + step, ... <= hi (+1e-12), hi appended when the last value falls
// more than 1e-9 short; bounds swapped when reversed, step at least 1e-6.
std::vector<double> value_grid(double a, double b, double step);

// solve_keyframe_ik, counted in the calling thread's solve statistics
// (the cost figures the benchmarks print).
const Eigen::VectorXd& solve_keyframe_counted(KeyframeIkProblem& problem,
                                              const Eigen::Matrix<double, kFingerCount, 3>& positions,
                                              const Eigen::Matrix<double, kFingerCount, 4>& quaternions,
                                              const Eigen::VectorXd& initial,
                                              const Eigen::VectorXd* smoothing_reference, int max_iterations);
struct KeyframeSolveStats {
    long long solves = 0;
    long long iterations = 0;
};
KeyframeSolveStats keyframe_solve_stats();
void reset_keyframe_solve_stats();

// Frames per second of a capture from its time stamps (ns), one stamp per
// serial read shared by the frames of that read: the median frame period over
// windows of about 24 frames between the last frames of reads. 120 Hz when
// it cannot be told (fewer than two reads, or no time between them).
double capture_rate_hz(const std::int64_t* timestamps_ns, std::int64_t count);

}  // namespace zq_calib
