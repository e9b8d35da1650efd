#pragma once

// A kinematic tree of revolute joints with named frames, and the per-thread
// workspace that the algorithms fill. The model is read-only while the
// algorithms run, so one model may serve many threads, each with its own Data.

#include <kinematics/placement.h>

#include <Eigen/Core>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kinematics {

using JointIndex = std::size_t;
using FrameIndex = std::size_t;

enum class FrameType {
    Operational,  // added by the caller (sensor mounts, markers)
    Joint,        // sits on a moving joint, identity placement
    FixedJoint,   // a fixed URDF joint folded into its moving ancestor
    Body,         // a URDF link
};

struct Frame {
    std::string name;
    JointIndex parentJoint = 0;
    FrameIndex previousFrame = 0;  // the frame this one hangs from in the URDF tree
    Placement placement;           // relative to the parent joint
    FrameType type = FrameType::Operational;
};

// Joint 0 is the fixed world ("universe"); every other joint is revolute
// with one configuration entry, so nq == nv. Frame 0 is the world frame.
class Model {
public:
    Model();

    const std::string& name() const { return name_; }
    void setName(std::string name) { name_ = std::move(name); }

    int nq() const { return nq_; }
    int nv() const { return nq_; }
    std::size_t jointCount() const { return jointNames_.size(); }
    std::size_t frameCount() const { return frames_.size(); }

    // Joint tables; an index past the end throws std::invalid_argument.
    const std::string& jointName(JointIndex joint) const;
    JointIndex jointParent(JointIndex joint) const;
    const Eigen::Vector3d& jointAxis(JointIndex joint) const;  // unit, in the joint frame
    int jointQIndex(JointIndex joint) const;                   // first entry in q
    int jointNq(JointIndex joint) const;                       // 0 for the world, else 1
    const Placement& jointPlacement(JointIndex joint) const;   // relative to the parent joint
    Placement& jointPlacement(JointIndex joint);

    // Position limits in configuration order, radians.
    const Eigen::VectorXd& lowerPositionLimit() const { return lower_; }
    const Eigen::VectorXd& upperPositionLimit() const { return upper_; }

    const Frame& frame(FrameIndex frame) const;
    Placement& framePlacement(FrameIndex frame);
    const std::vector<Frame>& frames() const { return frames_; }

    // Lookup by exact name; the first match wins (frames: of any type).
    std::optional<JointIndex> findJoint(std::string_view name) const;
    std::optional<FrameIndex> findFrame(std::string_view name) const;
    std::optional<FrameIndex> findFrame(std::string_view name, FrameType type) const;

    // Appends a revolute joint about `axis` (normalised here; a zero axis or
    // an unknown parent throws std::invalid_argument). `placement` is the
    // joint's rest pose relative to its parent joint.
    JointIndex addJoint(JointIndex parent, std::string name, const Placement& placement,
                        const Eigen::Vector3d& axis, double lower, double upper);

    // Appends a frame and returns its index. A frame with the same name and
    // type already present is kept unchanged and its index returned. An
    // unknown parent joint or previous frame throws std::invalid_argument.
    FrameIndex addFrame(const Frame& frame);

private:
    void checkJoint(JointIndex joint) const;
    void checkFrame(FrameIndex frame) const;

    std::string name_;
    int nq_ = 0;
    std::vector<std::string> jointNames_;
    std::vector<JointIndex> parents_;
    std::vector<Placement> jointPlacements_;
    std::vector<Eigen::Vector3d> axes_;
    std::vector<int> idxQ_;
    Eigen::VectorXd lower_;
    Eigen::VectorXd upper_;
    std::vector<Frame> frames_;
};

// Results of the algorithms for one model, sized at construction. Use one
// Data per thread; rebuild it after adding joints or frames to the model.
struct Data {
    explicit Data(const Model& model);

    // World placement of every joint (index 0: identity), from forwardKinematics.
    std::vector<Placement> jointPoses;
    // World placement of every frame, from updateFramePlacement(s) and frameJacobian.
    std::vector<Placement> framePoses;
    // Joint Jacobians, one column per configuration entry: rows 0-2 the
    // velocity of the point at the world origin moving with the joint, rows
    // 3-5 the angular velocity, both in world axes (from computeJointJacobians).
    Eigen::Matrix<double, 6, Eigen::Dynamic> jointJacobians;
};

}  // namespace kinematics
