/*
 * Drives a serial port through Linux termios behind the QIODevice interface. Setters check and
 * store a value in the private object, mark it in dirtyFlags, and applySettings() then writes the
 * marked groups to the driver if the port is open. Opening locks the device, saves its line
 * settings and applies the stored ones; closing puts the saved ones back. In event-driven mode a
 * socket notifier moves incoming bytes into readBuffer, which readData() empties before it reads
 * the descriptor. Public methods guard this shared state with d->lock, and writes also take
 * writeLock first.
 */
#include "qextserialport_p.h"

#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QtDebug>

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Pairs a numeric rate with its termios constant. A table is needed because the constants are
// codes and not rates: on Linux B9600 is 13.
struct RateCode {
    qint32 rate;
    speed_t code;
    bool logsPortability;
};

// Rates the line accepts; the second group exists on Linux but not on every
// platform the port class once served, hence the note in the log.
constexpr RateCode kRates[] = {
    {110, B110, false},         {300, B300, false},         {600, B600, false},
    {1200, B1200, false},       {2400, B2400, false},       {4800, B4800, false},
    {9600, B9600, false},       {19200, B19200, false},     {38400, B38400, false},
    {57600, B57600, false},     {115200, B115200, false},   {50, B50, true},
    {75, B75, true},            {134, B134, true},          {150, B150, true},
    {200, B200, true},          {1800, B1800, true},        {230400, B230400, true},
    {460800, B460800, true},    {500000, B500000, true},    {576000, B576000, true},
    {921600, B921600, true},    {1000000, B1000000, true},  {1152000, B1152000, true},
    {1500000, B1500000, true},  {2000000, B2000000, true},  {2500000, B2500000, true},
    {3000000, B3000000, true},  {3500000, B3500000, true},  {4000000, B4000000, true},
};

// Returns a pointer into the static table, so it stays valid and nobody frees it, or nullptr for a
// rate the table lacks. Callers use that null as the test for an unsupported rate.
const RateCode* findRate(qint32 rate) {
    for (const RateCode& r : kRates) {
        if (r.rate == rate) {
            return &r;
        }
    }
    return nullptr;
}

void warnWithNumber(const char* text, long long value) {
    qWarning("%s %lld", text, value);
}

// A bare name such as "ttyUSB0" becomes "/dev/ttyUSB0"; a name that starts with a slash is used
// unchanged.
QString devicePath(const QString& name) {
    return name.startsWith(QLatin1Char('/')) ? name : QStringLiteral("/dev/") + name;
}

// FTDI adapters hold received bytes up to their latency timer (16 ms by
// default) before passing them on, which at 120 frames a second bunches
// frames. The driver exposes the timer in sysfs; lowering it needs write
// access there, and without it the adapter simply keeps its default.
void tuneFtdiLatency(const QString& path) {
    // Sysfs is keyed by the last path component: "/dev/ttyUSB0" leads to "/sys/class/tty/ttyUSB0".
    const QString ttyDir = QStringLiteral("/sys/class/tty/%1").arg(QFileInfo(path).fileName());
    const QString driver = QFileInfo(ttyDir + QStringLiteral("/device/driver")).symLinkTarget();
    bool ftdi = driver.contains(QLatin1String("ftdi_sio"));
    // When the driver link does not name ftdi_sio, the adapter is recognised by its USB vendor ID
    // instead. The file ends in a newline, hence the trimming before the comparison.
    if (!ftdi) {
        QFile vendor(ttyDir + QStringLiteral("/device/../idVendor"));
        if (vendor.open(QIODevice::ReadOnly | QIODevice::Text)) {
            ftdi = QString::fromLatin1(vendor.readAll()).trimmed().toLower() == QLatin1String("0403");
        }
    }
    if (!ftdi) {
        return;
    }
    constexpr char kLatencyMs[] = "1";
    QFile timer(ttyDir + QStringLiteral("/device/latency_timer"));
    if (timer.open(QIODevice::WriteOnly)) {
        // The size less one leaves out the terminating zero, so just the digit is written.
        timer.write(kLatencyMs, sizeof(kLatencyMs) - 1);
    }
}

}  // namespace

// Returns 0 for a rate outside the table. That value is also B0, so callers must not take it for a
// usable speed.
speed_t serialSpeedCode(qint32 rate) {
    const RateCode* r = findRate(rate);
    return r ? r->code : 0;
}

