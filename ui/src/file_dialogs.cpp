#include <zeq/file_dialogs.h>

#include <QDir>
#include <QFileDialog>

namespace zeq {

QString expandHomePath(const QString& path) {
    // "~user" would name another user's home, which we do not look up: such
    // a path stays as typed rather than becoming a folder below our own home.
    if (path == QLatin1String("~")) return QDir::cleanPath(QDir::homePath());
    if (path.startsWith(QLatin1String("~/"))) return QDir::cleanPath(QDir::homePath() + path.mid(1));
    return path;
}

QString execFileDialog(QWidget* parent, int fileMode, const QString& title, const QString& startDir,
                       const QString& nameFilter) {
    if (parent == nullptr) return {};
    QWidget* owner = parent->window() != nullptr ? parent->window() : parent;
    QFileDialog dialog(owner, title);
    dialog.setFileMode(static_cast<QFileDialog::FileMode>(fileMode));
    dialog.setWindowModality(Qt::ApplicationModal);
    dialog.setWindowFlag(Qt::WindowStaysOnTopHint, true);
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    if (fileMode == QFileDialog::Directory) {
        dialog.setOption(QFileDialog::ShowDirsOnly, true);
    } else if (!nameFilter.isEmpty()) {
        dialog.setNameFilter(nameFilter);
    }
    const QString start = expandHomePath(startDir);
    if (!start.isEmpty()) dialog.setDirectory(start);
    owner->raise();
    owner->activateWindow();
    if (dialog.exec() != QDialog::Accepted) return {};
    const QStringList chosen = dialog.selectedFiles();
    return chosen.isEmpty() ? QString() : chosen.first();
}

QString chooseDirectory(QWidget* parent, const QString& title, const QString& startDir) {
    return execFileDialog(parent, QFileDialog::Directory, title, startDir, QString());
}

}  // namespace zeq
