/*
 * Collects bytes across calls and cuts out the first frame that carries the wanted identifier and
 * a matching CRC. Each pass of the loop moves the next magic to the front of the buffer, reads the
 * length behind it, and then returns the frame, skips it or waits for more bytes.
 */
#include "reply_scanner.h"

#include <zelora_magsensor/crc32.h>
#include <zeq/glove_protocol.h>

#include <algorithm>

namespace zeq::fw {
namespace {

constexpr std::uint8_t kReplyMagic0 = 0xAA;
constexpr std::uint8_t kReplyMagic1 = 0x55;

std::uint32_t readU32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

std::vector<std::uint8_t> ReplyScanner::feed(const std::uint8_t* data, std::size_t size) {
    buffer_.insert(buffer_.end(), data, data + size);
    while (buffer_.size() >= kFrameHeaderBytes) {
        std::size_t start = buffer_.size();
        for (std::size_t i = 0; i + 1 < buffer_.size(); ++i) {
            if (buffer_[i] == kReplyMagic0 && buffer_[i + 1] == kReplyMagic1) {
                start = i;
                break;
            }
        }
        if (start == buffer_.size()) {
            // The last byte may be the first half of a magic split across reads.
            buffer_.erase(buffer_.begin(), buffer_.end() - 1);
            return {};
        }
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start));
        if (buffer_.size() < kFrameHeaderBytes) {
            return {};
        }
        // Little-endian length: bytes 10 02 (hex) give 16 + 512 = 528.
        const std::size_t payload = buffer_[4] | (static_cast<std::size_t>(buffer_[5]) << 8);
        if (payload > kMaxReplyPayload) {
            // A length above the limit marks a chance AA 55 in other data. Only those two bytes
            // go, so a real frame starting right behind them is still found.
            buffer_.erase(buffer_.begin(), buffer_.begin() + 2);
            continue;
        }
        const std::size_t frameSize = payload + kFrameOverheadBytes;
        // The partial frame stays at the front, and the next call finds its magic at index 0
        // again.
        if (buffer_.size() < frameSize) {
            return {};
        }
        const std::uint16_t id = static_cast<std::uint16_t>(buffer_[2] | (buffer_[3] << 8));
        const std::size_t crcAt = kFrameHeaderBytes + payload;
        const bool good = zelora_magsensor::crc32(buffer_.data(), crcAt) == readU32(buffer_.data() + crcAt);
        if (good && id == replyId_) {
            std::vector<std::uint8_t> frame(buffer_.begin(),
                                            buffer_.begin() + static_cast<std::ptrdiff_t>(frameSize));
            // Bytes received behind the reply are dropped as well, so a later call starts from an
            // empty buffer.
            buffer_.clear();
            return frame;
        }
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(frameSize));
    }
    return {};
}

}  // namespace zeq::fw