bool serialRateLogsPortability(qint32 rate) {
    const RateCode* r = findRate(rate);
    return r && r->logsPortability;
}

QextSerialPortPrivate::QextSerialPortPrivate(QextSerialPort* owner) : q(owner) {}

// Stores a rate only if the table has it. An unsupported rate is logged and the old setting stays,
// with no dirty bit set, so a following applySettings() does not touch the baud rate.
void QextSerialPortPrivate::storeBaudRate(BaudRateType rate) {
    if (settings.baudRate != rate) {
        const RateCode* r = findRate(rate);
        if (!r) {
            warnWithNumber("QextSerialPort does not support baudRate:", rate);
        } else {
            if (r->logsPortability) {
                warnWithNumber("QextSerialPort Portability Warning: Windows does not support baudRate:",
                               rate);
            }
            settings.baudRate = rate;
            dirtyFlags |= kDirtyBaud;
        }
    }
}

// The pair of 5 data bits and 2 stop bits is refused here and in storeStopBits(), each checking
// against the value already stored. The order of calls therefore matters: to go from 8 data and 2
// stop bits to 5 and 1, set the stop bits first.
void QextSerialPortPrivate::storeDataBits(DataBitsType bits) {
    if (settings.dataBits != bits) {
        if (bits == Data5 && settings.stopBits == TwoStopBits) {
            qWarning("QextSerialPort: 5 Data bits cannot be used with 2 stop bits.");
        } else if (bits < Data5 || bits > Data8) {
            warnWithNumber("QextSerialPort does not support Data bits:", bits);
        } else {
            settings.dataBits = bits;
            dirtyFlags |= kDirtyDataBits;
        }
    }
}

void QextSerialPortPrivate::storeParity(ParityType parity) {
    if (settings.parity != parity) {
        // This combination is logged but still stored; applySettings() then caps the character
        // size at CS8.
        if (parity == ParitySpace && settings.dataBits == Data8) {
            qWarning("Space parity with 8 data bits is not supported by POSIX systems.");
        } else if (parity < ParityNone || parity > ParitySpace) {
            warnWithNumber("QextSerialPort does not support Parity:", parity);
        }
        settings.parity = parity;
        dirtyFlags |= kDirtyParity;
    }
}

void QextSerialPortPrivate::storeStopBits(StopBitsType bits) {
    if (settings.stopBits != bits) {
        // One stop bit goes with every data size, so it needs no check against the data bits.
        if (bits == OneStopBit) {
            settings.stopBits = bits;
            dirtyFlags |= kDirtyStopBits;
        } else if (bits == TwoStopBits && settings.dataBits == Data5) {
            qWarning("QextSerialPort: 2 stop bits cannot be used with 5 data bits");
        } else if (bits == TwoStopBits) {
            settings.stopBits = bits;
            dirtyFlags |= kDirtyStopBits;
        } else {
            warnWithNumber("QextSerialPort does not support stop bits: ", bits);
        }
    }
}

void QextSerialPortPrivate::storeFlowControl(FlowType flow) {
    if (settings.flowControl != flow) {
        settings.flowControl = flow;
        dirtyFlags |= kDirtyFlow;
    }
}

// The value is in milliseconds, and -1 asks for a non-blocking descriptor. Rounding and capping
// happen in applySettings(), so the stored value is the one requested.
void QextSerialPortPrivate::storeTimeout(qint64 millisec) {
    if (settings.timeoutMs != millisec) {
        settings.timeoutMs = millisec;
        dirtyFlags |= kDirtyTimeout;
    }
}

