/*
 * Plays the glove's end of a serial link on a pseudo-terminal. One thread polls the link, cuts the
 * input into binary request frames and text lines, and answers from the parameters, a reimport
 * responder or an optional firmware board, while it sends stream frames at about 120 Hz. Queued
 * faults spoil, split or suppress the answer to a matching request. mutex_ covers the log, the
 * fault queue and the callbacks, boardMutex_ the calls into the board, and bytes are written after
 * these locks are released. A glove that hung up can be started again.
 */
#include <glovesim/pty_glove.h>

#include <zelora_magsensor/crc32.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace glovesim {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kFramePeriod = std::chrono::microseconds(1000000 / 120);
constexpr int kPollMs = 1;
// Writes of a split reply are this far apart, longer than the host's 5 ms
// polling, so they land in different reads.
constexpr auto kSplitGap = std::chrono::milliseconds(8);
constexpr std::size_t kMaxLineBytes = 64;
constexpr std::uint16_t kStreamFrameId = 0x0B01;
constexpr std::size_t kStreamPayloadBytes = 96;

constexpr std::uint16_t kCmdDeviceInfo = 0x0001;
constexpr std::uint16_t kReplyDeviceInfo = 0x00FF;
constexpr std::uint16_t kCmdTxInfo = 30200;
constexpr std::uint16_t kCmdTxChunk = 30201;
constexpr std::uint16_t kCmdRxBase = 30230;
constexpr std::size_t kOversizeExtraBytes = 8;
constexpr std::uint16_t kCmdReimport = 30211;
constexpr std::uint16_t kReplyReimport = 30204;
constexpr std::uint8_t kNodeBits = 0x3F;

// What the glove itself answers; with a firmware board everything else is
// the board's.
bool isGloveRequest(std::uint16_t command) {
    return command == kCmdDeviceInfo || command == kCmdTxInfo || command == kCmdTxChunk ||
           (command >= kCmdRxBase && command < kCmdRxBase + kSimNodes);
}

