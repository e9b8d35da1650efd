#include <glovesim/simulated_hand.h>

#include <glovesim/invented_params.h>

#include <Eigen/Geometry>

#include <chrono>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <optional>

namespace glovesim {
namespace zm = zelora_magsensor;
namespace {

void appendLine(std::string& text, const char* key, const double* values, int count) {
    text += key;
    for (int i = 0; i < count; ++i) {
        char buf[40];
        const auto res = std::to_chars(buf, buf + sizeof buf, values[i]);  // shortest exact form
        text += ',';
        text.append(buf, res.ptr);
    }
    text += '\n';
}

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
        zm::CalibParams p = inventCalibParams(seed * 16 + static_cast<std::uint32_t>(c));
        p.imu_R_ic.setZero();
        p.imu_R_ic_valid = 0;
        hand[c] = p;
    }
    return hand;
}

std::string calibParamsText(const zm::CalibParams& p) {
    std::string text;
    appendLine(text, "M_tx", p.M_tx.data(), 9);
    appendLine(text, "n_exp", p.n_exp.data(), 3);
    appendLine(text, "c_y", p.coil_centre.col(1).data(), 3);
    appendLine(text, "c_z", p.coil_centre.col(2).data(), 3);
    appendLine(text, "O3", p.O3.data(), 21);
    appendLine(text, "d_ry", p.d_ry.data(), 3);
    appendLine(text, "d_rz", p.d_rz.data(), 3);
    appendLine(text, "bias", p.bias.data(), 3);
    appendLine(text, "C_elec", p.C_elec.data(), 9);
    appendLine(text, "K_rx", p.K_rx.data(), 9);
    double quad[15];
    for (int axis = 0; axis < 3; ++axis) {
        const Eigen::Matrix3d& q = p.Q_quad[axis];
        const double five[5] = {q(0, 0), q(1, 1), q(0, 1), q(0, 2), q(1, 2)};
        for (int k = 0; k < 5; ++k) quad[5 * axis + k] = five[k];
    }
    appendLine(text, "Q_quad", quad, 15);
    appendLine(text, "T_pos_rigid", p.T_pos_rigid.data(), 16);
    appendLine(text, "R_att_rigid", p.R_att_rigid.data(), 9);
    appendLine(text, "R_ortho", p.R_ortho.data(), 9);
    return text;
}

SimGloveParams simulatedGloveParams(const HandParams& params, std::uint8_t hand, std::uint32_t serialSeed) {
    SimGloveParams glove;
    glove.device.hand = hand;
    glove.device.mainCalibFlag = 1;
    glove.device.mainSerial = {0x5A000000u + serialSeed, 0x00C0FFEEu, 0x1000u + hand};
    for (int c = 0; c < kSimNodes; ++c) {
        glove.device.nodeSerial[c] = {0x6B000000u + serialSeed, static_cast<std::uint32_t>(c + 1), 0x2000u + hand};
        glove.device.nodeSoftwareVersion[c] = 0x0100;
        glove.device.nodeCalibFlags[c] = 1;
        glove.rx[c].bytes = bytesOf(calibParamsText(params[c]));
    }
    // Each receiver file is complete; the transmitter file only carries the
    // frame correction, which the simulated glove does not need.
    const double identity4[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    const double identity3[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    std::string tx;
    appendLine(tx, "dT_frame", identity4, 16);
    appendLine(tx, "dR_frame", identity3, 9);
    glove.txBlob = bytesOf(tx);
    return glove;
}

Eigen::Vector3d truthMm(int channel, std::uint32_t frameIndex) {
    const double phase = 2.0 * M_PI * static_cast<double>(frameIndex) / kSwingPeriodFrames;
    return kRestMm[channel] + Eigen::Vector3d(kSwingMm * std::sin(phase), 0.0, 0.0);
}

zm::Quat truthQuat(int channel, std::uint32_t) {
    const Eigen::Quaterniond q(Eigen::AngleAxisd(0.3 + 0.1 * channel, Eigen::Vector3d(1, 2, 2).normalized()));
    return zm::Quat(q.x(), q.y(), q.z(), q.w());
}

StreamSource handMotionSource(const HandParams& params) {
    std::array<std::optional<zm::CalibParams>, zm::kChannelCount> channels;
    for (int c = 0; c < zm::kChannelCount; ++c) channels[c] = params[c];
    auto session = std::make_shared<GloveStreamSession>(channels, zm::kFrameIdShort6,
                                                        MeasurementOptions{0.0, WireFormat::Exact, 7});
    return [session, params](std::uint32_t frameIndex) {
        HandCoilPoses poses;
        for (int c = 0; c < zm::kChannelCount; ++c) {
            poses[c].positionM = txPositionFromRigidMm(params[c], truthMm(c, frameIndex));
            poses[c].q = truthQuat(c, frameIndex);
        }
        std::array<ImuRaw, zm::kImuModuleCount> imu{};
        for (auto& m : imu) m = {100, 200, 4000, 10, -20, 30, 7};
        return encodeFrame(session->next(poses, imu, 3500));
    };
}

bool StreamTiming::alignWith(const std::vector<Received>& received) {
    constexpr std::uint32_t kLongestLead = 2000;
    for (std::uint32_t first = kLongestLead + 1; first-- > 0;) {
        const bool fits = !received.empty() && std::all_of(received.begin(), received.end(), [&](const Received& r) {
            const std::int64_t sent = sentNs[(first + static_cast<std::uint32_t>(r.counter)) % kFrames].load();
            return sent != 0 && sent <= r.atNs;
        });
        if (fits) {
            firstIndex.store(first);
            return true;
        }
    }
    return false;
}

StreamSource timedSource(StreamSource inner, StreamTiming* timing) {
    return [inner = std::move(inner), timing](std::uint32_t frameIndex) {
        Bytes bytes = inner(frameIndex);
        const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count();
        timing->sentNs[frameIndex % StreamTiming::kFrames].store(now);
        return bytes;
    };
}

}  // namespace glovesim
