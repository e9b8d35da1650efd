// The glove main-board upgrade page: its buttons without a running session,
// the firmware file dialog, refused starts for bad files, and upgrades,
// stops and version queries through the main window's session hooks on a
// simulated glove with its firmware personality.

#include "upgrade_test_support.h"

#include <zeq/glove_upgrade_page.h>
#include <zeq/glove_upgrade_service.h>
#include <zeq/update_service.h>

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>

namespace glove_upgrade_page_test {
namespace {

using uitest::kNewVersion;
using uitest::kOldVersion;
using uitest::kUpgradeRunMs;
using zeq::GloveUpgradePage;
using zeq::GloveUpgradeService;

// What the page shows, read through its widgets.
struct PageView {
    explicit PageView(GloveUpgradePage* page) : page(page) {}
    template <typename T>
    T* get(const char* name) const {
        // Searches the page's whole widget tree by object name; the expectation puts a misspelt
        // name into the log, because a function returning a value cannot use ASSERT.
        T* found = page->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    QPushButton* button(const char* name) const { return get<QPushButton>(name); }
    QString badge() const { return get<QLabel>("stateBadge")->text(); }
    QString status() const { return get<QLabel>("statusBox")->text(); }
    QString statusStyle() const { return get<QLabel>("statusBox")->styleSheet(); }
    QString version() const { return get<QLabel>("versionLabel")->text(); }
    int progress() const { return get<QProgressBar>("upgradeProgress")->value(); }
    QLineEdit* path() const { return get<QLineEdit>("firmwarePathField"); }
    // Looked up by type as a child object of the page. Tests compare the page's texts with this
    // service's and connect to its signals to act in the middle of a run.
    GloveUpgradeService* service() const { return page->findChild<GloveUpgradeService*>(); }
    // Enabled state of browse, query, start, stop, clear and the hand selector.
    std::vector<bool> enabled() const {
        // Compared position by position with literal vectors, so a new entry or another order
        // means changing each of those. This page has clear where the fingertip page has its
        // target selector, and in another place.
        return {button("browseButton")->isEnabled(), button("queryButton")->isEnabled(),
                button("startButton")->isEnabled(),  button("stopButton")->isEnabled(),
                button("clearButton")->isEnabled(),  get<QComboBox>("handSelector")->isEnabled()};
    }
    GloveUpgradePage* page;
};

// The four backgrounds stand for the page's outcomes: red for a failed or cancelled run, green for
// a finished one, orange while running and grey on standby. They are matched as substrings of the
// style sheet.
const QString kRedBox = QStringLiteral("background: #fdedec");
const QString kGreenBox = QStringLiteral("background: #eafaf1");
const QString kOrangeBox = QStringLiteral("background: #fef5e7");
const QString kGreyBox = QStringLiteral("background: #f4f6f7");

class GloveUpgradePageTest : public uitest::UiTest {
protected:
    void TearDown() override {
        // Destroys the page before the base class's teardown instead of after it, when the
        // fixture's members go.
        page_.reset();
        uitest::UiTest::TearDown();
    }
    std::unique_ptr<GloveUpgradePage> page_ = std::make_unique<GloveUpgradePage>();
};

TEST_F(GloveUpgradePageTest, WithoutASessionOnlyBrowsingIsOpen) {
    PageView view(page_.get());
    EXPECT_EQ(view.badge(), QStringLiteral("待命"));
    EXPECT_EQ(view.status(), QStringLiteral("待命"));
    EXPECT_TRUE(view.statusStyle().contains(kGreyBox));
    EXPECT_EQ(view.version(), QStringLiteral("未获取"));
    EXPECT_EQ(view.button("startButton")->text(), QStringLiteral("开始升级"));
    // browse, query, start, stop, clear, hand selector
    EXPECT_EQ(view.enabled(), (std::vector<bool>{true, false, false, false, true, false}));

    // Hooks whose session is still starting change nothing.
    zeq::fw::HandSessionHooks hooks;
    // Streaming is reported but there is no worker yet, the moment between the two. The page must
    // require both before it opens query, start or the hand selector; the other hooks stay unset.
    hooks.isStreaming = [](zeq::HandId) { return true; };
    hooks.workerFor = [](zeq::HandId) -> zeq::HandWorker* { return nullptr; };
    page_->setSessionHooks(hooks);
    EXPECT_EQ(view.enabled(), (std::vector<bool>{true, false, false, false, true, false}));
    // The log card is wired but not on the page.
    EXPECT_FALSE(view.get<QWidget>("logView")->isVisibleTo(page_.get()));
}

TEST_F(GloveUpgradePageTest, BrowsingShowsTheChosenFile) {
    QTemporaryDir dir;
    const QString chosen = dir.filePath(QStringLiteral("glove.firmware"));
    // Opening for writing creates the file, and the temporary closes it again. It stays empty:
    // browsing takes a file that a start would refuse for its zero bytes.
    QFile(chosen).open(QIODevice::WriteOnly);
    page_->show();
    PageView view(page_.get());

    QString caption, filter;
    // Must be armed before the click, because the modal dialog runs its own event loop inside
    // click() and that returns only when the dialog is closed.
    uitest::answerNextModal([&](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        ASSERT_NE(dialog, nullptr);
        caption = dialog->windowTitle();
        filter = dialog->nameFilters().join(QLatin1Char(';'));
        dialog->selectFile(chosen);
        // Invoked by name because accept() is protected in QFileDialog.
        QMetaObject::invokeMethod(dialog, "accept");
    });
    view.button("browseButton")->click();
    EXPECT_EQ(caption, QStringLiteral("选择手套主控固件"));
    EXPECT_EQ(filter, QStringLiteral("固件文件 (*.firmware)"));
    const QString shown = view.path()->text();
    EXPECT_FALSE(shown.isEmpty());
    // Converting the text again changes nothing, which shows that the field already holds native
    // separators.
    EXPECT_EQ(shown, QDir::toNativeSeparators(shown));
    EXPECT_EQ(view.path()->toolTip(), shown);
    EXPECT_TRUE(shown.endsWith(QStringLiteral("glove.firmware")));
    // The service gets the path as the dialog returned it.
    EXPECT_EQ(QFileInfo(view.service()->firmwarePath()).canonicalFilePath(),
              QFileInfo(chosen).canonicalFilePath());

    // The next dialog starts in that file's folder; cancelling keeps the file.
    QString startDir;
    uitest::answerNextModal([&](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        ASSERT_NE(dialog, nullptr);
        // Read before the dialog is rejected, while it still stands in the folder it was opened
        // with.
        startDir = dialog->directory().absolutePath();
        dialog->reject();
    });
    view.button("browseButton")->click();
    // Both sides are made canonical, so a temporary folder reached through a symbolic link still
    // compares equal.
    EXPECT_EQ(QFileInfo(startDir).canonicalFilePath(), QFileInfo(dir.path()).canonicalFilePath());
    EXPECT_EQ(view.path()->text(), shown);
}

// Each test starts with a streaming right glove and the page ready to use. The page belongs to the
// about dialog, so page_ is only a pointer to it.
class GloveUpgradePageLive : public uitest::UpgradeLiveTest {
protected:
    // The main window's about dialog on its glove upgrade page, with one
    // right glove streaming.
    void SetUp() override {
        uitest::UpgradeLiveTest::SetUp();
        addGlove(1);
        // Without the wrapper a fatal failure inside startSession() would end only that call, and
        // the set-up would go on without a session.
        ASSERT_NO_FATAL_FAILURE(startSession());
        zeq::AboutDialog* about = aboutDialog();
        ASSERT_NE(about, nullptr);
        about->show();
        page_ = about->findChild<GloveUpgradePage*>();
        ASSERT_NE(page_, nullptr);
        // Makes the page take up the streaming hand now; the first test reads the enabled buttons
        // straight afterwards.
        page_->refreshSerialStatus();
    }