// Turns the marked settings into termios fields and sends them to the driver. On a closed port it
// returns with the flags still set. Callers hold the write lock, since this changes currentTermios
// and dirtyFlags.
void QextSerialPortPrivate::applySettings() {
    if (!q->isOpen() || dirtyFlags == 0) {
        return;
    }
    termios& t = currentTermios;
    if (dirtyFlags & kDirtyBaud) {
        const speed_t code = serialSpeedCode(settings.baudRate);
        // termios keeps separate output and input speeds; both are set so that the two directions
        // run at the same rate.
        cfsetospeed(&t, code);
        cfsetispeed(&t, code);
    }
    if (dirtyFlags & kDirtyParity) {
        switch (settings.parity) {
        case ParityNone:
            t.c_cflag &= ~PARENB;
            break;
        case ParityOdd:
            t.c_cflag |= (PARENB | PARODD);
            break;
        case ParityEven:
            t.c_cflag |= PARENB;
            t.c_cflag &= ~PARODD;
            break;
        case ParitySpace:
            // Simulated by one more data bit that the far end reads as 0.
            dirtyFlags |= kDirtyDataBits;
            break;
        }
    }
    // Must follow the parity block, which sets kDirtyDataBits for space parity. In that mode the
    // size goes up one step to make room for the simulated bit: index 2 (CS7) becomes 3 (CS8),
    // while index 3 is held at 3 because the table ends there.
    if (dirtyFlags & kDirtyDataBits) {
        static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
        const int index = settings.dataBits - Data5;
        // CSIZE is a multi-bit field, so the old size is cleared first; OR-ing a new one over it
        // could leave a mixture of both.
        t.c_cflag &= ~CSIZE;
        if (settings.parity == ParitySpace) {
            t.c_cflag &= ~PARENB;
            // With 8 data bits there is no larger size: the line stays at CS8.
            t.c_cflag |= kSizes[std::min(index + 1, 3)];
        } else {
            t.c_cflag |= kSizes[index];
        }
    }
    if (dirtyFlags & kDirtyStopBits) {
        if (settings.stopBits == TwoStopBits) {
            t.c_cflag |= CSTOPB;
        } else {
            t.c_cflag &= ~CSTOPB;
        }
    }
    // Each case sets both the hardware flag and the software flags, so the previous flow control
    // mode is switched off when another is chosen.
    if (dirtyFlags & kDirtyFlow) {
        switch (settings.flowControl) {
        case FlowOff:
            t.c_cflag &= ~CRTSCTS;
            t.c_iflag &= ~(IXON | IXOFF | IXANY);
            break;
        case FlowHardware:
            t.c_cflag |= CRTSCTS;
            t.c_iflag &= ~(IXON | IXOFF | IXANY);
            break;
        case FlowXonXoff:
            t.c_cflag &= ~CRTSCTS;
            t.c_iflag |= (IXON | IXOFF | IXANY);
            break;
        }
    }
    // All line changes gathered above go out in one call. TCSAFLUSH waits for pending output to be
    // sent and discards input not yet read, so changing a setting on an open port can drop
    // received bytes.
    if (dirtyFlags & kDirtyLine) {
        ::tcsetattr(fd, TCSAFLUSH, &t);
    }
    // Comes after the line settings have been sent, because the tcgetattr() below overwrites
    // currentTermios and would lose changes still waiting in it. F_SETFL replaces the status
    // flags, so any timeout other than -1 also clears O_NONBLOCK and lets reads wait.
    if (dirtyFlags & kDirtyTimeout) {
        ::fcntl(fd, F_SETFL, settings.timeoutMs == -1 ? O_NONBLOCK : O_SYNC);
        ::tcgetattr(fd, &t);
        // VTIME counts tenths of a second in 8 bits; a longer timeout is held
        // at the largest count rather than wrapped to a short one.
        const qint64 tenths = std::clamp<qint64>(settings.timeoutMs / 100, 0, 255);
        // Division truncates: 250 ms gives 2 tenths, 50 ms gives 0, which means no wait, and 60000
        // ms gives 600, held at 255 (25.5 s). The special value -1 also ends up as 0.
        t.c_cc[VTIME] = static_cast<cc_t>(tenths);
        ::tcsetattr(fd, TCSAFLUSH, &t);
    }
    dirtyFlags = 0;
}

// Maps an errno value to the port's error codes. The caller must pass errno before another system
// call can change it. The system's text is kept only for codes without a mapping of their own,
// where errorString() shows it.
void QextSerialPortPrivate::translateError(int errorNumber) {
    switch (errorNumber) {
    case EBADF:
    case ENOTTY:
        lastError = QextSerialPort::InvalidDescriptor;
        break;
    case ENOMEM:
        lastError = QextSerialPort::NoMemory;
        break;
    case EINTR:
        lastError = QextSerialPort::Interrupted;
        break;
    case EACCES:
        lastError = QextSerialPort::PermissionDenied;
        break;
    case EAGAIN:
        lastError = QextSerialPort::WouldBlock;
        break;
    default:
        lastError = QextSerialPort::OsError;
        osErrorText = QString::fromUtf8(std::strerror(errorNumber));
        break;
    }
}

