// The inner IK's costs per keyframe: one kinematics pass (forward
// kinematics, frame placements, joint Jacobians) and one keyframe solve for
// one finger and for the whole hand, from neutral towards a bent pose with
// the configured iteration cap.

#include <zq_calib/keyframe_ik.h>
#include <zq_calib/zq_calib.h>

#include <benchmark/benchmark.h>

namespace {

// A right-hand model from the default seed, with the coil poses of a bent hand as solve targets.
// The targets come from the model's own kinematics, so a pose that meets them is known to exist.
struct Hand {
    zq_calib::CalibHandModel model;
    zq_calib::CalibModelLayout layout;
    std::unique_ptr<kinematics::Data> data;
    Eigen::Matrix<double, 5, 3> positions;
    Eigen::Matrix<double, 5, 4> quaternions;

    Hand() {
        zq_calib::HandCalibration seed;
        zq_calib::load_seed_from_text(zq_calib_default_seed_toml("right"), &seed, nullptr);
        const zq_calib::HandCalibState state = zq_calib::make_hand_calib_state(zq_calib::StagedCalib(seed));
        zq_calib::build_calib_model("", state, &model, &layout, nullptr);
        // Data is sized from the model, so it can be made only after build_calib_model has filled
        // it.
        data = std::make_unique<kinematics::Data>(model);
        // Joints not set below stay at zero.
        Eigen::VectorXd q = Eigen::VectorXd::Zero(layout.nq);
        for (int k = 0; k < 4; ++k) {
            q[layout.proximal_q[k]] = 0.6;
            q[layout.middle_q[k]] = 0.9;
            // The distal joint gets 0.67 of the middle joint's angle, here 0.603.
            q[layout.distal_q[k]] = 0.67 * 0.9;
        }
        q[layout.thumb_q[0]] = 0.3;
        q[layout.thumb_q[3]] = 0.5;
        // Five coils with 3 position and 4 quaternion values each make 15 and 20.
        double pos[15], quat[20];
        zq_calib::model_coil_poses(model, *data, layout, q, Eigen::Matrix3d::Identity(), Eigen::Vector3d::Zero(),
                                   pos, quat);
        // Eigen maps are column-major by default, so pos[0] to pos[4] form the first column, one
        // value per coil. The assignment copies, so the local buffers may go.
        positions = Eigen::Map<Eigen::Matrix<double, 5, 3>>(pos);
        quaternions = Eigen::Map<Eigen::Matrix<double, 5, 4>>(quat);
    }
};

void BM_KinematicsPass(benchmark::State& state) {
    Hand hand;
    const Eigen::VectorXd q = Eigen::VectorXd::Constant(hand.layout.nq, 0.2);
    for (auto _ : state) {
        // The three calls are timed together and reuse the Data made in Hand, so its construction
        // is not measured.
        kinematics::forwardKinematics(hand.model, *hand.data, q);
        kinematics::updateFramePlacements(hand.model, *hand.data);
        kinematics::computeJointJacobians(hand.model, *hand.data);
        benchmark::DoNotOptimize(hand.data->jointJacobians.data());
    }
}
BENCHMARK(BM_KinematicsPass)->Unit(benchmark::kMicrosecond);

// The problem is built once outside the loop, so only solving is timed. The targets cover all five
// coils whichever fingers are chosen.
void solveBench(benchmark::State& state, const std::vector<std::string>& fingers) {
    Hand hand;
    std::unique_ptr<zq_calib::KeyframeIkProblem> problem;
    zq_calib::build_keyframe_ik(problem, hand.model, *hand.data, hand.layout, zq_calib::CalibIkConfig(), fingers,
                                false, nullptr, false, false);
    // Each solve starts from neutral again; starting from the last result would make later
    // iterations cheaper.
    const Eigen::VectorXd neutral = Eigen::VectorXd::Zero(hand.layout.nq);
    double iterations = 0;
    for (auto _ : state) {
        const Eigen::VectorXd& q =
            zq_calib::solve_keyframe_ik(*problem, hand.positions, hand.quaternions, neutral, nullptr, -1);
        benchmark::DoNotOptimize(q.data());
        iterations += static_cast<double>(problem->summary.iterations.size());
    }
    // kAvgIterations divides the sum by the number of solves: 4, 5 and 6 entries in three solves
    // give 5.
    state.counters["mean_iterations"] = benchmark::Counter(iterations, benchmark::Counter::kAvgIterations);
}

void BM_SolveKeyframeOneFinger(benchmark::State& state) { solveBench(state, {"index"}); }
BENCHMARK(BM_SolveKeyframeOneFinger)->Unit(benchmark::kMicrosecond);

void BM_SolveKeyframeFiveFingers(benchmark::State& state) {
    solveBench(state, {"thumb", "index", "middle", "ring", "little"});
}
BENCHMARK(BM_SolveKeyframeFiveFingers)->Unit(benchmark::kMicrosecond);

}  // namespace
