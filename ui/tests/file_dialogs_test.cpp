// The program's file and folder dialogs list a folder from its entries'
// names and kinds alone. They never open an entry to guess its type, so an
// entry whose reading never returns (a FIFO without a writer, /proc/kmsg
// for root) cannot freeze them or the window under them.

#include "ui_test_support.h"

#include <zeq/file_dialogs.h>
#include <zeq/qt_translations.h>

#include <qttestutil/hang_guard.h>

#include <QAbstractFileIconProvider>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QLineEdit>
#include <QListView>
#include <QLocale>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTranslator>
#include <QTreeView>
#include <QTest>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace uitest {
namespace {

// Which entries of one folder were opened or read, as the kernel saw it.
class OpenWatch {
public:
    explicit OpenWatch(const QString& folder) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ >= 0) inotify_add_watch(fd_, QFile::encodeName(folder).constData(), IN_OPEN | IN_ACCESS);
    }
    ~OpenWatch() {
        if (fd_ >= 0) ::close(fd_);
    }
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;

    bool valid() const { return fd_ >= 0; }

    // The entries touched since the last call; reading the folder's own
    // listing is not an entry.
    QStringList touched() {
        QStringList names;
        alignas(inotify_event) char buffer[4096];
        ssize_t n = 0;
        while ((n = ::read(fd_, buffer, sizeof buffer)) > 0) {
            for (char* at = buffer; at < buffer + n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                const QString name = event->len > 0 ? QFile::decodeName(event->name) : QString();
                if (!name.isEmpty() && !names.contains(name)) names.append(name);
                at += sizeof(inotify_event) + event->len;
            }
        }
        return names;
    }

private:
    int fd_;
};

// Lets every reader that waits on the FIFO go: each one sees the end of
// the stream at once.
void releaseFifoReaders(const QString& fifo) {
    for (int round = 0; round < 100; ++round) {
        const int fd = ::open(QFile::encodeName(fifo).constData(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
        ::usleep(10000);
    }
}

bool samePath(const QString& a, const QString& b) {
    return QFileInfo(a).canonicalFilePath() == QFileInfo(b).canonicalFilePath();
}

bool listShows(QFileDialog* dialog, const QString& name) {
    auto* list = dialog->findChild<QListView*>(QStringLiteral("listView"));
    if (list == nullptr || list->model() == nullptr) return false;
    const QModelIndex root = list->rootIndex();
    for (int row = 0; row < list->model()->rowCount(root); ++row) {
        if (list->model()->index(row, 0, root).data().toString() == name) return true;
    }
    return false;
}

// The text a view's delegate draws in a cell.
struct ShownText : QStyledItemDelegate {
    static QString of(QAbstractItemView* view, const QModelIndex& index) {
        auto* delegate = qobject_cast<QStyledItemDelegate*>(view->itemDelegateForIndex(index));
        if (delegate == nullptr) return index.data().toString();
        QStyleOptionViewItem option;
        (delegate->*(&ShownText::initStyleOption))(&option, index);
        return option.text;
    }
};

class FileDialogsTest : public UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        ASSERT_TRUE(top_.isValid());
        box_ = top_.filePath(QStringLiteral("box"));
        ASSERT_TRUE(QDir().mkpath(box_ + QStringLiteral("/inner")));
        // A name that says nothing of the contents: only reading it would
        // tell its type.
        QFile plain(box_ + QStringLiteral("/kmsg"));
        ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
        plain.write("<6>a kernel line\n");
        plain.close();
        // The same file where no dialog looks, to ask a dialog's icon
        // provider about.
        aside_ = top_.filePath(QStringLiteral("aside"));
        ASSERT_TRUE(QDir().mkpath(aside_));
        ASSERT_TRUE(QFile::copy(box_ + QStringLiteral("/kmsg"), aside_ + QStringLiteral("/kmsg")));
        fifo_ = box_ + QStringLiteral("/pipe");
        ASSERT_EQ(::mkfifo(QFile::encodeName(fifo_).constData(), 0600), 0);
    }

    QTemporaryDir top_;
    QString box_;
    QString aside_;
    QString fifo_;
};