// Stores the low byte first, so 0x0B01 becomes 01 0B. Nothing checks the range: out must already
// hold at + 2 bytes.
void put16(Bytes& out, std::size_t at, std::uint16_t v) {
    out[at] = static_cast<std::uint8_t>(v);
    out[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

void put32(Bytes& out, std::size_t at, std::uint32_t v) {
    put16(out, at, static_cast<std::uint16_t>(v));
    put16(out, at + 2, static_cast<std::uint16_t>(v >> 16));
}

std::uint32_t get32(const Bytes& in, std::size_t at) {
    return static_cast<std::uint32_t>(in[at]) | (static_cast<std::uint32_t>(in[at + 1]) << 8) |
           (static_cast<std::uint32_t>(in[at + 2]) << 16) | (static_cast<std::uint32_t>(in[at + 3]) << 24);
}

std::uint32_t crcOf(const std::uint8_t* data, std::size_t size) {
    return zelora_magsensor::crc32(data, size);
}

}  // namespace

PtyGlove::PtyGlove(SimGloveParams params) : params_(std::move(params)) {}

PtyGlove::~PtyGlove() {
    stop();
}

// Adds ten bytes around the payload: two magic bytes, id, payload length and CRC. The CRC covers
// the header too, so it is written last. A 96-byte payload gives 106 bytes with the CRC at offset
// 102. The length field has 16 bits, which limits the payload to 65535 bytes.
Bytes PtyGlove::frame(std::uint8_t magic0, std::uint8_t magic1, std::uint16_t id, const Bytes& payload) {
    Bytes out(payload.size() + 10, 0);
    out[0] = magic0;
    out[1] = magic1;
    put16(out, 2, id);
    put16(out, 4, static_cast<std::uint16_t>(payload.size()));
    std::copy(payload.begin(), payload.end(), out.begin() + 6);
    put32(out, payload.size() + 6, crcOf(out.data(), payload.size() + 6));
    return out;
}

// The payload length picks the layout. From 252 bytes up the base board goes out as text instead
// of a 16-bit number, and the fields after it move by s = 2: the node serials start at 12 instead
// of 10.
Bytes PtyGlove::encodeDeviceInfo(const SimDeviceInfo& info) {
    Bytes p(std::max<std::size_t>(info.payloadBytes, 1), 0);
    const bool newLayout = info.payloadBytes >= 252;
    const std::size_t s = newLayout ? 2 : 0;
    auto fits = [&](std::size_t at, std::size_t n) { return at + n <= p.size(); };
    // The last field is the hand at 230 + s, so 231 bytes are enough for the old layout; the new
    // one needs 233 and has at least 252.
    if (!fits(231 + s, 0)) {
        // Too short to carry the fields: a payload of that length, all zero.
        return p;
    }
    put32(p, 0, info.mainSoftwareVersion);
    put32(p, 4, info.mainHardwareVersion);
    if (newLayout) {
        std::copy(info.baseBoardText.begin(), info.baseBoardText.end(), p.begin() + 8);
    } else {
        put16(p, 8, info.baseBoardNumber);
    }
    // The offsets leave room for six nodes at most: 10 + 12 * 6 = 82 is where the main serial
    // begins, and the 4-byte tables at 94 and 118 end at 118 and 142. A seventh node would
    // overwrite its neighbours.
    for (int n = 0; n < kSimNodes; ++n) {
        for (int w = 0; w < 3; ++w) {
            put32(p, 10 + s + 12 * n + 4 * w, info.nodeSerial[n][w]);
        }
        put32(p, 94 + s + 4 * n, info.nodeSoftwareVersion[n]);
        put32(p, 118 + s + 4 * n, info.nodeHardwareVersion[n]);
        put16(p, 142 + s + 2 * n, info.nodeBaseBoardVersion[n]);
        put32(p, 194 + s + 4 * n, info.nodeFaultCode[n]);
        p[222 + s + n] = info.nodeCalibFlags[n];
    }
    for (int w = 0; w < 3; ++w) {
        put32(p, 82 + s + 4 * w, info.mainSerial[w]);
    }
    const char unusedText[] = "simulated-glove";
    // Copies 15 characters without the terminating zero. They end at 169 + s, well before the
    // fault codes at 194 + s.
    std::memcpy(p.data() + 154 + s, unusedText, sizeof(unusedText) - 1);
    put32(p, 218 + s, info.mainFaultCode);
    p[228 + s] = info.mainCalibFlag;
    p[230 + s] = info.hand;
    return p;
}

// The filler depends on the frame index, so neighbouring frames differ beyond their counter: in
// frame 1, byte 4 is 7 + 4 = 11. Sums above 255 wrap.
Bytes PtyGlove::defaultStreamFrame(std::uint32_t frameIndex) {
    Bytes payload(kStreamPayloadBytes, 0);
    put32(payload, 0, frameIndex);
    for (std::size_t i = 4; i < payload.size(); ++i) {
        payload[i] = static_cast<std::uint8_t>(frameIndex * 7 + i);
    }
    return frame(0xAA, 0x55, kStreamFrameId, payload);
}

bool PtyGlove::start() {
    if (running_.load()) {
        return true;
    }
    // After a hang-up the old thread has ended but is still joinable, and assigning a new thread
    // over it would terminate the program.
    stop();  // a glove that hung up starts over on a new pseudo-terminal
    hangUpRequested_ = false;
    // Half a frame left from the last session must not be joined to the first bytes of the new
    // one.
    input_.clear();
    if (!link_.open()) {
        return false;
    }
    portPath_ = link_.path();
    // Must be set before the thread starts, or run() could see false and end at once.
    running_ = true;
    thread_ = std::thread([this] { run(); });
    return true;
}

void PtyGlove::stop() {
    running_ = false;
    if (thread_.joinable()) {
        thread_.join();
    }
    closeDevice();
}

void PtyGlove::closeDevice() {
    link_.close();
}

// Only sets the request; run() closes the link on its own thread and then clears running_, which
// this waits for, up to two seconds. On a glove that is not running it returns at once, and the
// next start() clears the request.
void PtyGlove::hangUp() {
    hangUpRequested_ = true;
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    while (running_.load() && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Command 0 matches any request. The fault hits the next matching requests, one count each; with
// times at zero or below it has no effect.
void PtyGlove::injectFault(std::uint16_t command, Fault fault, int times) {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.push_back({command, fault, times});
}

void PtyGlove::setStreamSource(StreamSource source) {
    std::lock_guard<std::mutex> lock(mutex_);
    streamSource_ = std::move(source);
}

// Runs on the caller's thread. The link's write lock keeps these bytes from mixing with another
// write, but they can fall between the pieces of a split reply.
void PtyGlove::sendRaw(const Bytes& bytes) {
    writeAll(bytes);
}

void PtyGlove::enableFirmware(FirmwareBoardConfig config) {
    // Overrides the caller's setting. Once a board exists, streamsNow() goes by the board's own
    // streaming state.
    config.streaming = false;
    std::lock_guard<std::mutex> lock(boardMutex_);
    board_ = std::make_unique<FirmwareBoard>(std::move(config));
}

// f runs with boardMutex_ held, so it must not call glove methods that take that lock. Returns
// false without calling f when there is no board.
bool PtyGlove::withBoard(const std::function<void(FirmwareBoard&)>& f) {
    std::lock_guard<std::mutex> lock(boardMutex_);
    if (!board_) return false;
    f(*board_);
    return true;
}

void PtyGlove::setReimportResponder(ReimportResponder responder) {
    std::lock_guard<std::mutex> lock(mutex_);
    reimportResponder_ = std::move(responder);
}

// The reply has an id of its own, so the first payload field repeats the request's command.
Bytes PtyGlove::reimportReply(std::uint16_t errorCode, std::uint32_t importedMask, std::uint32_t remainingMask,
                              std::uint32_t statusWord) {
    Bytes p(16, 0);
    put16(p, 0, kCmdReimport);
    put16(p, 2, errorCode);
    put32(p, 4, importedMask);
    put32(p, 8, remainingMask);
    put32(p, 12, statusWord);
    return reply(kReplyReimport, p);
}

bool PtyGlove::boardInCharge() const {
    std::lock_guard<std::mutex> lock(boardMutex_);
    return board_ && (board_->inBootloader() || board_->passthroughChannel() > 0);
}

// The answer is written after the lock is released: a host that does not read can hold up
// writeAll(), and withBoard() callers should not wait for that.
void PtyGlove::toBoard(const std::uint8_t* data, std::size_t size) {
    FirmwareBytes answer;
    {
        std::lock_guard<std::mutex> lock(boardMutex_);
        if (!board_) return;
        answer = board_->receive(data, size);
    }
    if (!answer.empty()) writeAll(answer);
}

bool PtyGlove::streamsNow() {
    bool on = streaming_.load();
    {
        std::lock_guard<std::mutex> lock(boardMutex_);
        // In the bootloader or in passthrough the main board sends no stream.
        if (board_) on = board_->streaming() && !board_->inBootloader() && board_->passthroughChannel() == 0;
    }
    // Keeps the flag in step with the board, whose state overrules it whenever there is one.
    streaming_ = on;
    return on;
}

// The responder is copied out and called without mutex_, so it may itself use requests() or
// injectFault(). Without a responder the reply reports all pending nodes as imported and none
// remaining. An empty answer from the responder means silence.
void PtyGlove::answerReimport(const Bytes& request) {
    const std::uint8_t pending = request.size() > 6 ? std::uint8_t(request[6] & kNodeBits) : 0;
    ReimportResponder responder;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        responder = reimportResponder_;
    }
    const Bytes answer = responder ? responder(pending) : reimportReply(0, pending, 0, 0);
    if (!answer.empty()) writeAll(answer);
}

// While reading is off the host's bytes wait in the pseudo-terminal, but streaming goes on.
void PtyGlove::setReading(bool on) {
    reading_ = on;
}

std::vector<ReceivedRequest> PtyGlove::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::vector<std::string> PtyGlove::atLines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return atLines_;
}

std::size_t PtyGlove::requestCount(std::uint16_t command) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<std::size_t>(std::count_if(requests_.begin(), requests_.end(),
                                                  [&](const ReceivedRequest& r) { return r.command == command; }));
}

