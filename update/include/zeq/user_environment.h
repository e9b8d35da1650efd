#pragma once

// The environment as the user had it before AppRun and the start-up changed
// it for this program: what every program started outside this one gets
// (the desktop's opener, the updater and the copy it restarts, and whatever
// a library starts on its own, such as the session bus's launcher). Whoever
// changes a variable first records the caller's value in ZEQ_USER_<NAME>:
// "set:<value>" (maybe empty) or "unset". The start-up gives the process
// itself back to the user's values once what needed the changed ones has
// read them, so that every route out of it starts with the user's.

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>

#include <map>

namespace zeq {

// Names and values as bytes: a value need not be text in any encoding.
using Environment = std::map<QByteArray, QByteArray>;

// Sets `name` in the process environment for this program, recording first
// the value it had (or that it had none) as the user's. A record already
// there stays: it holds the older value. Between the two give-back calls
// the user's value is kept with the give-back instead, not in the process.
void setForThisProgram(const char* name, const QByteArray& value);

// A ":"-separated search path without empty entries and without entries
// inside `appDir` (when not empty) or `exeDir`; the order of the rest kept.
QString cleanSearchPath(const QString& value, const QString& appDir, const QString& exeDir);

// Whether `process` carries the thread settings of an older copy's start-up,
// which set them without records and whose updater passed them on to the
// copy it restarted: ZEQ_BLAS_PINNED without its record (the program's own
// mark, not a setting of the user's). The start-up forgets them before it
// sets its own: the mark and the thread counts of "1" go, so that it pins
// again, while any other count, which the older copy left as the user had
// it, stays; the platform, a choice for this session, stays for this run,
// recorded as unset for the user's.
bool hasAnOlderCopysSettings(const Environment& process);
void forgetAnOlderCopysSettings();

// `process` with each recorded variable back at the user's value, the
// records and the AppImage runtime's APPIMAGE, APPDIR, ARGV0 and OWD removed.
// A copy whose AppRun recorded nothing (an older one, or a build started
// directly): PATH and LD_LIBRARY_PATH lose the entries inside APPDIR and
// `exeDir` (both set, maybe empty), and the variables of Qt's plug-in and
// the loader's preload search go, so nothing started loads this program's
// libraries or plug-ins. An older copy's unrecorded mark, thread counts of
// "1" and platform were never the user's.
Environment userEnvironment(const Environment& process, const QByteArray& exeDir);
QProcessEnvironment userEnvironment(const QProcessEnvironment& process, const QString& exeDir);

// The same for this process, whose executable lies in /proc/self/exe's
// folder: computed from its environment until the start-up has given it
// back, the process's own environment once it has.
QProcessEnvironment userEnvironment();
// As "NAME=value" entries, for a start through exec or posix_spawn.
QByteArrayList userEnvironmentEntries();

// The process's environment as it is now.
Environment processEnvironment();

// Gives the process environment back to the user's values, the first call
// everything but what the program chose for Qt to read when the
// application object is made (QT_QPA_PLATFORM, QT_IM_MODULE, which keep
// the program's values) and Qt's plug-in folders (QT_PLUGIN_PATH,
// QT_QPA_PLATFORM_PLUGIN_PATH, unset meanwhile: Qt searches them before
// qt.conf's); the records go. The second call gives back those four and
// what was set for the program in between. Before the first, the runtime's
// variables are kept for runtimeVariable().
void giveBackAllButQt();
void giveBackQt();

// The folder the user started the program from: the runtime's OWD, else the
// program's working folder when it started.
QString startFolder();

}  // namespace zeq
