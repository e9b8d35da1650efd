#pragma once

// The environment as the user had it before AppRun and the start-up changed
// it for this program: what every program started outside this one gets
// (the desktop's opener, the updater and the copy it restarts). Whoever
// changes a variable first records the caller's value in ZEQ_USER_<NAME>:
// "set:<value>" (maybe empty) or "unset".

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>

namespace zeq {

// Sets `name` in the process environment for this program, recording first
// the value it had (or that it had none) as the user's. A record already
// there stays: it holds the older value.
void setForThisProgram(const char* name, const QByteArray& value);

// A ":"-separated search path without empty entries and without entries
// inside `appDir` (when not empty) or `exeDir`; the order of the rest kept.
QString cleanSearchPath(const QString& value, const QString& appDir, const QString& exeDir);

// `process` with each recorded variable back at the user's value, the
// records and the AppImage runtime's APPIMAGE, APPDIR, ARGV0 and OWD removed.
// A copy whose AppRun recorded nothing (an older one, or a build started
// directly): PATH and LD_LIBRARY_PATH lose the entries inside APPDIR and
// `exeDir` (both set, maybe empty), and the variables of Qt's plug-in and
// the loader's preload search go, so nothing started loads this program's
// libraries or plug-ins.
QProcessEnvironment userEnvironment(const QProcessEnvironment& process, const QString& exeDir);

// The same for this process, whose executable lies in /proc/self/exe's
// folder.
QProcessEnvironment userEnvironment();

}  // namespace zeq