// Opens, locks and configures the device. fd is assigned only once the lock and the terminal check
// have succeeded, so the earlier failures close newFd and leave the port closed with lastError
// set. O_NONBLOCK in the open call keeps it from waiting for a carrier signal.
bool QextSerialPortPrivate::openDevice(QIODevice::OpenMode mode) {
    const QByteArray path = devicePath(portName).toLatin1();
    // Close-on-exec: a program started from here (the updater, a browser)
    // must not keep the port and its lock after this process lets go.
    const int newFd = ::open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (newFd < 0) {
        translateError(errno);
        return false;
    }
    // A port that another session (a second glove worker, the tactile panel)
    // holds must not be reconfigured under it: the exclusive lock comes
    // before any line setting is read or written.
    if (::flock(newFd, LOCK_EX | LOCK_NB) != 0) {
        // If the lock is held elsewhere, flock() fails with EWOULDBLOCK, which equals EAGAIN on
        // Linux. It becomes WouldBlock, and errorString() reports "Device is already locked". The
        // translation comes before close(), which may change errno.
        translateError(errno);
        ::close(newFd);
        return false;
    }
    // A path that is not a terminal cannot carry line settings; refuse it
    // instead of running a "port" whose settings silently never apply.
    if (::tcgetattr(newFd, &savedTermios) != 0) {
        translateError(errno);
        ::close(newFd);
        return false;
    }
    fd = newFd;
    // Has to come before applySettings(), which does nothing until isOpen() is true.
    q->QIODevice::open(mode);

    // Work starts from a copy, so savedTermios keeps the state closeDevice() restores.
    currentTermios = savedTermios;
    ::cfmakeraw(&currentTermios);
    // CREAD enables the receiver; CLOCAL makes the driver ignore modem control lines, so a device
    // that raises no carrier signal still works.
    currentTermios.c_cflag |= CREAD | CLOCAL;
    currentTermios.c_lflag &= ~(ICANON | ECHO | ECHOE | ECHOK | ECHONL | ISIG);
    currentTermios.c_iflag &= ~(INPCK | IGNPAR | PARMRK | ISTRIP | ICRNL | IXANY);
    currentTermios.c_oflag &= ~OPOST;
    // With VMIN at 0, a blocking read returns as soon as any data is there, or with 0 bytes once
    // VTIME, set in applySettings(), runs out.
    currentTermios.c_cc[VMIN] = 0;
    // Asks for the value that turns a control character off, and falls back to 0 if the system
    // reports none.
    const long disabled = ::fpathconf(fd, _PC_VDISABLE);
    const cc_t off = static_cast<cc_t>(disabled < 0 ? 0 : disabled);
    for (int index : {VINTR, VQUIT, VSTART, VSTOP, VSUSP}) {
        currentTermios.c_cc[index] = off;
    }

    // Marks every group, so settings stored while the port was closed all reach the newly opened
    // device.
    dirtyFlags = kDirtyAll;
    applySettings();

    // Drivers without serial information simply stay as they are.
    serial_struct serial{};
    if (::ioctl(fd, TIOCGSERIAL, &serial) == 0) {
        serial.flags |= ASYNC_LOW_LATENCY;
        ::ioctl(fd, TIOCSSERIAL, &serial);
    }
    tuneFtdiLatency(QString::fromLatin1(path));

    // Follows applySettings(), which may have cleared O_NONBLOCK for a timeout; event-driven reads
    // must not wait, so it is set again here.
    if (queryMode == QextSerialPort::EventDriven) {
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
        readNotifier = new QSocketNotifier(fd, QSocketNotifier::Read, q);
        QObject::connect(readNotifier, &QSocketNotifier::activated, q, &QextSerialPort::_q_canRead);
    }
    return true;
}

// Shared end of close() and closeWithoutFlush(). The saved line settings go back while the
// descriptor is still open, and closing it also gives up the lock taken in openDevice(). Bytes
// left in readBuffer are dropped, so they cannot show up in a later session.
void QextSerialPortPrivate::closeDevice() {
    ::tcsetattr(fd, TCSAFLUSH, &savedTermios);
    ::close(fd);
    if (readNotifier) {
        // close() may run inside a handler of this notifier's own signal.
        readNotifier->setEnabled(false);
        readNotifier->deleteLater();
        readNotifier = nullptr;
    }
    readBuffer.clear();
}