TEST_F(FileDialogsTest, DialogsListAFolderWithoutOpeningItsEntries) {
    struct Case {
        const char* what;
        int mode;
        QString shown;  // an entry the list must show
    };
    const Case cases[] = {
        {"file dialog", QFileDialog::ExistingFile, QStringLiteral("kmsg")},
        {"folder dialog", QFileDialog::Directory, QStringLiteral("inner")},
    };
    // Run once more under a platform theme that offers native dialogs: it
    // must really be in force, since only there does a provider set before
    // the widget dialog is chosen get dropped.
    if (!qEnvironmentVariableIsEmpty("QT_QPA_PLATFORMTHEME")) {
        QAbstractFileIconProvider first;
        QFileDialog probe;
        probe.setIconProvider(&first);
        probe.setOption(QFileDialog::DontUseNativeDialog, true);
        ASSERT_NE(probe.iconProvider(), &first) << "the platform theme offers no native dialog";
    }
    QWidget owner;
    owner.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&owner));
    for (const Case& c : cases) {
        OpenWatch watch(box_);
        ASSERT_TRUE(watch.valid());
        bool seen = false;
        bool widgetDialog = false;
        bool provided = false;
        QStringList askedOpened;
        bool listed = false;
        answerNextModal(
            [&](QWidget* modal) {
                auto* dialog = qobject_cast<QFileDialog*>(modal);
                if (dialog == nullptr) {
                    modal->close();
                    return;
                }
                seen = true;
                // The dialog as our code built it: the widget dialog, whose
                // provider tells an entry's icon and type without opening it
                // (Qt's own provider reads the entry to guess its type).
                widgetDialog = dialog->testOption(QFileDialog::DontUseNativeDialog) &&
                               dialog->findChild<QListView*>(QStringLiteral("listView")) != nullptr;
                if (const QAbstractFileIconProvider* icons = dialog->iconProvider()) {
                    provided = true;
                    OpenWatch asked(aside_);
                    const QFileInfo entry(aside_ + QStringLiteral("/kmsg"));
                    icons->icon(entry);
                    icons->type(entry);
                    askedOpened = asked.touched();
                }
                bool loaded = false;
                auto* model = dialog->findChild<QFileSystemModel*>();
                if (model != nullptr) {
                    QObject::connect(model, &QFileSystemModel::directoryLoaded, dialog,
                                     [&](const QString& path) { loaded = loaded || samePath(path, box_); });
                }
                // As a user types the folder's path, then opens it.
                auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
                if (edit != nullptr) QTest::keyClicks(edit, box_ + QLatin1Char('/'));
                dialog->setDirectory(box_);
                // Turning the event loop is the GUI thread answering.
                listed = pumpUntil([&] { return loaded && listShows(dialog, c.shown); });
                dialog->reject();
            },
            qttestutil::kHangMs);
        QString chosen = QStringLiteral("unset");
        const bool returned = qttestutil::returnsWithin(
            [&] { chosen = zeq::execFileDialog(&owner, c.mode, QStringLiteral("选择"), top_.path(), QString()); },
            [&] { releaseFifoReaders(fifo_); }, 2 * qttestutil::kHangMs);
        EXPECT_TRUE(returned) << c.what << " hung";
        EXPECT_TRUE(seen) << c.what;
        EXPECT_TRUE(widgetDialog) << c.what << " is not the widget dialog";
        EXPECT_TRUE(provided) << c.what << " has no icon provider";
        EXPECT_EQ(askedOpened, QStringList()) << c.what << "'s icon provider opens entries";
        EXPECT_TRUE(listed) << c.what << " never listed " << c.shown.toStdString();
        EXPECT_EQ(chosen, QString()) << c.what;
        EXPECT_EQ(watch.touched(), QStringList()) << c.what << " opened entries to list them";
    }
}

// With Qt's translations installed as at start-up, the folder dialog's
// detail view reads in Chinese: a folder's type, its modification time in
// the Chinese short form, each whole in its column.
TEST_F(FileDialogsTest, FolderDetailsReadInChineseAndWhole) {
    QTranslator* translator = zeq::installQtTranslations(qApp);
    ASSERT_NE(translator, nullptr) << "qtbase_zh_CN.qm is not installed";
    QWidget owner;
    owner.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&owner));
    QString header, type, date, expectedDate;
    QStringList cut;
    answerNextModal([&](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        auto* tree = dialog != nullptr ? dialog->findChild<QTreeView*>() : nullptr;
        auto* files = dialog != nullptr ? dialog->findChild<QFileSystemModel*>() : nullptr;
        if (tree == nullptr || files == nullptr) {
            modal->close();
            return;
        }
        dialog->setViewMode(QFileDialog::Detail);
        const auto innerRow = [&]() -> int {
            const QModelIndex root = tree->rootIndex();
            for (int row = 0; row < tree->model()->rowCount(root); ++row) {
                if (tree->model()->index(row, 0, root).data().toString() == QStringLiteral("inner")) return row;
            }
            return -1;
        };
        if (pumpUntil([&] { return innerRow() >= 0; })) {
            const QModelIndex root = tree->rootIndex();
            const int row = innerRow();
            header = tree->model()->headerData(3, Qt::Horizontal).toString();
            type = ShownText::of(tree, tree->model()->index(row, 2, root));
            date = ShownText::of(tree, tree->model()->index(row, 3, root));
            expectedDate = QLocale(QLocale::Chinese, QLocale::China)
                               .toString(QFileInfo(box_ + QStringLiteral("/inner")).lastModified(),
                                         QLocale::ShortFormat);
            // What the view would show of each cell in its column's width.
            const int margin = tree->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, tree) + 1;
            for (int column : {2, 3}) {
                const QString text = ShownText::of(tree, tree->model()->index(row, column, root));
                const int room = tree->header()->sectionSize(column) - 2 * margin;
                const bool inView = tree->header()->sectionViewportPosition(column) +
                                        tree->header()->sectionSize(column) <=
                                    tree->viewport()->width();
                if (tree->fontMetrics().elidedText(text, tree->textElideMode(), room) != text || !inView)
                    cut << text;
            }
            saveScreenshot(dialog, QStringLiteral("playback_folder_dialog_zh_CN"));
        }
        dialog->reject();
    });
    zeq::chooseDirectory(&owner, QStringLiteral("选择回放会话目录（CSV）"), box_);
    QCoreApplication::removeTranslator(translator);
    delete translator;
    EXPECT_EQ(header, QStringLiteral("修改日期"));
    EXPECT_EQ(type, QStringLiteral("文件夹"));
    EXPECT_FALSE(expectedDate.isEmpty());
    EXPECT_EQ(date, expectedDate);
    EXPECT_EQ(cut, QStringList());
}

}  // namespace
}  // namespace uitest
