// Reshaping the generic hand description to one user's hand. Along each bone
// +Z points to the tip; the dorsal side is +Y for the long fingers and +X for
// the thumb. Along-bone distances of pads and coils are measured back from
// the fingertip, so 0 sits level with the tip.

#include <zq_ik/hand_model.h>

#include <stdexcept>
#include <string>

namespace zq_ik {

namespace {

constexpr std::size_t kThumb = 0;
// Below this length a placement has no direction to keep.
constexpr double kMinDirectionM = 1e-9;
// Slack for millimetre values converted to metres before comparing lengths.
constexpr double kLengthSlackM = 1e-9;

void rescale(Eigen::Vector3d& t, double length) {
    const double n = t.norm();
    t = n > kMinDirectionM ? Eigen::Vector3d(t * (length / n)) : Eigen::Vector3d(0, 0, length);
}

// Pad frame: +Z is the pad normal, toward the palm side.
kinematics::Placement padPlacement(std::size_t finger, double dipToTip, const PadGeometry& pad) {
    kinematics::Placement p;
    const double along = dipToTip - pad.along_bone;
    if (finger == kThumb) {
        p.rotation << 0, 0, -1, 0, 1, 0, 1, 0, 0;  // -90 deg about Y
        p.translation = Eigen::Vector3d(-pad.palm_offset, 0, along);
    } else {
        p.rotation << 1, 0, 0, 0, 0, -1, 0, 1, 0;  // +90 deg about X
        p.translation = Eigen::Vector3d(0, -pad.palm_offset, along);
    }
    return p;
}

Eigen::Vector3d coilOffset(std::size_t finger, double dipToTip, const CoilGeometry& coil) {
    const double along = dipToTip - coil.along_bone;
    return finger == kThumb ? Eigen::Vector3d(coil.dorsal_offset, 0, along)
                            : Eigen::Vector3d(0, coil.dorsal_offset, along);
}

}  // namespace

void HandModel::apply_static_calibration(const HandCalibration& calibration) {
    for (const auto& [word, knuckle] : calibration.palm_mcp)
        model_.jointPlacement(joint_id(word + "_abduction_joint")).translation = knuckle;

    for (std::size_t finger = 0; finger < kFingerWords.size(); ++finger) {
        const std::string word(kFingerWords[finger]);
        const FingerBones& bones = calibration.bone_lengths.at(word);
        rescale(model_.jointPlacement(joint_id(word + "_middle_joint")).translation,
                bones.mcp_to_pip);
        rescale(model_.jointPlacement(joint_id(word + "_distal_joint")).translation,
                bones.pip_to_dip);
        rescale(model_.framePlacement(frame_id(word + "_tip_joint")).translation, bones.dip_to_tip);
        rescale(model_.framePlacement(frame_id(word + "_tip_link")).translation, bones.dip_to_tip);

        const PadGeometry& pad = calibration.pad_geometry.at(word);
        if (pad.along_bone > bones.dip_to_tip + kLengthSlackM)
            throw std::runtime_error(
                word + ": pad along_bone_mm > dip_to_tip_mm; 指腹不能超出远端骨长 tip");
        // A description without pad frames simply has no pads to place.
        for (const std::string& name : {word + "_pad_joint", word + "_pad_link"})
            if (const auto frame = model_.findFrame(name))
                model_.framePlacement(*frame) = padPlacement(finger, bones.dip_to_tip, pad);
    }

    for (std::size_t finger = 0; finger < kFingerWords.size(); ++finger) {
        const std::string word(kFingerWords[finger]);
        const kinematics::JointIndex distal = joint_id(word + "_distal_joint");
        const kinematics::FrameIndex distalLink = frame_id(word + "_distal_link");
        const double dipToTip = calibration.bone_lengths.at(word).dip_to_tip;
        const CoilGeometry& coil = calibration.coil_geometry.at(word);
        if (coil.along_bone > dipToTip + kLengthSlackM)
            throw std::runtime_error(
                word + ": coil along_bone_mm > dip_to_tip_mm; 线圈不能超出远端骨长 tip");
        kinematics::Frame frame{word + "_coil_frame", distal, distalLink,
                                kinematics::Placement::identity(),
                                kinematics::FrameType::Operational};
        frame.placement.translation = coilOffset(finger, dipToTip, coil);
        // A second application moves the coil it placed before.
        const kinematics::FrameIndex added = model_.addFrame(frame);
        model_.framePlacement(added) = frame.placement;
    }

    // The data object is sized by the frame list, which may have grown.
    data_ = kinematics::Data(model_);
}

}  // namespace zq_ik
