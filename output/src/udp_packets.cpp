/*
 * Serialises output frames into fixed-layout little-endian datagrams. Each builder starts from a
 * zeroed buffer and writes fields at explicit byte offsets, so whatever it skips goes out as
 * zeros. The two tip packets and the keypoint packet share one 24-byte header; the body packet has
 * its own and ends in a checksum. Nothing is kept between calls, and the offsets and sizes are the
 * contract with the receiver.
 */
#include <zeq/udp_packets.h>

#include <zelora_magsensor/crc32.h>

#include <bit>
#include <cstring>

namespace zeq {
namespace {

// Values are copied in the host's own byte order with no swapping, so a big-endian build would
// send every number reversed.
static_assert(std::endian::native == std::endian::little, "the wire is little-endian");

constexpr std::uint8_t kMvqtMagic[4] = {'T', 'Q', 'V', 'M'};
constexpr std::uint8_t kQtvxMagic[4] = {'X', 'V', 'T', 'Q'};
// The receiver's quaternion component order tag.
constexpr std::uint8_t kAxisTag[4] = {'y', 'z', 'x', 'w'};
constexpr std::size_t kHeaderSize = 24;
constexpr std::size_t kMvqtV2TipSize = 32;
constexpr std::size_t kMvqtV3TipSize = 56;
constexpr std::size_t kQtvxPointSize = 28;
constexpr std::size_t kBodyJointOffset = 14;
constexpr std::size_t kBodyJointSize = 28;
constexpr std::size_t kBodyCrcOffset = 1856;
constexpr std::uint16_t kBodyMagic = 0x55AA;
constexpr std::uint16_t kBodyPacketType = 7;
// Counts the bytes after the 6-byte prefix up to the checksum: 1856 - 6 = 1850.
constexpr std::uint16_t kBodyPayloadLength = 1850;

// Writes as many bytes as T has, so changing a field's type changes the layout. The memcpy also
// allows unaligned offsets such as 6.
template <typename T>
void put(std::uint8_t* out, std::size_t offset, T value) {
    std::memcpy(out + offset, &value, sizeof value);
}

void putFloats(std::uint8_t* out, std::size_t offset, const float* values, int count) {
    std::memcpy(out + offset, values, sizeof(float) * count);
}

std::uint8_t handByte(std::int32_t hand) { return hand == 0 ? 1 : 2; }

// Magic at 0, version at 4, hand at 5; bytes 6..7 are the caller's.
void putHeader(std::uint8_t* out, const std::uint8_t magic[4], std::uint8_t version, const OutputFrame& frame) {
    std::memcpy(out, magic, 4);
    out[4] = version;
    out[5] = handByte(frame.hand);
    put(out, 8, frame.frameCounter);
    put(out, 12, frame.timestamp);
    std::memcpy(out + 20, kAxisTag, 4);
}

// An invalid reading leaves its 24 bytes at the zeros the builder started with.
void putSourceImu(std::uint8_t* out, std::size_t offset, const OutputFrame& frame) {
    if (!frame.sourceImuValid) return;
    putFloats(out, offset, frame.sourceAccel, 3);
    putFloats(out, offset + 12, frame.sourceGyro, 3);
}

void putTipPose(std::uint8_t* out, std::size_t offset, const OutputFrame& frame, int tip) {
    putFloats(out, offset, frame.tipPosMm[tip], 3);
    putFloats(out, offset + 12, frame.tipQuat[tip], 4);
}

void putPose(std::uint8_t* out, std::size_t offset, const OutputPose& pose) {
    putFloats(out, offset, pose.pos, 3);
    putFloats(out, offset + 12, pose.quat, 4);
}

}  // namespace

std::array<std::uint8_t, kMvqtV2Size> buildMvqtV2Packet(const OutputFrame& frame) {
    std::array<std::uint8_t, kMvqtV2Size> p{};
    putHeader(p.data(), kMvqtMagic, 2, frame);
    for (int j = 0; j < kTipSlotCount; ++j) {
        const std::size_t at = kHeaderSize + kMvqtV2TipSize * j;
        putTipPose(p.data(), at, frame, j);
        // Position takes 12 bytes and the quaternion 16, so the flag lands at 28; bytes 29..31
        // stay zero.
        p[at + 28] = frame.tipValid[j] ? 1 : 0;
    }
    // The tips end here: 24 + 6 × 32 = 216. A change to the slot count or size must move this
    // offset too.
    putSourceImu(p.data(), 216, frame);
    return p;
}

std::array<std::uint8_t, kMvqtV3Size> buildMvqtV3Packet(const OutputFrame& frame) {
    std::array<std::uint8_t, kMvqtV3Size> p{};
    putHeader(p.data(), kMvqtMagic, 3, frame);
    for (int j = 0; j < kTipSlotCount; ++j) {
        const std::size_t at = kHeaderSize + kMvqtV3TipSize * j;
        putTipPose(p.data(), at, frame, j);
        if (frame.coilImuValid[j]) {
            putFloats(p.data(), at + 28, frame.coilAccel[j], 3);
            putFloats(p.data(), at + 40, frame.coilGyro[j], 3);
        }
        // Follows 28 bytes of pose and 24 of coil readings; the flag tells of the tip, not of the
        // coil data.
        p[at + 52] = frame.tipValid[j] ? 1 : 0;
    }
    putSourceImu(p.data(), 360, frame);
    return p;
}

// Both variants share one buffer type; size says how many of its bytes belong to the chosen one.
QtvxPacket buildQtvxPacket(const OutputFrame& frame, bool forearmRelative, bool resampled) {
    QtvxPacket packet{};
    std::uint8_t* p = packet.bytes.data();
    const int points = forearmRelative ? kForearmRelCount : kKeypointCount;
    packet.size = forearmRelative ? kQtvxForearmSize : kQtvxWristSize;
    putHeader(p, kQtvxMagic, 4, frame);
    p[6] = static_cast<std::uint8_t>(points);
    p[7] = kQtvxFlagAlwaysSet | (forearmRelative ? kQtvxFlagForearmRelative : 0) |
           (resampled ? kQtvxFlagResampled : 0);
    const OutputPose* poses = forearmRelative ? frame.forearmRel : frame.wristRel;
    for (int k = 0; k < points; ++k) putPose(p, kHeaderSize + kQtvxPointSize * k, poses[k]);
    return packet;
}

std::array<std::uint8_t, kBodyPacketSize> buildBodyPacket(const BodyOutputFrame& body) {
    std::array<std::uint8_t, kBodyPacketSize> p{};
    std::uint8_t* out = p.data();
    put(out, 0, kBodyMagic);
    put(out, 2, kBodyPacketType);
    put(out, 4, kBodyPayloadLength);
    put(out, 6, body.stampNs);
    for (int i = 0; i < kBodyJointCount; ++i) {
        const std::size_t at = kBodyJointOffset + kBodyJointSize * i;
        putFloats(out, at, body.positions[i], 3);
        putFloats(out, at + 12, body.rotations[i], 4);
    }
    // The joints end at 1806. The single button bytes put both stick pairs on uneven spacing, 1807
    // and 1816.
    out[1806] = body.buttons[0];
    putFloats(out, 1807, &body.sticks[0], 2);
    out[1815] = body.buttons[1];
    putFloats(out, 1816, &body.sticks[2], 2);
    std::memcpy(out + 1824, body.connection, sizeof body.connection);
    // Must stay the last write: it covers all bytes before it, header included.
    put(out, kBodyCrcOffset, zelora_magsensor::crc32(out, kBodyCrcOffset));
    return p;
}

}  // namespace zeq
