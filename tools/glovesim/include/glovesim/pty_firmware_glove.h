#pragma once

// The simulated main board (FirmwareBoard) on a pseudo-terminal, reached
// under one stable link path that survives unplugging: unplug() closes the
// terminal and removes the link, replug() opens a new terminal and points
// the link at it, as udev's by-id names do for a real glove.

#include <glovesim/firmware_board.h>
#include <glovesim/pty_link.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace glovesim {

class PtyFirmwareGlove {
public:
    PtyFirmwareGlove(FirmwareBoardConfig config, std::string linkPath);
    ~PtyFirmwareGlove();
    PtyFirmwareGlove(const PtyFirmwareGlove&) = delete;
    PtyFirmwareGlove& operator=(const PtyFirmwareGlove&) = delete;

    bool start();
    void stop();
    const std::string& linkPath() const { return linkPath_; }
    bool plugged() const { return plugged_.load(); }
    void unplug();
    bool replug();

    // Answers are held back by the time the request and the answer spend on
    // the wire at this rate (0: sent at once).
    void setWireBaud(int baud) { wireBaud_ = baud; }

    // Pulled out as the next `command` arrives (before it is answered) and
    // plugged in again `replugAfterMs` later.
    void unplugOnCommand(std::uint16_t command, int replugAfterMs);

    // Runs `f` on the board with the glove's thread kept out.
    void withBoard(const std::function<void(FirmwareBoard&)>& f);

private:
    void run();
    bool plugIn();
    void unplugLocked();

    FirmwareBoard board_;
    std::string linkPath_;
    PtyLink link_;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<bool> plugged_{false};
    std::atomic<int> wireBaud_{0};
    std::mutex boardMutex_;
    // Guarded by boardMutex_.
    int unplugCommand_ = -1;
    int replugAfterMs_ = 0;
    std::chrono::steady_clock::time_point replugAt_;
    bool replugPending_ = false;
};

}  // namespace glovesim
