#pragma once

// Pieces of the installation that need no running application: the
// environment the updater script starts in and the script text itself.

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>

namespace zeq {

// A ":"-separated search path without empty entries and without entries
// inside `appDir` (when not empty) or `exeDir`; the order of the rest kept.
QString cleanSearchPath(const QString& value, const QString& appDir, const QString& exeDir);

// The updater's environment: the application's, with PATH and
// LD_LIBRARY_PATH cleaned of the AppImage's own folders (both set, maybe
// empty) and the variables of the AppImage runtime and of Qt's plug-in
// search removed, so the restarted program loads nothing of the old one.
QProcessEnvironment updaterEnvironment(const QProcessEnvironment& app, const QString& exeDir);

// The script with CR LF line ends made LF: a CR would end up in every
// command word under /bin/sh.
QByteArray unixLineEnds(const QByteArray& script);

}  // namespace zeq
