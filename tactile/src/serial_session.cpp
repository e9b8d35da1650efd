/*
 * Runs one serial port on a reader thread: open, lock, configure, then poll and read until stopped
 * or failed, passing the bytes through a frame decoder. The reader publishes its results in fields
 * guarded by the mutex, and snapshot copies them out under the same mutex. The stop flag is atomic
 * and works outside that lock. The thread handle has no guard, so start and stop must not overlap
 * each other.
 */
#include <tactile/serial_session.h>

#include "port_listing.h"

#include <QDir>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tactile {

namespace {

// Bounds how long an idle reader takes to notice a stop request, and so how long stop blocks in
// join.
constexpr int kPollMs = 25;
constexpr std::size_t kReadChunk = 8192;

QString systemErrorText(int errorNumber) {
    char text[256] = {};
    // GNU strerror_r: may return a static string instead of filling text.
    return QString::fromLocal8Bit(::strerror_r(errorNumber, text, sizeof text));
}

// Raw 8N1 at 1,500,000 baud, no flow control, modem lines ignored.
bool configureLine(int fd) {
    termios t{};
    if (::tcgetattr(fd, &t) != 0) return false;
    ::cfmakeraw(&t);
    // CSIZE masks all the character-size bits, so it is cleared before CS8 is set.
    t.c_cflag &= ~(PARENB | CSTOPB | CSIZE | CRTSCTS);
    t.c_cflag |= CS8 | CREAD | CLOCAL;
    if (::cfsetispeed(&t, B1500000) != 0) return false;
    if (::cfsetospeed(&t, B1500000) != 0) return false;
    return ::tcsetattr(fd, TCSANOW, &t) == 0;
}

}  // namespace

SerialSession::~SerialSession() {
    stop();
}

// The caller holds the mutex; start and stop both do.
void SerialSession::resetPublished() {
    values.fill(0);
    state = Idle;
    error.clear();
    port.clear();
    frames = 0;
    bytes = 0;
    trailerErrors = 0;
    droppedBytes = 0;
    lastFrame = {};
}

void SerialSession::start(const QString& portPath) {
    stop();
    {
        // Published before the thread exists, so a snapshot taken right after start shows
        // Connecting and the port name.
        std::lock_guard<std::mutex> lock(mutex);
        resetPublished();
        port = portPath;
        state = Connecting;
    }
    // stop has just set the flag; left set, the new reader would leave at its first loop check.
    stopRequested = false;
    thread = std::thread(&SerialSession::run, this, portPath);
}

void SerialSession::stop() {
    stopRequested = true;
    // Join before locking: the reader takes the mutex itself, so waiting for it with the mutex
    // held could deadlock. Once it has ended, nothing it publishes can land after the reset.
    if (thread.joinable()) {
        thread.join();
    }
    std::lock_guard<std::mutex> lock(mutex);
    resetPublished();
}

SerialSession::Snapshot SerialSession::snapshot() const {
    std::lock_guard<std::mutex> lock(mutex);
    Snapshot s;
    s.values = values;
    s.state = state;
    s.error = error;
    s.port = port;
    s.frames = frames;
    s.bytes = bytes;
    s.trailerErrors = trailerErrors;
    s.droppedBytes = droppedBytes;
    s.lastFrame = lastFrame;
    return s;
}

// Locks the mutex itself, so it must be called without it; run does so on each failure path.
void SerialSession::setError(const QString& text) {
    std::lock_guard<std::mutex> lock(mutex);
    state = Error;
    error = text;
    values.fill(0);
}

void SerialSession::run(QString portPath) {
    const QByteArray path = portPath.toLocal8Bit();
    // Close-on-exec: a program started from here must not keep the port
    // and its lock.
    const int fd = ::open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        setError(systemErrorText(errno));
        return;
    }
    // A port another program (or a glove session) holds must not be
    // reconfigured under it: take the lock before any line setting.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved at once because close may overwrite errno.
        const int errorNumber = errno;
        ::close(fd);
        setError(errorNumber == EWOULDBLOCK ? QStringLiteral("串口已被占用")
                                            : systemErrorText(errorNumber));
        return;
    }
    if (!configureLine(fd)) {
        ::close(fd);
        setError(QStringLiteral("无法设置串口为 1500000 / 8N1"));
        return;
    }
    ::tcflush(fd, TCIFLUSH);
    {
        std::lock_guard<std::mutex> lock(mutex);
        state = Open;
    }

    FrameDecoder decoder;
    std::uint8_t chunk[kReadChunk];
    // Called from inside feed with the mutex already held, so it must not lock. One read can
    // complete up to eight frames (1128 held bytes plus 8192 new ones); the last one stays in
    // values, while the decoder counts them all.
    const std::function<void(const Frame&)> keepNewest = [this](const Frame& frame) {
        values = frame;
        lastFrame = std::chrono::steady_clock::now();
    };
    for (;;) {
        if (stopRequested) {
            ::close(fd);
            return;
        }
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, kPollMs);
        if (ready < 0 && errno == EINTR) continue;
        // Checked before reading, so a hangup ends the session even if bytes are still waiting.
        if (ready < 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL))) {
            setError(QStringLiteral("串口连接已丢失"));
            ::close(fd);
            return;
        }
        if (ready == 0) continue;
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        // The descriptor is non-blocking: these two mean try again, while a read of zero bytes
        // counts as a failure below.
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) {
            setError(QStringLiteral("串口读取失败"));
            ::close(fd);
            return;
        }
        // Taken after the read, so snapshot does not wait on the port. One lock covers the whole
        // chunk, which keeps values and counters in step.
        std::lock_guard<std::mutex> lock(mutex);
        bytes += static_cast<std::uint64_t>(n);
        decoder.feed(chunk, static_cast<std::size_t>(n), keepNewest);
        frames = decoder.frames;
        trailerErrors = decoder.trailerErrors;
        droppedBytes = decoder.droppedBytes;
    }
}

QStringList availablePortsIn(const QString& folder) {
    const QDir dir(folder);
    // Device nodes are listed through the System filter. CaseSensitive applies to the name
    // patterns, IgnoreCase to the sorting.
    const QStringList names = dir.entryList({QStringLiteral("ttyUSB*"), QStringLiteral("ttyACM*"),
                                             QStringLiteral("cu.*")},
                                            QDir::System | QDir::CaseSensitive,
                                            QDir::Name | QDir::IgnoreCase);
    QStringList paths;
    paths.reserve(names.size());
    for (const QString& name : names) {
        paths.append(folder + QLatin1Char('/') + name);
    }
    return paths;
}

QStringList availablePorts() {
    return availablePortsIn(QStringLiteral("/dev"));
}

}  // namespace tactile