void PtyGlove::clearLog() {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
    atLines_.clear();
}

void PtyGlove::writeAll(const Bytes& bytes) {
    link_.writeAll(bytes);
}

void PtyGlove::run() {
    auto nextFrame = Clock::now();
    while (running_.load()) {
        if (hangUpRequested_.load()) {
            closeDevice();
            break;
        }
        if (reading_.load()) {
            std::uint8_t chunk[4096];
            const long n = link_.read(chunk, sizeof(chunk), kPollMs);
            if (n > 0) {
                input_.insert(input_.end(), chunk, chunk + n);
                consumeInput();
            }
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
        }
        if (!streamsNow()) {
            // Keeps the schedule at the present while the stream is off, so switching it on does
            // not release a burst of overdue frames.
            nextFrame = Clock::now();
            continue;
        }
        const auto now = Clock::now();
        if (now >= nextFrame) {
            Bytes frameBytes;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // The source runs under mutex_, so it must not call glove methods that lock it.
                frameBytes = streamSource_ ? streamSource_(frameIndex_) : defaultStreamFrame(frameIndex_);
            }
            ++frameIndex_;
            // A real UART drops what the host does not take; so do we.
            link_.writeNow(frameBytes);
            // Counting from the planned time, not from now, keeps late wake-ups from lowering the
            // rate. After a stall the missed frames are skipped: 50 ms late means one frame now
            // and the next a period later, not six in a row.
            nextFrame += kFramePeriod;
            if (nextFrame < now) {
                nextFrame = now + kFramePeriod;
            }
        }
    }
    // Also reached after a hang-up. hangUp() waits for this, and start() needs it to see that a
    // new thread is due.
    running_ = false;
}

