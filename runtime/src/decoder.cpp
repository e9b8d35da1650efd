#include <zelora_magsensor/crc32.h>
#include <zelora_magsensor/decoder.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace zelora_magsensor {
namespace {

std::uint16_t readU16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::int16_t readI16(const std::uint8_t* p) { return static_cast<std::int16_t>(readU16(p)); }

std::uint32_t readU32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Only these identifier and length pairs carry frames the runtime understands.
bool isKnownFrame(std::uint16_t identifier, std::uint16_t length) {
    return (identifier == kFrameIdFloat5 && length == kPayloadLenFloat5) ||
           (identifier == kFrameIdShort5 && length == kPayloadLenShort5) ||
           (identifier == kFrameIdShort6 && length == kPayloadLenShort6);
}

// The glove sends a channel's nine values receiver coil by receiver coil;
// the solver wants them transmitter axis by transmitter axis.
void storeChannel(CoilBlock& block, int element, double value) {
    const int rxCoil = element / 3;
    const int txAxis = element % 3;
    block[3 * txAxis + rxCoil] = value;
}

void readShortCoils(GloveFrame& frame, const std::uint8_t* p, int channels) {
    for (int c = 0; c < channels; ++c) {
        for (int e = 0; e < kCoilValuesPerChannel; ++e) {
            const int raw = readI16(p + 2 * (c * kCoilValuesPerChannel + e));
            storeChannel(frame.coil[c], e, raw * kCoilRawScale);
        }
    }
}

}  // namespace

StreamDecoder::StreamDecoder()
    : pending_(new std::uint8_t[kBufferBytes]), queue_(new GloveFrame[kQueueCapacity]) {}

StreamDecoder::~StreamDecoder() = default;

void StreamDecoder::feed(const std::uint8_t* bytes, std::int32_t length) {
    if (bytes == nullptr || length <= 0) return;
    std::size_t remaining = static_cast<std::size_t>(length);
    while (remaining > 0) {
        // A scan leaves less than one whole frame behind, so there is always room.
        const std::size_t take = std::min(remaining, kBufferBytes - pendingSize_);
        std::memcpy(pending_.get() + pendingSize_, bytes, take);
        pendingSize_ += take;
        bytes += take;
        remaining -= take;
        const std::size_t used = scan(pending_.get(), pendingSize_);
        std::memmove(pending_.get(), pending_.get() + used, pendingSize_ - used);
        pendingSize_ -= used;
    }
}

std::size_t StreamDecoder::scan(const std::uint8_t* bytes, std::size_t size) {
    std::size_t pos = 0;
    for (;;) {
        const void* hit = std::memchr(bytes + pos, kSync1, size - pos);
        if (hit == nullptr) return size;
        pos = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - bytes);
        const std::size_t available = size - pos;
        if (available < 2) return pos;
        // Every rejection moves on by one byte only, so the byte after a
        // failed sync byte is itself examined as a new sync byte.
        if (bytes[pos + 1] != kSync2) {
            ++pos;
            continue;
        }
        if (available < kFrameHeaderBytes) return pos;
        const std::uint16_t identifier = readU16(bytes + pos + 2);
        const std::uint16_t length = readU16(bytes + pos + 4);
        if (!isKnownFrame(identifier, length)) {
            ++pos;
            continue;
        }
        const std::size_t frameBytes = kFrameHeaderBytes + length + kFrameCrcBytes;
        if (available < frameBytes) return pos;
        const std::uint8_t* frame = bytes + pos;
        const std::uint32_t expected = crc32(frame, kFrameHeaderBytes + length);
        if (readU32(frame + kFrameHeaderBytes + length) != expected) {
            ++pos;
            continue;
        }
        decodePayload(identifier, frame + kFrameHeaderBytes);
        pos += frameBytes;
    }
}

void StreamDecoder::decodePayload(std::uint16_t identifier, const std::uint8_t* p) {
    if (count_ == kQueueCapacity) {
        // Keep the newest frames: the oldest is the least useful to a live view.
        head_ = (head_ + 1) % kQueueCapacity;
        --count_;
    }
    GloveFrame& frame = queue_[(head_ + count_) % kQueueCapacity];
    frame = GloveFrame{};
    frame.stampMs = readU32(p);

    switch (identifier) {
        case kFrameIdFloat5:
            frame.kind = 1;
            for (int c = 0; c < 5; ++c) {
                for (int e = 0; e < kCoilValuesPerChannel; ++e) {
                    const auto bits = readU32(p + 4 + 4 * (c * kCoilValuesPerChannel + e));
                    storeChannel(frame.coil[c], e, std::bit_cast<float>(bits));
                }
            }
            std::memcpy(frame.rawImuHead.data(), p + 184, 20);
            break;
        case kFrameIdShort5:
            frame.kind = 1;
            frame.sequence = readU16(p + 4);
            readShortCoils(frame, p + 6, 5);
            std::memcpy(frame.rawImuHead.data(), p + 96, 14);
            frame.batteryMv = readU16(p + 110);
            break;
        default:  // kFrameIdShort6; the scan lets no other identifier through
            frame.kind = 2;
            frame.sequence = readU16(p + 4);
            readShortCoils(frame, p + 6, 6);
            for (int m = 0; m < kImuModuleCount; ++m) {
                for (int v = 0; v < kImuValuesPerModule; ++v) {
                    frame.imuBlock[m][v] = readI16(p + 114 + 2 * (m * kImuValuesPerModule + v));
                }
            }
            std::memcpy(frame.rawImuHead.data(), p + 114, 20);
            frame.batteryMv = readU16(p + 212);
            frame.hasImuBlock = 1;
            break;
    }

    if (hasPrevious_) {
        // 16-bit difference: a wrap of the device sequence is a small step
        // forward, and lost frames advance the counter by how many were lost.
        counter_ += identifier == kFrameIdFloat5
                        ? 1u
                        : static_cast<std::uint16_t>(frame.sequence - lastSequence_);
    }
    lastSequence_ = frame.sequence;
    hasPrevious_ = true;
    frame.counter = counter_;
    ++count_;
}

void StreamDecoder::reset() {
    pendingSize_ = 0;
    head_ = 0;
    count_ = 0;
    counter_ = 0;
    lastSequence_ = 0;
    hasPrevious_ = false;
}

bool StreamDecoder::pop(GloveFrame& out) {
    if (count_ == 0) return false;
    out = queue_[head_];
    head_ = (head_ + 1) % kQueueCapacity;
    --count_;
    return true;
}

}  // namespace zelora_magsensor
