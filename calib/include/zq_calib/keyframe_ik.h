#pragma once

// Inner IK of one keyframe: with the hand geometry fixed, the joint vector
// whose model coil poses best match the five measured coil poses. A problem
// is built once per model and finger selection and re-solved per keyframe;
// it references the model, so geometry changed in place is seen by the next
// solve. One thread per problem (its FK cache and the data are written on
// every evaluation).

#include <zq_calib/calib_ik_config.h>
#include <zq_calib/calib_model.h>

#include <ceres/ceres.h>

#include <Eigen/Core>

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace zq_calib {

// Forward kinematics and joint Jacobians shared by the coil costs of one
// problem: recomputed only when q changes.
struct FkCache {
    const kinematics::Model* model = nullptr;
    kinematics::Data* data = nullptr;
    int nq = 0;
    bool valid = false;
    bool jacobians_done = false;
    Eigen::VectorXd last_q;

    void invalidate() { valid = false, jacobians_done = false; }
    // Poses model and frames for q unless they already are.
    void ensure(const double* q);
    void ensure_jacobians();
};

// weight * (q[index] - target).
class ScalarPriorCost final : public ceres::CostFunction {
public:
    ScalarPriorCost(int index, int count, double weight, double target);
    ~ScalarPriorCost() override = default;
    bool Evaluate(double const* const* parameters, double* residuals, double** jacobians) const override;

    int index;
    int count;
    double weight;
    double target;
};

// weight * (q[dip] - 0.67 q[pip]): the distal joint follows the middle one.
class CoupleCost final : public ceres::CostFunction {
public:
    static constexpr double kDipPerPip = 0.67;
    CoupleCost(int pip, int dip, int count, double weight);
    ~CoupleCost() override = default;
    bool Evaluate(double const* const* parameters, double* residuals, double** jacobians) const override;

    int pip;
    int dip;
    int count;
    double weight;
};

// weight * (q - target) over all coordinates. The constructor takes the raw
// weight w and keeps sqrt(w), 0 for w < 0.
class QRegCost final : public ceres::CostFunction {
public:
    QRegCost(int count, double raw_weight);
    ~QRegCost() override = default;
    bool Evaluate(double const* const* parameters, double* residuals, double** jacobians) const override;

    int count;
    double weight;
    Eigen::VectorXd target;
};

// Position rows (sqrt_w_pos (p - p*)) then rotation rows
// (sqrt_w_rot log(R*^T R)) of one finger's coil frame, in the model root.
class CoilPoseCost final : public ceres::CostFunction {
public:
    CoilPoseCost(FkCache& cache, const CalibModelLayout& layout, int finger, bool use_pos, bool use_rot,
                 double sqrt_w_pos, double sqrt_w_rot);
    ~CoilPoseCost() override = default;
    bool Evaluate(double const* const* parameters, double* residuals, double** jacobians) const override;

    FkCache& cache;
    const CalibModelLayout& layout;
    int finger;
    bool use_pos;
    bool use_rot;
    double sqrt_w_pos;
    double sqrt_w_rot;
    Eigen::Vector3d target_position = Eigen::Vector3d::Zero();
    Eigen::Matrix3d target_rotation = Eigen::Matrix3d::Identity();
    mutable Eigen::Matrix<double, 6, Eigen::Dynamic> work_jacobian;
};

struct KeyframeIkProblem {
    KeyframeIkProblem();
    ~KeyframeIkProblem();
    KeyframeIkProblem(const KeyframeIkProblem&) = delete;
    KeyframeIkProblem& operator=(const KeyframeIkProblem&) = delete;

    const CalibHandModel* model = nullptr;
    kinematics::Data* data = nullptr;
    CalibModelLayout layout;
    CalibIkConfig config;
    std::set<std::string> solved_fingers;
    std::set<std::string> coil_fingers;
    std::set<int> active;
    bool zero_inactive = false;
    bool unlock_abd_roll = false;
    Eigen::VectorXd q;  // the parameter block
    std::unique_ptr<ceres::Problem> problem;
    std::vector<ScalarPriorCost*> pins;
    std::vector<CoilPoseCost*> coil_costs;
    QRegCost* smoothing = nullptr;
    double smoothing_sqrt_weight = 0.0;
    FkCache fk;
    ceres::Solver::Options options;
    ceres::Solver::Summary summary;
};

// Solved fingers free their joints ("thumb", "index", "middle", "ring",
// "little"); coil fingers get coil costs (the solved ones when null).
void build_keyframe_ik(std::unique_ptr<KeyframeIkProblem>& out, const CalibHandModel& model,
                       kinematics::Data& data, const CalibModelLayout& layout, const CalibIkConfig& config,
                       const std::vector<std::string>& solved_fingers, bool smoothing,
                       const std::vector<std::string>* coil_fingers, bool zero_inactive, bool unlock_abd_roll);

// Measured positions (metres) and quaternions (w, x, y, z) in the model
// root, one row per finger. A negative iteration cap means max_iters. The
// result is the problem's own vector: copy what you keep. Throws
// SolveCancelled (solve_cancel.h) when the thread's cancel flag is set before
// or during the solve.
const Eigen::VectorXd& solve_keyframe_ik(KeyframeIkProblem& problem,
                                         const Eigen::Matrix<double, kFingerCount, 3>& positions,
                                         const Eigen::Matrix<double, kFingerCount, 4>& quaternions,
                                         const Eigen::VectorXd& initial, const Eigen::VectorXd* smoothing_reference,
                                         int max_iterations);

Eigen::Vector3d so3_log(const Eigen::Matrix3d& rotation);
Eigen::Matrix3d so3_jlog(const Eigen::Vector3d& r);

}  // namespace zq_calib
