/*
 * Plays a sensor board at byte level: receive() takes whatever the host wrote and returns the
 * board's answers, and streamDue() returns the stream frames that have fallen due. Complete frames
 * and text lines are cut out of one input buffer and passed to the application or the bootloader
 * command set, depending on the current mode. A select command can route traffic to an attached
 * node, which is itself a board of the same class. An update runs from the enter frame through the
 * optional handshake, erase, program and CRC check to the command that leaves the bootloader.
 */
#include <glovesim/firmware_board.h>

#include <zelora_magsensor/crc32.h>

#include <algorithm>
#include <cstring>

namespace glovesim {

namespace {

// Integer division gives 8333 microseconds, a touch faster than 120 Hz.
constexpr auto kFramePeriod = std::chrono::microseconds(1000000 / 120);
constexpr std::size_t kMaxLineBytes = 64;
constexpr std::size_t kMaxFramePayload = 1100;
constexpr std::uint16_t kStreamFrameId = 0x0B01;
constexpr std::uint32_t kStatusOk = 16;

std::uint16_t get16(const FirmwareBytes& in, std::size_t at) {
    return std::uint16_t(in[at] | (in[at + 1] << 8));
}

std::uint32_t get32(const FirmwareBytes& in, std::size_t at) {
    // Each byte is widened before the shift, since a byte of 0x80 or more shifted left by 24 as an
    // int would reach the sign bit.
    return std::uint32_t(in[at]) | (std::uint32_t(in[at + 1]) << 8) | (std::uint32_t(in[at + 2]) << 16) |
           (std::uint32_t(in[at + 3]) << 24);
}

void put32(FirmwareBytes& out, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + std::size_t(i)] = std::uint8_t(v >> (8 * i));
}

float floatAt(const FirmwareBytes& in, std::size_t at) {
    const std::uint32_t bits = get32(in, at);
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

FirmwareBytes words(std::uint32_t w0, std::uint32_t w1) {
    FirmwareBytes p(8, 0);
    put32(p, 0, w0);
    put32(p, 4, w1);
    return p;
}

void append(FirmwareBytes& out, const FirmwareBytes& more) {
    out.insert(out.end(), more.begin(), more.end());
}

}  // namespace

FirmwareBoard::FirmwareBoard(FirmwareBoardConfig config)
    : config_(std::move(config)), streaming_(config_.streaming), staging_(kStagingBytes, 0xFF),
      nextFrame_(Clock::now()) {}

// Frame layout: two magic bytes, id, payload length, payload, CRC, with the numbers little-endian.
// The CRC covers everything before it, header included. An 8-byte payload gives 18 bytes with the
// CRC at offset 14.
FirmwareBytes FirmwareBoard::reply(std::uint16_t id, const FirmwareBytes& payload, bool swappedMagic) {
    FirmwareBytes out(payload.size() + 10, 0);
    out[0] = swappedMagic ? 0x55 : 0xAA;
    out[1] = swappedMagic ? 0xAA : 0x55;
    out[2] = std::uint8_t(id);
    out[3] = std::uint8_t(id >> 8);
    out[4] = std::uint8_t(payload.size());
    out[5] = std::uint8_t(payload.size() >> 8);
    std::copy(payload.begin(), payload.end(), out.begin() + 6);
    put32(out, payload.size() + 6, zelora_magsensor::crc32(out.data(), payload.size() + 6));
    return out;
}

void FirmwareBoard::attachNode(int channel, std::unique_ptr<FirmwareBoard> node) {
    nodes_[channel] = std::move(node);
}

FirmwareBoard* FirmwareBoard::node(int channel) const {
    const auto it = nodes_.find(channel);
    return it == nodes_.end() ? nullptr : it->second.get();
}

std::size_t FirmwareBoard::commandCount(std::uint16_t command) const {
    const auto it = commands_.find(command);
    return it == commands_.end() ? 0 : it->second;
}

// Resets only the running state. The staging area, the counters and the application version
// survive, and streaming comes back on even if the configuration started with it off.
void FirmwareBoard::powerCycle() {
    bootloader_ = false;
    awaitingHandshake_ = false;
    passthrough_ = 0;
    streaming_ = true;
    input_.clear();
    for (auto& [channel, node] : nodes_) node->powerCycle();
}

FirmwareBytes FirmwareBoard::streamDue(Clock::time_point now) {
    FirmwareBytes out;
    // In passthrough the main board carries the node's bytes, not its stream.
    if (!streaming_ || bootloader_ || passthrough_ > 0) {
        // Moving the due time along while silent prevents a burst of overdue frames once streaming
        // resumes.
        nextFrame_ = now;
        return out;
    }
    // Catches up with one frame per elapsed period: if nextFrame_ lies 25 ms back, frames fall due
    // at 0, 8.333, 16.666 and 24.999 ms, so four are sent.
    while (nextFrame_ <= now) {
        FirmwareBytes payload(96, 0);
        put32(payload, 0, frameIndex_);
        for (std::size_t i = 4; i < payload.size(); ++i) payload[i] = std::uint8_t(frameIndex_ * 7 + i);
        ++frameIndex_;
        append(out, reply(kStreamFrameId, payload));
        nextFrame_ += kFramePeriod;
    }
    return out;
}

// Input may arrive in pieces of any size. An incomplete handshake, frame or line stays in input_
// for the next call, while bytes that fit nothing are dropped one at a time until the parser is in
// step again.
FirmwareBytes FirmwareBoard::receive(const std::uint8_t* data, std::size_t size) {
    input_.insert(input_.end(), data, data + size);
    FirmwareBytes out;
    while (!input_.empty()) {
        // Looked up anew on each pass, because a select frame earlier in the same buffer may have
        // changed passthrough_.
        FirmwareBoard* target = passthrough_ > 0 ? node(passthrough_) : nullptr;
        const std::uint8_t b0 = input_[0];
        // A first byte that matches without the rest matching falls through to the normal parsing
        // below.
        if (awaitingHandshake_ && !config_.handshake.empty() && b0 == std::uint8_t(config_.handshake[0])) {
            const std::size_t n = config_.handshake.size();
            if (input_.size() < n) return out;
            if (std::equal(config_.handshake.begin(), config_.handshake.end(), input_.begin())) {
                input_.erase(input_.begin(), input_.begin() + std::ptrdiff_t(n));
                ++handshakes_;
                awaitingHandshake_ = false;
                continue;
            }
        }
        if (b0 == 0x55) {
            if (input_.size() < 6) return out;
            if (input_[1] != 0xAA) {
                input_.erase(input_.begin());
                continue;
            }
            const std::size_t length = get16(input_, 4);
            // Without this limit a corrupt length field could keep the parser waiting for up to
            // 65535 payload bytes.
            if (length > kMaxFramePayload) {
                input_.erase(input_.begin());
                continue;
            }
            if (input_.size() < length + 10) return out;
            FirmwareBytes frame(input_.begin(), input_.begin() + std::ptrdiff_t(length + 10));
            // Only the first byte goes on a mismatch, so a good frame that begins inside the bad
            // one is still found.
            if (zelora_magsensor::crc32(frame.data(), length + 6) != get32(frame, length + 6)) {
                input_.erase(input_.begin());
                continue;
            }
            input_.erase(input_.begin(), input_.begin() + std::ptrdiff_t(length + 10));
            const std::uint16_t command = get16(frame, 2);
            // Command 35000 is always handled by this board, even in passthrough; otherwise the
            // host could not switch to another channel or back.
            if (target != nullptr && command != 35000) {
                append(out, target->receive(frame.data(), frame.size()));
            } else if (passthrough_ > 0 && command != 35000) {
                // Passthrough to a channel without a node: nobody answers.
            } else {
                append(out, handleFrame(frame));
            }
        } else if (b0 == 'A' && !bootloader_ && target == nullptr) {
            const auto lf = std::find(input_.begin(), input_.end(), '\n');
            if (lf == input_.end()) {
                // Gives up on an 'A' that no newline follows within the limit, so stray bytes
                // cannot block later frames.
                if (input_.size() > kMaxLineBytes) {
                    input_.erase(input_.begin());
                    continue;
                }
                return out;
            }
            std::string line(input_.begin(), lf);
            input_.erase(input_.begin(), lf + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            append(out, handleLine(line));
        } else if (target != nullptr) {
            // Raw bytes (the handshake) go through to the node.
            append(out, target->receive(input_.data(), 1));
            input_.erase(input_.begin());
        } else {
            input_.erase(input_.begin());
        }
    }
    return out;
}

FirmwareBytes FirmwareBoard::ok() const {
    const std::string text = "OK\r\n";
    return FirmwareBytes(text.begin(), text.end());
}

// Every line is recorded, and lines that are neither a stop nor a start still get OK.
FirmwareBytes FirmwareBoard::handleLine(const std::string& line) {
    atLines_.push_back(line);
    // AT+STREAM_MODE=10001 is the hand worker's pause before its requests.
    const bool stops = line == "AT+PC_STREAM=NO" || line == "AT+SETNO" || line == "AT+STREAM_MODE=0" ||
                       line == "AT+STREAM_MODE=10001";
    const bool starts = line == "AT+PC_STREAM=YES" || line == "AT+STREAM_MODE=10000";
    if (stops && !config_.alwaysStreaming) streaming_ = false;
    if (starts) streaming_ = true;
    // The stream switch itself may be obeyed in silence; this line also stays unanswered on a
    // board that never stops streaming.
    if (line == "AT+PC_STREAM=NO" && (!config_.answersStopLine || config_.alwaysStreaming)) return {};
    if (!config_.answersStopLine && (stops || starts)) return {};
    return ok();
}

bool FirmwareBoard::isEnterFrame(const FirmwareBytes& frame) const {
    // 34 bytes are the 6-byte header, six 32-bit words and the 4-byte CRC.
    if (frame.size() != 34 || get16(frame, 2) != config_.enterCommand) return false;
    for (std::size_t i = 0; i < 6; ++i) {
        if (get32(frame, 6 + 4 * i) != config_.enterWords[i]) return false;
    }
    return true;
}

FirmwareBytes FirmwareBoard::handleFrame(const FirmwareBytes& frame) {
    const std::uint16_t command = get16(frame, 2);
    // Counted before any fault or handshake check, so commands that get no answer are included.
    // The CRC fault in bootCommand() relies on the count of command 35.
    ++commands_[command];
    if (command == 35000 && frame.size() == 34) {
        // The channel travels as a float in the first word, so 3.0f selects channel 3. Zero or
        // less ends passthrough.
        passthrough_ = int(floatAt(frame, 6));
        selects_.push_back(passthrough_);
        return {};
    }
    return bootloader_ ? bootCommand(command, frame) : appCommand(command, frame);
}

FirmwareBytes FirmwareBoard::appCommand(std::uint16_t command, const FirmwareBytes& frame) {
    // Checked ahead of the other commands because the enter command's number is configurable. The
    // switch itself is not acknowledged.
    if (isEnterFrame(frame)) {
        bootloader_ = true;
        streaming_ = false;
        awaitingHandshake_ = !config_.handshake.empty();
        return {};
    }
    if (command == 3 && frame.size() == 34) {
        const float mode = floatAt(frame, 6);
        if (!config_.alwaysStreaming && (mode == 0.0f || mode == 100.0f)) streaming_ = false;
        if (mode == 10000.0f) streaming_ = true;
        return {};
    }
    if (command == 1) {
        FirmwareBytes info(252, 0);
        put32(info, 0, config_.appVersion);
        return reply(255, info, config_.swappedMagicReplies);
    }
    return {};
}

FirmwareBytes FirmwareBoard::status(std::uint32_t code) const {
    return reply(100, words(code, 0));
}

FirmwareBytes FirmwareBoard::bootCommand(std::uint16_t command, const FirmwareBytes& frame) {
    // Until the handshake has been received, boot commands are dropped without an answer.
    if (bootFault_ == BootFault::Silent || awaitingHandshake_) return {};
    if (bootFault_ == BootFault::Garbage) return FirmwareBytes{0x13, 0x37, 0xAA, 0x00, 0x55, 0x42, 0x99, 0x01};
    switch (command) {
    case 33:
        return status(kStatusOk);
    case 35:
        std::fill(staging_.begin(), staging_.end(), 0xFF);
        return status(kStatusOk);
    case 39: {
        if (frame.size() < 17) return {};
        // The 17 other bytes are the header (6), offset (4), length (2), one byte not read here
        // and the CRC (4). With 1024 data bytes the frame has 1041 bytes, the offset sits at 1030
        // and the length at 1034.
        const std::size_t dataBytes = frame.size() - 17;
        const std::uint32_t offset = get32(frame, 6 + dataBytes);
        const std::size_t length = get16(frame, 10 + dataBytes);
        programFrameSizes_.push_back(frame.size());
        // A chunk that overruns its frame or the staging area, or is not whole 16-byte AES blocks,
        // is ignored without a reply; the host sees only a timeout.
        if (length > dataBytes || length % 16 != 0 || offset + length > staging_.size()) return {};
        const FirmwareBytes plain = aesEcb(FirmwareBytes(frame.begin() + 6, frame.begin() + 6 + std::ptrdiff_t(length)),
                                           config_.keyHex, false);
        std::copy(plain.begin(), plain.end(), staging_.begin() + offset);
        // The data is already stored at this point and only the acknowledgement is withheld, so a
        // repeated chunk writes the same bytes again.
        auto drop = dropAcks_.find(offset);
        if (drop != dropAcks_.end() && drop->second > 0) {
            --drop->second;
            return {};
        }
        return reply(30013, words(0, offset));
    }
    case 41: {
        // Covers the whole staging area, so the bytes the image does not fill count as 0xFF after
        // an erase.
        std::uint32_t crc = zelora_magsensor::crc32(staging_.data(), staging_.size(), 0);
        // With badCrcErases_ at 2, checks after the first and second erase report a CRC that is
        // off by one; from the third erase on it is correct.
        if (int(commandCount(35)) <= badCrcErases_) ++crc;
        return reply(30012, words(0, crc));
    }
    case 48:
        // The new version is read from the staged bytes, so later info replies show what was
        // really programmed.
        config_.appVersion = imageVersion(staging_.data(), staging_.size());
        bootloader_ = false;
        streaming_ = true;
        return status(kStatusOk);
    default:
        return {};
    }
}

}  // namespace glovesim
