#pragma once

// A tactile glove on a pseudo-terminal: the code under test opens
// portPath() like the glove's USB serial port and reads 1129-byte frames
// (0xAA 0x55, 1125 values, 0x55 0xAA) written at a paced rate. Faults are
// injected between frames: garbage before a header, a broken trailer, a
// frame written in two pieces, a pause, a hang-up.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tactilesim {

inline constexpr std::size_t kPointCount = 1125;
inline constexpr std::size_t kFrameBytes = kPointCount + 4;

using Values = std::array<std::uint8_t, kPointCount>;

struct PressedPoint {
    int index;
    std::uint8_t value;
};

// A few points spread over the thumb, fingers and palm, the palm's last
// point among them; no value is 0xAA or 0x55, so a frame's body never looks
// like a header or a trailer.
std::vector<PressedPoint> defaultPressedPoints();
Values valuesOf(const std::vector<PressedPoint>& pressed);

// The bytes of one well-formed frame.
std::array<std::uint8_t, kFrameBytes> frameBytes(const Values& values);

struct Params {
    double rateHz = 100;
    std::vector<PressedPoint> pressed = defaultPressedPoints();
    bool sending = true;
};

class PtyTactileGlove {
public:
    explicit PtyTactileGlove(Params params = {});
    ~PtyTactileGlove();
    PtyTactileGlove(const PtyTactileGlove&) = delete;
    PtyTactileGlove& operator=(const PtyTactileGlove&) = delete;

    // Opens the pseudo-terminal and starts the paced sender. False when no
    // pseudo-terminal can be had.
    bool start();
    void stop();
    const std::string& portPath() const { return path_; }

    // Frames follow; sending off keeps the port open and silent.
    void setSending(bool on);
    // No frames for this long, then frames as before.
    void pause(std::chrono::milliseconds duration);
    void setValues(const Values& values);
    Values values() const;

    // Written right before the next frame's header.
    void injectGarbage(std::vector<std::uint8_t> bytes);
    // The next frame ends in something other than 0x55 0xAA.
    void breakNextTrailer();
    // The next frame goes out as bytes [0, offset) and, gap later, the rest.
    void splitNextFrame(std::size_t offset, std::chrono::milliseconds gap);
    // Closes the glove's side: the host sees the line hang up.
    void hangUp();

    // Frames whose every byte was taken by the pseudo-terminal.
    std::uint64_t framesSent() const;

private:
    void sendLoop();
    bool writeAll(const std::uint8_t* data, std::size_t size);
    void closeFds();

    Params params_;
    std::string path_;
    int master_ = -1;
    int slave_ = -1;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    Values values_{};
    std::vector<std::uint8_t> garbage_;
    bool breakTrailer_ = false;
    std::size_t splitAt_ = 0;
    std::chrono::milliseconds splitGap_{0};
    std::chrono::steady_clock::time_point pausedUntil_{};
    std::uint64_t framesSent_ = 0;
    std::thread sender_;
};

}  // namespace tactilesim
