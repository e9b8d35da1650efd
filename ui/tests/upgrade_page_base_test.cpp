// The upgrade pages' common base: which hands count as ready, how the
// target-hand selector follows them without refreshing twice, the
// serial-ready line, the refresh timer that runs only while the page is
// shown, and the state chip's tones.

#include "about_style.h"
#include "ui_test_support.h"

#include <zeq/upgrade_page_base.h>

#include <QComboBox>
#include <QLabel>
#include <QTest>

#include <memory>

namespace {

using zeq::AboutToolPage;
using zeq::HandId;
using zeq::fw::HandSessionHooks;

// A page that counts its action refreshes and can be made busy.
class CountingPage : public AboutToolPage {
public:
    CountingPage() : AboutToolPage(QStringLiteral("标题"), QStringLiteral("说明")) {}
    bool isBusy() const override { return busy; }
    void updateActions() override { ++actionRefreshes; }

    bool busy = false;
    int actionRefreshes = 0;
};

// Session state the hooks read; a fake worker pointer stands for "the
// worker is there".
struct Sessions {
    bool streaming[2] = {false, false};
    bool worker[2] = {false, false};
    int workerAsked = 0;

    HandSessionHooks hooks() {
        HandSessionHooks h;
        h.isStreaming = [this](HandId hand) { return streaming[hand == zeq::RightHand ? 1 : 0]; };
        h.workerFor = [this](HandId hand) {
            ++workerAsked;
            return worker[hand == zeq::RightHand ? 1 : 0] ? reinterpret_cast<zeq::HandWorker*>(this)
                                                          : nullptr;
        };
        return h;
    }
    void run(int hand, bool on) { streaming[hand] = worker[hand] = on; }
};

class UpgradePageBaseTest : public uitest::UiTest {
protected:
    void SetUp() override {
        uitest::UiTest::SetUp();
        page_ = std::make_unique<CountingPage>();
    }
    void TearDown() override {
        page_.reset();
        uitest::UiTest::TearDown();
    }
    QComboBox* selector() { return page_->findChild<QComboBox*>(QStringLiteral("handSelector")); }
    QLabel* readyLabel() { return page_->findChild<QLabel*>(QStringLiteral("serialReadyLabel")); }
    QLabel* badge() { return page_->findChild<QLabel*>(QStringLiteral("stateBadge")); }

