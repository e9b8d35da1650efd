#pragma once

// A simulated glove set up from real parameter files: invented calibrations
// written as files into a scratch folder, and streams of the frames the
// glove would send for a known hand motion.

#include "calib_test_support.h"

#include <glovesim/invented_params.h>
#include <glovesim/param_text.h>
#include <glovesim/stream_session.h>

#include <zelora_magsensor/decoder.h>
#include <zelora_magsensor/field_model.h>

#include <Eigen/Geometry>

#include <array>
#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace glovetest {

namespace zm = zelora_magsensor;
using Bytes = std::vector<std::uint8_t>;
using GloveParams = std::array<zm::CalibParams, zm::kChannelCount>;

// Where each coil really is at frame i, in its channel's output frame (mm):
// fingers ahead of the transmitter, the forearm module behind it, each
// swaying 5 mm over a 1200-frame period.
inline Eigen::Vector3d truthMm(int c, int i) {
    static const Eigen::Vector3d base[zm::kChannelCount] = {
        {50, 70, -20}, {-20, 110, -10}, {0, 120, -10}, {20, 115, -10}, {40, 100, -10}, {0, -120, -10}};
    return base[c] + Eigen::Vector3d(5.0 * std::sin(2 * M_PI * i / 1200.0), 0, 0);
}

// Coil attitude in the transmitter frame, fixed per channel.
inline Eigen::Quaterniond truthAttitude(int c) {
    return Eigen::Quaterniond(Eigen::AngleAxisd(0.3 + 0.1 * c, Eigen::Vector3d(1, 2, 2).normalized()));
}

// An invented glove whose files carry no imu_R_ic: six magnetic-only channels.
inline GloveParams magneticOnlyGlove(std::uint32_t seed = 100) {
    GloveParams params = glovesim::inventGloveCalibParams(seed);
    for (auto& p : params) {
        p.imu_R_ic.setZero();
        p.imu_R_ic_valid = 0;
    }
    return params;
}

inline glovesim::HandCoilPoses posesAt(const GloveParams& params, int i) {
    glovesim::HandCoilPoses poses;
    for (int c = 0; c < zm::kChannelCount; ++c) {
        poses[c].positionM = glovesim::txPositionFromRigidMm(params[c], truthMm(c, i));
        const Eigen::Quaterniond q = truthAttitude(c);
        poses[c].q = zm::Quat(q.x(), q.y(), q.z(), q.w());
    }
    return poses;
}

// Every module at rest, tilted a little, with a small gyro offset (raw counts).
inline std::array<zm::ImuRaw, zm::kImuModuleCount> restingImu() {
    std::array<zm::ImuRaw, zm::kImuModuleCount> imu{};
    for (int m = 0; m < zm::kImuModuleCount; ++m) imu[m] = {100, 200, 4000, 10, -20, 30, 7};
    return imu;
}

constexpr std::uint16_t kHalfBatteryMv = 3500;  // reported as 50 %

// A 10002 stream of `frames` frames at the truth poses, the device sequence
// wrapping on the way and the device losing a few frames now and then, with
// CRC flips, truncations, bad lengths and garbage injected. Each intact
// frame is remembered with the stream offset where it ends, the counter the
// decoder must give it and its frame index.
struct DamagedStream {
    struct Good {
        std::size_t end;
        std::uint32_t counter;
        int index;
    };
    Bytes bytes;
    std::vector<Good> good;
};

inline DamagedStream damagedStream(const GloveParams& params, int frames, std::uint32_t seed) {
    std::array<std::optional<zm::CalibParams>, zm::kChannelCount> opt;
    for (int c = 0; c < zm::kChannelCount; ++c) opt[c] = params[c];
    glovesim::GloveStreamSession glove(opt, zm::kFrameIdShort6, {0.0, glovesim::WireFormat::Exact, seed});
    glove.setSequence(65000);

    std::mt19937 rng(seed);
    auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    DamagedStream s;
    bool first = true;
    std::uint32_t unwrapped = 0;
    std::uint16_t lastSeq = 0;
    for (int i = 0; i < frames; ++i) {
        const int lost = uniform(0, 19) == 0 ? uniform(1, 3) : 0;
        const auto frame = glove.next(posesAt(params, i), restingImu(), kHalfBatteryMv, lost);
        Bytes bytes = glovesim::encodeFrame(frame);
        bool intact = true;
        switch (uniform(0, 11)) {
            case 0:  // one flipped bit past the sync bytes
                bytes[uniform(2, static_cast<int>(bytes.size()) - 1)] ^= 0x10;
                intact = false;
                break;
            case 1:  // cut short
                bytes.resize(uniform(1, static_cast<int>(bytes.size()) - 1));
                intact = false;
                break;
            case 2:  // length field no known frame has
                bytes[5] = 0x03;
                intact = false;
                break;
            case 3: {  // garbage rich in false sync bytes before the frame
                Bytes junk(uniform(1, 30));
                for (auto& b : junk) b = uniform(0, 1) ? 0xAA : static_cast<std::uint8_t>(uniform(0, 255));
                s.bytes.insert(s.bytes.end(), junk.begin(), junk.end());
                break;
            }
            default:
                break;
        }
        s.bytes.insert(s.bytes.end(), bytes.begin(), bytes.end());
        if (!intact) continue;
        if (!first) unwrapped += static_cast<std::uint16_t>(frame.sequence - lastSeq);
        first = false;
        lastSeq = frame.sequence;
        s.good.push_back({s.bytes.size(), unwrapped, i});
    }
    return s;
}

// Serial reads of random size over a stream; `read(data, size, end)` gets
// each piece and the stream offset where it ends.
template <class Read>
void inRandomReads(const Bytes& stream, std::uint32_t seed, int maxRead, Read&& read) {
    std::mt19937 rng(seed);
    for (std::size_t at = 0; at < stream.size();) {
        const std::size_t n = std::min<std::size_t>(
            std::uniform_int_distribution<int>(1, maxRead)(rng), stream.size() - at);
        read(stream.data() + at, n, at + n);
        at += n;
    }
}

// Scratch folder with the test key set (joint bundles are enciphered).
class GloveFiles : public calibtest::CalibFiles {
protected:
    std::string writeText(const std::string& name, const std::string& text) const {
        return writeBytes(name, text);
    }
    std::vector<std::string> writeDecoupled(const GloveParams& params) const {
        return glovesim::writeDecoupledParamFiles(dir_.string(), params);
    }
};

}  // namespace glovetest
