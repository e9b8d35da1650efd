#pragma once

// A glove stream chosen by what the pose runtime should report: each coil's
// position and attitude as the runtime's output record states them, each
// module's IMU reading as reported, and a transmitter resting at a given
// attitude. The runtime's output steps (rigid output transform, the axis
// convention of quaternions and module IMU vectors, raw-count scaling) are
// undone here, so a test can say what the code under test must see. Meant
// for magnetic-only channels, whose reported poses follow from the field
// alone.

#include <glovesim/pty_glove.h>
#include <glovesim/simulated_hand.h>
#include <glovesim/stream_session.h>

#include <zelora_magsensor/calib_params.h>

#include <Eigen/Core>

#include <array>
#include <cstdint>
#include <functional>

namespace glovesim {

struct ReportedFrame {
    std::array<Eigen::Vector3d, zelora_magsensor::kChannelCount> coilMm;  // output frame, mm
    std::array<QuatXyzw, zelora_magsensor::kChannelCount> coilQuat;       // as reported, x y z w
    std::array<Eigen::Vector3d, zelora_magsensor::kChannelCount> accG;    // module IMU as reported
    std::array<Eigen::Vector3d, zelora_magsensor::kChannelCount> gyroDps;
    // The transmitter held still: its attitude, sensor to a z-up world. Only
    // the tilt reaches the runtime (its attitude filter has no heading).
    QuatXyzw txAttitude{0.0, 0.0, 0.0, 1.0};

    ReportedFrame();
};

using ReportedFrameScript = std::function<ReportedFrame(std::uint32_t frameIndex)>;

// The pose (transmitter frame) at which a channel is reported at coilMm with
// attitude coilQuat.
CoilPose coilPoseForReport(const zelora_magsensor::CalibParams& params, const Eigen::Vector3d& coilMm,
                           const QuatXyzw& coilQuat);
// Raw counts of a finger or forearm module reported with these readings
// (the seventh value, unused by the runtime, stays 0).
ImuRaw moduleImuForReport(const Eigen::Vector3d& accG, const Eigen::Vector3d& gyroDps);

// Frames of the script, frame index by frame index, through noiseless
// couplings; the pty glove's thread is the only caller.
StreamSource reportedFrameSource(const HandParams& params, ReportedFrameScript script);

}  // namespace glovesim
