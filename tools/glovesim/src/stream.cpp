/*
 * Turns a StreamFrame into the bytes of one framed stream record. encodeFrame gets the payload
 * from encodePayload, whose size and field offsets depend on the frame's identifier, and wrapFrame
 * puts sync bytes, identifier and length before it and a CRC behind. Multi-byte values go out low
 * byte first. The payload is allocated at full size and filled at fixed offsets, while the frame
 * around it is built by appending.
 */
#include <glovesim/stream.h>

#include <bit>
#include <cmath>
#include <limits>

namespace glovesim {
namespace {

namespace zm = zelora_magsensor;

// Overwrites bytes in place, so the buffer must already reach past at + 1.
void putU16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v & 0xFF);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

void putU32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void appendU16(std::vector<std::uint8_t>& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v & 0xFF));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}

// Wire order of one channel block: receiver coil by receiver coil.
double wireValue(const CoilBlock& block, int element) {
    // Transposes the 3x3 block: element 1 reads block[3] and element 3 reads block[1].
    return block[3 * (element % 3) + element / 3];
}

void putShortCoils(std::vector<std::uint8_t>& b, std::size_t at, const StreamFrame& f,
                   int channels) {
    for (int c = 0; c < channels; ++c) {
        for (int e = 0; e < zm::kCoilValuesPerChannel; ++e) {
            const auto raw = coilRaw(wireValue(f.coil[c], e));
            // The unsigned cast keeps the two's complement bits, so a count of -1 goes out as FF
            // FF.
            putU16(b, at + 2 * (c * zm::kCoilValuesPerChannel + e), static_cast<std::uint16_t>(raw));
        }
    }
}

void putImu(std::vector<std::uint8_t>& b, std::size_t at, const ImuRaw& imu, int values) {
    for (int v = 0; v < values; ++v) putU16(b, at + 2 * v, static_cast<std::uint16_t>(imu[v]));
}

}  // namespace

std::uint16_t payloadLength(std::uint16_t identifier) {
    switch (identifier) {
        case zm::kFrameIdFloat5: return zm::kPayloadLenFloat5;
        case zm::kFrameIdShort5: return zm::kPayloadLenShort5;
        case zm::kFrameIdShort6: return zm::kPayloadLenShort6;
        // encodePayload relies on this zero to recognise an identifier it has no layout for.
        default: return 0;
    }
}

std::int16_t coilRaw(double value) {
    const double raw = std::nearbyint(value / zm::kCoilRawScale);
    constexpr double lo = std::numeric_limits<std::int16_t>::min();
    constexpr double hi = std::numeric_limits<std::int16_t>::max();
    // The negated comparison is also true for NaN, which becomes 0 here instead of reaching the
    // cast below. Both limits are tested before the cast because converting an out-of-range double
    // to an integer is undefined.
    if (!(raw >= lo)) return std::isnan(raw) ? 0 : static_cast<std::int16_t>(lo);
    if (raw > hi) return static_cast<std::int16_t>(hi);
    return static_cast<std::int16_t>(raw);
}

std::vector<std::uint8_t> encodePayload(const StreamFrame& f) {
    std::vector<std::uint8_t> b(payloadLength(f.identifier), 0);
    // Returning here keeps an unknown identifier out of the default case below, which therefore
    // handles only kFrameIdShort6.
    if (b.empty()) return b;
    putU32(b, 0, f.stampMs);
    switch (f.identifier) {
        case zm::kFrameIdFloat5:
            for (int c = 0; c < 5; ++c) {
                for (int e = 0; e < zm::kCoilValuesPerChannel; ++e) {
                    const auto v = static_cast<float>(wireValue(f.coil[c], e));
                    putU32(b, 4 + 4 * (c * zm::kCoilValuesPerChannel + e),
                           std::bit_cast<std::uint32_t>(v));
                }
            }
            // With nine 4-byte floats for each of five channels, the coils fill bytes 4 to 183.
            // This layout carries neither sequence nor battery.
            putImu(b, 184, f.imu[0], 6);
            break;
        case zm::kFrameIdShort5:
            putU16(b, 4, f.sequence);
            putShortCoils(b, 6, f, 5);
            putImu(b, 96, f.imu[0], 7);
            putU16(b, 110, f.batteryMv);
            break;
        default:
            putU16(b, 4, f.sequence);
            putShortCoils(b, 6, f, 6);
            // Each module takes seven 16-bit values, hence the 14-byte stride: module 2 starts at
            // 114 + 28 = 142.
            for (int m = 0; m < zm::kImuModuleCount; ++m) {
                putImu(b, 114 + 14 * m, f.imu[m], zm::kImuValuesPerModule);
            }
            putU16(b, 212, f.batteryMv);
            break;
    }
    return b;
}

std::vector<std::uint8_t> wrapFrame(std::uint16_t identifier, std::uint16_t claimedLength,
                                    const std::vector<std::uint8_t>& payload,
                                    std::uint32_t crcInitial) {
    std::vector<std::uint8_t> b;
    b.reserve(payload.size() + zm::kFrameHeaderBytes + zm::kFrameCrcBytes);
    b.push_back(zm::kSync1);
    b.push_back(zm::kSync2);
    appendU16(b, identifier);
    appendU16(b, claimedLength);
    b.insert(b.end(), payload.begin(), payload.end());
    // The CRC covers the sync bytes and header as well as the payload, so it must be taken before
    // its own bytes are appended.
    const std::uint32_t crc = zm::crc32(b.data(), b.size(), crcInitial);
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
    return b;
}

std::vector<std::uint8_t> wrapFrame(std::uint16_t identifier, const std::vector<std::uint8_t>& payload,
                                    std::uint32_t crcInitial) {
    // The length field has 16 bits, so a payload of 65536 bytes would be announced as 0.
    return wrapFrame(identifier, static_cast<std::uint16_t>(payload.size()), payload, crcInitial);
}

std::vector<std::uint8_t> encodeFrame(const StreamFrame& frame) {
    return wrapFrame(frame.identifier, encodePayload(frame));
}

}  // namespace glovesim
