#pragma once

// An X server for one close test alone, which the test may take away under
// the program: the test run's shared one must live on.

#include <qttestutil/event_loop.h>

#include <QProcess>
#include <QString>

namespace apptest {

// Starts Xvfb in `server` with one screen ("WIDTHxHEIGHTx24") on a free
// display and returns that display's number once the server listens; empty
// if it ended or said nothing in time.
inline QString startOwnXvfb(QProcess& server, const QString& screen,
                            const QStringList& more = {}) {
    server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // -displayfd 1: the server prints the display it took once it listens.
    server.start(QStringLiteral("Xvfb"),
                 QStringList{QStringLiteral("-displayfd"), QStringLiteral("1"),
                             QStringLiteral("-screen"), QStringLiteral("0"), screen,
                             QStringLiteral("-nolisten"), QStringLiteral("tcp")} +
                     more);
    if (!qttestutil::pumpUntil(
            [&] { return server.canReadLine() || server.state() == QProcess::NotRunning; },
            qttestutil::kHangMs))
        return {};
    return QString::fromLatin1(server.readLine()).trimmed();
}

}  // namespace apptest
