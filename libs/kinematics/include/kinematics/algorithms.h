#pragma once

// Rigid-body kinematics over a Model into a Data. None of these allocate.
// Size mismatches (q, Data built for another model, Jacobian width) and
// out-of-range indices throw std::invalid_argument.

#include <kinematics/model.h>

#include <Eigen/Core>

namespace kinematics {

// The configuration at which every joint sits at its rest placement (zeros).
Eigen::VectorXd neutralConfiguration(const Model& model);

// World placement of every joint for the joint vector q (nq entries, rad).
void forwardKinematics(const Model& model, Data& data, const Eigen::Ref<const Eigen::VectorXd>& q);

// World placement of every frame from the current joint placements.
void updateFramePlacements(const Model& model, Data& data);
const Placement& updateFramePlacement(const Model& model, Data& data, FrameIndex frame);

// Joint Jacobians (Data::jointJacobians) from the current joint placements;
// the overload with q runs forwardKinematics first.
void computeJointJacobians(const Model& model, Data& data);
void computeJointJacobians(const Model& model, Data& data,
                           const Eigen::Ref<const Eigen::VectorXd>& q);

// Jacobian of a frame, expressed in world-aligned axes at the frame origin:
// rows 0-2 the velocity of the frame origin, rows 3-5 the angular velocity,
// both in world axes, one column per configuration entry (J must have nv
// columns; it is overwritten). Reads the joint Jacobians and joint
// placements of the last computeJointJacobians, and refreshes the frame's
// world placement on the way.
void frameJacobian(const Model& model, Data& data, FrameIndex frame,
                   Eigen::Ref<Eigen::Matrix<double, 6, Eigen::Dynamic>> J);

}  // namespace kinematics
