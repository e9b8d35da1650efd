#include <calibsim/calibsim.h>
#include <calibsim/hand_fk.h>

#include <stdexcept>

namespace calibsim {

namespace {

constexpr double kDeg = 3.14159265358979323846 / 180.0;
constexpr int kThumb = 0;
const char* const kWords[kFingers] = {"thumb", "index", "middle", "ring", "little"};

// The generic hand: where each finger's knuckle joint sits on the palm
// (metres), finger order thumb to little. Only the thumb's knuckle is tilted,
// 0.624 rad about the palm's y axis.
const double kGenericKnuckle[kFingers][3] = {
    {0.02475, -0.0125, 0.0125},
    {0.02175, -0.002, 0.099},
    {-0.002, 0.0015, 0.0955},
    {-0.02225, 0.001, 0.09},
    {-0.04175, -0.003, 0.079},
};
constexpr double kThumbKnuckleTilt = 0.624;

struct JointSpec {
    const char* role;
    Eigen::Vector3d axis;
    double lowerDeg, upperDeg;
    int bone;  // the bone (0 mcp_to_pip, 1 pip_to_dip) that ends at this joint, -1 for none
};

// Flexion comes before roll, so a roll twists the flexed bone about its own
// length and never tilts the flexion axis.
const JointSpec kThumbJoints[6] = {
    {"abduction", Eigen::Vector3d::UnitX(), -30, 60, -1},
    {"proximal", -Eigen::Vector3d::UnitY(), -20, 40, -1},
    {"roll", Eigen::Vector3d::UnitZ(), -90, 90, -1},
    {"middle", -Eigen::Vector3d::UnitY(), -10, 110, 0},
    {"middle_roll", Eigen::Vector3d::UnitZ(), -90, 90, -1},
    {"distal", -Eigen::Vector3d::UnitY(), -50, 100, 1},
};
const JointSpec kFingerJoints[5] = {
    {"abduction", -Eigen::Vector3d::UnitY(), -45, 45, -1},
    {"proximal", Eigen::Vector3d::UnitX(), -45, 90, -1},
    {"roll", Eigen::Vector3d::UnitZ(), -90, 90, -1},
    {"middle", Eigen::Vector3d::UnitX(), 0, 120, 0},
    {"distal", Eigen::Vector3d::UnitX(), -30, 90, 1},
};

// Chains in joint-vector order: by the names' alphabetical order.
constexpr int kChainOrder[kFingers] = {1, 4, 2, 3, 0};

}  // namespace

HandFk::HandFk(const HandTruth& truth) : lower_(kJointCount), upper_(kJointCount) {
    int next = 0;
    for (const int f : kChainOrder) {
        const bool thumb = f == kThumb;
        const JointSpec* specs = thumb ? kThumbJoints : kFingerJoints;
        const int count = thumb ? 6 : 5;
        const double* bonesMm = truth.bone_lengths_mm[f];
        for (int k = 0; k < count; ++k) {
            const JointSpec& s = specs[k];
            const int i = next + k;
            Joint& j = joints_[i];
            j.parent = k == 0 ? -1 : i - 1;
            j.axis = s.axis;
            j.originRot.setIdentity();
            j.originPos.setZero();
            if (k == 0) {
                const double* knuckle = truth.has_palm_mcp ? truth.palm_mcp_m[f] : kGenericKnuckle[f];
                j.originPos = Eigen::Vector3d(knuckle[0], knuckle[1], knuckle[2]);
                if (thumb) j.originRot = Eigen::AngleAxisd(kThumbKnuckleTilt, Eigen::Vector3d::UnitY()).toRotationMatrix();
            }
            if (s.bone >= 0) j.originPos = Eigen::Vector3d(0, 0, bonesMm[s.bone] / 1000.0);
            names_[i] = std::string(kWords[f]) + "_" + s.role + "_joint";
            lower_[i] = s.lowerDeg * kDeg;
            upper_[i] = s.upperDeg * kDeg;
        }
        // Keypoint joints: the proximal flexion, then the joints that start
        // the middle and the distal bones.
        keypointJoint_[f] = {next + 1, next + 3, next + count - 1};
        distalJoint_[f] = next + count - 1;
        const double dipToTip = bonesMm[2] / 1000.0;
        tipOffset_[f] = Eigen::Vector3d(0, 0, dipToTip);
        // The coil sits its along-bone distance back from the tip, its dorsal
        // offset above the bone: +x on the thumb, +y on the long fingers.
        const double along = dipToTip - truth.coil_along_bone_mm[f] / 1000.0;
        const double dorsal = truth.coil_dorsal_offset_mm[f] / 1000.0;
        coilOffset_[f] = thumb ? Eigen::Vector3d(dorsal, 0, along) : Eigen::Vector3d(0, dorsal, along);
        next += count;
    }
}

int HandFk::q_index(const std::string& joint) const {
    for (int i = 0; i < kJointCount; ++i)
        if (names_[i] == joint) return i;
    throw std::invalid_argument("calibsim: no hand joint " + joint);
}

HandFk::Posed HandFk::pose(const Eigen::VectorXd& q) const {
    if (q.size() != kJointCount) throw std::invalid_argument("calibsim: a hand pose takes 26 joint angles");
    std::array<Pose, kJointCount> world;
    for (int i = 0; i < kJointCount; ++i) {
        const Joint& j = joints_[i];
        const Pose parent = j.parent < 0 ? Pose{} : world[j.parent];
        Pose& w = world[i];
        w.pos = parent.pos + parent.rot * j.originPos;
        w.rot = parent.rot * j.originRot * Eigen::AngleAxisd(q[i], j.axis).toRotationMatrix();
    }
    Posed out;
    for (int f = 0; f < kFingers; ++f) {
        const Pose& distal = world[distalJoint_[f]];
        out.tip[f] = {distal.rot, distal.pos + distal.rot * tipOffset_[f]};
        out.coil[f] = {distal.rot, distal.pos + distal.rot * coilOffset_[f]};
        for (int k = 0; k < 3; ++k) out.keypoint[1 + 4 * f + k] = world[keypointJoint_[f][k]];
        out.keypoint[4 + 4 * f] = out.tip[f];
    }
    return out;
}

}  // namespace calibsim
