/*
 * Times the hand model at four levels: posing it, posing it with the Jacobians of all frames,
 * posing it with only the coil and tip Jacobians, and building it. The first three build one model
 * outside the timed loop and nudge one angle per pass, while the last builds a model in each pass.
 * All four start from the same parsed left-hand calibration.
 */
#include <zq_ik/hand_model.h>
#include <zq_ik/urdf.h>

#include <kinematics/algorithms.h>

#include <benchmark/benchmark.h>

namespace {

const zq_ik::HandCalibration& leftSeed() {
    // Parsed on the first call only, so later benchmarks don't pay for it; the first call still
    // comes before any timed loop, except when the build benchmark runs alone.
    static const zq_ik::HandCalibration seed =
        zq_ik::parse_hand_calibration_toml(zq_ik::kSeedCalibrationLeftToml);
    return seed;
}

Eigen::VectorXd bentHand() {
    // Evenly spaced angles from -0.3 to 0.9 rad, so the joints differ and some are negative.
    return Eigen::VectorXd::LinSpaced(ZQ_IK_NQ, -0.3, 0.9);
}

// What one IK evaluation point costs: pose the hand and every frame.
void BM_HandUpdate(benchmark::State& state) {
    zq_ik::HandModel hand(zq_ik::kBuiltinHandUrdf, leftSeed());
    Eigen::VectorXd q = bentHand();
    for (auto _ : state) {
        // A tiny step gives each pass a new input while the pose stays practically the same: a
        // million passes add only 0.001 rad.
        q[0] += 1e-9;
        hand.update(q);
        benchmark::DoNotOptimize(hand.data().framePoses.data());
    }
}
BENCHMARK(BM_HandUpdate);

// Forward kinematics plus the world-aligned Jacobian of every frame of the
// hand (coil and tip frames included).
void BM_HandForwardKinematicsAndAllFrameJacobians(benchmark::State& state) {
    zq_ik::HandModel hand(zq_ik::kBuiltinHandUrdf, leftSeed());
    const kinematics::Model& model = hand.model();
    Eigen::Matrix<double, 6, Eigen::Dynamic> J(6, model.nv());
    Eigen::VectorXd q = bentHand();
    for (auto _ : state) {
        q[0] += 1e-9;
        // This overload takes q and so needs no update() before it.
        kinematics::computeJointJacobians(model, hand.data(), q);
        for (kinematics::FrameIndex f = 0; f < model.frameCount(); ++f) {
            kinematics::frameJacobian(model, hand.data(), f, J);
            benchmark::DoNotOptimize(J.data());
        }
    }
    state.counters["frames"] = static_cast<double>(model.frameCount());
}
BENCHMARK(BM_HandForwardKinematicsAndAllFrameJacobians);

// The per-evaluation subset the IK needs: five coil and five tip Jacobians.
void BM_HandCoilAndTipJacobians(benchmark::State& state) {
    zq_ik::HandModel hand(zq_ik::kBuiltinHandUrdf, leftSeed());
    const kinematics::Model& model = hand.model();
    Eigen::Matrix<double, 6, Eigen::Dynamic> J(6, model.nv());
    Eigen::VectorXd q = bentHand();
    for (auto _ : state) {
        q[0] += 1e-9;
        hand.update(q);
        // No q is passed here, so the joint placements come from the update() just above; without
        // it the Jacobians would belong to an older pose.
        kinematics::computeJointJacobians(model, hand.data());
        for (int finger = 0; finger < 5; ++finger) {
            kinematics::frameJacobian(model, hand.data(), hand.coil_frame_ids()[finger], J);
            benchmark::DoNotOptimize(J.data());
            kinematics::frameJacobian(model, hand.data(), hand.tip_frame_ids()[finger], J);
            benchmark::DoNotOptimize(J.data());
        }
    }
}
BENCHMARK(BM_HandCoilAndTipJacobians);

// Model construction: parse, calibrate, validate (once per IK context).
void BM_HandModelBuild(benchmark::State& state) {
    for (auto _ : state) {
        zq_ik::HandModel hand(zq_ik::kBuiltinHandUrdf, leftSeed());
        benchmark::DoNotOptimize(hand.model().frameCount());
    }
}
BENCHMARK(BM_HandModelBuild)->Unit(benchmark::kMicrosecond);

}  // namespace
