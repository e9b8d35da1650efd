#include "zeq/user_dirs.h"

#include "zeq/data_paths.h"

#include <QDir>
#include <QFileInfo>

namespace zeq {
namespace {

QString absoluteClean(const QString& path) {
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

void setError(QString* error, const QString& message) {
    if (error) {
        *error = message;
    }
}

// The user's folder, absolute, when it stays inside the users folder; empty
// otherwise. A valid name cannot climb out by itself, but a symbolic link in
// the user's place would lead creation and recursive removal to whatever it
// points at, so a link there is refused as well.
QString userDirInside(const QString& name, QString* error) {
    const QString users = absoluteClean(usersDir());
    const QString target = absoluteClean(QDir(users).filePath(name));
    const QString prefix = users.endsWith(QLatin1Char('/')) ? users : users + QLatin1Char('/');
    if (target == users || !target.startsWith(prefix, Qt::CaseSensitive) ||
        QFileInfo(target).isSymLink()) {
        setError(error, QStringLiteral("非法用户路径"));
        return {};
    }
    return target;
}

}  // namespace

bool createUserDir(const QString& name, QString* error) {
    if (!validateUserName(name, error)) {
        return false;
    }
    const QString dir = userDirInside(name, error);
    if (dir.isEmpty()) {
        return false;
    }
    if (!QDir().mkpath(dir)) {
        setError(error, QStringLiteral("无法创建用户目录: %1").arg(dir));
        return false;
    }
    return true;
}

bool removeUserDir(const QString& name, QString* error) {
    if (!validateUserName(name, error)) {
        return false;
    }
    const QString dir = userDirInside(name, error);
    if (dir.isEmpty()) {
        return false;
    }
    if (QFileInfo(dir).isDir() && !QDir(dir).removeRecursively()) {
        setError(error, QStringLiteral("无法删除用户目录: %1").arg(dir));
        return false;
    }
    return true;
}

}  // namespace zeq