// Works through the buffer until it is empty or ends in an incomplete frame or line, which stays
// for the next read. On anything invalid it drops a single byte and looks again, so a good frame
// right behind noise is still found.
void PtyGlove::consumeInput() {
    while (!input_.empty() && !hangUpRequested_.load()) {
        // Asked anew on each turn, because the request just handled may have put the board in its
        // bootloader; the bytes behind it in the same read then belong to the board.
        if (boardInCharge()) {
            // The bootloader and the nodes behind the passthrough read the
            // raw bytes: data frames, handshake text.
            const Bytes bytes = std::move(input_);
            input_.clear();
            toBoard(bytes.data(), bytes.size());
            continue;
        }
        const std::uint8_t b0 = input_[0];
        if (b0 == 0x55 || b0 == 0xAA) {
            if (input_.size() < 2) {
                return;
            }
            const bool magic = (b0 == 0x55 && input_[1] == 0xAA) || (b0 == 0xAA && input_[1] == 0x55);
            if (!magic) {
                // One byte only: in 55 55 AA the frame starts at the second byte.
                input_.erase(input_.begin());
                continue;
            }
            if (input_.size() < 6) {
                return;
            }
            // Counts the payload alone, low byte first: 0C 00 means 12 bytes of payload and 22 for
            // the whole frame.
            const std::size_t length = input_[4] | (static_cast<std::size_t>(input_[5]) << 8);
            if (input_.size() < length + 10) {
                return;
            }
            Bytes request(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(length + 10));
            if (crcOf(request.data(), length + 6) != get32(request, length + 6)) {
                // The length may be the damaged part, so dropping the whole supposed frame could
                // swallow a good one inside it.
                input_.erase(input_.begin());
                continue;
            }
            input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(length + 10));
            handleRequest(static_cast<std::uint16_t>(request[2] | (request[3] << 8)), request);
        } else if (b0 == 'A') {
            const auto cr = std::find(input_.begin(), input_.end(), '\r');
            if (cr == input_.end()) {
                // With no carriage return in more than 64 bytes this 'A' does not start a line;
                // without the limit it would block all input behind it.
                if (input_.size() > kMaxLineBytes) {
                    input_.erase(input_.begin());
                    continue;
                }
                return;
            }
            const std::string line(input_.begin(), cr);
            input_.erase(input_.begin(), cr + 1);
            handleLine(line);
        } else {
            // This also removes the line feed that follows a carriage return.
            input_.erase(input_.begin());
        }
    }
}

