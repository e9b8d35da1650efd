/*
 * Times two workloads on a synthetic tree of 25 revolute joints: forward kinematics with every
 * frame's Jacobian, and forward kinematics with every frame's placement. Both build the model and
 * its Data before the timed loop, so the loop holds only the kinematics calls and a tiny change of
 * q. Data takes its sizes from the model, so it is made after the last joint and frame are added.
 */
#include <kinematics/algorithms.h>

#include <benchmark/benchmark.h>

#include <Eigen/Geometry>

namespace {

// A hand-sized tree built in code: five chains of five revolute joints below
// one root, each ending in an operational frame, so the figures do not depend
// on any particular robot description.
kinematics::Model fiveChains() {
    kinematics::Model model;
    for (int chain = 0; chain < 5; ++chain) {
        kinematics::JointIndex parent = 0;
        kinematics::Placement base;
        // Spreads the chains along x around zero: chain 0 starts at 0.02 * (0 - 2) = -0.04, chain
        // 4 at 0.04.
        base.translation = Eigen::Vector3d(0.02 * (chain - 2), 0, 0.09);
        for (int link = 0; link < 5; ++link) {
            const Eigen::Vector3d axis =
                link % 2 == 0 ? Eigen::Vector3d::UnitX() : Eigen::Vector3d(0, -1, 0.2);
            parent = model.addJoint(
                parent, "j" + std::to_string(chain) + std::to_string(link),
                link == 0 ? base : kinematics::Placement{Eigen::Matrix3d::Identity(), {0, 0, 0.03}},
                axis, -1.5, 1.5);
        }
        kinematics::Placement tip;
        tip.translation = Eigen::Vector3d(0, 0.01, 0.02);
        model.addFrame(
            {"tip" + std::to_string(chain), parent, 0, tip, kinematics::FrameType::Operational});
    }
    return model;
}

void BM_ForwardKinematicsAndAllFrameJacobians(benchmark::State& state) {
    const kinematics::Model model = fiveChains();
    kinematics::Data data(model);
    Eigen::Matrix<double, 6, Eigen::Dynamic> J(6, model.nv());
    Eigen::VectorXd q = Eigen::VectorXd::LinSpaced(model.nq(), -0.5, 0.8);
    for (auto _ : state) {
        // Changes the input on each pass, so the result cannot be treated as constant across
        // iterations.
        q[0] += 1e-9;
        kinematics::computeJointJacobians(model, data, q);
        // Six frames: the world frame, whose Jacobian is all zeros, and the five tips.
        for (kinematics::FrameIndex f = 0; f < model.frameCount(); ++f) {
            kinematics::frameJacobian(model, data, f, J);
            benchmark::DoNotOptimize(J.data());
        }
    }
    state.counters["frames"] = static_cast<double>(model.frameCount());
}
BENCHMARK(BM_ForwardKinematicsAndAllFrameJacobians);

void BM_ForwardKinematicsAndFramePlacements(benchmark::State& state) {
    const kinematics::Model model = fiveChains();
    kinematics::Data data(model);
    Eigen::VectorXd q = Eigen::VectorXd::LinSpaced(model.nq(), -0.5, 0.8);
    for (auto _ : state) {
        q[0] += 1e-9;
        kinematics::forwardKinematics(model, data, q);
        kinematics::updateFramePlacements(model, data);
        benchmark::DoNotOptimize(data.framePoses.data());
    }
}
BENCHMARK(BM_ForwardKinematicsAndFramePlacements);

}  // namespace
