#include <zeq/user_environment.h>

#include <QFileInfo>
#include <QStringList>

namespace zeq {

namespace {

const QString kRecordPrefix = QStringLiteral("ZEQ_USER_");
const QString kSetPrefix = QStringLiteral("set:");
const QString kUnset = QStringLiteral("unset");

bool inside(const QString& entry, const QString& folder) {
    return !folder.isEmpty() && (entry == folder || entry.startsWith(folder + QLatin1Char('/')));
}

}  // namespace

void setForThisProgram(const char* name, const QByteArray& value) {
    const QByteArray record = kRecordPrefix.toLatin1() + name;
    if (!qEnvironmentVariableIsSet(record.constData())) {
        qputenv(record.constData(), qEnvironmentVariableIsSet(name)
                                        ? kSetPrefix.toLatin1() + qgetenv(name)
                                        : kUnset.toLatin1());
    }
    qputenv(name, value);
}

QString cleanSearchPath(const QString& value, const QString& appDir, const QString& exeDir) {
    QStringList kept;
    for (const QString& entry : value.split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
        if (inside(entry, appDir) || inside(entry, exeDir)) continue;
        kept.append(entry);
    }
    return kept.join(QLatin1Char(':'));
}

QProcessEnvironment userEnvironment(const QProcessEnvironment& process, const QString& exeDir) {
    QProcessEnvironment env = process;
    // AppRun records PATH at every start; without that record the
    // environment is an older copy's, which changed the same variables
    // without saying what they were.
    if (!process.contains(kRecordPrefix + QStringLiteral("PATH"))) {
        const QString appDir = process.value(QStringLiteral("APPDIR"));
        for (const QString& name : {QStringLiteral("PATH"), QStringLiteral("LD_LIBRARY_PATH")}) {
            env.insert(name, cleanSearchPath(process.value(name), appDir, exeDir));
        }
        for (const char* name : {"LD_PRELOAD", "QT_PLUGIN_PATH", "QT_QPA_PLATFORM_PLUGIN_PATH",
                                 "QML2_IMPORT_PATH", "QML_IMPORT_PATH"}) {
            env.remove(QString::fromLatin1(name));
        }
    }
    for (const QString& key : process.keys()) {
        if (!key.startsWith(kRecordPrefix)) continue;
        env.remove(key);
        const QString name = key.mid(kRecordPrefix.size());
        const QString record = process.value(key);
        if (record.startsWith(kSetPrefix)) {
            env.insert(name, record.mid(kSetPrefix.size()));
        } else if (record == kUnset) {
            env.remove(name);
        }
    }
    for (const char* name : {"APPIMAGE", "APPDIR", "ARGV0", "OWD"})
        env.remove(QString::fromLatin1(name));
    return env;
}

QProcessEnvironment userEnvironment() {
    return userEnvironment(QProcessEnvironment::systemEnvironment(),
                           QFileInfo(QStringLiteral("/proc/self/exe")).canonicalPath());
}

}  // namespace zeq
