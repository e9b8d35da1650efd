/*
 * Builds the kinematic model from URDF text, applies the calibration and resolves the finger
 * frames and joint limits that the IK code relies on. The constructor checks the joint count and
 * the required frames, so a missing one fails at start-up and not during a solve. Afterwards
 * update() is what moves the stored pose, and the cost terms read the result through data(). The
 * name lookups throw instead of returning an invalid index.
 */
#include <zq_ik/hand_model.h>

#include <kinematics/algorithms.h>
#include <kinematics/urdf.h>

#include <cmath>
#include <stdexcept>
#include <string>

namespace zq_ik {

namespace {

// Joints whose URDF limits coincide are treated as unbounded rotations.
constexpr double kEqualLimitsRad = 1e-10;
constexpr double kPi = 3.141592653589793;

}  // namespace

HandModel::HandModel(std::string_view urdf_text, const HandCalibration& calibration)
    : model_(kinematics::buildModelFromUrdf(urdf_text)), data_(model_) {
    apply_static_calibration(calibration);

    if (model_.nq() != ZQ_IK_NQ)
        throw std::runtime_error("HandModel: expected nq==ZQ_IK_NQ, got " +
                                 std::to_string(model_.nq()));

    // The position in kFingerWords becomes the finger index used for targets, gains and blends
    // elsewhere, so its order must match theirs.
    for (std::size_t finger = 0; finger < kFingerWords.size(); ++finger) {
        const std::string name = std::string(kFingerWords[finger]) + "_coil_frame";
        const auto frame = model_.findFrame(name);
        if (!frame)
            throw std::runtime_error(
                "模型缺少运行时 frame " + name +
                "，请确保 apply_static_calibration() 在 createData 之前被调用");
        coil_frame_ids_[finger] = *frame;
    }
    for (std::size_t finger = 0; finger < kFingerWords.size(); ++finger) {
        const std::string word(kFingerWords[finger]);
        const auto tip = model_.findFrame(word + "_tip_link");
        if (!tip) throw std::runtime_error("HandModel: missing frame " + word + "_tip_link");
        tip_frame_ids_[finger] = *tip;
        const std::string surface = word + "_tip_surface_link";
        if (model_.findFrame(surface))
            throw std::runtime_error("HandModel: obsolete frame " + surface +
                                     " (tip_surface removed; use tip_link only)");
    }

    lower_limits_ = model_.lowerPositionLimit();
    upper_limits_ = model_.upperPositionLimit();
    // Limits of, say, 0 and 0 become -π and π; a zero-width interval would leave the solver no
    // room to move the joint.
    for (Eigen::Index k = 0; k < lower_limits_.size(); ++k) {
        if (std::abs(upper_limits_[k] - lower_limits_[k]) < kEqualLimitsRad) {
            lower_limits_[k] = -kPi;
            upper_limits_[k] = kPi;
        }
    }

    // Gives data_ valid frame placements before the first solve.
    update(Eigen::VectorXd::Zero(ZQ_IK_NQ));
}

// Frame placements are derived from the joint placements, so forward kinematics runs first. Joint
// Jacobians are not refreshed here; the solver's callback does that when ceres needs them.
void HandModel::update(const Eigen::Ref<const Eigen::VectorXd>& q) {
    if (q.size() != model_.nq()) throw std::runtime_error("HandModel::update: q size mismatch");
    kinematics::forwardKinematics(model_, data_, q);
    kinematics::updateFramePlacements(model_, data_);
}

int HandModel::q_index(const std::string& joint_name) const {
    const auto joint = model_.findJoint(joint_name);
    if (!joint) throw std::runtime_error("URDF missing joint: " + joint_name);
    // A single index can only stand for a joint with exactly one position variable.
    if (model_.jointNq(*joint) != 1) throw std::runtime_error("joint " + joint_name + " nq!=1");
    return model_.jointQIndex(*joint);
}

int HandModel::q_index(const char* joint_name) const {
    // Building a std::string from a null pointer is undefined, so null is replaced first.
    return q_index(std::string(joint_name ? joint_name : ""));
}

kinematics::JointIndex HandModel::joint_id(std::string_view name) const {
    const auto joint = model_.findJoint(name);
    if (!joint) throw std::runtime_error("URDF missing joint: " + std::string(name));
    if (*joint == 0)
        throw std::runtime_error(
            "Joint " + std::string(name) +
            " exists but has no jointPlacement (likely fixed joint was collapsed)");
    return *joint;
}

kinematics::FrameIndex HandModel::frame_id(std::string_view name) const {
    const auto frame = model_.findFrame(name);
    if (!frame) throw std::runtime_error("URDF missing frame: " + std::string(name));
    return *frame;
}

}  // namespace zq_ik
