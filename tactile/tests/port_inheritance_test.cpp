// Programs this one starts (the updater, a browser) must not inherit the
// glove's or the tactile glove's open port: a detached child that kept one
// would keep its lock after this process closed the port, and the next
// start of either port would find it "in use".

#include <tactile/serial_session.h>

#include "tactile_test_support.h"

#include <zeq/qextserialport.h>

#include <tactilesim/pty_tactile_glove.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace {

using tactile::SerialSession;
using tactiletest::waitFor;

QString pathOf(const tactilesim::PtyTactileGlove& g) { return QString::fromStdString(g.portPath()); }

// This process's descriptors that name the device at `path`.
std::vector<int> descriptorsOf(const QString& path) {
    const QString device = QFileInfo(path).canonicalFilePath();
    std::vector<int> fds;
    const QDir fdDir(QStringLiteral("/proc/self/fd"));
    for (const QString& name : fdDir.entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot)) {
        if (QFileInfo(fdDir.filePath(name)).symLinkTarget() == device) fds.push_back(name.toInt());
    }
    return fds;
}

// The open flags the kernel reports for one of this process's descriptors.
long fdFlags(int fd) {
    QFile info(QStringLiteral("/proc/self/fdinfo/%1").arg(fd));
    if (!info.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : info.readAll().split('\n')) {
        if (line.startsWith("flags:")) return std::strtol(line.mid(6).trimmed().constData(), nullptr, 8);
    }
    return -1;
}

TEST(PortInheritance, AStartedProgramHoldsNeitherPortAndBothReopenAfterTheyClose) {
    tactilesim::PtyTactileGlove tactileGlove;
    tactilesim::PtyTactileGlove gloveLine;  // a terminal for the glove's port layer
    ASSERT_TRUE(tactileGlove.start());
    ASSERT_TRUE(gloveLine.start());

    // The simulators may hold the terminal side of their line themselves.
    const std::vector<int> simulators[2] = {descriptorsOf(pathOf(gloveLine)), descriptorsOf(pathOf(tactileGlove))};

    auto glovePort = std::make_unique<QextSerialPort>(pathOf(gloveLine), QextSerialPort::EventDriven);
    ASSERT_TRUE(glovePort->open(QIODevice::ReadWrite)) << glovePort->errorString().toStdString();
    SerialSession session;
    session.start(pathOf(tactileGlove));
    ASSERT_TRUE(waitFor([&] { return session.snapshot().frames >= 3; }, 10000))
        << session.snapshot().error.toStdString();
    ASSERT_TRUE(waitFor([&] { return glovePort->bytesAvailable() > 0; }, 10000));

    // While both stream, every descriptor of theirs is close-on-exec.
    QStringList portLines;  // "fd device", as the child lists its own
    for (int port = 0; port < 2; ++port) {
        const QString path = port == 0 ? pathOf(gloveLine) : pathOf(tactileGlove);
        SCOPED_TRACE(path.toStdString());
        std::vector<int> fds;
        for (int fd : descriptorsOf(path)) {
            if (std::find(simulators[port].begin(), simulators[port].end(), fd) == simulators[port].end())
                fds.push_back(fd);
        }
        ASSERT_EQ(fds.size(), 1u);
        portLines << QStringLiteral("%1 %2").arg(fds.front()).arg(QFileInfo(path).canonicalFilePath());
        const long flags = fdFlags(fds.front());
        ASSERT_GE(flags, 0);
        EXPECT_NE(flags & O_CLOEXEC, 0) << std::oct << flags;
    }

    // Started as the updater is: detached, outliving this process's hold.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString listing = dir.filePath(QStringLiteral("fds"));
    QProcess child;
    child.setProgram(QStringLiteral("/bin/sh"));
    child.setArguments({QStringLiteral("-c"),
                        QStringLiteral("for f in /proc/$$/fd/*; do echo \"${f##*/} $(readlink \"$f\")\"; done > \"$1.tmp\"; "
                                       "mv \"$1.tmp\" \"$1\"; exec sleep 120"),
                        QStringLiteral("sh"), listing});
    qint64 pid = 0;
    ASSERT_TRUE(child.startDetached(&pid));
    ASSERT_GT(pid, 0);
    const bool listed = waitFor([&] { return QFileInfo::exists(listing); }, 10000);

    glovePort->close();
    glovePort.reset();
    session.stop();

    // Both open again, each with its lock.
    QextSerialPort reopened(pathOf(gloveLine), QextSerialPort::EventDriven);
    EXPECT_TRUE(reopened.open(QIODevice::ReadWrite)) << reopened.errorString().toStdString();
    SerialSession again;
    again.start(pathOf(tactileGlove));
    EXPECT_TRUE(waitFor([&] { return again.snapshot().state == SerialSession::Open; }, 10000))
        << again.snapshot().error.toStdString();
    again.stop();
    reopened.close();
    ::kill(static_cast<pid_t>(pid), SIGKILL);

    ASSERT_TRUE(listed);
    QFile f(listing);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QStringList held = QString::fromLocal8Bit(f.readAll()).split(QLatin1Char('\n'));
    for (const QString& line : portLines) EXPECT_FALSE(held.contains(line)) << held.join('|').toStdString();
}

}  // namespace
