#pragma once

// The UDP wire formats: one datagram per hand frame (MVQT v2/v3, QTVX v4)
// or per body pose (Q8). Little-endian, IEEE 754 single floats,
// quaternions (w, x, y, z). Builders are pure and return the bytes.

#include <zeq/output_frame.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace zeq {

inline constexpr std::size_t kMvqtV2Size = 240;
inline constexpr std::size_t kMvqtV3Size = 384;
inline constexpr std::size_t kQtvxWristSize = 612;
inline constexpr std::size_t kQtvxForearmSize = 640;
inline constexpr std::size_t kBodyPacketSize = 1860;
inline constexpr int kBodyJointCount = 64;

// QTVX flag bits.
inline constexpr std::uint8_t kQtvxFlagAlwaysSet = 0x01;
inline constexpr std::uint8_t kQtvxFlagForearmRelative = 0x02;
inline constexpr std::uint8_t kQtvxFlagResampled = 0x04;

// The newest body pose as the controller hands it over.
struct BodyOutputFrame {
    bool valid = false;
    std::uint64_t stampNs = 0;  // since the Unix epoch, millisecond resolution
    float positions[kBodyJointCount][3] = {};
    float rotations[kBodyJointCount][4] = {};  // in the order delivered
    std::uint8_t buttons[2] = {};              // left, right controller
    float sticks[4] = {};                      // left x, left y, right x, right y
    std::uint8_t connection[8] = {};
};

std::array<std::uint8_t, kMvqtV2Size> buildMvqtV2Packet(const OutputFrame& frame);
std::array<std::uint8_t, kMvqtV3Size> buildMvqtV3Packet(const OutputFrame& frame);

struct QtvxPacket {
    std::array<std::uint8_t, kQtvxForearmSize> bytes;
    std::size_t size;  // 612 wrist-relative, 640 forearm-relative
};
// Wrist-relative: 21 points from wristRel; forearm-relative: 22 from forearmRel.
QtvxPacket buildQtvxPacket(const OutputFrame& frame, bool forearmRelative, bool resampled);

// Header, joints, controllers and the CRC at 1856.
std::array<std::uint8_t, kBodyPacketSize> buildBodyPacket(const BodyOutputFrame& body);

}  // namespace zeq