// Counts the bytes waiting in the driver. A failed query gives -1, which callers must keep apart
// from 0, an empty queue.
qint64 QextSerialPortPrivate::driverBytes() const {
    int count = 0;
    if (::ioctl(fd, FIONREAD, &count) == -1) {
        return -1;
    }
    return count;
}

// Polls with a zero timeout, so it never waits. An interrupted poll is retried once, and a second
// interruption counts as still connected; any other poll failure counts as hung up.
bool QextSerialPortPrivate::hungUp() const {
    if (fd <= 0) {
        return true;
    }
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, 0);
    if (rc < 0 && errno == EINTR) {
        rc = ::poll(&p, 1, 0);
        if (rc < 0 && errno == EINTR) {
            return false;
        }
    }
    if (rc < 0) {
        return true;
    }
    return (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}

QextSerialPort::QextSerialPort(QueryMode mode, QObject* parent)
    : QextSerialPort(QStringLiteral("/dev/ttyS0"), mode, parent) {}

QextSerialPort::QextSerialPort(const QString& name, QueryMode mode, QObject* parent)
    : QIODevice(parent), d(new QextSerialPortPrivate(this)) {
    d->portName = name;
    d->queryMode = mode;
}

QextSerialPort::QextSerialPort(const PortSettings& settings, QueryMode mode, QObject* parent)
    : QextSerialPort(QStringLiteral("/dev/ttyS0"), settings, mode, parent) {}

QextSerialPort::QextSerialPort(const QString& name, const PortSettings& settings, QueryMode mode,
                               QObject* parent)
    : QextSerialPort(name, mode, parent) {
    // The values pass through the same checks as the setters. Data bits go in before stop bits
    // because storeStopBits() checks against the data size stored by then.
    d->storeBaudRate(settings.baudRate);
    d->storeDataBits(settings.dataBits);
    d->storeStopBits(settings.stopBits);
    d->storeParity(settings.parity);
    d->storeFlowControl(settings.flowControl);
    d->storeTimeout(settings.timeoutMs);
    d->dirtyFlags = QextSerialPortPrivate::kDirtyAll;
}

// The port is closed while d still exists, because close() needs its lock and descriptor.
QextSerialPort::~QextSerialPort() {
    if (isOpen()) {
        close();
    }
    delete d;
}

bool QextSerialPort::isSequential() const {
    return true;
}

// Returns whether the port is open afterwards. On a port that is already open it changes nothing
// and returns true, even if the mode differs.
bool QextSerialPort::open(OpenMode mode) {
    QWriteLocker locker(&d->lock);
    if (mode != NotOpen && !isOpen()) {
        d->openDevice(mode);
    }
    return isOpen();
}

// tcdrain() blocks until written bytes have been transmitted, and must run before closeDevice()
// gives up the descriptor.
void QextSerialPort::close() {
    QWriteLocker locker(&d->lock);
    if (!isOpen()) {
        return;
    }
    QIODevice::close();
    ::tcdrain(d->fd);
    d->closeDevice();
}

void QextSerialPort::closeWithoutFlush() {
    QWriteLocker locker(&d->lock);
    if (!isOpen()) {
        return;
    }
    QIODevice::close();
    d->closeDevice();
}

// Blocks until the output is sent and holds the write lock meanwhile, so other methods that need
// the lock wait too.
void QextSerialPort::flush() {
    QWriteLocker locker(&d->lock);
    if (isOpen()) {
        ::tcdrain(d->fd);
    }
}

// Adds up the three places where unread bytes can sit: 3 in the driver, 5 in readBuffer and none
// in QIODevice's own buffer give 8. A closed port gives 0 and a failed driver query -1.
qint64 QextSerialPort::bytesAvailable() const {
    QWriteLocker locker(&d->lock);
    if (!isOpen()) {
        return 0;
    }
    const qint64 driver = d->driverBytes();
    if (driver < 0) {
        return -1;
    }
    return driver + d->readBuffer.size() + QIODevice::bytesAvailable();
}

// QIODevice knows only its own buffer, so a line feed waiting in readBuffer is checked separately.
bool QextSerialPort::canReadLine() const {
    QReadLocker locker(&d->lock);
    return QIODevice::canReadLine() || d->readBuffer.containsLineFeed();
}

