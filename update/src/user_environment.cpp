#include <zeq/user_environment.h>

#include <zeq/runtime_variables.h>

#include <QFile>
#include <QFileInfo>
#include <QList>

#include <unistd.h>

#include <cstdlib>
#include <set>

extern char** environ;

namespace zeq {

namespace {

const QByteArray kRecordPrefix = QByteArrayLiteral("ZEQ_USER_");
const QByteArray kSetPrefix = QByteArrayLiteral("set:");
const QByteArray kUnset = QByteArrayLiteral("unset");

// What the program chose for Qt to read inside the application object's
// constructor: they keep the program's values until it is made.
const char* const kChosenForQt[] = {"QT_QPA_PLATFORM", "QT_IM_MODULE"};
// Folders Qt searches for its plug-ins before those qt.conf names: while
// the application object is made they hold nothing, neither the image's
// nor the user's, so that the program's Qt loads its own plug-ins only and
// what a plug-in starts meanwhile does not look into the image.
const char* const kPluginFolders[] = {"QT_PLUGIN_PATH", "QT_QPA_PLATFORM_PLUGIN_PATH"};
// What an older copy's start-up set without records and its updater passed
// on; none of it was the user's. It set the thread counts to "1" only where
// they were unset or empty: any other count there is the user's own.
const char* const kOlderCopysSettings[] = {"OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS",
                                           "ZEQ_BLAS_PINNED", "QT_QPA_PLATFORM"};

bool inside(const QByteArray& entry, const QByteArray& folder) {
    return !folder.isEmpty() && (entry == folder || entry.startsWith(folder + '/'));
}

QByteArray valueOr(const Environment& env, const QByteArray& name,
                   const QByteArray& otherwise = {}) {
    const auto found = env.find(name);
    return found == env.end() ? otherwise : found->second;
}

bool among(const QByteArray& name, const auto& names) {
    for (const char* listed : names) {
        if (name == listed) return true;
    }
    return false;
}

// Whether `process` holds `name` (one of kOlderCopysSettings) as an older
// copy would have left it.
bool leftByAnOlderCopy(const Environment& process, const QByteArray& name) {
    const auto found = process.find(name);
    if (found == process.end()) return false;
    if (name == "OMP_NUM_THREADS" || name == "OPENBLAS_NUM_THREADS") return found->second == "1";
    return true;
}

QByteArray cleanedSearchPath(const QByteArray& value, const QByteArray& appDir,
                             const QByteArray& exeDir) {
    QByteArrayList kept;
    for (const QByteArray& entry : value.split(':')) {
        if (entry.isEmpty() || inside(entry, appDir) || inside(entry, exeDir)) continue;
        kept.append(entry);
    }
    return kept.join(':');
}

// Makes `name` in the process what it is in `users`.
void giveBackOne(const QByteArray& name, const Environment& users) {
    const auto found = users.find(name);
    if (found == users.end()) {
        ::unsetenv(name.constData());
    } else {
        ::setenv(name.constData(), found->second.constData(), 1);
    }
}

// What the give-back keeps of the start and what it computed then.
struct GiveBack {
    bool begun = false;
    bool done = false;
    QByteArray workingFolder;
    Environment users;
    // Set for the program between the two calls; `users` holds the user's
    // values of them, which the second call gives back.
    std::set<QByteArray> setSince;
};

GiveBack& state() {
    static GiveBack giveBack;
    return giveBack;
}

QByteArray exeDir() {
    return QFile::encodeName(QFileInfo(QStringLiteral("/proc/self/exe")).canonicalPath());
}

Environment toEnvironment(const QProcessEnvironment& process) {
    Environment env;
    for (const QString& key : process.keys())
        env[key.toLocal8Bit()] = process.value(key).toLocal8Bit();
    return env;
}

// `env` as a QProcessEnvironment that holds the process's own bytes for
// every variable `env` did not change.
QProcessEnvironment toProcessEnvironment(const Environment& env) {
    QProcessEnvironment result = QProcessEnvironment::systemEnvironment();
    const Environment process = processEnvironment();
    for (const auto& [name, value] : process) {
        if (env.count(name) == 0) result.remove(QString::fromLocal8Bit(name));
    }
    for (const auto& [name, value] : env) {
        const auto found = process.find(name);
        if (found == process.end() || found->second != value)
            result.insert(QString::fromLocal8Bit(name), QString::fromLocal8Bit(value));
    }
    return result;
}

Environment currentUserEnvironment() {
    const GiveBack& giveBack = state();
    if (giveBack.done) return processEnvironment();
    if (giveBack.begun) return giveBack.users;
    return userEnvironment(processEnvironment(), exeDir());
}

}  // namespace

void setForThisProgram(const char* name, const QByteArray& value) {
    GiveBack& giveBack = state();
    if (giveBack.begun && !giveBack.done) {
        // The user's value is known already, and a record in the process
        // would reach what a library starts meanwhile.
        giveBack.setSince.insert(name);
        qputenv(name, value);
        return;
    }
    const QByteArray record = kRecordPrefix + name;
    if (!qEnvironmentVariableIsSet(record.constData())) {
        qputenv(record.constData(),
                qEnvironmentVariableIsSet(name) ? kSetPrefix + qgetenv(name) : kUnset);
    }
    qputenv(name, value);
}

QString cleanSearchPath(const QString& value, const QString& appDir, const QString& exeDir) {
    return QString::fromLocal8Bit(
        cleanedSearchPath(value.toLocal8Bit(), appDir.toLocal8Bit(), exeDir.toLocal8Bit()));
}

bool hasAnOlderCopysSettings(const Environment& process) {
    return process.count("ZEQ_BLAS_PINNED") != 0 &&
           process.count(kRecordPrefix + "ZEQ_BLAS_PINNED") == 0;
}

void forgetAnOlderCopysSettings() {
    const Environment process = processEnvironment();
    if (!hasAnOlderCopysSettings(process)) return;
    for (const char* name : kOlderCopysSettings) {
        const QByteArray record = kRecordPrefix + name;
        if (process.count(record) != 0 || !leftByAnOlderCopy(process, name)) continue;
        // The older copy chose the platform from the desktop's for this
        // session: it still holds for this run, but not for the user's.
        if (qstrcmp(name, "QT_QPA_PLATFORM") == 0) {
            qputenv(record.constData(), kUnset);
        } else {
            ::unsetenv(name);
        }
    }
}

Environment userEnvironment(const Environment& process, const QByteArray& exeDir) {
    Environment env = process;
    // AppRun records PATH at every start; without that record the
    // environment is an older copy's, which changed the same variables
    // without saying what they were.
    if (process.count(kRecordPrefix + "PATH") == 0) {
        const QByteArray appDir = valueOr(process, "APPDIR");
        for (const char* name : {"PATH", "LD_LIBRARY_PATH"}) {
            env[name] = cleanedSearchPath(valueOr(process, name), appDir, exeDir);
        }
        for (const char* name : {"LD_PRELOAD", "QT_PLUGIN_PATH", "QT_QPA_PLATFORM_PLUGIN_PATH",
                                 "QML2_IMPORT_PATH", "QML_IMPORT_PATH"}) {
            env.erase(name);
        }
    }
    if (hasAnOlderCopysSettings(process)) {
        for (const char* name : kOlderCopysSettings) {
            if (leftByAnOlderCopy(process, name)) env.erase(name);
        }
    }
    for (const auto& [key, record] : process) {
        if (!key.startsWith(kRecordPrefix)) continue;
        env.erase(key);
        const QByteArray name = key.mid(kRecordPrefix.size());
        if (record.startsWith(kSetPrefix)) {
            env[name] = record.mid(kSetPrefix.size());
        } else if (record == kUnset) {
            env.erase(name);
        }
    }
    for (const char* name : kRuntimeVariables) env.erase(name);
    return env;
}

QProcessEnvironment userEnvironment(const QProcessEnvironment& process, const QString& exeDir) {
    QProcessEnvironment result;
    for (const auto& [name, value] : userEnvironment(toEnvironment(process), exeDir.toLocal8Bit()))
        result.insert(QString::fromLocal8Bit(name), QString::fromLocal8Bit(value));
    return result;
}

QProcessEnvironment userEnvironment() {
    if (state().done) return QProcessEnvironment::systemEnvironment();
    return toProcessEnvironment(currentUserEnvironment());
}

QByteArrayList userEnvironmentEntries() {
    QByteArrayList entries;
    for (const auto& [name, value] : currentUserEnvironment()) entries.append(name + '=' + value);
    return entries;
}

Environment processEnvironment() {
    Environment env;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const QByteArray text(*entry);
        const qsizetype equals = text.indexOf('=');
        if (equals <= 0) continue;
        env.emplace(text.left(equals), text.mid(equals + 1));
    }
    return env;
}

