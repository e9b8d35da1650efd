/*
 * Owns a pseudo-terminal pair: open() makes it raw and non-blocking, read() polls the master for
 * the host's bytes, and the write calls send with or without waiting for the host. One mutex
 * covers the writes and each change of the descriptors, where -1 means closed.
 */
#include <glovesim/pty_link.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <thread>

namespace glovesim {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kWriteGiveUp = std::chrono::seconds(1);

}  // namespace

PtyLink::~PtyLink() {
    close();
}

bool PtyLink::open() {
    close();
    char name[PATH_MAX] = {};
    int master = -1;
    int slave = -1;
    if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) return false;
    // The glove side must never echo or translate, before and after the host
    // opens the device.
    termios t{};
    ::tcgetattr(slave, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave, TCSANOW, &t);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    // A program the test starts must not hold the glove's end open: its
    // hang-up would never reach the program's port.
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    std::lock_guard<std::mutex> lock(writeMutex_);
    master_ = master;
    // Holding the slave open ourselves keeps the master from reporting a hang-up while no host has
    // the port open.
    slave_ = slave;
    path_ = name;
    return true;
}

void PtyLink::close() {
    std::lock_guard<std::mutex> lock(writeMutex_);
    if (master_ >= 0) {
        ::close(master_);
        master_ = -1;
    }
    if (slave_ >= 0) {
        ::close(slave_);
        slave_ = -1;
    }
}

bool PtyLink::inputReady(int pollMs) const {
    pollfd p{master_, POLLIN, 0};
    return ::poll(&p, 1, pollMs) > 0 && (p.revents & POLLIN);
}

// Returns -1 only for a closed link; a timeout and a failed read both give 0.
long PtyLink::read(std::uint8_t* buffer, std::size_t size, int pollMs) {
    if (master_ < 0) return -1;
    if (!inputReady(pollMs)) return 0;
    const ssize_t n = ::read(master_, buffer, size);
    return n > 0 ? long(n) : 0;
}

// Retries while the host's side is full, but drops the rest without notice after one second. The
// lock is held throughout, so close() can wait that long.
void PtyLink::writeAll(const std::uint8_t* data, std::size_t size) {
    std::lock_guard<std::mutex> lock(writeMutex_);
    std::size_t done = 0;
    const auto giveUp = Clock::now() + kWriteGiveUp;
    while (master_ >= 0 && done < size && Clock::now() < giveUp) {
        const ssize_t n = ::write(master_, data + done, size - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            return;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

// A single attempt: what does not fit is lost, and a frame can be cut short.
void PtyLink::writeNow(const std::vector<std::uint8_t>& bytes) {
    std::lock_guard<std::mutex> lock(writeMutex_);
    if (master_ >= 0) {
        [[maybe_unused]] const ssize_t n = ::write(master_, bytes.data(), bytes.size());
    }
}

}  // namespace glovesim
