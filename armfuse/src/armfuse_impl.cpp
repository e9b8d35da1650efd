/*
 * Keeps the latest fused body, both hands and the glove controls, and packs them into motion
 * frames. A tracker frame gets its time stamp repaired, runs through the fusion with the hold
 * hints of that moment and, once the pipeline is ready, rewrites the payload bytes of the stored
 * frame. Glove and hand input only updates stored state, which the next tracker frame picks up.
 * Reading a frame copies that payload, adds the wall time and the newest controls, and encodes it
 * afresh.
 */
#include "armfuse_impl.h"

#include "glove_controls.h"

#include <cstring>

namespace qvx::mocap {
namespace {

// A glove payload steers the wrist filter for at most 100 ms after it arrived.
constexpr std::int64_t kGloveFreshNs = 100'000'001;

}  // namespace

ArmfuseApi::Impl::Impl(const ArmfuseClock& c) : clock(&c), created_ns(c.monotonicNs()) {
    resetPipeline();
    std::memset(&motion_payload, 0, sizeof motion_payload);
    std::memset(&tracker_frame, 0, sizeof tracker_frame);
    motion_frame = defaultMotionFramePacket();
    left_glove.init(0);
    right_glove.init(1);
    // Both hands start as the rest skeleton, so a hand exists before any hand data.
    protocol::Glove2DataPayload zero;
    std::memset(&zero, 0, sizeof zero);
    for (int side = 0; side < 2; ++side) {
        GloveKinematics& glove = side == 0 ? left_glove : right_glove;
        glove.setOrientations(zero);
        glove.applyForearmFrame();
        (side == 0 ? left_hand : right_hand) = glove.handFrame();
    }
    setHmdInHead(true);
}

std::uint32_t ArmfuseApi::Impl::repairTimestamp(std::uint32_t timestampMs) {
    if (timestampMs == 0 || timestampMs <= last_timestamp_ms) {
        // Monotonic: a wall-clock step must not turn into a frame interval.
        const auto nowMs = static_cast<std::uint32_t>((clock->monotonicNs() - created_ns) / 1'000'000);
        // With a previous stamp of 500 and a repeated 500, a clock reading of 620 ms gives 620,
        // while a reading of 480 ms gives 501.
        timestampMs = nowMs > last_timestamp_ms ? nowMs : last_timestamp_ms + 1;
    }
    last_timestamp_ms = timestampMs;
    return timestampMs;
}

std::array<velunt::GloveHoldHint, 2> ArmfuseApi::Impl::holdHints() const {
    const std::int64_t now = clock->monotonicNs();
    const HandHint* hints[2] = {&left_hint, &right_hint};
    const std::int64_t times[2] = {left_glove_time_ns, right_glove_time_ns};
    std::array<velunt::GloveHoldHint, 2> out;
    for (int side = 0; side < 2; ++side) {
        out[side].fine_hold = hints[side]->fine_hold;
        out[side].hold = hints[side]->hold;
        // The limit is 100 ms plus 1 ns, so the strict comparison still accepts an age of exactly
        // 100 ms. glove_seen keeps the initial time of 0 from counting as an arrival on a clock
        // that itself starts near 0.
        out[side].fresh = hints[side]->glove_seen && now - times[side] < kGloveFreshNs;
    }
    return out;
}

void ArmfuseApi::Impl::setTrackerPose(const protocol::TrackerPayload& frame) {
    tracker_frame = frame;
    tracker_frame.timestamp_ms = repairTimestamp(frame.timestamp_ms);
    const std::array<velunt::GloveHoldHint, 2> hints = holdHints();
    update(tracker_frame, hints[0], hints[1]);
    if (!ready) return;
    buildMotionPayload(motion_payload, body_frame, left_hand, right_hand);
    // The payload starts 6 bytes into the packet. Only the payload bytes change here;
    // motionFrame() reads them back and encodes a new packet around them.
    std::memcpy(reinterpret_cast<std::uint8_t*>(&motion_frame) + 6, &motion_payload,
                sizeof motion_payload);
}

void ArmfuseApi::Impl::setGloveOrientation(int side, const protocol::Glove2DataPayload& frame) {
    const bool left = side == 0;
    GloveKinematics& glove = left ? left_glove : right_glove;
    glove.setOrientations(frame);
    glove.applyForearmFrame();
    protocol::ZeloraPayload hand = glove.handFrame();
    hand.header = frame.header;
    (left ? left_hand : right_hand) = hand;
    (left ? left_controls : right_controls) = decodeGloveControls(frame);
    const velunt::GloveHoldHint hint = decodeHoldHint(frame);
    HandHint& stored = left ? left_hint : right_hint;
    stored.fine_hold = hint.fine_hold;
    stored.hold = hint.hold;
    stored.glove_seen = true;
    (left ? left_glove_time_ns : right_glove_time_ns) = clock->monotonicNs();
}

void ArmfuseApi::Impl::setZeloraFrame(int side, const protocol::ZeloraPayload& hand) {
    (side == 0 ? left_hand : right_hand) = hand;
}

bool ArmfuseApi::Impl::wristTrackerIndices(int& left, int& right) const {
    // The wrist pointers point into motion_trackers, so the pointer difference is the index. A
    // side without a tracker gives -1, and both outputs are written even when the result is false.
    left = left_wrist ? static_cast<int>(left_wrist - motion_trackers.data()) : -1;
    right = right_wrist ? static_cast<int>(right_wrist - motion_trackers.data()) : -1;
    return left >= 0 && right >= 0;
}

protocol::MotionFramePacket ArmfuseApi::Impl::motionFrame() const {
    MotionPayload payload;
    std::memcpy(&payload, reinterpret_cast<const std::uint8_t*>(&motion_frame) + 6, sizeof payload);
    payload.timestamp = static_cast<std::uint64_t>(clock->wallUs());
    payload.left_controls = left_controls;
    payload.right_controls = right_controls;
    FrameEncoder encoder;
    // A true result means the encoding failed; the caller then gets the default packet.
    if (encodeFrame(encoder, reinterpret_cast<const std::uint8_t*>(&payload), sizeof payload,
                    kMotionFrameType)) {
        return defaultMotionFramePacket();
    }
    return encoder.packet;
}

}  // namespace qvx::mocap
