// While two simulated gloves stream through the controller, their ports are
// close-on-exec: a program started then (as the updater is, detached) holds
// neither port.

#include "live_controller_support.h"

#include <zeq/app_controller.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>

#include <algorithm>
#include <vector>

namespace {

using apptest::LogCollector;
using apptest::makePtyGlove;
using apptest::portOf;
using apptest::pumpUntil;
using apptest::ScopedAppEnvironment;
using zeq::AppController;

constexpr int kWaitMs = 30000;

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

long fdFlags(int fd) {
    QFile info(QStringLiteral("/proc/self/fdinfo/%1").arg(fd));
    if (!info.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : info.readAll().split('\n')) {
        if (line.startsWith("flags:")) return std::strtol(line.mid(6).trimmed().constData(), nullptr, 8);
    }
    return -1;
}

TEST(GlovePorts, StreamingPortsAreCloseOnExecAndAStartedProgramHoldsNone) {
    ScopedAppEnvironment env;
    qunsetenv("ZEQ_SKIP_IK");
    auto left = makePtyGlove(0, 71);
    auto right = makePtyGlove(1, 72);
    const QString ports[2] = {portOf(*left), portOf(*right)};
    // The simulators' own ends of their lines.
    const std::vector<int> simulators[2] = {descriptorsOf(ports[0]), descriptorsOf(ports[1])};

    AppController controller;
    LogCollector log(controller);
    ASSERT_TRUE(controller.login(QStringLiteral("tester"), nullptr));
    controller.setHandTopology(1);
    controller.setLeftPort(ports[0]);
    controller.setRightPort(ports[1]);
    controller.startSession();
    ASSERT_TRUE(pumpUntil(
        [&] { return controller.frameBuffers()[0].sequence.load() > 5 && controller.frameBuffers()[1].sequence.load() > 5; },
        kWaitMs))
        << log.lines().join('\n').toStdString();

    QStringList portLines;  // "fd device", as the child lists its own
    for (int p = 0; p < 2; ++p) {
        SCOPED_TRACE(ports[p].toStdString());
        std::vector<int> fds;
        for (int fd : descriptorsOf(ports[p])) {
            if (std::find(simulators[p].begin(), simulators[p].end(), fd) == simulators[p].end()) fds.push_back(fd);
        }
        ASSERT_EQ(fds.size(), 1u);
        const long flags = fdFlags(fds.front());
        ASSERT_GE(flags, 0);
        EXPECT_NE(flags & O_CLOEXEC, 0) << std::oct << flags;
        portLines << QStringLiteral("%1 %2").arg(fds.front()).arg(QFileInfo(ports[p]).canonicalFilePath());
    }

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString listing = dir.filePath(QStringLiteral("fds"));
    QProcess child;
    child.setProgram(QStringLiteral("/bin/sh"));
    child.setArguments({QStringLiteral("-c"),
                        QStringLiteral("for f in /proc/$$/fd/*; do echo \"${f##*/} $(readlink \"$f\")\"; done "
                                       "> \"$1.tmp\"; mv \"$1.tmp\" \"$1\""),
                        QStringLiteral("sh"), listing});
    qint64 pid = 0;
    ASSERT_TRUE(child.startDetached(&pid));
    ASSERT_TRUE(pumpUntil([&] { return QFileInfo::exists(listing); }, kWaitMs));
    QFile f(listing);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QStringList held = QString::fromLocal8Bit(f.readAll()).split(QLatin1Char('\n'));
    for (const QString& line : portLines) EXPECT_FALSE(held.contains(line)) << held.join('|').toStdString();

    controller.stopSession();
}

}  // namespace