// Reads just the count reported as available, and returns an empty array for 0 or the error value
// -1. It takes no lock itself; bytesAvailable() and readData() each do.
QByteArray QextSerialPort::readAll() {
    const qint64 available = bytesAvailable();
    if (available <= 0) {
        return {};
    }
    return QIODevice::read(available);
}

// Bytes in readBuffer arrived first, so they are handed out before the descriptor is read, which
// keeps the stream in order. With maxSize 10 and 4 bytes buffered, the direct read asks for up to
// 6 and places them at data + 4.
qint64 QextSerialPort::readData(char* data, qint64 maxSize) {
    QWriteLocker locker(&d->lock);
    const qint64 buffered = d->readBuffer.take(data, maxSize);
    if (buffered == maxSize) {
        return buffered;
    }
    const ssize_t direct = ::read(d->fd, data + buffered, static_cast<size_t>(maxSize - buffered));
    if (direct < 0) {
        // A non-blocking descriptor with nothing to hand over is not a failure.
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return buffered;
        }
        d->lastError = ReadFailed;
        return -1;
    }
    return buffered + direct;
}

// Lets a caller hold off other writers across several writes. The mutex is recursive, so the same
// thread can hold it and still call write().
std::recursive_mutex& QextSerialPort::writeLock() const { return d->writeLock; }

qint64 QextSerialPort::writeData(const char* data, qint64 size) {
    // writeLock is taken before d->lock, the same order a caller follows when it holds writeLock()
    // and then writes. Reversing it here could deadlock.
    const std::lock_guard<std::recursive_mutex> writer(d->writeLock);
    QWriteLocker locker(&d->lock);
    const ssize_t written = ::write(d->fd, data, static_cast<size_t>(size));
    if (written < 0) {
        // errno is copied at once, since translateError() may call functions that change it. That
        // call also stores the system text for unmapped codes; the branches below then choose the
        // final lastError.
        const int errorNumber = errno;
        d->translateError(errorNumber);
        if (errorNumber == EINTR) {
            d->lastError = Interrupted;
        } else if (errorNumber == EAGAIN || errorNumber == EINPROGRESS || errorNumber == EPERM) {
            d->lastError = WouldBlock;
        } else {
            d->lastError = WriteFailed;
        }
    }
    return written;
}

// Runs when the notifier reports the descriptor readable. Waiting bytes are moved into readBuffer
// and announced with readyRead().
void QextSerialPort::_q_canRead() {
    const qint64 count = d->driverBytes();
    if (count < 1) {
        const bool gone = count == -1 || d->hungUp();
        if (!gone) {
            return;
        }
        // A hung-up descriptor keeps reporting itself readable, so without this the notifier would
        // fire over and over.
        d->readNotifier->setEnabled(false);
        emit readChannelFinished();
        return;
    }
    char* slot = d->readBuffer.reserve(count);
    const ssize_t got = ::read(d->fd, slot, static_cast<size_t>(count));
    // Commits the number of bytes actually read, which may be less than was reserved, and 0 if the
    // read failed.
    d->readBuffer.commit(got > 0 ? got : 0);
    emit readyRead();
}

QString QextSerialPort::portName() const {
    QReadLocker locker(&d->lock);
    return d->portName;
}

QextSerialPort::QueryMode QextSerialPort::queryMode() const {
    QReadLocker locker(&d->lock);
    return d->queryMode;
}

// Like the getters below, this returns the stored setting without asking the driver. A value the
// store method refused does not appear here.
BaudRateType QextSerialPort::baudRate() const {
    QReadLocker locker(&d->lock);
    return d->settings.baudRate;
}

DataBitsType QextSerialPort::dataBits() const {
    QReadLocker locker(&d->lock);
    return d->settings.dataBits;
}

ParityType QextSerialPort::parity() const {
    QReadLocker locker(&d->lock);
    return d->settings.parity;
}

StopBitsType QextSerialPort::stopBits() const {
    QReadLocker locker(&d->lock);
    return d->settings.stopBits;
}

FlowType QextSerialPort::flowControl() const {
    QReadLocker locker(&d->lock);
    return d->settings.flowControl;
}

qulonglong QextSerialPort::lastError() const {
    QReadLocker locker(&d->lock);
    return d->lastError;
}

