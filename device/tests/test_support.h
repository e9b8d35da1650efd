/*
 * Gives the device tests their common tools: a capture of Qt messages, an open port on a simulated
 * glove, and glove parameters filled with predictable data. It also brings the event loop helpers
 * into devtest, so tests need one include.
 */
#pragma once

#include <qttestutil/event_loop.h>
#include <qttestutil/hang_guard.h>

#include <zeq/qextserialport.h>

#include <glovesim/pty_glove.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QStringList>
#include <QThread>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace devtest {

using qttestutil::coreApp;
using qttestutil::kHangMs;
using qttestutil::pumpUntil;
using qttestutil::returnsWithin;

// Collects Qt warnings while alive.
class WarningCapture {
public:
    // Qt takes a plain function as handler, so the texts go into one static list shared by all
    // captures. Clearing it here gives each capture an empty start, but a nested one would wipe
    // the outer one's lines.
    WarningCapture() {
        messages().clear();
        previous_ = qInstallMessageHandler(&WarningCapture::handler);
    }
    ~WarningCapture() { qInstallMessageHandler(previous_); }
    const QStringList& lines() const { return messages(); }

private:
    static QStringList& messages() {
        static QStringList list;
        return list;
    }
    // Records messages of every type, not just warnings, and does not pass them on to the previous
    // handler.
    static void handler(QtMsgType, const QMessageLogContext&, const QString& text) { messages() << text; }
    QtMessageHandler previous_;
};

// A port configured the way the hand worker configures its glove port.
inline std::unique_ptr<QextSerialPort> openGlovePort(const glovesim::PtyGlove& glove) {
    coreApp();
    auto port = std::make_unique<QextSerialPort>(QString::fromStdString(glove.portPath()),
                                                 QextSerialPort::EventDriven);
    port->setBaudRate(static_cast<BaudRateType>(921600));
    port->setDataBits(Data8);
    port->setParity(ParityNone);
    port->setStopBits(OneStopBit);
    port->setFlowControl(FlowOff);
    port->setTimeout(-1);
    // A failed open marks the test failed but does not stop it, so the caller still gets a port
    // object, which is then closed.
    EXPECT_TRUE(port->open(QIODevice::ReadWrite)) << port->errorString().toStdString();
    return port;
}

// A glove whose boards all carry calibration, with distinct serial numbers.
inline glovesim::SimGloveParams calibratedGlove(std::size_t txBytes = 2500) {
    glovesim::SimGloveParams p;
    p.device.mainSerial = {0x0000A1B2, 0xC3, 0xD4};
    p.device.mainCalibFlag = 1;
    p.device.hand = 0;
    for (int c = 0; c < glovesim::kSimNodes; ++c) {
        p.device.nodeSerial[c] = {0x100u + static_cast<unsigned>(c), 0x20, 0x30};
        p.device.nodeCalibFlags[c] = 1;
        p.rx[c].bytes.resize(300 + 10 * static_cast<std::size_t>(c));
        for (std::size_t i = 0; i < p.rx[c].bytes.size(); ++i) {
            // Values wrap at 256 and are shifted by the node index: for i = 20, node 0 gets 260 -
            // 256 = 4 and node 1 gets 5. Lengths differ too (300, 310 and so on), so mixed-up
            // nodes show.
            p.rx[c].bytes[i] = static_cast<std::uint8_t>(i * 13 + static_cast<std::size_t>(c));
        }
    }
    p.txBlob.resize(txBytes);
    for (std::size_t i = 0; i < txBytes; ++i) {
        p.txBlob[i] = static_cast<std::uint8_t>(i * 31 + 7);
    }
    return p;
}

}  // namespace devtest
