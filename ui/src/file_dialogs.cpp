#include <zeq/file_dialogs.h>

#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QLocale>
#include <QMimeDatabase>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTreeView>

#include <algorithm>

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
    // Qt's catalogue of Chinese texts lacks the provider's own names for a
    // folder and a drive, which would stay English in a Chinese dialog.
    QString type(const QFileInfo& info) const override {
        if (info.isRoot()) return QStringLiteral("驱动器");
        if (info.isDir()) return QStringLiteral("文件夹");
        if (!info.isFile()) return QFileIconProvider::type(info);
        const QMimeType mime = QMimeDatabase().mimeTypeForFile(info, QMimeDatabase::MatchExtension);
        return mime.comment().isEmpty() ? mime.name() : mime.comment();
    }
};

// The file model's columns of names and of modification times.
constexpr int kNameColumn = 0;
constexpr int kDateColumn = 3;

QLocale chineseLocale() { return QLocale(QLocale::Chinese, QLocale::China); }

// The file model writes a modification time in the system's locale, which
// on a desktop left at C reads "24 Dec 2026 21:09:14": in this Chinese
// interface the times read as the Chinese short form, "2026/12/24 21:09".
// Drawn so by the view rather than changed in a model: the dialog's own
// wiring of its model stays as Qt made it.
class ChineseDateDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
        QStyledItemDelegate::initStyleOption(option, index);
        if (const auto* files = qobject_cast<const QFileSystemModel*>(index.model())) {
            const QDateTime modified = files->lastModified(index);
            option->text = modified.isValid() ? chineseLocale().toString(modified, QLocale::ShortFormat) : QString();
        }
    }
};

// The dialog sizes its time column for an American time: the widest
// Chinese time must fit whole, with the margins a cell keeps around its
// text. The names take what the view has left beside the other columns, so
// that no column lies beyond the view's edge.
void fitDetailColumns(QFileDialog& dialog) {
    auto* tree = dialog.findChild<QTreeView*>();
    if (tree == nullptr) return;
    tree->setItemDelegateForColumn(kDateColumn, new ChineseDateDelegate(tree));
    const QString widest = chineseLocale().toString(QDateTime(QDate(2000, 12, 28), QTime(20, 8)), QLocale::ShortFormat);
    const int margin = tree->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, tree) + 1;
    // A few pixels more than the text and its margins: fonts differ in how
    // far a glyph reaches past its advance.
    const int needed = tree->fontMetrics().horizontalAdvance(widest) + 2 * margin + 8;
    QHeaderView* header = tree->header();
    header->resizeSection(kDateColumn, std::max(header->sectionSize(kDateColumn), needed));
    header->setSectionResizeMode(kNameColumn, QHeaderView::Stretch);
}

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
    fitDetailColumns(dialog);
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
