/*
 * Gives an exclusive job plain blocking reads, writes and waits on the glove's serial port, built
 * from short sleeps. The write, wait and reopen loops look at one cancel flag, so raising it from
 * another thread ends them early. Whether the device is still plugged in is judged by looking up
 * the port's name in the system's port list, once both names are brought to one spelling, and
 * reopening polls the same check. The list can come from a replaceable function, which is kept
 * behind a mutex.
 */
#include <zeq/serial_io.h>

#include <zeq/qextserialport.h>

#include <QElapsedTimer>
#include <QThread>

#include <mutex>
#include <utility>

namespace zeq::fw {
namespace {

std::mutex& listerMutex() {
    static std::mutex mutex;
    return mutex;
}

std::function<QList<QextPortInfo>()>& listerSlot() {
    static std::function<QList<QextPortInfo>()> lister;
    return lister;
}

QList<QextPortInfo> listPorts() {
    std::function<QList<QextPortInfo>()> lister;
    {
        // The function is copied under the lock and called after its release, so a slow lister
        // holds nobody up and one that sets a new lister does not deadlock.
        const std::lock_guard<std::mutex> lock(listerMutex());
        lister = listerSlot();
    }
    return lister ? lister() : QextSerialEnumerator::getPorts();
}

}  // namespace

// The result serves comparison only, not opening: "\\.\COM3", " com3 " and "COM3" all become
// "/DEV/COM3".
QString normalizedPortName(const QString& name) {
    QString n = name.trimmed();
    const QString windowsPrefix = QStringLiteral("\\\\.\\");
    if (n.startsWith(windowsPrefix)) n.remove(0, windowsPrefix.size());
    // The port opens a bare name below /dev, so "ttyUSB0" and the
    // enumerator's "/dev/ttyUSB0" are the same device.
    if (!n.startsWith(QLatin1Char('/'))) n.prepend(QStringLiteral("/dev/"));
    return n.toUpper();
}

void setSerialPortLister(std::function<QList<QextPortInfo>()> lister) {
    const std::lock_guard<std::mutex> lock(listerMutex());
    listerSlot() = std::move(lister);
}

bool QextSerialIo::isOpen() { return port_ != nullptr && port_->isOpen(); }

qint64 QextSerialIo::write(const char* data, qint64 length) {
    // A length of zero or less is nothing to do and gives 0 even on a closed port; a positive
    // length without a port or data is an error.
    if (!isOpen() || data == nullptr || length <= 0) return length > 0 ? -1 : 0;
    // One message, however many writes it takes.
    const std::lock_guard<std::recursive_mutex> whole(port_->writeLock());
    qint64 done = 0;
    int retries = 0;
    while (!isCancelled()) {
        const qint64 n = port_->write(data + done, length - done);
        if (n > 0) {
            done += n;
            retries = 0;
            if (done >= length) return length;
            continue;
        }
        const qulonglong code = port_->lastError();
        // Progress resets the count, so kWriteRetries limits stalls in a row and not the stalls of
        // a whole message.
        const bool transient =
            n == 0 || code == QextSerialPort::WouldBlock || code == QextSerialPort::Interrupted;
        if (!transient || retries >= kWriteRetries) return -1;
        ++retries;
        QThread::msleep(kRetrySleepMs);
    }
    // Reached on cancel. Part of the message may already have gone out, and -1 does not tell how
    // much.
    return -1;
}

// Writes are complete when write returns: nothing to wait for.
bool QextSerialIo::waitForBytesWritten(int) { return isOpen(); }

bool QextSerialIo::waitForReadyRead(int timeoutMs) {
    if (!isOpen()) return false;
    if (timeoutMs <= 0) return port_->bytesAvailable() > 0;
    QElapsedTimer timer;
    timer.start();
    do {
        if (port_->bytesAvailable() > 0) return true;
        if (isCancelled()) return false;
        QThread::msleep(kRetrySleepMs);
    } while (timer.elapsed() < timeoutMs);
    // One last look, since bytes may have come in during the final sleep.
    return port_->bytesAvailable() > 0;
}

qint64 QextSerialIo::bytesAvailable() {
    if (!isOpen()) return 0;
    const qint64 n = port_->bytesAvailable();
    return n > 0 ? n : 0;
}

QByteArray QextSerialIo::readAll() { return isOpen() ? port_->readAll() : QByteArray(); }

bool QextSerialIo::clear(int directions) {
    if (!isOpen()) return false;
    if (directions & 1) {
        // Bounded: a glove that keeps streaming would keep the loop busy.
        for (int i = 0; i < kClearReads && port_->bytesAvailable() > 0; ++i) port_->readAll();
    }
    return true;
}

bool QextSerialIo::flush() { return isOpen(); }

QString QextSerialIo::errorString() {
    return port_ ? port_->errorString() : QStringLiteral("serial port missing");
}

QString QextSerialIo::portName() { return port_ ? port_->portName() : QString(); }

bool QextSerialIo::isPortPresent() {
    if (!port_) return false;
    const QString own = normalizedPortName(port_->portName());
    for (const QextPortInfo& info : listPorts()) {
        if (normalizedPortName(info.portName) == own) return true;
    }
    return false;
}

bool QextSerialIo::isDisconnected() { return !isOpen() || !isPortPresent(); }

// The first attempt comes before the time check, so a timeout of 0 still tries once unless the job
// is cancelled. The port is asked to open only while the system lists it.
bool QextSerialIo::reopen(int timeoutMs) {
    if (!port_) return false;
    if (port_->isOpen()) port_->closeWithoutFlush();
    QElapsedTimer timer;
    timer.start();
    while (!isCancelled()) {
        if (isPortPresent() && port_->open(QIODevice::ReadWrite)) return true;
        if (timer.elapsed() >= timeoutMs) break;
        QThread::msleep(kReopenPollMs);
    }
    return false;
}

bool QextSerialIo::isCancelled() { return cancelFlag_ != nullptr && cancelFlag_->load(); }

}  // namespace zeq::fw
