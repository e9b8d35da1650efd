/*
 * Invents a hand and moves it in a known way. Calibration made from a seed fills the glove's
 * parameter files and also drives the motion source, so what a host decodes can be compared with
 * truthMm() and truthQuat(). The timing part notes when each frame was made and works out from the
 * host's receive times which frame its counter started at.
 */
#include <glovesim/simulated_hand.h>

#include <glovesim/invented_params.h>
#include <glovesim/param_text.h>

#include <Eigen/Geometry>

#include <chrono>
#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>

namespace glovesim {
namespace zm = zelora_magsensor;
namespace {

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Fingertips spread in front of the transmitter, the forearm behind it:
// distances the wire format carries without saturating.
const Eigen::Vector3d kRestMm[zm::kChannelCount] = {{50, 70, -20}, {-20, 110, -10}, {0, 120, -10},
                                                     {20, 115, -10}, {40, 100, -10}, {0, -120, -10}};
constexpr double kSwingMm = 5.0;
constexpr double kSwingPeriodFrames = 1200.0;  // ten seconds at 120 Hz

}  // namespace

HandParams inventHandParams(std::uint32_t seed) {
    HandParams hand;
    for (int c = 0; c < zm::kChannelCount; ++c) {
        // Gives each channel a seed of its own: hand seed 1 uses 16 to 21 for its first six
        // channels, and seed 2 starts at 32.
        zm::CalibParams p = inventCalibParams(seed * 16 + static_cast<std::uint32_t>(c));
        p.imu_R_ic.setZero();
        p.imu_R_ic_valid = 0;
        hand[c] = p;
    }
    return hand;
}

SimGloveParams simulatedGloveParams(const HandParams& params, std::uint8_t hand, std::uint32_t serialSeed) {
    SimGloveParams glove;
    glove.device.hand = hand;
    glove.device.mainCalibFlag = 1;
    // The hand is part of the last word, so two gloves made from the same serialSeed with
    // different hands get different serials.
    glove.device.mainSerial = {0x5A000000u + serialSeed, 0x00C0FFEEu, 0x1000u + hand};
    for (int c = 0; c < kSimNodes; ++c) {
        glove.device.nodeSerial[c] = {0x6B000000u + serialSeed, static_cast<std::uint32_t>(c + 1), 0x2000u + hand};
        glove.device.nodeSoftwareVersion[c] = 0x0100;
        glove.device.nodeCalibFlags[c] = 1;
        glove.rx[c].bytes = bytesOf(formatCalibText(params[c]));
    }
    // Each receiver file is complete; the transmitter file only carries the
    // frame correction, which the simulated glove does not need.
    const std::string tx =
        "dT_frame,1,0,0,0,0,1,0,0,0,0,1,0,0,0,0,1\n"
        "dR_frame,1,0,0,0,1,0,0,0,1\n";
    glove.txBlob = bytesOf(tx);
    return glove;
}

// Swings along x around the rest position: frame 300 is a quarter period and lies at +5 mm, frame
// 900 at -5 mm, and frame 1200 is back at rest.
Eigen::Vector3d truthMm(int channel, std::uint32_t frameIndex) {
    const double phase = 2.0 * M_PI * static_cast<double>(frameIndex) / kSwingPeriodFrames;
    return kRestMm[channel] + Eigen::Vector3d(kSwingMm * std::sin(phase), 0.0, 0.0);
}

QuatXyzw truthQuat(int channel, std::uint32_t) {
    // Does not depend on the frame. The angle sets the channels apart: channel 0 turns by 0.3 rad,
    // channel 2 by 0.5 rad.
    const Eigen::Quaterniond q(Eigen::AngleAxisd(0.3 + 0.1 * channel, Eigen::Vector3d(1, 2, 2).normalized()));
    return QuatXyzw(q.x(), q.y(), q.z(), q.w());
}

StreamSource handMotionSource(const HandParams& params, std::uint16_t identifier) {
    std::array<std::optional<zm::CalibParams>, zm::kChannelCount> channels;
    for (int c = 0; c < zm::kChannelCount; ++c) channels[c] = params[c];
    auto session = std::make_shared<GloveStreamSession>(channels, identifier,
                                                        MeasurementOptions{0.0, WireFormat::Exact, 7});
    return [session, params](std::uint32_t frameIndex) {
        HandCoilPoses poses;
        for (int c = 0; c < zm::kChannelCount; ++c) {
            poses[c].positionM = txPositionFromRigidMm(params[c], truthMm(c, frameIndex));
            poses[c].q = truthQuat(c, frameIndex);
        }
        std::array<ImuRaw, zm::kImuModuleCount> imu{};
        // The module readings stay constant; only the coil positions change from frame to frame.
        for (auto& m : imu) m = {100, 200, 4000, 10, -20, 30, 7};
        return encodeFrame(session->next(poses, imu, 3500));
    };
}

// Tries starting frames from 2000 down to 0 and takes the first for which no frame arrived before
// it was sent. Smaller starts would usually fit too, so the largest is the tightest match. With
// frames sent at 0, 8 and 16 ms and counter 0 received at 10 ms, start 2 fails and start 1 is
// taken. An empty list fits nothing: the result is false and firstIndex keeps its value.
bool StreamTiming::alignWith(const std::vector<Received>& received) {
    constexpr std::uint32_t kLongestLead = 2000;
    for (std::uint32_t first = kLongestLead + 1; first-- > 0;) {
        const bool fits = !received.empty() && std::all_of(received.begin(), received.end(), [&](const Received& r) {
            const std::int64_t sent = sentNs[(first + static_cast<std::uint32_t>(r.counter)) % kFrames].load();
            // Zero marks a slot that has not been written yet.
            return sent != 0 && sent <= r.atNs;
        });
        if (fits) {
            firstIndex.store(first);
            return true;
        }
    }
    return false;
}

// Keeps only the pointer, so timing must outlive the returned source and its copies.
StreamSource timedSource(StreamSource inner, StreamTiming* timing) {
    return [inner = std::move(inner), timing](std::uint32_t frameIndex) {
        // Runs before the clock is read, so the time spent building the frame does not make it
        // look sent too early.
        Bytes bytes = inner(frameIndex);
        const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count();
        // The slots are reused: frame kFrames overwrites the time of frame 0.
        timing->sentNs[frameIndex % StreamTiming::kFrames].store(now);
        return bytes;
    };
}

}  // namespace glovesim
