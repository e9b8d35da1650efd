#pragma once

// What a program this process starts inherits of its open ports. A detached
// child (the updater, a browser) that kept a port's descriptor would hold the
// line, and its lock, after this process closed it. These find the one
// descriptor this process holds on a port, and start a child as the updater
// is started that lists every descriptor it was handed.

#include <qttestutil/event_loop.h>
#include <qttestutil/hang_guard.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace qttestutil {

// This process's descriptors that name the device at `path`, leaving out
// `others` (a simulator's own end of its line).
inline std::vector<int> descriptorsOf(const QString& path, const std::vector<int>& others = {}) {
    const QString device = QFileInfo(path).canonicalFilePath();
    std::vector<int> fds;
    const QDir fdDir(QStringLiteral("/proc/self/fd"));
    for (const QString& name : fdDir.entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot)) {
        const int fd = name.toInt();
        if (QFileInfo(fdDir.filePath(name)).symLinkTarget() == device &&
            std::find(others.begin(), others.end(), fd) == others.end())
            fds.push_back(fd);
    }
    return fds;
}

// The open flags the kernel reports for one of this process's descriptors;
// -1 when it has none.
inline long descriptorFlags(int fd) {
    QFile info(QStringLiteral("/proc/self/fdinfo/%1").arg(fd));
    if (!info.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : info.readAll().split('\n')) {
        if (line.startsWith("flags:")) return std::strtol(line.mid(6).trimmed().constData(), nullptr, 8);
    }
    return -1;
}

// Succeeds when this process holds exactly one descriptor on `path` besides
// `others` and it is close-on-exec; `line` is then that descriptor as a
// DescriptorListingChild lists it.
inline ::testing::AssertionResult oneCloseOnExecDescriptor(const QString& path, const std::vector<int>& others,
                                                         QString& line) {
    const std::vector<int> fds = descriptorsOf(path, others);
    if (fds.size() != 1u)
        return ::testing::AssertionFailure() << fds.size() << " descriptors on " << path.toStdString();
    const long flags = descriptorFlags(fds.front());
    if (flags < 0 || (flags & O_CLOEXEC) == 0)
        return ::testing::AssertionFailure() << "descriptor " << fds.front() << " on " << path.toStdString()
                                             << " has flags " << std::oct << flags;
    line = QStringLiteral("%1 %2").arg(fds.front()).arg(QFileInfo(path).canonicalFilePath());
    return ::testing::AssertionSuccess();
}

// A shell started detached, as the updater is, that writes one "fd target"
// line for each descriptor it was handed and then stays (holding them) until
// this object ends it.
class DescriptorListingChild {
public:
    DescriptorListingChild() : listing_(dir_.filePath(QStringLiteral("fds"))) {}
    ~DescriptorListingChild() { stop(); }
    DescriptorListingChild(const DescriptorListingChild&) = delete;
    DescriptorListingChild& operator=(const DescriptorListingChild&) = delete;

    bool start() {
        if (!dir_.isValid()) return false;
        QProcess child;
        child.setProgram(QStringLiteral("/bin/sh"));
        child.setArguments({QStringLiteral("-c"),
                            QStringLiteral("for f in /proc/$$/fd/*; do echo \"${f##*/} $(readlink \"$f\")\"; done "
                                           "> \"$1.tmp\"; mv \"$1.tmp\" \"$1\"; exec sleep 120"),
                            QStringLiteral("sh"), listing_});
        qint64 pid = 0;
        if (!child.startDetached(&pid) || pid <= 0) return false;
        // Held by a pidfd: a detached child is waited for by another, and
        // once it has ended its pid may be another program's by the time
        // this ends it.
        // (By the system call: glibc 2.36's header leaves out extern "C".)
        pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0u));
        return pidfd_ >= 0;
    }

    // Waits for the listing; false when it never came.
    bool waitListed() {
        return pumpUntil([&] { return QFileInfo::exists(listing_); }, kHangMs);
    }

    // The lines it wrote, empty before it has.
    QStringList held() const {
        QFile f(listing_);
        if (!f.open(QIODevice::ReadOnly)) return {};
        return QString::fromLocal8Bit(f.readAll()).split(QLatin1Char('\n'));
    }

    void stop() {
        if (pidfd_ < 0) return;
        ::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0u);
        ::close(pidfd_);
        pidfd_ = -1;
    }

private:
    QTemporaryDir dir_;
    QString listing_;
    int pidfd_ = -1;
};

}  // namespace qttestutil