void PtyGlove::handleLine(const std::string& line) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        atLines_.push_back(line);
    }
    if (board_) {
        // The line ending was cut off by consumeInput(); the board gets it back.
        const std::string withEnd = line + "\r\n";
        toBoard(reinterpret_cast<const std::uint8_t*>(withEnd.data()), withEnd.size());
        return;
    }
    if (line == "AT+STREAM_MODE=10001") {
        streaming_ = false;
    } else if (line == "AT+PC_STREAM=YES") {
        streaming_ = true;
    }
}

// Takes one count from each matching entry, so several faults can act on the same request, and
// removes entries that are used up.
std::vector<Fault> PtyGlove::takeFaults(std::uint16_t command) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Fault> taken;
    for (PendingFault& f : faults_) {
        if (f.times > 0 && (f.command == 0 || f.command == command)) {
            --f.times;
            taken.push_back(f.fault);
        }
    }
    faults_.erase(std::remove_if(faults_.begin(), faults_.end(), [](const PendingFault& f) { return f.times <= 0; }),
                  faults_.end());
    return taken;
}

// An empty result means no answer, as for an unknown command or a chunk request that is too short.
Bytes PtyGlove::answerFor(std::uint16_t command, const Bytes& request, bool oversized) const {
    if (command == kCmdDeviceInfo) {
        return reply(kReplyDeviceInfo, encodeDeviceInfo(params_.device));
    }
    if (command == kCmdTxInfo) {
        // The maximum is an optional last field: the payload is 12 bytes without it and 16 with
        // it.
        Bytes p(params_.txMaximum != 0 ? 16 : 12, 0);
        p[0] = params_.txStatus;
        put32(p, 4, static_cast<std::uint32_t>(params_.txBlob.size()));
        put32(p, 8, crcOf(params_.txBlob.data(), params_.txBlob.size()));
        if (params_.txMaximum != 0) {
            put32(p, 12, params_.txMaximum);
        }
        return reply(kCmdTxInfo, p);
    }
    // 18 bytes are the ten of the frame plus an eight-byte payload, which holds the offset at 6
    // and the length at 10.
    if (command == kCmdTxChunk && request.size() >= 18) {
        const std::size_t offset = std::min<std::size_t>(get32(request, 6), params_.txBlob.size());
        std::size_t length = request[10] | (static_cast<std::size_t>(request[11]) << 8);
        // Clamped to what is left, and the reply states the clamped values. With a 1000-byte blob,
        // offset 900 and length 256 give 100 bytes; an offset past the end gives an empty chunk.
        length = std::min(length, params_.txBlob.size() - offset);
        // The 0x5A fill survives only in the extra bytes of an oversized chunk, which the length
        // field does not count.
        Bytes p(16 + length + (oversized ? kOversizeExtraBytes : 0), 0x5A);
        std::fill_n(p.begin(), 16, 0);
        put32(p, 0, static_cast<std::uint32_t>(offset));
        put16(p, 4, static_cast<std::uint16_t>(length));
        std::copy_n(params_.txBlob.begin() + static_cast<std::ptrdiff_t>(offset), length, p.begin() + 16);
        return reply(kCmdTxChunk, p);
    }
    if (command >= kCmdRxBase && command < kCmdRxBase + kSimNodes) {
        const SimRxParams& rx = params_.rx[command - kCmdRxBase];
        // With a non-zero status the header still gives the file's size and CRC, but no content
        // follows.
        const std::size_t carried = rx.status == 0 ? rx.bytes.size() : 0;
        Bytes p(72 + carried, 0);
        put16(p, 0, rx.status);
        put16(p, 2, 0x0101);
        p[4] = 0x01;
        put32(p, 8, static_cast<std::uint32_t>(rx.bytes.size()));
        put32(p, 12, crcOf(rx.bytes.data(), rx.bytes.size()));
        // At most 50 bytes, ending at offset 70 of the 72-byte header, so a zero follows even the
        // longest name.
        std::memcpy(p.data() + 20, rx.fileName.data(), std::min<std::size_t>(rx.fileName.size(), 50));
        std::copy_n(rx.bytes.begin(), carried, p.begin() + 72);
        return reply(command, p);
    }
    return {};
}