void giveBackAllButQt() {
    GiveBack& giveBack = state();
    if (giveBack.begun) return;
    keepRuntimeVariables();
    if (char* folder = ::getcwd(nullptr, 0)) {
        giveBack.workingFolder = folder;
        std::free(folder);
    }
    const Environment process = processEnvironment();
    giveBack.users = userEnvironment(process, exeDir());
    giveBack.begun = true;
    std::set<QByteArray> names;
    for (const auto& [name, value] : process) names.insert(name);
    for (const auto& [name, value] : giveBack.users) names.insert(name);
    for (const QByteArray& name : names) {
        if (among(name, kChosenForQt)) continue;
        if (among(name, kPluginFolders)) {
            ::unsetenv(name.constData());
        } else {
            giveBackOne(name, giveBack.users);
        }
    }
}

void giveBackQt() {
    giveBackAllButQt();
    GiveBack& giveBack = state();
    if (giveBack.done) return;
    std::set<QByteArray> names = giveBack.setSince;
    for (const char* name : kChosenForQt) names.insert(name);
    for (const char* name : kPluginFolders) names.insert(name);
    for (const QByteArray& name : names) giveBackOne(name, giveBack.users);
    giveBack.done = true;
}

QString startFolder() {
    const QString owd = runtimeVariable("OWD");
    if (!owd.isEmpty()) return owd;
    const GiveBack& giveBack = state();
    if (giveBack.begun) return QFile::decodeName(giveBack.workingFolder);
    char* folder = ::getcwd(nullptr, 0);
    const QString current = folder != nullptr ? QFile::decodeName(folder) : QString();
    std::free(folder);
    return current;
}

}  // namespace zeq
