#pragma once

// The simulated Pico headset on the network: sends the scripted body as UDP
// datagrams at about 90 Hz from a chosen local address, optionally broken
// (bad CRC, wrong length) or in floods. Runs on its owner's event loop.

#include <picosim/pico_truth.h>

#include <QElapsedTimer>
#include <QHostAddress>
#include <QObject>
#include <QString>

#include <functional>

class QTimer;
class QUdpSocket;

namespace picosim {

class PicoSender : public QObject {
    Q_OBJECT

public:
    enum class Fault { None, BadCrc, WrongLength };

    struct Options {
        QHostAddress bindAddress = QHostAddress(QHostAddress::LocalHost);
        QHostAddress target = QHostAddress(QHostAddress::LocalHost);
        quint16 port = 16000;
        int rateHz = 90;
        int datagramsPerTick = 1;  // above 1: a flood
        Fault fault = Fault::None;
        DatagramOptions datagram;
        std::function<BodyTruth(double tSeconds)> script = [](double t) { return scriptedTruth(t, 1.0); };
    };

    explicit PicoSender(Options options, QObject* parent = nullptr);
    ~PicoSender() override;

    bool start(QString* error);
    void stop();
    quint64 sentCount() const { return sent_; }
    // The truth of the newest datagram sent.
    const BodyTruth& lastTruth() const { return lastTruth_; }
    // Steady-clock milliseconds of the first datagram sent, -1 before.
    qint64 firstSendMs() const { return firstSendMs_; }

    QByteArray datagramFor(const BodyTruth& truth);

signals:
    void datagramSent(quint64 count);

private:
    void tick();

    Options options_;
    QUdpSocket* socket_ = nullptr;
    QTimer* timer_ = nullptr;
    QElapsedTimer clock_;
    quint64 sent_ = 0;
    std::int32_t sequence_ = 0;
    qint64 firstSendMs_ = -1;
    BodyTruth lastTruth_;
};

}  // namespace picosim
