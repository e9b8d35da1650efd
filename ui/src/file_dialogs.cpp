#include <zeq/file_dialogs.h>

#include <QDir>
#include <QFileDialog>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QMimeDatabase>

namespace zeq {

namespace {

// Icons and type names from what a directory listing already knows (the
// entry's kind and its name), never from the entry's contents. Qt's own
// provider guesses a file's type by reading it, and reading a FIFO without a
// writer, or a file such as /proc/kmsg, never returns: the dialog, and the
// window under it, would freeze.
class NameOnlyIconProvider final : public QFileIconProvider {
public:
    using QFileIconProvider::icon;

    QIcon icon(const QFileInfo& info) const override {
        if (info.isRoot()) return icon(Drive);
        return icon(info.isDir() ? Folder : File);
    }
    QString type(const QFileInfo& info) const override {
        if (!info.isFile() || info.isRoot()) return QFileIconProvider::type(info);
        const QMimeType mime = QMimeDatabase().mimeTypeForFile(info, QMimeDatabase::MatchExtension);
        return mime.comment().isEmpty() ? mime.name() : mime.comment();
    }
};

}  // namespace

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
    // Declared first: the dialog's listing thread uses it until the dialog is gone.
    NameOnlyIconProvider icons;
    QFileDialog dialog(owner, title);
    // The widget dialog first: where the platform theme offers a native
    // dialog, the widgets (and the model that holds the provider) exist only
    // from this call on, and a provider set earlier is dropped.
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    dialog.setIconProvider(&icons);
    dialog.setFileMode(static_cast<QFileDialog::FileMode>(fileMode));
    dialog.setWindowModality(Qt::ApplicationModal);
    dialog.setWindowFlag(Qt::WindowStaysOnTopHint, true);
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
