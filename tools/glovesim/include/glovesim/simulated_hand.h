#pragma once

// A whole simulated glove for the hand worker: invented calibrations for the
// six receiver channels, the parameter files the glove hands out for them,
// and a stream source that moves the six coils along known paths and encodes
// every frame as the glove sends it. Plugged into PtyGlove, the code under
// test downloads the parameters, decodes the stream and should find the
// coils where truthMm() says they are.

#include <glovesim/pty_glove.h>
#include <glovesim/stream_session.h>

#include <zelora_magsensor/calib_params.h>

#include <Eigen/Core>

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace glovesim {

using HandParams = std::array<zelora_magsensor::CalibParams, zelora_magsensor::kChannelCount>;

// Magnetic-only channels (no IMU mounting), each with its own rigid output
// transform; seed picks the glove.
HandParams inventHandParams(std::uint32_t seed);

// Device information, serial numbers and parameter blobs of a glove of the
// given hand (0 left, 1 right) carrying these channels.
SimGloveParams simulatedGloveParams(const HandParams& params, std::uint8_t hand, std::uint32_t serialSeed);

// Where channel c truly is at frame i, in its output frame (mm), and how it
// is turned (body to transmitter, x y z w).
Eigen::Vector3d truthMm(int channel, std::uint32_t frameIndex);
QuatXyzw truthQuat(int channel, std::uint32_t frameIndex);

// Stream frames of the moving hand, frame index by frame index; the pty
// glove's own thread is the only caller. `identifier` picks the frame
// layout: a five-channel one is a glove without its forearm module.
StreamSource handMotionSource(const HandParams& params,
                              std::uint16_t identifier = zelora_magsensor::kFrameIdShort6);

// When each frame went onto the line. A decoder counts frames from the first
// one it sees, so the glove's frame index of a decoded counter is
// firstIndex + counter; alignWith() finds firstIndex from receive times.
struct StreamTiming {
    static constexpr std::size_t kFrames = 1 << 14;
    std::array<std::atomic<std::int64_t>, kFrames> sentNs{};
    std::atomic<std::uint32_t> firstIndex{0};

    struct Received {
        std::int32_t counter;
        std::int64_t atNs;  // steady clock
    };
    // The largest first index for which no frame was received before it was
    // sent: one more would move every frame a frame period later, which the
    // fastest receptions rule out. False when none fits.
    bool alignWith(const std::vector<Received>& received);

    std::uint32_t frameIndexOf(std::int32_t counter) const {
        return firstIndex.load() + static_cast<std::uint32_t>(counter);
    }
    std::int64_t sentAt(std::int32_t counter) const { return sentNs[frameIndexOf(counter) % kFrames].load(); }
};

// The source's frames, stamped (steady clock) as they are produced.
StreamSource timedSource(StreamSource inner, StreamTiming* timing);

}  // namespace glovesim
