/*
 * Turns one raw glove frame into the poses of a 22-joint hand skeleton. init must come first,
 * because it loads the bone table that the later steps read from joints_. setOrientations then
 * stores the node rotations and runs the forward pass, applyForearmFrame can re-express the result
 * relative to the forearm, and handFrame copies whatever pose joints_ holds at that moment.
 */
#include "glove_kinematics.h"

#include <cstring>

namespace qvx::mocap {
namespace {

struct Bone {
    std::int32_t parent;
    Vec3f offset;  // left hand, metres
};

// The left hand's skeleton; fingers point along +y, the forearm node lies
// 0.22 m behind the hand root. The right hand mirrors it in y.
constexpr Bone kLeftBones[kGloveJointCount] = {
    {16, {0.020489f, 0.01815f, -0.017663f}},   // 0 thumb near
    {0, {0.0f, 0.038445f, 0.0f}},              // 1
    {1, {0.0f, 0.029535f, 0.0f}},              // 2
    {16, {0.020724f, 0.076065f, 0.0f}},        // 3 index near
    {3, {0.0f, 0.038115f, 0.0f}},              // 4
    {4, {0.0f, 0.02112f, 0.0f}},               // 5
    {16, {0.0f, 0.07557f, 0.0f}},              // 6 middle near
    {6, {0.0f, 0.04257f, 0.0f}},               // 7
    {7, {0.0f, 0.024915f, 0.0f}},              // 8
    {16, {-0.016328f, 0.069465f, -0.00462f}},  // 9 ring near
    {9, {0.0f, 0.039765f, 0.0f}},              // 10
    {10, {0.0f, 0.023925f, 0.0f}},             // 11
    {16, {-0.031636f, 0.0627f, -0.00891f}},    // 12 little near
    {12, {0.0f, 0.03168f, 0.0f}},              // 13
    {13, {0.0f, 0.0165f, 0.0f}},               // 14
    {16, {0.0f, -0.22f, 0.0f}},                // 15 forearm node
    {-1, {0.0f, 0.0f, 0.0f}},                  // 16 hand root
    {2, {0.0f, 0.022605f, 0.0f}},              // 17 thumb tip
    {5, {0.0f, 0.017985f, 0.0f}},              // 18
    {8, {0.0f, 0.01914f, 0.0f}},               // 19
    {11, {0.0f, 0.01947f, 0.0f}},              // 20
    {14, {0.0f, 0.017325f, 0.0f}},             // 21 little tip
};

// Ids equal array positions, so a parent value can be used directly as an index into the finished
// array.
constexpr std::array<GloveJoint, kGloveJointCount> buildDefaultHandSkeleton(bool right) {
    std::array<GloveJoint, kGloveJointCount> joints{};
    for (int i = 0; i < kGloveJointCount; ++i) {
        joints[i].id = i;
        joints[i].parent = kLeftBones[i].parent;
        joints[i].offset = kLeftBones[i].offset;
        if (right) joints[i].offset.y = -joints[i].offset.y;
    }
    return joints;
}

constexpr std::array<GloveJoint, kGloveJointCount> kLeftSkeleton = buildDefaultHandSkeleton(false);
constexpr std::array<GloveJoint, kGloveJointCount> kRightSkeleton = buildDefaultHandSkeleton(true);

constexpr int kNodeCount = 17;
constexpr float kComponentScale = 10000.0f;

}  // namespace

bool gloveNodeValid(std::int16_t status) {
    // One unsigned comparison covers both bounds: 999 gives -1, which wraps to 65535 and fails,
    // 1000 gives 0 and passes, 1999 gives 999 and passes, and 2000 gives 1000 and fails.
    return static_cast<std::uint16_t>(status - 1000) < 1000;
}

void GloveKinematics::init(std::int32_t side) {
    // Replacing the whole array also drops the previous pose and its valid flags.
    side_ = side;
    joints_ = side == 0 ? kLeftSkeleton : kRightSkeleton;
}

bool GloveKinematics::setOrientations(const protocol::Glove2DataPayload& frame) {
    header_ = frame.header;
    for (int i = 0; i < kNodeCount; ++i) {
        const protocol::Glove2DataPayload::Node node = frame.nodes[i];
        // The flag is only recorded here; the rotation below is stored and used in the pose even
        // when the node is not valid.
        joints_[i].valid = gloveNodeValid(node.status);
        // Normalising removes the rounding of the fixed-point values. For example (7071, 7071, 0,
        // 0) becomes about (0.7071, 0.7071, 0, 0), a quarter turn about x, and an all-zero node
        // becomes the identity.
        joints_[i].local_rotation = Quatf{node.rotation[0] / kComponentScale,
                                          node.rotation[1] / kComponentScale,
                                          node.rotation[2] / kComponentScale,
                                          node.rotation[3] / kComponentScale}
                                        .normalized();
    }
    // The root's own node reading stays in local_rotation for wristNodeRotation and does not turn
    // the hand, whose pose is solved from an identity root.
    joints_[kHandRootJoint].position = Vec3f{};
    joints_[kHandRootJoint].rotation = Quatf::identity();
    solveForwardKinematics();
    reExpressed_ = false;
    return true;
}

void GloveKinematics::solveForwardKinematics() {
    GloveJoint& root = joints_[kHandRootJoint];
    root.position = Vec3f{};
    root.rotation = Quatf::identity();
    // One ascending pass is enough, because each joint here hangs either on the root set above or
    // on a lower index that is already solved.
    for (int i = 0; i <= kForearmJoint; ++i) {
        GloveJoint& j = joints_[i];
        if (j.parent == -1) continue;
        const GloveJoint& p = joints_[j.parent];
        j.rotation = p.rotation * j.local_rotation;
        // The bone is turned by the parent's rotation, not the joint's own. With an unbent left
        // index finger the y values add up to 0.076065 + 0.038115 + 0.02112 + 0.017985 = 0.153285
        // m at the tip.
        j.position = p.position + toMatrix(p.rotation) * j.offset;
    }
    // The fingertips have no node in the frame, so they continue their parent's direction. They
    // need the loop above to have finished.
    for (int i = kHandRootJoint + 1; i < kGloveJointCount; ++i) {
        GloveJoint& tip = joints_[i];
        const GloveJoint& p = joints_[tip.parent];
        tip.local_rotation = Quatf::identity();
        tip.rotation = p.rotation;
        tip.position = p.position + toMatrix(p.rotation) * tip.offset;
    }
}

void GloveKinematics::applyForearmFrame() {
    if (!joints_[kForearmJoint].valid || reExpressed_) return;
    // Both values are taken before the loop, which overwrites the forearm joint itself. The
    // conjugate serves as the inverse because the rotation is of unit length.
    const Vec3f p = joints_[kForearmJoint].position;
    const Quatf qInv = joints_[kForearmJoint].rotation.conjugate();
    const Mat3f toForearm = toMatrix(qInv);
    for (GloveJoint& j : joints_) {
        j.position = toForearm * (j.position - p);
        j.rotation = qInv * j.rotation;
    }
    // The root's position is copied because the loop also moves the root to zero; reading it live
    // would leave the fingertips, which come later, unshifted.
    const Vec3f r = joints_[kHandRootJoint].position;
    for (GloveJoint& j : joints_) j.position -= r;
    reExpressed_ = true;
}

protocol::ZeloraPayload GloveKinematics::handFrame() const {
    protocol::ZeloraPayload out;
    std::memset(&out, 0, sizeof out);
    out.header = header_;
    for (int i = 0; i < kGloveJointCount; ++i) {
        const GloveJoint& j = joints_[i];
        out.joints[i] = {{j.position.x, j.position.y, j.position.z},
                         {j.rotation.w, j.rotation.x, j.rotation.y, j.rotation.z}};
    }
    return out;
}

}  // namespace qvx::mocap
