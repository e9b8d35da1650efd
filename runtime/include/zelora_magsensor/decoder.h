#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace zelora_magsensor {

// Wire identifiers of the glove's stream frames and their payload lengths.
constexpr std::uint16_t kFrameIdFloat5 = 10000;  // five channels, float32 coil values
constexpr std::uint16_t kFrameIdShort5 = 10001;  // five channels, i16 coil values
constexpr std::uint16_t kFrameIdShort6 = 10002;  // six channels plus the seven-module IMU block
constexpr std::uint16_t kPayloadLenFloat5 = 204;
constexpr std::uint16_t kPayloadLenShort5 = 120;
constexpr std::uint16_t kPayloadLenShort6 = 224;

constexpr std::uint8_t kSync1 = 0xAA;
constexpr std::uint8_t kSync2 = 0x55;
constexpr std::size_t kFrameHeaderBytes = 6;  // sync 1, sync 2, identifier, length
constexpr std::size_t kFrameCrcBytes = 4;
constexpr std::size_t kMaxPayloadBytes = 512;

// Unit of one i16 coil value on the wire, in the unit of the parameter files.
constexpr double kCoilRawScale = 0.05;

constexpr int kChannelCount = 6;     // thumb, index, middle, ring, little, forearm module
constexpr int kImuModuleCount = 7;   // the six receiver modules, then the transmitter
constexpr int kImuValuesPerModule = 7;
constexpr int kCoilValuesPerChannel = 9;

using CoilBlock = std::array<double, kCoilValuesPerChannel>;  // index 3i + j: tx axis i, rx coil j
using ImuRaw = std::array<std::int16_t, kImuValuesPerModule>;

// One decoded glove frame.
struct GloveFrame {
    std::int32_t kind = 0;          // 1: five-channel frames, 2: six channels with IMU block
    std::uint32_t stampMs = 0;      // device time stamp
    std::uint16_t sequence = 0;     // device frame sequence (0 when the frame carries none)
    std::uint32_t counter = 0;      // sequence unwrapped past 16 bits, 0 at the first frame
    std::uint16_t batteryMv = 0;
    std::array<CoilBlock, kChannelCount> coil{};
    std::array<std::uint8_t, 20> rawImuHead{};
    std::array<ImuRaw, kImuModuleCount> imuBlock{};
    std::uint8_t hasImuBlock = 0;
};

// Turns the raw bytes of successive serial reads into checked glove frames,
// queued oldest first. Survives noise, split reads and corrupt frames: a
// candidate frame that fails any check is given up one byte after its first
// sync byte, so a good frame that starts inside the failed candidate (a
// truncated frame followed by a whole one, a false sync inside garbage) is
// still found.
class StreamDecoder {
public:
    static constexpr std::size_t kQueueCapacity = 512;

    StreamDecoder();
    ~StreamDecoder();
    StreamDecoder(const StreamDecoder&) = delete;
    StreamDecoder& operator=(const StreamDecoder&) = delete;

    void feed(const std::uint8_t* bytes, std::int32_t length);
    bool pop(GloveFrame& out);
    // Back to the state of a new decoder (no pending bytes, no queued frames,
    // no sequence seen) while keeping its buffers.
    void reset();

private:
    static constexpr std::size_t kMaxFrameBytes =
        kFrameHeaderBytes + kMaxPayloadBytes + kFrameCrcBytes;
    static constexpr std::size_t kBufferBytes = 8 * kMaxFrameBytes;

    std::size_t scan(const std::uint8_t* bytes, std::size_t size);
    void decodePayload(std::uint16_t identifier, const std::uint8_t* payload);

    // Bytes not yet known to be outside every frame: always a prefix of a
    // possible frame after a scan.
    std::unique_ptr<std::uint8_t[]> pending_;
    std::size_t pendingSize_ = 0;

    std::unique_ptr<GloveFrame[]> queue_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;

    std::uint32_t counter_ = 0;
    std::uint16_t lastSequence_ = 0;
    bool hasPrevious_ = false;
};

}  // namespace zelora_magsensor
