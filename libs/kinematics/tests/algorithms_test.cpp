/*
 * Checks the kinematics algorithms on the small fixture tree: frame Jacobians against numeric
 * differentiation, edits to a built model, refusal of bad arguments, and use from several threads.
 * The Model holds the description, while a Data built from it receives the computed poses and
 * Jacobians. Joint quantities are computed for a configuration first, and the frame functions then
 * work from the same Data. The helpers at the top supply an extended tree and a numeric reference
 * that uses forward kinematics alone.
 */
#include <kinematics/algorithms.h>
#include <kinematics/urdf.h>

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "tree_fixture.h"

namespace {

using Jacobian = Eigen::Matrix<double, 6, Eigen::Dynamic>;

// The fixture tree plus operational frames off the joint origins, so the
// origin shift of the frame Jacobian is exercised on every moving joint.
kinematics::Model treeWithMarkers() {
    // The fixture yields 15 frames, so the markers added below become frames 15 and 16.
    kinematics::Model model = kinematics::buildModelFromUrdf(kinematics::testing_fixture::kTree);
    kinematics::Placement offset;
    offset.rotation =
        Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
    offset.translation = Eigen::Vector3d(0.02, -0.03, 0.04);
    // The joint index names the moving joint that carries the previous frame: 3 is fore_joint
    // here, and 1 below is a_side_joint.
    model.addFrame({"fore_marker", 3, model.findFrame("fore").value(), offset,
                    kinematics::FrameType::Operational});
    model.addFrame({"side_marker", 1, model.findFrame("side").value(), offset,
                    kinematics::FrameType::Operational});
    return model;
}

// Uses a fresh Data per call, so the reference pose cannot pick up anything left in the Data under
// test. Joint poses must be computed before the frame is updated from them.
kinematics::Placement framePose(const kinematics::Model& model, kinematics::FrameIndex f,
                                const Eigen::VectorXd& q) {
    kinematics::Data data(model);
    kinematics::forwardKinematics(model, data, q);
    return kinematics::updateFramePlacement(model, data, f);
}

// Central differences of the frame's world pose: origin velocity, and the
// angular velocity from the relative rotation in world axes.
Jacobian numericJacobian(const kinematics::Model& model, kinematics::FrameIndex f,
                         const Eigen::VectorXd& q) {
    // The truncation error of a central difference shrinks with h squared, about 1e-12 here, while
    // rounding contributes roughly 1e-16 / 1e-6 = 1e-10. Both stay below the 1e-8 tolerance used
    // by the caller.
    constexpr double h = 1e-6;
    Jacobian J(6, model.nv());
    for (int k = 0; k < model.nv(); ++k) {
        // Index k serves both as coordinate and as velocity column, which works because each
        // moving joint here has one of each, so nq and nv are both 3.
        Eigen::VectorXd plus = q, minus = q;
        plus[k] += h;
        minus[k] -= h;
        const kinematics::Placement a = framePose(model, f, plus);
        const kinematics::Placement b = framePose(model, f, minus);
        J.col(k).head<3>() = (a.translation - b.translation) / (2 * h);
        // Multiplying by the transpose of b leaves the turn from the minus pose to the plus pose,
        // expressed in world axes. A joint that does not turn the frame gives angle 0 and thus a
        // zero angular part.
        const Eigen::AngleAxisd turn(a.rotation * b.rotation.transpose());
        J.col(k).tail<3>() = turn.axis() * turn.angle() / (2 * h);
    }
    return J;
}

TEST(FrameJacobian, EqualsCentralDifferencesAtRandomConfigurations) {
    const kinematics::Model model = treeWithMarkers();
    kinematics::Data data(model);
    // A fixed seed repeats the same configurations on each run, so a failure can be reproduced.
    std::mt19937 rng(20240611);
    // The range deliberately passes the URDF limits: fore_joint is limited to 0..0, yet its column
    // still has to match.
    std::uniform_real_distribution<double> angle(-2.5, 2.5);
    Jacobian J(6, model.nv());
    for (int trial = 0; trial < 10; ++trial) {
        Eigen::VectorXd q(model.nq());
        for (int k = 0; k < q.size(); ++k) q[k] = angle(rng);
        kinematics::computeJointJacobians(model, data, q);
        for (kinematics::FrameIndex f = 0; f < model.frameCount(); ++f) {
            SCOPED_TRACE(model.frame(f).name);
            // J is reused from frame to frame, so each call has to overwrite the whole matrix. No
            // frame update is called here either, yet the pose in data is expected to be current
            // afterwards.
            kinematics::frameJacobian(model, data, f, J);
            EXPECT_LT((J - numericJacobian(model, f, q)).cwiseAbs().maxCoeff(), 1e-8);
            EXPECT_TRUE(data.framePoses[f].isApprox(framePose(model, f, q), 1e-12));
        }
    }
}

TEST(FrameJacobian, ColumnsOfJointsOffTheFramesChainAreZero) {
    const kinematics::Model model = treeWithMarkers();
    kinematics::Data data(model);
    kinematics::computeJointJacobians(model, data, Eigen::Vector3d(0.3, -0.2, 0.5));
    // The filler 7.0 makes an unwritten column visible: a column merely skipped would stay at 7
    // and fail the zero check.
    Jacobian J = Jacobian::Constant(6, model.nv(), 7.0);
    kinematics::frameJacobian(model, data, model.findFrame("tip").value(), J);
    EXPECT_TRUE(J.col(0).isZero());  // the side joint is on another branch
    EXPECT_FALSE(J.col(1).isZero());
    // The base link hangs on joint 0, with no moving joint above it. J still holds the nonzero
    // columns of tip, so this also shows that they are cleared.
    kinematics::frameJacobian(model, data, model.findFrame("base").value(), J);
    EXPECT_TRUE(J.isZero());
}

TEST(ModelEdits, JointAndFramePlacementsAreWritableAndCopiesAreDeep) {
    const kinematics::Model original = treeWithMarkers();
    kinematics::Model copy = original;
    const kinematics::FrameIndex tip = copy.findFrame("tip").value();
    // Joint placements are relative to the parent joint, so this moves fore_joint along the frame
    // of joint 2, from 0.3 to 0.5.
    copy.jointPlacement(3).translation = Eigen::Vector3d(0, 0, 0.5);
    copy.framePlacement(tip).translation = Eigen::Vector3d(0, 0, 0.25);

    kinematics::Data data(copy);
    kinematics::forwardKinematics(copy, data, Eigen::Vector3d(0.1, 0.2, 0.3));
    kinematics::updateFramePlacements(copy, data);
    EXPECT_TRUE(data.jointPoses[3].translation.isApprox(
        data.jointPoses[2].act(Eigen::Vector3d(0, 0, 0.5))));
    // The tip frame is placed directly from joint 3; the tool frames between them play no part, so
    // editing tip alone is enough.
    EXPECT_TRUE(data.framePoses[tip].translation.isApprox(
        data.jointPoses[3].act(Eigen::Vector3d(0, 0, 0.25))));
    // The edits went to the copy, so the original must keep the 0.3 from the URDF.
    EXPECT_EQ(original.jointPlacement(3).translation, Eigen::Vector3d(0, 0, 0.3));
    EXPECT_NE(original.frame(tip).placement.translation, Eigen::Vector3d(0, 0, 0.25));
}

TEST(ModelEdits, AddFrameAppendsOnceByNameAndType) {
    kinematics::Model model = treeWithMarkers();
    const std::size_t before = model.frameCount();
    // Joint 2 is z_arm_joint and frame 8 is the arm link, so both references are valid.
    const kinematics::Frame marker{"m", 2, 8, kinematics::Placement::identity(),
                                   kinematics::FrameType::Operational};
    EXPECT_EQ(model.addFrame(marker), before);
    // Adding the same name and type again returns the existing index, 17, and appends nothing.
    EXPECT_EQ(model.addFrame(marker), before);
    // Changing only the type makes it a different frame, so it is appended at index 18.
    kinematics::Frame body = marker;
    body.type = kinematics::FrameType::Body;
    EXPECT_EQ(model.addFrame(body), before + 1);
    EXPECT_EQ(model.findFrame("m"), before);  // first match over all types
    EXPECT_EQ(model.findFrame("m", kinematics::FrameType::Body), before + 1);
    EXPECT_FALSE(model.findFrame("missing").has_value());
    EXPECT_FALSE(model.findJoint("tip_joint").has_value());  // fixed joints are frames only
    EXPECT_EQ(model.findJoint("universe"), 0u);
}

TEST(Kinematics, MisuseThrowsInvalidArgument) {
    kinematics::Model model = treeWithMarkers();
    kinematics::Data data(model);
    // A default-constructed model gives a Data whose sizes do not fit the tree.
    const kinematics::Model other = kinematics::Model();
    kinematics::Data otherData(other);
    Jacobian J(6, model.nv());
    Jacobian narrow(6, model.nv() - 1);
    const Eigen::VectorXd q = Eigen::Vector3d::Zero();
    const Eigen::VectorXd shortQ = Eigen::Vector2d::Zero();
    // Fills data with valid results first, so that the frameJacobian cases below are wrong only in
    // their frame index or matrix width.
    kinematics::computeJointJacobians(model, data, q);
    // Each entry breaks one precondition. An index equal to the count is the first one out of
    // range, and the last case passes a zero axis. The calls run later, inside the loop, and read
    // the counts at that time.
    const std::vector<std::function<void()>> misuse{
        [&] { kinematics::forwardKinematics(model, data, shortQ); },
        [&] { kinematics::forwardKinematics(model, otherData, q); },
        [&] { kinematics::updateFramePlacement(model, data, model.frameCount()); },
        [&] { kinematics::frameJacobian(model, data, model.frameCount(), J); },
        [&] { kinematics::frameJacobian(model, data, 1, narrow); },
        [&] { model.jointPlacement(model.jointCount()); },
        [&] {
            model.addFrame({"x", model.jointCount(), 0, {}, kinematics::FrameType::Operational});
        },
        [&] {
            model.addFrame({"x", 0, model.frameCount(), {}, kinematics::FrameType::Operational});
        },
        [&] { model.addJoint(0, "spin", {}, Eigen::Vector3d::Zero(), -1, 1); },
    };
    for (std::size_t i = 0; i < misuse.size(); ++i)
        EXPECT_THROW(misuse[i](), std::invalid_argument) << "case " << i;
}

// One model shared read-only, one Data per thread: results equal the serial run.
TEST(Kinematics, SharedModelWithPerThreadDataIsReentrant) {
    const kinematics::Model model = treeWithMarkers();
    const kinematics::FrameIndex marker = model.findFrame("fore_marker").value();
    // Each call owns its Data and matrices and shares just the const model and the marker index.
    // The phase gives each thread different configurations, so scratch state shared between
    // threads would alter the sums.
    auto run = [&](double phase) {
        kinematics::Data data(model);
        Jacobian J(6, model.nv());
        Jacobian sum = Jacobian::Zero(6, model.nv());
        for (int i = 0; i < 500; ++i) {
            const Eigen::Vector3d q(std::sin(phase + i), std::cos(phase + 0.5 * i), 0.1 * i);
            kinematics::computeJointJacobians(model, data, q);
            kinematics::frameJacobian(model, data, marker, J);
            sum += J;
        }
        return sum;
    };
    std::vector<Jacobian> parallel(4);
    std::vector<std::thread> threads;
    // t is captured by value because the loop goes on changing it. The vector already has four
    // elements, so threads write to separate slots and nothing is reallocated.
    for (int t = 0; t < 4; ++t) threads.emplace_back([&, t] { parallel[t] = run(t); });
    for (auto& th : threads) th.join();
    // Exact equality is intended: the same operations in the same order must give identical sums,
    // with no tolerance.
    for (int t = 0; t < 4; ++t) EXPECT_EQ(parallel[t], run(t));
}

}  // namespace
