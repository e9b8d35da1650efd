// Programs this one starts (the updater, a browser) must not inherit the
// glove's or the tactile glove's open port: a detached child that kept one
// would keep its lock after this process closed the port, and the next
// start of either port would find it "in use".

#include <tactile/serial_session.h>

#include "tactile_test_support.h"

#include <zeq/qextserialport.h>

#include <qttestutil/inherited_descriptors.h>
#include <tactilesim/pty_tactile_glove.h>

#include <QStringList>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using qttestutil::descriptorsOf;
using tactile::SerialSession;
using tactiletest::waitFor;

QString pathOf(const tactilesim::PtyTactileGlove& g) { return QString::fromStdString(g.portPath()); }

TEST(PortInheritance, AStartedProgramHoldsNeitherPortAndBothReopenAfterTheyClose) {
    tactilesim::PtyTactileGlove tactileGlove;
    tactilesim::PtyTactileGlove gloveLine;  // a terminal for the glove's port layer
    ASSERT_TRUE(tactileGlove.start());
    ASSERT_TRUE(gloveLine.start());
    const QString paths[2] = {pathOf(gloveLine), pathOf(tactileGlove)};

    // The simulators may hold the terminal side of their line themselves.
    const std::vector<int> simulators[2] = {descriptorsOf(paths[0]), descriptorsOf(paths[1])};

    auto glovePort = std::make_unique<QextSerialPort>(paths[0], QextSerialPort::EventDriven);
    ASSERT_TRUE(glovePort->open(QIODevice::ReadWrite)) << glovePort->errorString().toStdString();
    SerialSession session;
    session.start(paths[1]);
    ASSERT_TRUE(waitFor([&] { return session.snapshot().frames >= 3; }, 10000))
        << session.snapshot().error.toStdString();
    ASSERT_TRUE(waitFor([&] { return glovePort->bytesAvailable() > 0; }, 10000));

    // While both stream, every descriptor of theirs is close-on-exec.
    QStringList portLines;
    for (int port = 0; port < 2; ++port) {
        QString line;
        ASSERT_TRUE(qttestutil::oneCloseOnExecDescriptor(paths[port], simulators[port], line));
        portLines << line;
    }

    // Started as the updater is: detached, outliving this process's hold.
    qttestutil::DescriptorListingChild child;
    ASSERT_TRUE(child.start());
    const bool listed = child.waitListed();

    glovePort->close();
    glovePort.reset();
    session.stop();

    // Both open again, each with its lock.
    QextSerialPort reopened(paths[0], QextSerialPort::EventDriven);
    EXPECT_TRUE(reopened.open(QIODevice::ReadWrite)) << reopened.errorString().toStdString();
    SerialSession again;
    again.start(paths[1]);
    EXPECT_TRUE(waitFor([&] { return again.snapshot().state == SerialSession::Open; }, 10000))
        << again.snapshot().error.toStdString();
    again.stop();
    reopened.close();
    child.stop();

    ASSERT_TRUE(listed);
    const QStringList held = child.held();
    for (const QString& line : portLines) EXPECT_FALSE(held.contains(line)) << held.join('|').toStdString();
}

}  // namespace
