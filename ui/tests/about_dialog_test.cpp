// The about dialog's version page: the version labels, the online-update
// section for every state of the update service, and clicks through a
// check, a failed and a resumed download to Ready against a local server.

#include "ui_test_support.h"
#include "update_section_view.h"

#include <zeq/about_dialog.h>
#include <zeq/app_controller.h>
#include <zeq/i_output_coordinator.h>
#include <zeq/main_window.h>
#include <zeq/update_service.h>

#include <updatesim/test_http_server.h>

#include <QCryptographicHash>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QStackedWidget>

namespace {

using zeq::AboutDialog;
using zeq::UpdateService;

constexpr qint64 kMiB = 1048576;

// Runs describeUpdateSection on plain values, with no dialog or service. Each row gives a state
// with its byte counts and the text, percentage and visible parts expected for it. The error is
// "x" and the current version "1.6.1" in every row, which is where those words in the expected
// texts come from.
TEST(AboutUpdateSection, StateTable) {
    struct Case {
        const char* name;
        UpdateService::State state;
        const char* version;
        qint64 received;
        qint64 total;
        QString text;
        int percent;
        bool download, progress, install;
    } cases[] = {
        {"idle", UpdateService::Idle, "", 0, 0, "尚未检查更新", 0, false, false, false},
        {"checking", UpdateService::Checking, "", 0, 0, "正在检查更新...", 0, false, false, false},
        {"up to date", UpdateService::UpToDate, "", 0, 0, "已是最新版本（当前 1.6.1）", 0, false, false, false},
        {"available", UpdateService::Available, "9.9.9", 0, 100, "发现新版本 9.9.9，点击“下载更新”在后台下载", 0,
         true, false, false},
        {"5 MiB of an unknown total", UpdateService::Downloading, "9.9.9", 5 * kMiB, 0,
         "正在下载新版本 9.9.9：0%（5.0 MB / ?）", 0, false, true, false},
        {"half", UpdateService::Downloading, "9.9.9", 5 * kMiB, 10 * kMiB,
         "正在下载新版本 9.9.9：50%（5.0 MB / 10.0 MB）", 50, false, true, false},
        {"more than the total", UpdateService::Downloading, "9.9.9", 11 * kMiB, 10 * kMiB,
         "正在下载新版本 9.9.9：100%（11.0 MB / 10.0 MB）", 100, false, true, false},
        {"huge sizes do not overflow", UpdateService::Downloading, "9.9.9", 4'000'000'000'000'000'000,
         8'000'000'000'000'000'000, "", 50, false, true, false},
        {"ready", UpdateService::Ready, "9.9.9", 0, 10, "新版本 9.9.9 已下载并校验通过，点击“立即更新”静默安装并重启",
         100, false, true, true},
        {"failed download with bytes", UpdateService::Failed, "9.9.9", 25, 100, "新版本 9.9.9 下载失败，可重试（x）", 25,
         true, true, false},
        {"failed download without bytes", UpdateService::Failed, "9.9.9", 0, 100, "新版本 9.9.9 下载失败，可重试（x）", 0,
         true, false, false},
        {"failed check", UpdateService::Failed, "", 0, 0, "检查更新失败：x", 0, false, false, false},
        {"disabled", UpdateService::Disabled, "", 0, 0, "在线更新已在配置中禁用", 0, false, false, false},
    };
    for (const Case& c : cases) {
        // Names the row in a failure message, since all rows share the same checks.
        SCOPED_TRACE(c.name);
        const zeq::UpdateSectionView view =
            zeq::describeUpdateSection(c.state, QString::fromUtf8(c.version), c.received, c.total, "x", "1.6.1");
        // The row with huge sizes leaves its text empty and is checked for the percentage alone:
        // 4e18 * 100 does not fit in a qint64, yet the result must be 50.
        if (!c.text.isEmpty()) EXPECT_EQ(view.text, c.text);
        // The percentage does not follow from the bytes alone: the Ready row has 0 of 10 received
        // and still expects 100, and 11 of 10 MiB is held at 100.
        EXPECT_EQ(view.percent, c.percent);
        EXPECT_EQ(view.showDownload, c.download);
        EXPECT_EQ(view.showProgress, c.progress);
        EXPECT_EQ(view.showInstall, c.install);
    }
}

// Finds a widget by its object name, so renaming one in the dialog breaks these tests. A missing
// widget is recorded with its name but does not stop the test, because ASSERT_NE cannot be used in
// a function that returns a value; the caller then holds null.
template <typename T>
T* child(QWidget* dialog, const char* name) {
    T* widget = dialog->findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(widget, nullptr) << name;
    return widget;
}

TEST(AboutDialogVersions, BlankTextsReadNotRead) {
    // The dialog below must be built while no service exists. One left alive by another test would
    // change what the update section shows, so the test stops here.
    ASSERT_EQ(UpdateService::instance(), nullptr);
    AboutDialog dialog;
    EXPECT_EQ(dialog.windowTitle(), "关于");
    auto* list = child<QListWidget>(&dialog, "aboutPageList");
    ASSERT_EQ(list->count(), 4);
    EXPECT_EQ(list->item(3)->text(), "指尖升级");
    // Choosing a row in the list must turn the stacked page to the same index.
    list->setCurrentRow(2);
    EXPECT_EQ(child<QStackedWidget>(&dialog, "aboutPages")->currentIndex(), 2);

    EXPECT_EQ(child<QLabel>(&dialog, "aboutGitHash")->text(), "未获取");
    // Covers three kinds of text: surrounding spaces are trimmed, inner line breaks are kept, and
    // both a blank and an empty text turn into the placeholder.
    dialog.setVersionInfo("  1.6.1 ", "a 1\nb 2", "   ", "");
    EXPECT_EQ(child<QLabel>(&dialog, "aboutAppVersion")->text(), "1.6.1");
    EXPECT_EQ(child<QLabel>(&dialog, "aboutRuntimeVersions")->text(), "a 1\nb 2");
    EXPECT_EQ(child<QLabel>(&dialog, "aboutBuildTime")->text(), "未获取");
    EXPECT_EQ(child<QLabel>(&dialog, "aboutGitHash")->text(), "未获取");

    // No update service at construction: the section stays unavailable.
    EXPECT_EQ(child<QLabel>(&dialog, "aboutUpdateStatus")->text(), "在线更新不可用");
    EXPECT_FALSE(child<QPushButton>(&dialog, "aboutCheckButton")->isEnabled());
    // A service created after the dialog must not be picked up. The button is disabled, so click()
    // does nothing and the service stays Idle.
    UpdateService late;
    child<QPushButton>(&dialog, "aboutCheckButton")->click();
    EXPECT_EQ(late.state(), UpdateService::Idle);
    EXPECT_EQ(child<QLabel>(&dialog, "aboutUpdateStatus")->text(), "在线更新不可用");
}

// Builds the same bytes for the same size, so that the hash in the manifest matches the file. Each
// byte comes from its index, for example 20 * 31 & 0xff = 108, and a fixed header then replaces
// the first 20. The size must be at least 20, or the header would run past the end.
QByteArray appImageBytes(qint64 size) {
    QByteArray bytes(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31) & 0xff);
    const unsigned char header[20] = {0x7f, 'E', 'L', 'F', 2, 1, 1, 0, 0x41, 0x49, 0x02,
                                      0,    0,   0,   0,   0, 3, 0, 62,  0};
    std::copy(std::begin(header), std::end(header), bytes.begin());
    return bytes;
}

