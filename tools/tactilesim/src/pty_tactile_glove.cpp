/*
 * Plays a glove on a pseudo-terminal: one thread writes fixed-size frames to the master end at a
 * steady rate, and a host reads them from the slave's path. start() opens the pair and launches
 * that thread; stop() joins it and then closes both ends. The setters just leave values, pauses
 * and one-shot faults under mutex_, and sendLoop() picks them up at its next sending tick.
 * writeAll() takes the mutex again for each attempt, so a stop or hang-up can come in between two
 * writes.
 */
#include <tactilesim/pty_tactile_glove.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace tactilesim {

namespace {

using Clock = std::chrono::steady_clock;

// A host that does not read within this long loses the rest of the frame,
// as a UART's receiver would overrun.
constexpr auto kWriteGiveUp = std::chrono::milliseconds(200);

}  // namespace

std::vector<PressedPoint> defaultPressedPoints() {
    return {{0, 200}, {77, 30}, {413, 140}, {600, 90}, {1124, 250}};
}

// Points not listed stay 0, an index outside the range is skipped, and of two entries for one
// index the later wins.
Values valuesOf(const std::vector<PressedPoint>& pressed) {
    Values v{};
    for (const PressedPoint& p : pressed) {
        if (p.index >= 0 && static_cast<std::size_t>(p.index) < kPointCount) {
            v[static_cast<std::size_t>(p.index)] = p.value;
        }
    }
    return v;
}

// The trailer is the header's two bytes in reverse order. The values start at offset 2, so
// kFrameBytes has to exceed their number by at least four, or the trailer would overwrite the last
// of them.
std::array<std::uint8_t, kFrameBytes> frameBytes(const Values& values) {
    std::array<std::uint8_t, kFrameBytes> bytes{};
    bytes[0] = 0xAA;
    bytes[1] = 0x55;
    std::copy(values.begin(), values.end(), bytes.begin() + 2);
    bytes[kFrameBytes - 2] = 0x55;
    bytes[kFrameBytes - 1] = 0xAA;
    return bytes;
}

// values_ reads the member params_, since the argument has already been moved from; params_ must
// therefore stay declared before values_.
PtyTactileGlove::PtyTactileGlove(Params params)
    : params_(std::move(params)), values_(valuesOf(params_.pressed)) {}

PtyTactileGlove::~PtyTactileGlove() {
    stop();
}

bool PtyTactileGlove::start() {
    stop();
    char name[PATH_MAX] = {};
    int master = -1;
    int slave = -1;
    if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) return false;
    // Raw before the host opens the line, so nothing is echoed or translated.
    termios t{};
    ::tcgetattr(slave, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave, TCSANOW, &t);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        master_ = master;
        // Kept open so the line stays up while no host has it open.
        slave_ = slave;
        path_ = name;
        // Cleared before the thread exists: a sender that found it still set would return at its
        // first wait.
        stopping_ = false;
    }
    sender_ = std::thread(&PtyTactileGlove::sendLoop, this);
    return true;
}

void PtyTactileGlove::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the mutex so the sender cannot miss the wake-up between testing the flag and
        // going to sleep.
        stopping_ = true;
    }
    wake_.notify_all();
    // Joined without the mutex, which the sender needs to see the flag. The descriptors are closed
    // after the join, when no write can be using them.
    if (sender_.joinable()) sender_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    closeFds();
}

// The caller holds mutex_. The -1 marks make a second call, such as stop() after hangUp(), close
// nothing.
void PtyTactileGlove::closeFds() {
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
    master_ = -1;
    slave_ = -1;
}

void PtyTactileGlove::setSending(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    params_.sending = on;
}

// A new pause replaces the running one, so a shorter duration ends it earlier.
void PtyTactileGlove::pause(std::chrono::milliseconds duration) {
    std::lock_guard<std::mutex> lock(mutex_);
    pausedUntil_ = Clock::now() + duration;
}

void PtyTactileGlove::setValues(const Values& values) {
    std::lock_guard<std::mutex> lock(mutex_);
    values_ = values;
}

Values PtyTactileGlove::values() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return values_;
}

void PtyTactileGlove::injectGarbage(std::vector<std::uint8_t> bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    garbage_.insert(garbage_.end(), bytes.begin(), bytes.end());
}

void PtyTactileGlove::breakNextTrailer() {
    std::lock_guard<std::mutex> lock(mutex_);
    breakTrailer_ = true;
}

void PtyTactileGlove::splitNextFrame(std::size_t offset, std::chrono::milliseconds gap) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Offsets 0 and kFrameBytes both mean no split, as sendLoop() splits strictly inside the
    // frame.
    splitAt_ = std::min(offset, kFrameBytes);
    splitGap_ = gap;
}

void PtyTactileGlove::hangUp() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Both ends of the glove side go: the host's next poll reports the hang-up.
    closeFds();
}

std::uint64_t PtyTactileGlove::framesSent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return framesSent_;
}

bool PtyTactileGlove::writeAll(const std::uint8_t* data, std::size_t size) {
    const auto giveUp = Clock::now() + kWriteGiveUp;
    std::size_t done = 0;
    while (done < size) {
        int fd;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            fd = master_;
            if (fd < 0 || stopping_) return false;
            // The write happens under the mutex so hangUp() cannot close the descriptor between
            // reading master_ and using it. The master is non-blocking, so the lock is not held
            // while the host is slow.
            const ssize_t n = ::write(fd, data + done, size - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        }
        if (Clock::now() >= giveUp) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void PtyTactileGlove::sendLoop() {
    const auto period = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(1.0 / std::max(params_.rateHz, 0.1)));
    auto next = Clock::now();
    for (;;) {
        std::vector<std::uint8_t> garbage;
        std::array<std::uint8_t, kFrameBytes> frame;
        std::size_t splitAt = 0;
        std::chrono::milliseconds splitGap{0};
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (wake_.wait_until(lock, next, [this] { return stopping_; })) return;
            // Counted from the schedule, not from now, so small delays do not add up. With a 10 ms
            // period, a tick 30 ms late is followed by three frames at once; one over 50 ms late
            // resets the schedule.
            next += period;
            // A sender that fell far behind (paused host, loaded machine)
            // starts afresh instead of bursting to catch up.
            if (Clock::now() > next + period * 4) next = Clock::now() + period;
            // After hangUp() the thread ends here but stays joinable until stop() or start().
            if (master_ < 0) return;
            // Skipped ticks leave garbage and one-shot faults pending for the first frame sent
            // afterwards.
            if (!params_.sending || Clock::now() < pausedUntil_) continue;
            garbage.swap(garbage_);
            frame = frameBytes(values_);
            if (breakTrailer_) {
                frame[kFrameBytes - 2] = 0x12;
                frame[kFrameBytes - 1] = 0x34;
                breakTrailer_ = false;
            }
            splitAt = splitAt_;
            splitGap = splitGap_;
            splitAt_ = 0;
        }
        if (!garbage.empty() && !writeAll(garbage.data(), garbage.size())) continue;
        bool whole;
        if (splitAt > 0 && splitAt < kFrameBytes) {
            whole = writeAll(frame.data(), splitAt);
            std::this_thread::sleep_for(splitGap);
            // The call stands before "&& whole" so the second part is tried even when the first
            // failed.
            whole = writeAll(frame.data() + splitAt, kFrameBytes - splitAt) && whole;
        } else {
            whole = writeAll(frame.data(), kFrameBytes);
        }
        if (whole) {
            std::lock_guard<std::mutex> lock(mutex_);
            ++framesSent_;
        }
    }
}

}  // namespace tactilesim
