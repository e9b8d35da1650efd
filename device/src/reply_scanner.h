#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zeq::fw {

// Finds one reply frame in bytes that arrive in arbitrary reads. Anything
// that is not a whole frame with the expected identifier and a good CRC is
// skipped: stream frames, replies to other requests, garbage.
class ReplyScanner {
public:
    explicit ReplyScanner(std::uint16_t replyId) : replyId_(replyId) {}

    // Appends the bytes and returns the first matching frame, or empty.
    std::vector<std::uint8_t> feed(const std::uint8_t* data, std::size_t size);

    std::size_t pendingBytes() const { return buffer_.size(); }

private:
    std::uint16_t replyId_;
    std::vector<std::uint8_t> buffer_;
};

}  // namespace zeq::fw
