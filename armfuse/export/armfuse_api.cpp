// The exported facade: each function hands over to the state object. Only
// the functions of this class leave the library (see armfuse.map).

#include "armfuse_impl.h"

#include <memory>

namespace qvx::mocap {

ArmfuseApi::ArmfuseApi() : impl_(new Impl()) {}

ArmfuseApi::~ArmfuseApi() {
    Impl* impl = impl_;
    impl_ = nullptr;
    delete impl;
}

void ArmfuseApi::reset() {
    // The old state stays in place if building the new one throws.
    auto fresh = std::make_unique<Impl>();
    Impl* old = impl_;
    impl_ = fresh.release();
    delete old;
}

void ArmfuseApi::set_hmd_in_head(bool on) { impl_->setHmdInHead(on); }

void ArmfuseApi::set_tracker_pose(const protocol::TrackerPayload& frame) { impl_->setTrackerPose(frame); }

void ArmfuseApi::set_left_glove_orientation(const protocol::Glove2DataPayload& frame) {
    impl_->setGloveOrientation(0, frame);
}

void ArmfuseApi::set_right_glove_orientation(const protocol::Glove2DataPayload& frame) {
    impl_->setGloveOrientation(1, frame);
}

void ArmfuseApi::set_left_zelora_frame(const protocol::ZeloraPayload& hand) { impl_->setZeloraFrame(0, hand); }

void ArmfuseApi::set_right_zelora_frame(const protocol::ZeloraPayload& hand) { impl_->setZeloraFrame(1, hand); }

std::string ArmfuseApi::get_version() const { return "untagged_a61c8f38_dirty"; }

bool ArmfuseApi::get_wrist_tracker_indices(int& left, int& right) const {
    return impl_->wristTrackerIndices(left, right);
}

protocol::MotionFramePacket ArmfuseApi::get_motion_frame() { return impl_->motionFrame(); }

}  // namespace qvx::mocap