    std::unique_ptr<CountingPage> page_;
    Sessions sessions_;
};

const QString kNotReady =
    QStringLiteral("请先点击“开始”打开串口。本页会复用已打开串口，不会重新开串口。");

TEST_F(UpgradePageBaseTest, WithoutHooksNoHandIsReady) {
    EXPECT_EQ(page_->selectedHand(), 0);
    EXPECT_EQ(selector()->count(), 2);
    EXPECT_EQ(selector()->itemText(1), QStringLiteral("右手"));
    EXPECT_FALSE(page_->isHandReady(zeq::LeftHand));
    EXPECT_FALSE(selector()->isEnabled());
    EXPECT_EQ(readyLabel()->text(), kNotReady);
    EXPECT_EQ(readyLabel()->styleSheet(), zeq::aboutkit::boxStyle(zeq::aboutkit::Box::Red));
    EXPECT_EQ(badge()->text(), QStringLiteral("待命"));

    // Hooks with one function missing count as no hooks.
    sessions_.run(0, true);
    HandSessionHooks half = sessions_.hooks();
    half.workerFor = nullptr;
    page_->setSessionHooks(half);
    EXPECT_FALSE(page_->isHandReady(zeq::LeftHand));
    half = sessions_.hooks();
    half.isStreaming = nullptr;
    page_->setSessionHooks(half);
    EXPECT_FALSE(page_->isHandReady(zeq::LeftHand));
    EXPECT_EQ(readyLabel()->text(), kNotReady);
}

TEST_F(UpgradePageBaseTest, ReadinessNeedsTheSessionAndItsWorker) {
    page_->setSessionHooks(sessions_.hooks());
    const struct {
        const char* name;
        bool streaming, worker, ready;
        bool workerAsked;
    } cases[] = {
        {"no session", false, false, false, false},
        // A session still starting: streaming but no worker yet.
        {"worker not there yet", true, false, false, true},
        {"running", true, true, true, true},
        // The worker is asked only once the session says it runs.
        {"stale worker without session", false, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sessions_.streaming[1] = c.streaming;
        sessions_.worker[1] = c.worker;
        sessions_.workerAsked = 0;
        EXPECT_EQ(page_->isHandReady(zeq::RightHand), c.ready);
        EXPECT_EQ(sessions_.workerAsked > 0, c.workerAsked);
    }
}

TEST_F(UpgradePageBaseTest, SelectorMovesToTheReadyHandWithoutASecondRefresh) {
    sessions_.run(1, true);
    const int before = page_->actionRefreshes;
    page_->setSessionHooks(sessions_.hooks());
    EXPECT_EQ(page_->actionRefreshes, before + 1);
    EXPECT_EQ(page_->selectedHand(), 1);
    EXPECT_TRUE(page_->isSelectedHandReady());
    EXPECT_TRUE(selector()->isEnabled());
    EXPECT_EQ(readyLabel()->text(), QStringLiteral("串口已就绪：右手（复用主界面已打开串口）"));
    EXPECT_EQ(readyLabel()->styleSheet(), zeq::aboutkit::boxStyle(zeq::aboutkit::Box::Green));

    // Both ready: the user's choice stays, the line names both, left first.
    sessions_.run(0, true);
    page_->refreshSerialStatus();
    EXPECT_EQ(page_->selectedHand(), 1);
    EXPECT_EQ(readyLabel()->text(),
              QStringLiteral("串口已就绪：左手、右手（复用主界面已打开串口）"));
    selector()->setCurrentIndex(0);
    EXPECT_EQ(page_->selectedHand(), 0);
    page_->refreshSerialStatus();
    EXPECT_EQ(page_->selectedHand(), 0);

    // The left session ends: back to the right hand.
    sessions_.run(0, false);
    page_->refreshSerialStatus();
    EXPECT_EQ(page_->selectedHand(), 1);

    // No session at all: the selection stays where it was.
    sessions_.run(1, false);
    page_->refreshSerialStatus();
    EXPECT_EQ(page_->selectedHand(), 1);
    EXPECT_FALSE(selector()->isEnabled());
    EXPECT_EQ(readyLabel()->text(), kNotReady);
}

TEST_F(UpgradePageBaseTest, BusyPageKeepsItsHand) {
    sessions_.run(0, true);
    sessions_.run(1, true);
    page_->setSessionHooks(sessions_.hooks());
    page_->busy = true;
    page_->refreshSerialStatus();
    EXPECT_FALSE(selector()->isEnabled());
    EXPECT_EQ(page_->selectedHand(), 0);

    // The selected hand's session ends while the job runs.
    sessions_.run(0, false);
    page_->refreshSerialStatus();
    EXPECT_EQ(page_->selectedHand(), 0);
    EXPECT_EQ(readyLabel()->text(), QStringLiteral("串口已就绪：右手（复用主界面已打开串口）"));
    sessions_.run(1, false);
    page_->refreshSerialStatus();
    EXPECT_EQ(readyLabel()->text(), kNotReady);
    EXPECT_FALSE(selector()->isEnabled());

    page_->busy = false;
    sessions_.run(1, true);
    page_->refreshSerialStatus();
    EXPECT_EQ(page_->selectedHand(), 1);
    EXPECT_TRUE(selector()->isEnabled());
}

TEST_F(UpgradePageBaseTest, TimerRefreshesOnlyWhileShown) {
    page_->setSessionHooks(sessions_.hooks());
    int before = page_->actionRefreshes;
    page_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(page_.get()));
    // Showing refreshes at once.
    EXPECT_GT(page_->actionRefreshes, before);

    // Then once a second: a session started elsewhere shows up by itself.
    sessions_.run(1, true);
    EXPECT_TRUE(uitest::pumpUntil([&] { return page_->selectedHand() == 1; }));
    before = page_->actionRefreshes;
    EXPECT_TRUE(uitest::pumpUntil([&] { return page_->actionRefreshes > before; }));

    page_->hide();
    before = page_->actionRefreshes;
    sessions_.run(0, true);
    sessions_.run(1, false);
    uitest::pumpFor(2500);
    EXPECT_EQ(page_->actionRefreshes, before);
    EXPECT_EQ(page_->selectedHand(), 1);
}

TEST_F(UpgradePageBaseTest, StateChipTones) {
    using zeq::aboutkit::chipStyle;
    const struct {
        int tone;
        const char* background;
    } tones[] = {{0, "#f8f9f9"}, {1, "#fcf3cf"}, {2, "#e8f8f5"},
                 {3, "#fdecea"}, {7, "#f8f9f9"}, {-1, "#f8f9f9"}};
    page_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(page_.get()));
    for (const auto& t : tones) {
        SCOPED_TRACE(t.tone);
        page_->setStateBadge(QStringLiteral("状态"), t.tone);
        EXPECT_EQ(badge()->text(), QStringLiteral("状态"));
        EXPECT_TRUE(
            badge()->styleSheet().contains(QStringLiteral("background: %1").arg(t.background)));
        // The chip is light on the dark theme: sample just inside its edge.
        const QImage shot = badge()->grab().toImage();
        EXPECT_TRUE(uitest::pixelNear(shot, QPoint(4, shot.height() / 2), QColor(t.background)));
    }
    EXPECT_EQ(chipStyle(7), chipStyle(0));
}

}  // namespace