QString QextSerialPort::errorString() const {
    QReadLocker locker(&d->lock);
    switch (d->lastError) {
    case NoError:
        return tr("No Error has occurred");
    case InvalidDescriptor:
        return tr("Invalid file descriptor (port was not opened correctly)");
    case NoMemory:
        return tr("Unable to allocate memory tables (POSIX)");
    case Interrupted:
        return tr("Caught a non-blocked signal (POSIX)");
    case ReadFailed:
        return tr("General read operation failure");
    case WriteFailed:
        return tr("General write operation failure");
    case PermissionDenied:
        return tr("Permission denied");
    case WouldBlock:
        return tr("Device is already locked");
    default:
        return tr("OS error: %1").arg(d->osErrorText);
    }
}

// Returns the modem lines as a bit mask, or 0 if the port is closed or the query fails, so 0 does
// not prove that all lines are low.
unsigned long QextSerialPort::lineStatus() {
    QWriteLocker locker(&d->lock);
    if (!isOpen()) {
        return 0;
    }
    int bits = 0;
    if (::ioctl(d->fd, TIOCMGET, &bits) == -1) {
        return 0;
    }
    struct Map {
        int modem;
        unsigned long status;
    };
    static constexpr Map kMap[] = {{TIOCM_CTS, 0x01}, {TIOCM_DSR, 0x02}, {TIOCM_CAR, 0x04},
                                   {TIOCM_RNG, 0x08}, {TIOCM_RTS, 0x10}, {TIOCM_DTR, 0x20},
                                   {TIOCM_ST, 0x40},  {TIOCM_SR, 0x80}};
    unsigned long status = 0;
    // The kernel's bits are renumbered to the mask this class returns: CTS and DTR both high give
    // 0x01 | 0x20 = 0x21.
    for (const Map& m : kMap) {
        if (bits & m.modem) {
            status |= m.status;
        }
    }
    return status;
}

// Only stores the name. openDevice() uses it, so a port that is already open stays on its current
// device.
void QextSerialPort::setPortName(const QString& name) {
    QWriteLocker locker(&d->lock);
    d->portName = name;
}

// Takes effect at the next open, where openDevice() decides whether to create the notifier.
void QextSerialPort::setQueryMode(QueryMode mode) {
    QWriteLocker locker(&d->lock);
    d->queryMode = mode;
}

// Store and apply run under one write lock, so no other thread sees the new value half applied. On
// a closed port the value waits for openDevice(). The setters below work the same way.
void QextSerialPort::setBaudRate(BaudRateType rate) {
    QWriteLocker locker(&d->lock);
    d->storeBaudRate(rate);
    d->applySettings();
}

void QextSerialPort::setDataBits(DataBitsType bits) {
    QWriteLocker locker(&d->lock);
    d->storeDataBits(bits);
    d->applySettings();
}

void QextSerialPort::setParity(ParityType parity) {
    QWriteLocker locker(&d->lock);
    d->storeParity(parity);
    d->applySettings();
}

void QextSerialPort::setStopBits(StopBitsType bits) {
    QWriteLocker locker(&d->lock);
    d->storeStopBits(bits);
    d->applySettings();
}

void QextSerialPort::setFlowControl(FlowType flow) {
    QWriteLocker locker(&d->lock);
    d->storeFlowControl(flow);
    d->applySettings();
}

void QextSerialPort::setTimeout(long millisec) {
    QWriteLocker locker(&d->lock);
    d->storeTimeout(millisec);
    d->applySettings();
}

namespace {

// TIOCMSET writes all the output lines at once, so the current state is read first and only the
// requested bit changed. If that read fails nothing is written, as the other lines would be set
// from unknown values.
void setModemLine(int fd, int line, bool set) {
    int bits = 0;
    if (::ioctl(fd, TIOCMGET, &bits) == -1) {
        return;
    }
    bits = set ? (bits | line) : (bits & ~line);
    ::ioctl(fd, TIOCMSET, &bits);
}

}  // namespace

void QextSerialPort::setDtr(bool set) {
    QWriteLocker locker(&d->lock);
    if (isOpen()) {
        setModemLine(d->fd, TIOCM_DTR, set);
    }
}

void QextSerialPort::setRts(bool set) {
    QWriteLocker locker(&d->lock);
    if (isOpen()) {
        setModemLine(d->fd, TIOCM_RTS, set);
    }
}
