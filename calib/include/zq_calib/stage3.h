#pragma once

// Stage 3: the scale and segment ratios of the four long fingers from the
// repeated fist capture. Keyframe planning along one coil axis, the bilevel
// candidate step of one finger, the knuckle probe along the palm, the outer
// search over the four fingers and the stage driver on a StagedCalib.
// The planner and the candidate step also serve the thumb stage.

#include <zq_calib/calib_ik_config.h>
#include <zq_calib/calib_model.h>
#include <zq_calib/keyframe_batch.h>
#include <zq_calib/keyframe_rows.h>
#include <zq_calib/staged_calib.h>

#include <Eigen/Core>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace zq_calib {

// ---- keyframe planning ----------------------------------------------------

struct AxisBinPlan {
    FrameList frames;
    std::unordered_map<std::string, FrameList> finger_keyframes;
    std::unordered_map<std::string, std::vector<double>> finger_weights;
};

struct Stage3KeyframePlan : AxisBinPlan {
    Eigen::MatrixXd q_init;  // one row per stacked frame
};

// Per finger: the anchors, then picks from bins of the normalised coil
// coordinate along `axis`. Throws "urdf axis bins want coil_pos (N,15)",
// "urdf axis must be 0/1/2" or "unknown finger: <name>".
AxisBinPlan plan_axis_bins(const Eigen::MatrixXd& coil_pos, int n_anchor, int n_bins, int frames_per_bin,
                           const std::vector<std::string>& fingers, double extreme_bin_weight,
                           double static_anchor_weight, int axis, bool flip,
                           const std::optional<FrameList>& pool, const std::optional<FrameList>& frames_override);

// The anchors plus the first stage3.duration_s seconds of motion as inner
// frames, the four fingers' keyframes along Z, and the starting rows.
Stage3KeyframePlan plan_stage3_keyframes(const HandCalibState& state, const Eigen::MatrixXd& coil_pos,
                                         const CalibIkConfig& config, int n_anchor,
                                         const std::int64_t* timestamps_ns, std::int64_t n,
                                         const CalibHandModel& model);

// ---- candidate step -------------------------------------------------------

struct OuterCandidate {
    HandCalibState state;
    Eigen::MatrixXd joint_rows;
    double score = 0.0;
};

// Anatomical ratio centres and ranges per finger slot.
struct RatioRange {
    double r_pp_centre, r_mp_centre, r_pp_low, r_pp_high, r_mp_low, r_mp_high;
};
extern const RatioRange kRatioRanges[kFingerCount];

// One outer step of one finger in phase "sf" or "ratio". The shared model
// carries the returned geometry for the finger afterwards.
OuterCandidate bilevel_outer_step(const std::string& urdf_path, const HandCalibState& state,
                                  const std::string& finger, const std::string& phase,
                                  const Eigen::MatrixXd& joint_rows, double sf_value, const FrameList& inner_frames,
                                  const FrameList& keyframes, const std::vector<double>& weights,
                                  const Eigen::MatrixXd& coil_pos, const Eigen::MatrixXd& coil_quat,
                                  const CalibIkConfig& config, CalibHandModel& model, kinematics::Data& data,
                                  const CalibModelLayout& chains, KeyframeIkProblem& solver);

// ---- knuckle probe --------------------------------------------------------

using KnuckleSet = std::array<std::array<double, 3>, kFingerCount>;

struct FingerKeyframeSet {
    std::string finger;
    int finger_index = 0;
    FrameList frames;
    std::vector<double> weights;
};

std::vector<double> knuckle_z_steps(double index_z, int max_count);
std::optional<double> knuckle_jump_target(double step);
void set_index_knuckle_z(KnuckleSet& set, double target_z);
void apply_knuckle_shift(HandCalibState& state, const KnuckleSet& set, double shift);
KnuckleSet knuckle_set_of(const HandCalibState& state);

struct KnuckleProbeContext {
    HandCalibState* state = nullptr;
    CalibHandModel* model = nullptr;
    kinematics::Data* data = nullptr;
    const CalibModelLayout* layout = nullptr;
    const kinematics::Model* reference = nullptr;
    std::vector<FingerKeyframeSet> records;
    const FrameRowIndex* row_index = nullptr;
    const Eigen::MatrixXd* joint_rows = nullptr;
    KeyframeProblemCache* solvers = nullptr;
    const Eigen::MatrixXd* coil_pos = nullptr;
    const Eigen::MatrixXd* coil_quat = nullptr;
};

// Mean of the records' position RMSE under the knuckle set shifted by d;
// re-solves each record's frames (2 iterations) when asked.
double mean_keyframe_rmse(const KnuckleProbeContext& ctx, bool resolve, const KnuckleSet& set,
                          std::vector<Eigen::MatrixXd>* rows_out, double shift);

// Tries common shifts of the four knuckles along +Z; true when the state's
// knuckles changed in this call (the caller then re-solves).
bool probe_knuckle_z(const std::string& model_path, HandCalibState* state, Eigen::MatrixXd* joint_rows,
                     const FrameList& inner_frames, const Stage3KeyframePlan& plan,
                     const Eigen::MatrixXd& coil_pos, const Eigen::MatrixXd& coil_quat,
                     const CalibIkConfig& config, CalibHandModel* model, kinematics::Data* data,
                     const CalibModelLayout* chains, KeyframeProblemCache* solvers, const KnuckleSet& reference);

// ---- outer search and driver ----------------------------------------------

struct OuterFingerState {
    std::string phase = "sf";
    double sf_star = 1.0;
    double sf_centre = 1.0;
    bool revisited = false;
    std::int32_t rounds = 0;
    double best_score = 0.0;
    double best_scale = 1.0;
    double best_r_pp = 0.0;
    double best_r_mp = 0.0;
    double best_coil_pos_delta[3] = {};
};

HandCalibState stage3_outer_search(const HandCalibState& state, const std::string& model_path,
                                   const Eigen::MatrixXd& coil_pos, const Eigen::MatrixXd& coil_quat,
                                   const CalibIkConfig& config, int n_anchor, const std::int64_t* timestamps_ns,
                                   std::int64_t n, const std::atomic<bool>* cancel);

// True when the thumb knuckle z was set from the four finger knuckles.
bool estimate_thumb_knuckle_z(StagedCalib& staged, const double bone_lengths_mm[kFingerCount][3]);

// Anchor arrays may be null (the capture alone is then used).
bool run_stage3(const Eigen::MatrixXd& capture_pos, const Eigen::MatrixXd& capture_quat,
                const std::int64_t* timestamps_ns, std::int64_t n, StagedCalib* staged,
                const std::string& model_path, const CalibIkConfig& config, const double* open_pos,
                const double* open_quat, const double* fist_pos, const double* fist_quat,
                HandCalibState* out_state, std::string* error, const std::atomic<bool>* cancel);

}  // namespace zq_calib