    // True means only that the service is not running any more, within the time limit. That covers
    // success, failure and cancelling, and also a start that was refused at once, so callers check
    // the badge and the status themselves.
    bool runUpgrade(const QString& path) {
        PageView view(page_);
        view.path()->setText(path);
        view.button("startButton")->click();
        return uitest::pumpUntil([&] { return !view.service()->isRunning(); }, kUpgradeRunMs);
    }

    GloveUpgradePage* page_ = nullptr;
};

TEST_F(GloveUpgradePageLive, RefusedFilesEndInFailure) {
    PageView view(page_);
    ASSERT_EQ(page_->selectedHand(), 1);
    // The counterpart of the page without a session: query, start and the hand selector have
    // opened, and stop stays closed until something runs.
    EXPECT_EQ(view.enabled(), (std::vector<bool>{true, true, true, false, true, true}));
    QFile(files_.filePath(QStringLiteral("empty.firmware"))).open(QIODevice::WriteOnly);
    // The folder carries the right suffix, so a check of the name alone would let it through.
    QDir(files_.path()).mkdir(QStringLiteral("folder.firmware"));
    // Written by the same helper as the accepted files, which leaves the suffix as the reason for
    // refusing it.
    const QString wrongSuffix = firmwareFile(QStringLiteral("glove.bin"));
    const struct {
        const char* name;
        QString path;
    } cases[] = {
        {"empty path", QString()},
        {"missing file", files_.filePath(QStringLiteral("missing.firmware"))},
        {"a folder", files_.filePath(QStringLiteral("folder.firmware"))},
        {"wrong suffix", wrongSuffix},
        {"zero bytes", files_.filePath(QStringLiteral("empty.firmware"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        view.path()->setText(c.path);
        view.button("startButton")->click();
        // No events are pumped after the click, so the refusal has to be complete when it returns.
        EXPECT_FALSE(view.service()->isRunning());
        EXPECT_EQ(view.badge(), QStringLiteral("失败"));
        EXPECT_TRUE(view.statusStyle().contains(kRedBox));
        EXPECT_EQ(view.status(), view.service()->statusText());
        EXPECT_NE(view.status(), QStringLiteral("待命"));
        // A refusal must not lock the page; the next case clicks the same button again.
        EXPECT_TRUE(view.button("startButton")->isEnabled());
    }
    // A new file after a failure keeps the failure until the next start.
    view.path()->setText(firmwareFile(QStringLiteral("glove.firmware")));
    EXPECT_EQ(view.badge(), QStringLiteral("失败"));
}

TEST_F(GloveUpgradePageLive, UpgradeRunsToTheEndAndTheQueryReadsTheNewVersion) {
    PageView view(page_);
    view.button("queryButton")->click();
    // Waits for the label to leave its initial text; a query that fails runs into the time limit
    // and prints the status instead.
    ASSERT_TRUE(
        uitest::pumpUntil([&] { return view.version() != QStringLiteral("未获取"); }))
        << view.status().toStdString();
    EXPECT_EQ(view.version(), QString::number(kOldVersion));
    EXPECT_EQ(view.status(), QStringLiteral("查询版本号成功"));
    // A query is no outcome.
    EXPECT_EQ(view.badge(), QStringLiteral("待命"));
    EXPECT_TRUE(view.statusStyle().contains(kGreyBox));

    // Also the slot's latch: it is empty until the first progress signal of the run, and later
    // signals then return early.
    std::vector<std::vector<bool>> whileRunning;
    QStringList runningLooks;
    QObject::connect(view.service(), &GloveUpgradeService::progressChanged, page_, [&] {
        if (!view.service()->isRunning() || !whileRunning.empty()) return;
        whileRunning.push_back(view.enabled());
        // Four entries in a fixed order, read by index below: button text, badge, button style,
        // box style.
        runningLooks << view.button("startButton")->text() << view.badge()
                     << view.button("startButton")->styleSheet() << view.statusStyle();
    });
    ASSERT_TRUE(runUpgrade(firmwareFile(QStringLiteral("glove.firmware"), 3008, 1024)))
        << view.service()->logText().toStdString();
    // Fatal, because the next check reads element 0. It also proves that progress was signalled
    // while the run was still going.
    ASSERT_EQ(whileRunning.size(), 1u);
    // Only stop while running.
    EXPECT_EQ(whileRunning[0], (std::vector<bool>{false, false, false, true, true, false}));
    ASSERT_EQ(runningLooks.size(), 4);
    EXPECT_EQ(runningLooks[0], QStringLiteral("升级中..."));
    EXPECT_EQ(runningLooks[1], QStringLiteral("升级中"));
    EXPECT_TRUE(runningLooks[2].contains(QStringLiteral("#f39c12")));
    EXPECT_TRUE(runningLooks[3].contains(kOrangeBox));

    EXPECT_EQ(view.status(), QStringLiteral("串口升级完成"))
        << view.service()->logText().toStdString();
    EXPECT_EQ(view.badge(), QStringLiteral("完成"));
    EXPECT_TRUE(view.statusStyle().contains(kGreenBox));
    EXPECT_EQ(view.progress(), 100);
    // The only query was clicked before the upgrade and read the old version, so this new number
    // was put there by the run itself.
    EXPECT_EQ(view.version(), QString::number(kNewVersion));
    EXPECT_EQ(view.button("startButton")->text(), QStringLiteral("开始升级"));
    // The button had the other colour, #f39c12, while running; text and colour must both return.
    EXPECT_TRUE(view.button("startButton")->styleSheet().contains(QStringLiteral("#2e86de")));
    EXPECT_EQ(view.enabled(), (std::vector<bool>{true, true, true, false, true, true}));
    EXPECT_FALSE(aboutDialog()->isFirmwareUpgradeRunning());
}

TEST_F(GloveUpgradePageLive, StopEndsInFailureWithTheCancelText) {
    PageView view(page_);
    bool stopped = false;
    // The log is the test's clock: the stop comes once the upgrade has written its "Preparing
    // 240K" line, so the run is well past its start when it is cancelled.
    QObject::connect(view.service(), &GloveUpgradeService::logTextChanged, page_, [&] {
        if (stopped || !view.service()->logText().contains(QStringLiteral("Preparing 240K")))
            return;
        // Set before the stop button is clicked, since stopping may write to the log and enter
        // this slot again. The log still contains the line then, and the flag alone keeps it from
        // clicking twice.
        stopped = true;
        // Quitting for an update now waits for the upgrade.
        EXPECT_EQ(zeq::currentUpdateBlocker(), QStringLiteral("固件升级"));
        view.button("stopButton")->click();
    });
    ASSERT_TRUE(runUpgrade(firmwareFile(QStringLiteral("glove.firmware"))));
    // Guards the checks that follow: if the log line never came, the run would have ended without
    // being stopped.
    EXPECT_TRUE(stopped);
    // The blocker seen during the run has to be gone when it ends, also after a cancel, or
    // quitting for an update would stay held up.
    EXPECT_EQ(zeq::currentUpdateBlocker(), QString());
    EXPECT_EQ(view.status(), QStringLiteral("串口升级已取消"));
    // Cancelling has no look of its own: it shows as a failure and only the status text tells the
    // two apart.
    EXPECT_EQ(view.badge(), QStringLiteral("失败"));
    EXPECT_TRUE(view.statusStyle().contains(kRedBox));
}

TEST_F(GloveUpgradePageLive, SessionEndingUnderARunningUpgrade) {
    PageView view(page_);
    bool ended = false;
    QObject::connect(view.service(), &GloveUpgradeService::logTextChanged, page_, [&] {
        if (ended || !view.service()->logText().contains(QStringLiteral("Preparing 240K"))) return;
        // Latched before the session is stopped, for the same reason as in the stop test: the log
        // may change during the call.
        ended = true;
        // Takes the session away from inside the service's own signal, so the upgrade has to cope
        // with losing it in the middle of its work and still come to an end.
        controller().stopSession();
    });
    ASSERT_TRUE(runUpgrade(firmwareFile(QStringLiteral("glove.firmware"))));
    EXPECT_TRUE(ended);
    EXPECT_EQ(view.badge(), QStringLiteral("失败"));
    EXPECT_TRUE(view.statusStyle().contains(kRedBox));
    // With no session left nothing can start.
    page_->refreshSerialStatus();
    // The same pattern as on a page that never had a session: only browse and clear remain open.
    EXPECT_EQ(view.enabled(), (std::vector<bool>{true, false, false, false, true, false}));
}

}  // namespace
}  // namespace glove_upgrade_page_test
