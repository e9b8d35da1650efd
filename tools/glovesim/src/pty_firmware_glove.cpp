/*
 * Runs a simulated firmware board behind a pseudo-terminal that the host reaches through a symlink
 * at linkPath_. A worker thread reads the host's bytes, hands them to the board and writes the
 * board's answer back, delayed as a serial line would be, followed by any stream bytes that are
 * due. The board mutex is held for calls into the board and for plug changes made while the thread
 * runs.
 */
#include <glovesim/pty_firmware_glove.h>

#include <unistd.h>

#include <chrono>

namespace glovesim {

namespace {

constexpr int kPollMs = 1;
// Start, eight data bits, stop.
constexpr int kBitsPerByte = 10;

}  // namespace

PtyFirmwareGlove::PtyFirmwareGlove(FirmwareBoardConfig config, std::string linkPath)
    : board_(std::move(config)), linkPath_(std::move(linkPath)) {}

PtyFirmwareGlove::~PtyFirmwareGlove() {
    stop();
}

bool PtyFirmwareGlove::plugIn() {
    if (!link_.open()) return false;
    ::unlink(linkPath_.c_str());
    // symlink() fails on an existing name, hence the unlink before it. The host's path stays the
    // same although each open() may yield another device.
    if (::symlink(link_.path().c_str(), linkPath_.c_str()) != 0) {
        link_.close();
        return false;
    }
    plugged_ = true;
    return true;
}

bool PtyFirmwareGlove::start() {
    if (running_.load()) return true;
    if (!plugIn()) return false;
    running_ = true;
    thread_ = std::thread([this] { run(); });
    return true;
}

void PtyFirmwareGlove::stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
    plugged_ = false;
    link_.close();
    ::unlink(linkPath_.c_str());
}

void PtyFirmwareGlove::unplug() {
    std::lock_guard<std::mutex> lock(boardMutex_);
    unplugLocked();
}

// Arms a single unplug: run() fires it when the board's count for this command rises, then sets
// unplugCommand_ back to -1, which means not armed.
void PtyFirmwareGlove::unplugOnCommand(std::uint16_t command, int replugAfterMs) {
    std::lock_guard<std::mutex> lock(boardMutex_);
    unplugCommand_ = command;
    replugAfterMs_ = replugAfterMs;
}

// The caller must hold boardMutex_; locking it again here would deadlock.
void PtyFirmwareGlove::unplugLocked() {
    plugged_ = false;
    ::unlink(linkPath_.c_str());
    link_.close();
    board_.powerCycle();
}

bool PtyFirmwareGlove::replug() {
    std::lock_guard<std::mutex> lock(boardMutex_);
    return plugIn();
}

void PtyFirmwareGlove::withBoard(const std::function<void(FirmwareBoard&)>& f) {
    std::lock_guard<std::mutex> lock(boardMutex_);
    f(board_);
}

void PtyFirmwareGlove::run() {
    std::uint8_t chunk[4096];
    while (running_.load()) {
        if (!plugged_.load()) {
            {
                std::lock_guard<std::mutex> lock(boardMutex_);
                if (replugPending_ && std::chrono::steady_clock::now() >= replugAt_) {
                    replugPending_ = false;
                    plugIn();
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
            continue;
        }
        const long n = link_.read(chunk, sizeof chunk, kPollMs);
        FirmwareBytes answer;
        FirmwareBytes stream;
        {
            std::lock_guard<std::mutex> lock(boardMutex_);
            // An unplug may have come while read() ran without the lock; what was read is then
            // dropped.
            if (!plugged_.load()) continue;
            const std::size_t before =
                unplugCommand_ >= 0 ? board_.commandCount(std::uint16_t(unplugCommand_)) : 0;
            if (n > 0) answer = board_.receive(chunk, std::size_t(n));
            if (unplugCommand_ >= 0 && board_.commandCount(std::uint16_t(unplugCommand_)) > before) {
                unplugCommand_ = -1;
                unplugLocked();
                replugPending_ = true;
                replugAt_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(replugAfterMs_);
                // Leaves before the write, so the host never gets the answer to the command that
                // pulled the plug.
                continue;
            }
            stream = board_.streamDue(FirmwareBoard::Clock::now());
        }
        if (!answer.empty()) {
            const int baud = wireBaud_.load();
            if (baud > 0) {
                // The request's bytes and the answer's both take their time on the wire.
                const std::int64_t bytes = std::int64_t(n > 0 ? n : 0) + std::int64_t(answer.size());
                // For example, a 20-byte request and a 100-byte answer at 115200 baud wait 120 *
                // 10 * 1000000 / 115200 = 10416 microseconds.
                std::this_thread::sleep_for(std::chrono::microseconds(bytes * kBitsPerByte * 1000000 / baud));
            }
            link_.writeAll(answer);
        }
        if (!stream.empty()) link_.writeNow(stream);
    }
}

}  // namespace glovesim
