/*
 * Stores the joint tree as parallel tables indexed by joint, plus a flat list of frames that point
 * to joints and other frames by index. The constructor puts the fixed world at index 0 of both,
 * and additions are appended only after their parent index is found to exist. A parent's index is
 * therefore lower than its child's, which is what lets forwardKinematics work in a single pass.
 */
#include <kinematics/model.h>

#include <cmath>
#include <stdexcept>

namespace kinematics {

namespace {
constexpr const char* kWorldName = "universe";
}

// The world's q index of 0 is a filler that joint 1 also has, so jointNq or the joint index must
// tell them apart. Its zero axis is likewise not a direction.
Model::Model()
    : jointNames_{kWorldName},
      parents_{0},
      jointPlacements_{Placement::identity()},
      axes_{Eigen::Vector3d::Zero()},
      idxQ_{0},
      frames_{Frame{kWorldName, 0, 0, Placement::identity(), FrameType::FixedJoint}} {}

void Model::checkJoint(JointIndex joint) const {
    if (joint >= jointNames_.size())
        throw std::invalid_argument("kinematics: joint index " + std::to_string(joint) +
                                    " out of range");
}

void Model::checkFrame(FrameIndex frame) const {
    if (frame >= frames_.size())
        throw std::invalid_argument("kinematics: frame index " + std::to_string(frame) +
                                    " out of range");
}

const std::string& Model::jointName(JointIndex joint) const {
    checkJoint(joint);
    return jointNames_[joint];
}

JointIndex Model::jointParent(JointIndex joint) const {
    checkJoint(joint);
    return parents_[joint];
}

const Eigen::Vector3d& Model::jointAxis(JointIndex joint) const {
    checkJoint(joint);
    return axes_[joint];
}

int Model::jointQIndex(JointIndex joint) const {
    checkJoint(joint);
    return idxQ_[joint];
}

int Model::jointNq(JointIndex joint) const {
    checkJoint(joint);
    return joint == 0 ? 0 : 1;
}

const Placement& Model::jointPlacement(JointIndex joint) const {
    checkJoint(joint);
    return jointPlacements_[joint];
}

// Writing through this reference changes the rest pose used by the next forwardKinematics; poses
// already in a Data stay as they were.
Placement& Model::jointPlacement(JointIndex joint) {
    checkJoint(joint);
    return jointPlacements_[joint];
}

const Frame& Model::frame(FrameIndex frame) const {
    checkFrame(frame);
    return frames_[frame];
}

Placement& Model::framePlacement(FrameIndex frame) {
    checkFrame(frame);
    return frames_[frame].placement;
}

std::optional<JointIndex> Model::findJoint(std::string_view name) const {
    for (JointIndex j = 0; j < jointNames_.size(); ++j)
        if (jointNames_[j] == name) return j;
    return std::nullopt;
}

std::optional<FrameIndex> Model::findFrame(std::string_view name) const {
    for (FrameIndex f = 0; f < frames_.size(); ++f)
        if (frames_[f].name == name) return f;
    return std::nullopt;
}

// The type matters because frames of different types may share a name; addFrame relies on this
// lookup to spot duplicates.
std::optional<FrameIndex> Model::findFrame(std::string_view name, FrameType type) const {
    for (FrameIndex f = 0; f < frames_.size(); ++f)
        if (frames_[f].type == type && frames_[f].name == name) return f;
    return std::nullopt;
}

JointIndex Model::addJoint(JointIndex parent, std::string name, const Placement& placement,
                           const Eigen::Vector3d& axis, double lower, double upper) {
    checkJoint(parent);
    const double norm = axis.norm();
    // The negated comparison also rejects NaN. Throwing before the first push_back keeps the joint
    // tables equal in length.
    if (!(norm > 0.0) || !std::isfinite(norm))
        throw std::invalid_argument("kinematics: joint " + name + " has no usable axis");
    jointNames_.push_back(std::move(name));
    parents_.push_back(parent);
    jointPlacements_.push_back(placement);
    axes_.push_back(axis / norm);
    // Taken before the increment, so joint 1 gets entry 0, joint 2 entry 1, and so on.
    idxQ_.push_back(nq_);
    ++nq_;
    // Keeps the limits of earlier joints, which a plain resize may discard; the new last entry is
    // unset until written below.
    lower_.conservativeResize(nq_);
    upper_.conservativeResize(nq_);
    lower_[nq_ - 1] = lower;
    upper_[nq_ - 1] = upper;
    return jointNames_.size() - 1;
}

FrameIndex Model::addFrame(const Frame& frame) {
    checkJoint(frame.parentJoint);
    checkFrame(frame.previousFrame);
    if (const auto existing = findFrame(frame.name, frame.type)) return *existing;
    // May reallocate the list, so references obtained earlier from frame(), framePlacement() or
    // frames() elements must not be used afterwards.
    frames_.push_back(frame);
    return frames_.size() - 1;
}

Data::Data(const Model& model)
    : jointPoses(model.jointCount()),
      framePoses(model.frameCount()),
      jointJacobians(Eigen::Matrix<double, 6, Eigen::Dynamic>::Zero(6, model.nv())) {}

}  // namespace kinematics
