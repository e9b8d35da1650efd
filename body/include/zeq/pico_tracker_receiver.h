#pragma once

// Receiver of the Pico headset's tracker datagrams over UDP. It has no timer
// of its own: its owner drains the socket through readPending on the GUI
// thread.

#include <zeq/body_types.h>
#include <zeq/monotonic_clock.h>

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QString>

#include <cstdint>

class QUdpSocket;

namespace zeq {

// Z-Y-X Euler angles in degrees of a unit quaternion; null outputs are skipped.
void quaternionToEulerDeg(double x, double y, double z, double w, double* roll, double* pitch,
                          double* yaw);

class PicoTrackerReceiver {
public:
    static constexpr int kShortLength = 2294;  // 30 records
    static constexpr int kLongLength = 2446;   // 32 records, with the two controllers
    static constexpr int kRecordFloats = 19;
    static constexpr int kRecordBytes = kRecordFloats * 4;
    static constexpr int kFirstRecordOffset = 10;
    static constexpr int kLeftWristRecord = 20;
    static constexpr int kRightWristRecord = 21;
    // A flood must not hold the GUI thread: the rest waits for the next call.
    static constexpr int kMaxDatagramsPerRead = 64;

    PicoTrackerReceiver();
    ~PicoTrackerReceiver();
    PicoTrackerReceiver(const PicoTrackerReceiver&) = delete;
    PicoTrackerReceiver& operator=(const PicoTrackerReceiver&) = delete;

    // The address start binds to ("0.0.0.0" when never set: the headset is
    // another host). Text that is no address makes start fail.
    void setListenAddress(const QString& address) { listenAddress_ = address; }
    QString listenAddress() const { return listenAddress_; }
    void setMonotonicClock(MonotonicClock clock) { clock_ = std::move(clock); }

    bool start(quint16 port, QString* error);
    void stop();
    QList<TrackerPose> readPending();
    bool parseDatagram(const QByteArray& data);
    bool trackerFrame(PicoTrackerFrame* out) const;
    void controllerState(PicoControllerState* out) const;
    void connectionFlags(quint64* out) const;
    void ensureRows();
    static TrackerPose makeRow(int id);

    bool isListening() const { return listening_; }
    quint16 port() const { return port_; }
    QString lastError() const { return lastError_; }
    const QList<TrackerPose>& rows() const { return rows_; }
    bool hasFrame() const { return hasFrame_; }
    // Wall-clock milliseconds since the epoch, for display only.
    qint64 lastDatagramMs() const { return lastDatagramMs_; }
    // The monotonic clock's milliseconds at the same moment; 0 when none.
    qint64 lastDatagramMonotonicMs() const { return lastDatagramMonotonicMs_; }
    // Accepted since the last stop.
    quint64 receivedCount() const { return receivedCount_; }
    // Accepted since construction; never reset.
    quint64 totalReceivedCount() const { return totalReceivedCount_; }

private:
    bool parse(const char* data, qsizetype length);
    void applyRecords(const char* data, bool longForm);

    QUdpSocket* socket_ = nullptr;
    bool listening_ = false;
    quint16 port_ = 16000;
    QString lastError_;
    QList<TrackerPose> rows_;
    PicoTrackerFrame frame_;
    PicoControllerState controller_;
    quint64 connection_ = 0;
    bool hasFrame_ = false;
    qint64 lastDatagramMs_ = 0;
    quint64 receivedCount_ = 0;

    quint64 totalReceivedCount_ = 0;
    qint64 lastDatagramMonotonicMs_ = 0;
    QString listenAddress_ = QStringLiteral("0.0.0.0");
    // The first accepted sender; others are dropped until stop.
    QHostAddress sender_;
    MonotonicClock clock_ = steadyClock();
    QByteArray buffer_;  // one datagram, reused
};

}  // namespace zeq