// Drives one real service through the dialog's buttons: check, a download cut off by the server, a
// second download to Ready, and an install that is refused. Each step starts from the state the
// one before it reached, so the waits are assertions and end the test when a state does not come.
TEST(AboutDialogUpdate, ClicksThroughCheckDownloadAndReady) {
    QTemporaryDir served;
    const QByteArray installer = appImageBytes(2 * kMiB);
    {
        // The inner block closes both files, and so flushes them, before the server starts to
        // serve the directory.
        QFile file(served.filePath("Zelora-9.9.9.AppImage"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(installer);
        QFile manifest(served.filePath("latest.json"));
        ASSERT_TRUE(manifest.open(QIODevice::WriteOnly));
        // The size and hash are taken from the bytes just written, so the manifest agrees with the
        // installer. JSON numbers are doubles, which hold a size like this one exactly.
        manifest.write(QJsonDocument(QJsonObject{
                                         {"version", "9.9.9"},
                                         {"platform", "linux-x86_64"},
                                         {"installer", "Zelora-9.9.9.AppImage"},
                                         {"sha256", QString::fromLatin1(QCryptographicHash::hash(
                                                                           installer, QCryptographicHash::Sha256)
                                                                           .toHex())},
                                         {"size", static_cast<double>(installer.size())},
                                     })
                           .toJson());
    }
    // Declared before the service and after the directory: the service is destroyed first, then
    // the server, then the files it serves.
    updatetest::TestHttpServer server(served.path());
    qputenv("ZEQ_UPDATE_BASE_URL", server.baseUrl().toUtf8());
    // Without this variable the program does not count as started from an AppImage, which the
    // install click at the end relies on.
    qunsetenv("APPIMAGE");
    QApplication::setApplicationVersion("1.6.1");
    UpdateService service;
    // An installer left in the cache by an earlier run could take the check straight to Ready, as
    // the guard test below does on purpose, and Available would never be seen.
    QDir(UpdateService::cacheDirectory()).removeRecursively();

    AboutDialog dialog;
    // The dialog has to be shown, since isVisible() is false for every child of a hidden window.
    dialog.show();
    auto* status = child<QLabel>(&dialog, "aboutUpdateStatus");
    auto* check = child<QPushButton>(&dialog, "aboutCheckButton");
    auto* download = child<QPushButton>(&dialog, "aboutDownloadButton");
    auto* install = child<QPushButton>(&dialog, "aboutInstallButton");
    auto* progress = child<QProgressBar>(&dialog, "aboutUpdateProgress");
    EXPECT_EQ(status->text(), "尚未检查更新");
    EXPECT_FALSE(download->isVisible());

    check->click();
    // Checked before any events are pumped: the click itself must change the text and lock the
    // button.
    EXPECT_EQ(status->text(), "正在检查更新...");
    EXPECT_EQ(check->text(), "检查中…");
    EXPECT_FALSE(check->isEnabled());
    ASSERT_TRUE(uitest::pumpUntil([&] { return service.state() == UpdateService::Available; }));
    EXPECT_EQ(status->text(), "发现新版本 9.9.9，点击“下载更新”在后台下载");
    EXPECT_TRUE(download->isVisible());
    EXPECT_EQ(download->text(), "下载更新");
    EXPECT_TRUE(check->isEnabled());

    updatetest::ServerSwitches drop;
    // 2097152 * 2 / 5 is 838860 in whole numbers, so the connection ends well before the file
    // does.
    drop.dropAfterBytes = installer.size() * 2 / 5;
    server.setSwitches(drop);
    download->click();
    ASSERT_TRUE(uitest::pumpUntil([&] { return service.state() == UpdateService::Failed; }));
    // Only the beginning is compared; what follows "download failed" is left open.
    EXPECT_TRUE(status->text().startsWith("新版本 9.9.9 下载失败，可重试（download failed")) << qPrintable(status->text());
    EXPECT_EQ(download->text(), "重新下载");
    EXPECT_TRUE(download->isVisible());
    EXPECT_TRUE(progress->isVisible());
    // The bytes already received still count after the failure: 838860 * 100 / 2097152 is 39,
    // rounded down from just under 40.
    EXPECT_EQ(progress->value(), drop.dropAfterBytes * 100 / installer.size());

    // The same button, now labelled for a retry, has to lead from Failed to Ready without another
    // check.
    download->click();
    ASSERT_TRUE(uitest::pumpUntil([&] { return service.state() == UpdateService::Ready; }));
    EXPECT_EQ(status->text(), "新版本 9.9.9 已下载并校验通过，点击“立即更新”静默安装并重启");
    EXPECT_EQ(progress->value(), 100);
    EXPECT_TRUE(install->isVisible());
    EXPECT_TRUE(install->isEnabled());
    EXPECT_FALSE(download->isVisible());
    uitest::saveScreenshot(&dialog, "about_dialog_update_ready");

    // Not started from an AppImage: the warning, then the button again.
    QString shown;
    // Set up before the click, because a modal message box keeps click() from returning until it
    // is answered.
    uitest::answerNextMessageBox(QStringLiteral("OK"), &shown);
    install->click();
    EXPECT_EQ(shown, "请从 AppImage 启动程序后再更新。");
    // The refusal must cost nothing: the downloaded update stays ready and the button can be used
    // again.
    EXPECT_EQ(service.state(), UpdateService::Ready);
    EXPECT_TRUE(install->isEnabled());
}

// An output whose recording runs as soon as it is asked to: the window's
// guard reads the controller's state, which follows it.
class RecordingOutput : public zeq::IOutputCoordinator {
public:
    using IOutputCoordinator::IOutputCoordinator;
    // Frames and settings are dropped, since the test needs only the recording flag from this
    // output.
    void setFrameSource(const zeq::HandFrameDoubleBuffer*) override {}
    void setLiveFrameHold(const std::atomic<bool>*) override {}
    void pushHandFrame(const zeq::HandFrameSnapshot&) override {}
    void feedRecorders(const zeq::HandFrameSnapshot&) override {}
    void setUdpTarget(const QString&, int) override {}
    void setUdpMode(int) override {}
    void setExportCoordFrame(int) override {}
    void setUdpSendHz(int) override {}
    void setUdpEnabled(bool) override {}
    void setStorageDirectory(const QString&) override {}
    void setRecordFileFormat(int) override {}
    // Takes effect within the call, so the test can read the controller's state straight after
    // setRecording without pumping events.
    void setRecording(bool on) override { recording_ = on; }
    bool isRecording() const override { return recording_; }
    qint64 recordedFrameCount() const override { return 0; }
    void resetSession() override {}
    void setBodyFrame(const float[64][3], const float[64][4], quint64, const quint8[2], const float[4],
                      const quint64*) override {}
    void clearBodyFrame() override {}

private:
    bool recording_ = false;
};

// The main window's guard: a running recording keeps the application.
class AboutDialogGuard : public uitest::UiTest {};

// Brings the service to Ready, starts a recording and asks for the install, which has to be
// refused with a message. The blocker is read before the recording starts and again after the
// window is gone, to show that the window supplies it.
TEST_F(AboutDialogGuard, RecordingKeepsTheApplicationAndReady) {
    QTemporaryDir served;
    const QByteArray installer = appImageBytes(4096);
    const QString sha256 =
        QString::fromLatin1(QCryptographicHash::hash(installer, QCryptographicHash::Sha256).toHex());
    {
        // Only the manifest is served, not the installer, so Ready can be reached only through the
        // cached copy written below.
        QFile manifest(served.filePath("latest.json"));
        ASSERT_TRUE(manifest.open(QIODevice::WriteOnly));
        manifest.write(QJsonDocument(QJsonObject{{"version", "9.9.9"},
                                                 {"platform", "linux-x86_64"},
                                                 {"installer", "Zelora-9.9.9.AppImage"},
                                                 {"sha256", sha256},
                                                 {"size", static_cast<double>(installer.size())}})
                           .toJson());
    }
    updatetest::TestHttpServer server(served.path());
    qputenv("ZEQ_UPDATE_BASE_URL", server.baseUrl().toUtf8());
    UpdateService service;
    {
        // The cached file has the name, size and hash given in the manifest. The block closes it
        // before the check starts, so its bytes are on disk by then.
        QFile cached(UpdateService::cacheDirectory() + "/Zelora-9.9.9.AppImage");
        ASSERT_TRUE(cached.open(QIODevice::WriteOnly));
        cached.write(installer);
    }
    // No download is requested: finding the cached installer, the check alone must end in Ready.
    service.checkForUpdates();
    ASSERT_TRUE(uitest::pumpUntil([&] { return service.state() == UpdateService::Ready; }));

    zeq::AppControllerServices services;
    // Puts the fake output in place of the real one; the services are moved into the controller,
    // so this has to be set first.
    services.output = [](QObject* parent) { return std::make_unique<RecordingOutput>(parent); };
    zeq::AppController controller(std::move(services));
    {
        // The inner scope ends the window's life while the controller and its recording go on.
        zeq::MainWindow window(&controller);
        EXPECT_TRUE(zeq::currentUpdateBlocker().isEmpty());
        controller.setRecording(true);
        // If the controller did not report the recording, the guard would have nothing to refuse
        // and the checks below would mean little.
        ASSERT_TRUE(controller.state().csvRecording);
        QString shown;
        QString title;
        uitest::answerNextMessageBox(QStringLiteral("OK"), &shown, &title);
        // False means that the install was not started; the user is told why, and the update stays
        // Ready for a later attempt.
        EXPECT_FALSE(zeq::installUpdateAndQuit(&service, nullptr));
        EXPECT_EQ(title, "Zelora 更新");
        EXPECT_EQ(shown, "正在进行录制，请结束后再更新。");
        EXPECT_EQ(service.state(), UpdateService::Ready);
    }
    // The window is gone: its guard no longer answers.
    EXPECT_TRUE(zeq::currentUpdateBlocker().isEmpty());
    // Stopped only now: the recording was still running at the check above, so the empty answer
    // there comes from the missing window and not from an ended recording.
    controller.setRecording(false);
}

}  // namespace