// Logs the request before looking at faults, so a silenced one still shows in requests(). Hang-up
// wins over silence, and both win over any answer.
void PtyGlove::handleRequest(std::uint16_t command, const Bytes& request) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back({command, request});
    }
    const std::vector<Fault> faults = takeFaults(command);
    auto has = [&](Fault f) { return std::find(faults.begin(), faults.end(), f) != faults.end(); };
    if (has(Fault::HangUp)) {
        hangUpRequested_ = true;
        return;
    }
    if (has(Fault::Silence)) {
        return;
    }
    if (board_) {
        if (command == kCmdReimport) {
            answerReimport(request);
            return;
        }
        if (!isGloveRequest(command)) {
            toBoard(request.data(), request.size());
            return;
        }
        if (command == kCmdDeviceInfo) {
            std::lock_guard<std::mutex> lock(boardMutex_);
            // Read again for each request, since the board's version can change while the glove
            // runs.
            params_.device.mainSoftwareVersion = board_->appVersion();
        }
    }
    const Bytes answer = answerFor(command, request, has(Fault::OversizedChunk));
    if (answer.empty()) {
        return;
    }
    if (has(Fault::GarbageBefore)) {
        writeAll({0x00, 0xAA, 0x13, 0x55, 0xFF, 0xAA, 0xAA, 0x41, 0x54, 0x0D, 0x0A, 0x55, 0x55, 0x7E});
    }
    if (has(Fault::StreamFramesBefore)) {
        for (int i = 0; i < 3; ++i) {
            // Uses up real frame indices, so the regular stream does not repeat them.
            writeAll(defaultStreamFrame(frameIndex_++));
        }
    }
    if (has(Fault::BadCrcThenGood)) {
        Bytes damaged = answer;
        // Flips the last CRC byte: the payload is intact, but the check must fail.
        damaged[damaged.size() - 1] ^= 0xFF;
        writeAll(damaged);
    }
    if (has(Fault::SplitReply)) {
        // The pieces of a 40-byte answer are 1, 19 and 20 bytes long, so the first read ends
        // inside the magic.
        const std::size_t cuts[] = {0, 1, answer.size() / 2, answer.size()};
        for (std::size_t i = 0; i + 1 < std::size(cuts); ++i) {
            writeAll(Bytes(answer.begin() + static_cast<std::ptrdiff_t>(cuts[i]),
                           answer.begin() + static_cast<std::ptrdiff_t>(cuts[i + 1])));
            std::this_thread::sleep_for(kSplitGap);
        }
        return;
    }
    writeAll(answer);
}

}  // namespace glovesim
