/*
 * Computes joint poses, frame poses and Jacobians in stages that hand their results on through
 * Data. forwardKinematics turns q into joint poses, the frame placements and joint Jacobians are
 * derived from those poses, and frameJacobian needs both the poses and the joint Jacobians. After
 * q changes the stages must run again in that order, because the size checks cannot tell stale
 * results from fresh ones.
 */
#include <kinematics/algorithms.h>

#include <Eigen/Geometry>

#include <stdexcept>
#include <string>

namespace kinematics {

namespace {

// Compares sizes only, which is enough to catch a Data built before a joint or frame was added to
// the model.
void checkData(const Model& model, const Data& data) {
    if (data.jointPoses.size() != model.jointCount() ||
        data.framePoses.size() != model.frameCount() || data.jointJacobians.cols() != model.nv())
        throw std::invalid_argument("kinematics: data was not built for this model");
}

void checkConfiguration(const Model& model, const Eigen::Ref<const Eigen::VectorXd>& q) {
    if (q.size() != model.nq())
        throw std::invalid_argument("kinematics: configuration has " + std::to_string(q.size()) +
                                    " entries, model has " + std::to_string(model.nq()));
}

}  // namespace

Eigen::VectorXd neutralConfiguration(const Model& model) {
    // Every joint is revolute, whose rest angle is zero.
    return Eigen::VectorXd::Zero(model.nq());
}

void forwardKinematics(const Model& model, Data& data, const Eigen::Ref<const Eigen::VectorXd>& q) {
    checkData(model, data);
    checkConfiguration(model, q);
    data.jointPoses[0] = Placement::identity();
    // Parents always precede their children, so one forward pass suffices.
    for (JointIndex j = 1; j < model.jointCount(); ++j) {
        const Placement& rest = model.jointPlacement(j);
        const Eigen::Matrix3d spin =
            Eigen::AngleAxisd(q[model.jointQIndex(j)], model.jointAxis(j)).toRotationMatrix();
        const Placement& parent = data.jointPoses[model.jointParent(j)];
        // The joint axis passes through the joint's own origin, so the spin enters the rotation
        // but not the translation below. With an identity parent and a rest translation of (0, 0,
        // 0.03), the joint stays at (0, 0, 0.03) for any angle.
        data.jointPoses[j].rotation = parent.rotation * (rest.rotation * spin);
        data.jointPoses[j].translation = parent.rotation * rest.translation + parent.translation;
    }
}

const Placement& updateFramePlacement(const Model& model, Data& data, FrameIndex frame) {
    checkData(model, data);
    const Frame& f = model.frame(frame);
    data.framePoses[frame] = data.jointPoses[f.parentJoint] * f.placement;
    return data.framePoses[frame];
}

// Composes the poses inline rather than through updateFramePlacement, so the size check runs once
// instead of per frame.
void updateFramePlacements(const Model& model, Data& data) {
    checkData(model, data);
    for (FrameIndex f = 0; f < model.frameCount(); ++f) {
        const Frame& frame = model.frame(f);
        data.framePoses[f] = data.jointPoses[frame.parentJoint] * frame.placement;
    }
}

void computeJointJacobians(const Model& model, Data& data) {
    checkData(model, data);
    for (JointIndex j = 1; j < model.jointCount(); ++j) {
        const Placement& pose = data.jointPoses[j];
        const Eigen::Vector3d axis = pose.rotation * model.jointAxis(j);
        // A rotation about an axis through p moves the point at the world
        // origin with velocity p x axis per unit rate.
        auto column = data.jointJacobians.col(model.jointQIndex(j));
        // For p = (1, 0, 0) and axis = (0, 0, 1) this gives (0, -1, 0).
        column.head<3>() = pose.translation.cross(axis);
        column.tail<3>() = axis;
    }
}

void computeJointJacobians(const Model& model, Data& data,
                           const Eigen::Ref<const Eigen::VectorXd>& q) {
    forwardKinematics(model, data, q);
    computeJointJacobians(model, data);
}

void frameJacobian(const Model& model, Data& data, FrameIndex frame,
                   Eigen::Ref<Eigen::Matrix<double, 6, Eigen::Dynamic>> J) {
    if (J.cols() != model.nv())
        throw std::invalid_argument("kinematics: frame Jacobian needs " +
                                    std::to_string(model.nv()) + " columns, got " +
                                    std::to_string(J.cols()));
    // Also checks data and the frame index, so a bad argument throws before J is touched.
    const Eigen::Vector3d origin = updateFramePlacement(model, data, frame).translation;
    // The walk below writes only the columns of the frame's ancestor joints; the others must read
    // zero.
    J.setZero();
    // Only the joints between the frame and the world move it.
    for (JointIndex j = model.frame(frame).parentJoint; j != 0; j = model.jointParent(j)) {
        const int c = model.jointQIndex(j);
        const auto world = data.jointJacobians.col(c);
        // Moves the reference point from the world origin to the frame origin. Continuing the
        // example above with the frame at (3, 0, 0): (0, -1, 0) - (0, -3, 0) = (0, 2, 0), the
        // speed on a 2 m arm.
        J.col(c).head<3>() = world.head<3>() - origin.cross(world.tail<3>());
        J.col(c).tail<3>() = world.tail<3>();
    }
}

}  // namespace kinematics
