/*
 * Sends a scripted body over UDP from a timer on the owner's event loop. Starting binds a socket,
 * then starts the clock and the timer; each tick evaluates the script at the elapsed time, builds
 * one datagram from the result and writes it once or several times. Stopping deletes timer and
 * socket, and starting does that first, so a running sender can be restarted.
 */
#include <picosim/pico_sender.h>

#include <QTimer>
#include <QUdpSocket>

#include <algorithm>
#include <chrono>

namespace picosim {

PicoSender::PicoSender(Options options, QObject* parent) : QObject(parent), options_(std::move(options)) {}

PicoSender::~PicoSender() { stop(); }

bool PicoSender::start(QString* error) {
    stop();
    socket_ = new QUdpSocket(this);
    if (!socket_->bind(options_.bindAddress, 0)) {
        if (error) *error = socket_->errorString();
        delete socket_;
        socket_ = nullptr;
        return false;
    }
    timer_ = new QTimer(this);
    timer_->setTimerType(Qt::PreciseTimer);
    connect(timer_, &QTimer::timeout, this, &PicoSender::tick);
    clock_.start();
    // Whole milliseconds: 90 Hz gives 11 ms, so nearly 91 ticks a second, and rates above 1000
    // give a 0 ms interval.
    timer_->start(1000 / std::max(1, options_.rateHz));
    tick();
    return true;
}

void PicoSender::stop() {
    delete timer_;
    timer_ = nullptr;
    delete socket_;
    socket_ = nullptr;
}

QByteArray PicoSender::datagramFor(const BodyTruth& truth) {
    DatagramOptions o = options_.datagram;
    // The number advances per built datagram, so the copies of a flood share one.
    o.sequence = sequence_++;
    QByteArray d = makeDatagram(truth, o);
    // Faults go in after the datagram is sealed; otherwise the CRC would be computed over them.
    switch (options_.fault) {
    case Fault::None: break;
    case Fault::BadCrc: breakCrc(d); break;
    case Fault::WrongLength: d.append('\0'); break;
    }
    return d;
}

void PicoSender::tick() {
    if (!socket_) return;
    const double t = double(clock_.nsecsElapsed()) / 1e9;
    lastTruth_ = options_.script(t);
    const QByteArray d = datagramFor(lastTruth_);
    for (int n = 0; n < std::max(1, options_.datagramsPerTick); ++n) {
        // A failed or partial write is skipped and not counted.
        if (socket_->writeDatagram(d, options_.target, options_.port) != d.size()) continue;
        if (firstSendMs_ < 0) {
            firstSendMs_ = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
        }
        ++sent_;
    }
    emit datagramSent(sent_);
}

}  // namespace picosim
