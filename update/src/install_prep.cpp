#include "install_prep.h"

#include <QStringList>

namespace zeq {

namespace {

bool inside(const QString& entry, const QString& folder) {
    return !folder.isEmpty() && (entry == folder || entry.startsWith(folder + QLatin1Char('/')));
}

}  // namespace

QString cleanSearchPath(const QString& value, const QString& appDir, const QString& exeDir) {
    QStringList kept;
    for (const QString& entry : value.split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
        if (inside(entry, appDir) || inside(entry, exeDir)) continue;
        kept.append(entry);
    }
    return kept.join(QLatin1Char(':'));
}

QProcessEnvironment updaterEnvironment(const QProcessEnvironment& app, const QString& exeDir) {
    QProcessEnvironment env = app;
    const QString appDir = app.value(QStringLiteral("APPDIR"));
    for (const QString& name : {QStringLiteral("PATH"), QStringLiteral("LD_LIBRARY_PATH")}) {
        env.insert(name, cleanSearchPath(app.value(name), appDir, exeDir));
    }
    for (const char* name : {"APPIMAGE", "APPDIR", "ARGV0", "OWD", "LD_PRELOAD", "QT_PLUGIN_PATH",
                             "QT_QPA_PLATFORM_PLUGIN_PATH", "QML2_IMPORT_PATH", "QML_IMPORT_PATH"}) {
        env.remove(QString::fromLatin1(name));
    }
    return env;
}

QByteArray unixLineEnds(const QByteArray& script) {
    QByteArray text = script;
    text.replace("\r\n", "\n");
    return text;
}

}  // namespace zeq
