#include <kinematics/urdf.h>

#include <console_bridge/console.h>
#include <urdf_parser/urdf_parser.h>

#include <Eigen/Geometry>

#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <vector>

namespace kinematics {

namespace {

[[noreturn]] void fail(const std::string& what) {
    throw std::invalid_argument("URDF: " + what);
}

// urdfdom reports why it refused a document only through console_bridge, a
// process-wide logger. While parsing, route its errors into a string so the
// reason reaches the caller instead of standard error. The logger's handler
// is global state, hence the lock around the whole swap.
class ErrorCapture final : public console_bridge::OutputHandler {
public:
    ErrorCapture() : previous_(console_bridge::getOutputHandler()) {
        console_bridge::useOutputHandler(this);
    }
    ~ErrorCapture() override { console_bridge::useOutputHandler(previous_); }
    ErrorCapture(const ErrorCapture&) = delete;
    ErrorCapture& operator=(const ErrorCapture&) = delete;

    void log(const std::string& text, console_bridge::LogLevel level, const char*, int) override {
        if (level < console_bridge::CONSOLE_BRIDGE_LOG_ERROR) return;
        if (!text_.empty()) text_ += "; ";
        text_ += text;
    }
    const std::string& text() const { return text_; }

private:
    console_bridge::OutputHandler* previous_;
    std::string text_;
};

std::mutex& parserLock() {
    static std::mutex lock;
    return lock;
}

urdf::ModelInterfaceSharedPtr parse(std::string_view xml) {
    const std::lock_guard<std::mutex> guard(parserLock());
    ErrorCapture capture;
    urdf::ModelInterfaceSharedPtr tree;
    try {
        tree = urdf::parseURDF(std::string(xml));
    } catch (const std::exception& e) {
        fail(e.what());
    }
    if (!tree) fail(capture.text().empty() ? "not a valid robot description" : capture.text());
    if (!tree->getRoot()) fail("robot description has no root link");
    return tree;
}

// urdfdom has already refused numbers that do not parse or overflow.
Placement toPlacement(const urdf::Pose& pose) {
    const urdf::Rotation& r = pose.rotation;
    Placement p;
    p.rotation = Eigen::Quaterniond(r.w, r.x, r.y, r.z).toRotationMatrix();
    p.translation = Eigen::Vector3d(pose.position.x, pose.position.y, pose.position.z);
    return p;
}

const char* typeName(int type) {
    switch (type) {
        case urdf::Joint::CONTINUOUS:
            return "continuous";
        case urdf::Joint::PRISMATIC:
            return "prismatic";
        case urdf::Joint::FLOATING:
            return "floating";
        case urdf::Joint::PLANAR:
            return "planar";
        default:
            return "unknown";
    }
}

// Folds one URDF joint and its child link into the model, hanging it from
// the Body frame of the parent link. Returns the child link's Body frame.
FrameIndex addLink(Model& model, const urdf::Joint& joint, const std::string& linkName,
                   FrameIndex parentBody) {
    const Frame parent = model.frame(parentBody);
    const Placement origin = parent.placement * toPlacement(joint.parent_to_joint_origin_transform);
    if (joint.type == urdf::Joint::FIXED) {
        const FrameIndex jointFrame = model.addFrame(
            {joint.name, parent.parentJoint, parentBody, origin, FrameType::FixedJoint});
        return model.addFrame({linkName, parent.parentJoint, jointFrame, origin, FrameType::Body});
    }
    if (joint.type != urdf::Joint::REVOLUTE)
        fail("joint " + joint.name + " is " + typeName(joint.type) +
             "; only revolute and fixed are supported");
    if (!joint.limits) fail("revolute joint " + joint.name + " has no limits");
    const Eigen::Vector3d axis(joint.axis.x, joint.axis.y, joint.axis.z);
    if (axis.norm() == 0.0) fail("joint " + joint.name + " has a zero axis");
    const JointIndex j = model.addJoint(parent.parentJoint, joint.name, origin, axis,
                                        joint.limits->lower, joint.limits->upper);
    const FrameIndex jointFrame =
        model.addFrame({joint.name, j, parentBody, Placement::identity(), FrameType::Joint});
    return model.addFrame({linkName, j, jointFrame, Placement::identity(), FrameType::Body});
}

}  // namespace

Model buildModelFromUrdf(std::string_view xml) {
    const urdf::ModelInterfaceSharedPtr tree = parse(xml);
    Model model;
    model.setName(tree->getName());

    const urdf::LinkConstSharedPtr root = tree->getRoot();
    const FrameIndex rootJoint =
        model.addFrame({"root_joint", 0, 0, Placement::identity(), FrameType::FixedJoint});
    std::unordered_map<const urdf::Link*, FrameIndex> bodyFrame;
    bodyFrame[root.get()] =
        model.addFrame({root->name, 0, rootJoint, Placement::identity(), FrameType::Body});

    // Depth first, children in urdfdom's order; an explicit stack keeps a
    // very deep chain from exhausting the call stack.
    std::vector<const urdf::Link*> pending;
    for (auto it = root->child_links.rbegin(); it != root->child_links.rend(); ++it)
        pending.push_back(it->get());
    while (!pending.empty()) {
        const urdf::Link* link = pending.back();
        pending.pop_back();
        const urdf::Link* parentLink = link->getParent().get();
        bodyFrame[link] = addLink(model, *link->parent_joint, link->name, bodyFrame.at(parentLink));
        for (auto it = link->child_links.rbegin(); it != link->child_links.rend(); ++it)
            pending.push_back(it->get());
    }
    return model;
}

Model buildModelFromUrdfFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("cannot read " + path);
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) fail("cannot read " + path);
    return buildModelFromUrdf(text);
}

}  // namespace kinematics
