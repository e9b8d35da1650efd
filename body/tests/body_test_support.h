#pragma once

// Shared pieces of the body tests: the Qt application the sockets need, an
// event pump, free loopback ports, a clock the test moves by hand, and
// settings kept in a temporary folder.

#include <qttestutil/event_loop.h>
#include <qttestutil/hang_guard.h>

#include <picosim/pico_truth.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace bodytest {

using qttestutil::coreApp;
using qttestutil::pumpUntil;
using qttestutil::pumpFor;

// A loopback port nobody holds at the moment of the call.
inline quint16 freePort() {
    coreApp();
    QUdpSocket probe;
    probe.bind(QHostAddress::LocalHost, 0);
    return probe.localPort();
}

struct ManualClock {
    qint64 nowMs = 1'000'000;
    std::function<qint64()> fn() {
        return [this] { return nowMs; };
    }
};

// QSettings of the test process live in a temporary folder; the Pico
// receiver listens on loopback only.
class SettingsScope {
public:
    SettingsScope() {
        coreApp();
        for (auto format : {QSettings::NativeFormat, QSettings::IniFormat}) {
            QSettings::setPath(format, QSettings::UserScope, dir_.path());
            QSettings::setPath(format, QSettings::SystemScope, dir_.path() + QStringLiteral("/system"));
        }
        QSettings().setValue(QStringLiteral("pico/listen_address"), QStringLiteral("127.0.0.1"));
    }

private:
    QTemporaryDir dir_;
};

// Sends raw bytes from a loopback address.
class RawSender {
public:
    explicit RawSender(const QHostAddress& from = QHostAddress(QHostAddress::LocalHost)) {
        coreApp();
        socket_.bind(from, 0);
    }
    bool send(const QByteArray& d, quint16 port) {
        return socket_.writeDatagram(d, QHostAddress(QHostAddress::LocalHost), port) == d.size();
    }

private:
    QUdpSocket socket_;
};

inline QByteArray validDatagram(bool longForm = false, const picosim::BodyTruth& truth = picosim::restingTruth()) {
    picosim::DatagramOptions o;
    o.longForm = longForm;
    return picosim::makeDatagram(truth, o);
}

}  // namespace bodytest
