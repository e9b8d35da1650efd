// The update prompt and the installer hand-over: which box, which
// buttons, what a click does, and the work guard.

#include "update_test_support.h"

#include <QAbstractButton>
#include <QJsonArray>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <functional>

namespace {

using updatetest::appImageBytes;
using updatetest::ServedUpdate;
using updatetest::writeAll;
using zeq::UpdateService;

// Holds copies of what the box showed, so the assertions can run after the box has closed.
struct SeenBox {
    QString title;
    QString text;
    QString informative;
    QStringList buttons;
    QString defaultButton;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
};

// Waits for the next modal message box, records it and lets `act` close it.
void answerNextBox(SeenBox* seen, std::function<void(QMessageBox*)> act) {
    // Must be armed before the call that opens the box, because that call does not return until
    // the box is answered. The timer fires inside the box's own event loop. `seen` has to live
    // until then.
    auto* timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, timer, [timer, seen, act] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        // No message box is up yet, so the timer keeps running and looks again 10 ms later.
        if (!box || !box->isVisible()) return;
        // Stopped before `act` runs, so one call answers one box. deleteLater() is needed because
        // this lambda belongs to the timer, and deleting it here would destroy the captures still
        // in use.
        timer->stop();
        timer->deleteLater();
        seen->title = box->windowTitle();
        seen->text = box->text();
        seen->informative = box->informativeText();
        seen->icon = box->icon();
        for (QAbstractButton* button : box->buttons()) seen->buttons << button->text();
        seen->defaultButton = box->defaultButton() ? box->defaultButton()->text() : QString();
        act(box);
    });
    timer->start(10);
}

void click(QMessageBox* box, const QString& text) {
    for (QAbstractButton* button : box->buttons()) {
        if (button->text() == text) {
            button->click();
            return;
        }
    }
    // The box is closed even though the test has failed, since otherwise the modal call would go
    // on waiting and hang the run.
    ADD_FAILURE() << "no button " << qPrintable(text);
    box->close();
}

class Prompt : public ServedUpdate {
protected:
    void SetUp() override {
        ServedUpdate::SetUp();
        installer = appImageBytes(2000);
        // The installer is published but not written to the cache, so a check reports Available
        // and not Ready.
        publish(installer, "9.9.9", "Zelora-9.9.9.AppImage",
                {{"releaseNotes", "n"}, {"changes", QJsonArray{"a", "b"}}});
    }
    // Kept so that a test can put the same bytes into the cache as were published.
    QByteArray installer;
};

TEST_F(Prompt, AvailableOffersTheDownload) {
    ASSERT_EQ(check(), UpdateService::Available);
    SeenBox seen;
    answerNextBox(&seen, [](QMessageBox* box) { click(box, "下载"); });
    zeq::showUpdatePrompt(service.get(), nullptr);
    EXPECT_EQ(seen.title, "Zelora 更新");
    EXPECT_EQ(seen.icon, QMessageBox::Information);
    EXPECT_EQ(seen.text, QStringLiteral("检测到新版本 9.9.9（当前 1.6.1）。\n是否下载？下载在后台进行，不影响使用；"
                                        "进度可在 关于 → 上位机版本 页查看，下载完成后在该页点击“立即更新”。"));
    EXPECT_EQ(seen.informative, QString::fromUtf8("n\n• a\n• b"));
    // The count, the named second button and the default button together pin both buttons without
    // fixing their order, which can vary with the platform style.
    EXPECT_EQ(seen.buttons.size(), 2);
    EXPECT_TRUE(seen.buttons.contains("暂不"));
    EXPECT_EQ(seen.defaultButton, "下载");
    // The click only starts the download: the prompt returns while it is still running, and
    // settle() then lets it finish.
    EXPECT_EQ(service->state(), UpdateService::Downloading);
    settle();
    EXPECT_EQ(service->state(), UpdateService::Ready);
}

TEST_F(Prompt, DeclinedOrClosedStartsNothing) {
    ASSERT_EQ(check(), UpdateService::Available);
    const std::function<void(QMessageBox*)> answers[] = {
        [](QMessageBox* box) { click(box, "暂不"); },
        [](QMessageBox* box) { box->close(); },
    };
    // Both answers use the same service. This works because declining leaves the state at
    // Available, so the prompt can be shown again.
    for (const auto& answer : answers) {
        SeenBox seen;
        answerNextBox(&seen, answer);
        zeq::showUpdatePrompt(service.get(), nullptr);
        EXPECT_EQ(seen.buttons.size(), 2);
        EXPECT_EQ(service->state(), UpdateService::Available);
    }
    // The one request is the manifest check, so neither answer fetched the installer.
    EXPECT_EQ(server->requests().size(), 1);
}

TEST_F(Prompt, ReadyOnlyTellsWhereToInstall) {
    // The cached file must be in place before check(), which finds it matching the manifest and
    // goes straight to Ready with no download.
    ASSERT_TRUE(writeAll(cached(), installer));
    publish(installer, "9.9.9");  // no notes this time
    ASSERT_EQ(check(), UpdateService::Ready);
    SeenBox seen;
    answerNextBox(&seen, [](QMessageBox* box) { click(box, "知道了"); });
    zeq::showUpdatePrompt(service.get(), nullptr);
    EXPECT_EQ(seen.text, QStringLiteral("检测到新版本 9.9.9（当前 1.6.1），安装包已下载完成。\n"
                                        "可在 关于 → 上位机版本 页点击“立即更新”进行安装。"));
    EXPECT_EQ(seen.buttons, QStringList{"知道了"});
    EXPECT_TRUE(seen.informative.isEmpty());
}

TEST_F(Prompt, NothingWithoutAnAnnouncement) {
    bool shown = false;
    // Looks for a box at 50 ms, from whichever event loop is running then. The pump below lasts
    // 100 ms so that the look takes place even when both calls return at once; without it `shown`
    // would stay false untested.
    QTimer::singleShot(50, [&] { shown = QApplication::activeModalWidget() != nullptr; });
    zeq::showUpdatePrompt(nullptr, nullptr);
    zeq::showUpdatePrompt(service.get(), nullptr);
    qttestutil::pumpFor(100);
    EXPECT_FALSE(shown);
}

class HandOver : public ServedUpdate {
protected:
    void SetUp() override {
        ServedUpdate::SetUp();
        const QByteArray installer = appImageBytes(2000);
        publish(installer);
        ASSERT_TRUE(writeAll(cached(), installer));
        ASSERT_EQ(check(), UpdateService::Ready);
        // With APPIMAGE unset, an install attempt stops at the check for how the program was
        // started, so no test here replaces a real file.
        qunsetenv("APPIMAGE");
    }
};

TEST_F(HandOver, RunningWorkKeepsTheApplication) {
    for (const char* work : {"固件升级", "录制", "标定", "数据保存"}) {
        SCOPED_TRACE(work);
        const QString name = QString::fromUtf8(work);
        // The guard returns the name of the running work, and a non-empty name blocks the install.
        // The name is captured by value because the guard is kept beyond this statement.
        zeq::setUpdateWorkGuard([name] { return name; });
        SeenBox seen;
        answerNextBox(&seen, [](QMessageBox* box) { box->accept(); });
        EXPECT_FALSE(zeq::installUpdateAndQuit(service.get(), nullptr));
        EXPECT_EQ(seen.title, "Zelora 更新");
        EXPECT_EQ(seen.icon, QMessageBox::Warning);
        EXPECT_EQ(seen.text, QStringLiteral("正在进行%1，请结束后再更新。").arg(name));
        EXPECT_EQ(service->state(), UpdateService::Ready);
        // An empty error shows that the guard answered before the service tried anything, and the
        // state stays Ready for a later attempt.
        EXPECT_TRUE(service->lastError().isEmpty());
    }
}

TEST_F(HandOver, FailedInstallShowsTheStepThatFailed) {
    // An empty name means no work is running, so the call gets past the guard and the box shows
    // the service's own error.
    zeq::setUpdateWorkGuard([] { return QString(); });
    SeenBox seen;
    answerNextBox(&seen, [](QMessageBox* box) { box->accept(); });
    EXPECT_FALSE(zeq::installUpdateAndQuit(service.get(), nullptr));
    EXPECT_EQ(seen.text, QStringLiteral("请从 AppImage 启动程序后再更新。"));
    EXPECT_EQ(seen.buttons.size(), 1);
    EXPECT_EQ(service->state(), UpdateService::Ready);
}

TEST_F(HandOver, FallbackTextWhenNothingSaysWhy) {
    // Removed after SetUp reached Ready, so the install fails without an error text of its own and
    // the general message has to appear.
    QFile::remove(cached());
    SeenBox seen;
    answerNextBox(&seen, [](QMessageBox* box) { box->accept(); });
    EXPECT_FALSE(zeq::installUpdateAndQuit(service.get(), nullptr));
    EXPECT_EQ(seen.text, QStringLiteral("无法启动更新程序，请稍后重试。"));
    // No answer is armed for this call, so a null service must return false without opening a box.
    EXPECT_FALSE(zeq::installUpdateAndQuit(nullptr, nullptr));
}

}  // namespace
