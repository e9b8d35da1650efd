// The battery read-out and the low-battery card of the main window, with two
// simulated gloves streaming into the real controller: which level shows,
// when the card comes and goes, and what the pixels show.

#include "ui_test_support.h"

#include <zeq/low_battery_overlay.h>
#include <zeq/main_window.h>
#include <zeq/status_display_panel.h>
#include <zeq/status_grid.h>
#include <zeq/wireless_battery_bar.h>

#include <glovesim/pty_glove.h>
#include <glovesim/simulated_hand.h>

#include <QDeadlineTimer>
#include <QPainter>
#include <QStackedWidget>
#include <QTest>
#include <QTimer>

#include <memory>

namespace uitest {
namespace {

using zeq::LowBatteryOverlay;
using zeq::WirelessBatteryBar;

// Dot colours that the pixel checks expect: green for a level above 20, red for 20 and below, grey
// for a hand without a reading.
const QColor kGreen(0x22, 0xC5, 0x5E);
const QColor kRed(0xFF, 0x50, 0x50);
const QColor kGrey(0x8A, 0x8A, 0x8A);

// Paints the bar on its own, with no window or controller behind it. The right hand gets the
// opposite shown flag in each case, so every grab holds one lit pill and one grey one.
TEST(WirelessBatteryBar, PillColoursFollowTheLevel) {
    WirelessBatteryBar bar;
    EXPECT_EQ(bar.sizeHint(), QSize(398, 32));
    EXPECT_EQ(bar.minimumSizeHint(), QSize(398, 32));
    // With this attribute Qt passes clicks over the bar to whatever lies beneath it.
    EXPECT_TRUE(bar.testAttribute(Qt::WA_TransparentForMouseEvents));
    bar.resize(bar.sizeHint());
    struct Case {
        bool shown;
        int percent;
        QColor dot;
    };
    // 20 and 21 pin the edge between red and green. The two cases at 0 differ only in the flag: a
    // shown 0 is a real, red level, so grey must come from the flag and not from the number.
    const Case cases[] = {{true, 80, kGreen}, {true, 20, kRed}, {true, 0, kRed}, {false, 0, kGrey}, {true, 21, kGreen}};
    for (const Case& c : cases) {
        bar.setLevels(c.shown, c.percent, !c.shown, 50);
        const QImage image = bar.grab().toImage();
        // The state dots sit 12 pixels into each pill, on its middle row.
        EXPECT_TRUE(pixelNear(image, QPoint(92 + 12, 15), c.dot)) << c.percent;
        // The right hand's level is fixed at 50, above the red range, so its dot is green whenever
        // that pill is shown.
        EXPECT_TRUE(pixelNear(image, QPoint(250 + 12, 15), c.shown ? kGrey : kGreen)) << c.percent;
    }
    bar.setLevels(true, 80, false, 0);
    saveScreenshot(&bar, QStringLiteral("wireless_battery_bar"));
}

// Exercises the card without the main window, so the sizes are chosen here and the dismissals are
// counted by a callback. Showing without activation and refusing focus keep the card from taking
// the keyboard away from the window it covers.
TEST(LowBatteryOverlay, IsAFramelessToolCardWithARedCloseButton) {
    LowBatteryOverlay overlay;
    EXPECT_TRUE(overlay.windowFlags().testFlag(Qt::Tool));
    EXPECT_TRUE(overlay.windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(overlay.testAttribute(Qt::WA_TranslucentBackground));
    EXPECT_TRUE(overlay.testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_EQ(overlay.focusPolicy(), Qt::NoFocus);
    overlay.resize(800, 500);
    // The card is centred in the overlay: (800 - 420) / 2 = 190 and (500 - 148) / 2 = 176.
    EXPECT_EQ(overlay.cardRect(), QRect(190, 176, 420, 148));

    int dismissed = 0;
    overlay.onDismiss = [&] { ++dismissed; };
    // The first argument says which hands are low: 1 for the left, 2 for the right, 3 for both and
    // 0 for no warning. The second is the percentage on the card.
    overlay.setWarning(1, 10);
    overlay.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&overlay));
    const QRect close = overlay.closeButtonRect();
    const QImage image = saveScreenshot(&overlay, QStringLiteral("low_battery_overlay"));
    EXPECT_TRUE(pixelNear(image, QPoint(close.center().x(), close.top() + 2), QColor(0xE2, 0x3B, 0x3B)));
    // This lands at (220, 296), inside the card near its lower left corner, to sample the card's
    // own ground.
    EXPECT_TRUE(pixelNear(image, overlay.cardRect().topLeft() + QPoint(30, 120), QColor(0x2B, 0x2B, 0x2B)));

    struct Case {
        QPoint at;
        Qt::MouseButton button;
        int dismissals;
    };
    // The overlay is larger than its card and takes the clicks around it too: (5, 5) is outside a
    // card that starts at (190, 176). Only the left button dismisses, and the card's text does not
    // react.
    const Case cases[] = {
        {close.center(), Qt::LeftButton, 1},
        {overlay.cardRect().center(), Qt::LeftButton, 0},  // the body text
        {QPoint(5, 5), Qt::LeftButton, 1},                 // outside the card
        {QPoint(5, 5), Qt::RightButton, 0},
    };
    for (const Case& c : cases) {
        // Reset for each click, so that the comparison also catches a click that reports its
        // dismissal twice.
        dismissed = 0;
        QTest::mouseClick(&overlay, c.button, {}, c.at);
        EXPECT_EQ(dismissed, c.dismissals) << c.at.x() << "," << c.at.y();
    }

    // The translucent background makes this check possible: where nothing is painted the grab
    // keeps an alpha of 0, even at the middle of the close button.
    overlay.setWarning(0, 0);
    const QImage blank = overlay.grab().toImage();
    EXPECT_EQ(blank.pixelColor(close.center()).alpha(), 0) << "nothing painted without a warning";
}

// Two gloves streamed until the hands are active, then silenced, so that
// the test alone decides what the frames say.
class BatteryIndicatorTest : public UiTest {
protected:
    // The sped-up indicator interval, the upper bound for each wait, and the unbroken silence that
    // counts as the gloves having stopped.
    static constexpr int kTickMs = 5;
    static constexpr int kWaitMs = 30000;
    static constexpr int kQuietMs = 1000;

    void SetUp() override {
        UiTest::SetUp();
        window_ = std::make_unique<zeq::MainWindow>(&controller());
        window_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
        // The index serves as the glove's side and also varies its parameters (60 and 61), so the
        // two hands are not copies of each other.
        for (std::uint8_t hand = 0; hand < 2; ++hand) {
            const glovesim::HandParams params = glovesim::inventHandParams(60 + hand);
            gloves_[hand] = std::make_unique<glovesim::PtyGlove>(glovesim::simulatedGloveParams(params, hand, 60 + hand));
            gloves_[hand]->setStreamSource(glovesim::handMotionSource(params));
            ASSERT_TRUE(gloves_[hand]->start());
        }
        // The first path is paired with the left hand, so gloves_[0] is the left glove, in line
        // with hand 0 in setLevels().
        ASSERT_TRUE(streamGloves(
            {QString::fromStdString(gloves_[0]->portPath()), QString::fromStdString(gloves_[1]->portPath())},
            {zeq::LeftHand, zeq::RightHand}));
        for (auto& glove : gloves_) glove->setStreamSource([](std::uint32_t) { return glovesim::Bytes{}; });
        // Frames still on their way would overwrite the test's levels: wait
        // until neither hand has published one for a while.
        const auto published = [&] {
            // One number for both hands: a frame published by either one changes the sum.
            return controller().frameBuffers()[0].sequence.load() + controller().frameBuffers()[1].sequence.load();
        };
        // Each change of the sum starts the full second again. A frame 900 ms into the wait moves
        // the end to 1900 ms, so the deadline expires only after 1000 ms without a frame from
        // either hand.
        std::uint64_t seen = published();
        QDeadlineTimer quiet(kQuietMs);
        ASSERT_TRUE(pumpUntil(
            [&] {
                if (published() != seen) {
                    seen = published();
                    quiet.setRemainingTime(kQuietMs);
                }
                return quiet.hasExpired();
            },
            kWaitMs));
        // The window updates the indicators from its one-second timer; tick
        // it faster so that each step shows within a few milliseconds.
        QTimer* secondTimer = nullptr;
        // The timer is recognised by being an active direct child with an interval of 1000 ms. If
        // the window's interval changes, nothing matches and the assertion below fails; if a
        // second such timer is added, the last one found is taken.
        for (QTimer* timer : window_->findChildren<QTimer*>(QString(), Qt::FindDirectChildrenOnly)) {
            if (timer->isActive() && timer->interval() == 1000) secondTimer = timer;
        }
        ASSERT_NE(secondTimer, nullptr);
        // Changing the interval of an active QTimer takes effect at once, so there is no last
        // one-second wait.
        secondTimer->setInterval(kTickMs);
        // Connected after the window's own slot, so a counted tick has
        // updated the indicators.
        QObject::connect(secondTimer, &QTimer::timeout, window_.get(), [this] { ++ticks_; });
        bar_ = window_->findChild<WirelessBatteryBar*>();
        overlay_ = window_->findChild<LowBatteryOverlay*>();
        ASSERT_NE(bar_, nullptr);
        ASSERT_NE(overlay_, nullptr);
        // Clears the levels that the streamed frames may have left, so each test starts from no
        // reading.
        setLevels(0, 0);
    }
    // The window holds a pointer to the controller, so it goes before the base class tears down.
    // GoogleTest also runs this after a failed assertion in SetUp(), when window_ and gloves_ may
    // still be null; resetting them is harmless then.
    void TearDown() override {
        controller().stopSession();
        window_.reset();
        for (auto& glove : gloves_) glove.reset();
        UiTest::TearDown();
    }

    // One status frame per hand with these levels, then a few indicator
    // updates.
    void setLevels(float left, float right) {
        // Emitting the controller's signal directly stands in for a glove's frame. Both hands are
        // sent each time, so a test has to repeat the level of the hand it does not mean to
        // change.
        for (int hand = 0; hand < 2; ++hand) {
            zeq::HandFrameSnapshot frame;
            frame.hand = hand;
            frame.batteryPercent = hand == 0 ? left : right;
            emit controller().statusFrame(frame);
        }
        settle();
    }
    // Waits for the indicators' next update; a loaded machine may take far
    // longer than the sped-up interval.
    void settle() {
        // Read after the frames have been emitted, so the tick waited for is one that comes later
        // than them.
        const int before = ticks_;
        EXPECT_TRUE(pumpUntil([&] { return ticks_ > before; }, kWaitMs));
    }
    // -1 stands for a pill without a reading, which keeps it apart from a shown 0: a level of 3
    // gives 0, a level of 0 gives -1.
    int leftShown() const { return bar_->leftShown() ? bar_->leftPercent() : -1; }
    int rightShown() const { return bar_->rightShown() ? bar_->rightPercent() : -1; }

    std::unique_ptr<glovesim::PtyGlove> gloves_[2];
    std::unique_ptr<zeq::MainWindow> window_;
    // Both belong to the window and are looked up in SetUp(); they dangle once window_ is reset.
    WirelessBatteryBar* bar_ = nullptr;
    LowBatteryOverlay* overlay_ = nullptr;
    int ticks_ = 0;
};

TEST_F(BatteryIndicatorTest, LevelsStepByTenAndWarnAtTwenty) {
    struct Step {
        float level;
        int shown;
        bool warns;
    };
    // Each run starts from no reading, as after a level of 0.
    const std::vector<std::vector<Step>> runs = {
        {{83, 80, false}, {75, 80, false}, {71, 80, false}, {70, 70, false}, {79, 70, false}, {80, 80, false}},
        {{24, 20, true}},
        {{26, 30, false}},
        {{0.4f, -1, false}},
        {{3, 0, true}},
        {{100, 100, false}, {140, 100, false}, {89.5f, 90, false}},
    };
    for (const auto& run : runs) {
        // Without this the value shown by the previous run would hold: 26 after a shown 20 is only
        // six away and would stay at 20 instead of giving 30.
        setLevels(0, 0);
        EXPECT_EQ(leftShown(), -1);
        for (const Step& step : run) {
            setLevels(step.level, 0);
            EXPECT_EQ(leftShown(), step.shown) << step.level;
            // The warning follows the shown value, not the raw one: 24 warns because it shows as
            // 20.
            EXPECT_EQ(overlay_->isVisible(), step.warns) << step.level;
            EXPECT_EQ(rightShown(), -1) << "a level of 0 is no reading";
        }
    }
    EXPECT_TRUE(bar_->isVisible()) << "once shown the bar stays";
}

TEST_F(BatteryIndicatorTest, CardPixelsAndPillsOnTheWindow) {
    setLevels(15, 70);
    ASSERT_TRUE(overlay_->isVisible());
    EXPECT_EQ(overlay_->warningKind(), 1);
    // The card repeats the rounded value of the pill, 20, and not the raw 15.
    EXPECT_EQ(overlay_->warningPercent(), 20);
    pumpFor(50);
    const QImage card = saveScreenshot(overlay_, QStringLiteral("low_battery_card_on_window"));
    const QRect close = overlay_->closeButtonRect();
    EXPECT_TRUE(pixelNear(card, QPoint(close.center().x(), close.top() + 2), QColor(0xE2, 0x3B, 0x3B)));
    auto* glView = findByName(window_.get(), QStringLiteral("glView"));
    ASSERT_NE(glView, nullptr);
    // The card is a top-level window with its geometry in screen coordinates, so the view's corner
    // has to be mapped to the screen before the two can be compared.
    EXPECT_EQ(overlay_->geometry(), QRect(glView->mapToGlobal(QPoint(0, 0)), glView->size()));

    const QImage pills = bar_->grab().toImage();
    EXPECT_TRUE(pixelNear(pills, QPoint(92 + 12, 15), kRed));
    EXPECT_TRUE(pixelNear(pills, QPoint(250 + 12, 15), kGreen));
    // Losing the left reading ends its warning as well. The right hand at 70 is not low, so the
    // card has to go.
    setLevels(0, 70);
    EXPECT_TRUE(pixelNear(bar_->grab().toImage(), QPoint(92 + 12, 15), kGrey));
    EXPECT_FALSE(overlay_->isVisible());
}

// A dismissal covers the hands that were low at that moment. It holds while no other hand joins
// them and is forgotten once neither hand is low; the steps below build on each other and cannot
// be reordered.
TEST_F(BatteryIndicatorTest, DismissalHoldsUntilTheWarningWidens) {
    setLevels(15, 70);
    ASSERT_TRUE(overlay_->isVisible());
    QTest::mouseClick(overlay_, Qt::LeftButton, {}, overlay_->closeButtonRect().center());
    EXPECT_FALSE(overlay_->isVisible());
    setLevels(15, 70);
    EXPECT_FALSE(overlay_->isVisible()) << "a dismissed warning stays away";

    // The right hand drops too: a warning the dismissal did not cover.
    setLevels(15, 18);
    ASSERT_TRUE(overlay_->isVisible());
    EXPECT_EQ(overlay_->warningKind(), 3);
    EXPECT_EQ(overlay_->warningPercent(), 20) << "the smaller of 20 and 20";
    // The left level is 16 below the shown 20, so it moves to 0, and the card takes the smaller of
    // 0 and 20.
    setLevels(4, 18);
    EXPECT_EQ(overlay_->warningPercent(), 0);

    // A click elsewhere in the application dismisses; on the card's text not.
    QTest::mouseClick(overlay_, Qt::LeftButton, {}, overlay_->cardRect().center());
    EXPECT_TRUE(overlay_->isVisible());
    auto* topBar = findByName(window_.get(), QStringLiteral("appTopBar"));
    ASSERT_NE(topBar, nullptr);
    // The top bar belongs to the main window and not to the card, so this click never passes
    // through the overlay's own mouse handling.
    QTest::mouseClick(topBar, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_FALSE(overlay_->isVisible());

    // Both dismissed: one hand staying low keeps the card away.
    setLevels(4, 70);
    EXPECT_FALSE(overlay_->isVisible());
    // No hand low re-arms the warning.
    setLevels(70, 70);
    // The earlier dismissal covered both hands and would have included this one. The card shows
    // only because the step at 70 and 70 cleared it.
    setLevels(70, 12);
    ASSERT_TRUE(overlay_->isVisible());
    EXPECT_EQ(overlay_->warningKind(), 2);
    EXPECT_EQ(overlay_->warningPercent(), 10);
}

TEST_F(BatteryIndicatorTest, TactilePageHidesWithoutDismissing) {
    setLevels(70, 12);
    ASSERT_TRUE(overlay_->isVisible());
    auto* stack = findByName<QStackedWidget>(window_.get(), QStringLiteral("renderStack"));
    ASSERT_NE(stack, nullptr);
    // The levels are sent again after each page switch, so that an indicator update has run on the
    // new page before the card is checked. Its return on page 0 shows that hiding was not recorded
    // as a dismissal.
    stack->setCurrentIndex(1);
    setLevels(70, 12);
    EXPECT_FALSE(overlay_->isVisible());
    stack->setCurrentIndex(0);
    setLevels(70, 12);
    EXPECT_TRUE(overlay_->isVisible());
}

// No frame with a level of 0 is sent here: the end of the session alone has to clear both readings
// and the warning, while the bar itself stays.
TEST_F(BatteryIndicatorTest, StoppingTheSessionGreysThePills) {
    setLevels(15, 60);
    ASSERT_TRUE(overlay_->isVisible());
    controller().stopSession();
    ASSERT_TRUE(pumpUntil([&] { return !controller().state().sessionActive; }));
    // Leaves room for several 5 ms indicator updates after the session state has changed.
    pumpFor(50);
    EXPECT_EQ(leftShown(), -1);
    EXPECT_EQ(rightShown(), -1);
    EXPECT_TRUE(bar_->isVisible());
    EXPECT_FALSE(overlay_->isVisible());
}

// ZEQ_NO_STATUS silences the status panel for profiling, never the battery.
TEST_F(BatteryIndicatorTest, NoStatusVariableStopsOnlyThePanel) {
    auto* panel = window_->findChild<zeq::StatusDisplayPanel*>();
    ASSERT_NE(panel, nullptr);
    ASSERT_TRUE(pumpUntil([&] { return panel->isVisible(); }));
    // The panel shows one hand at a time; this selects the one the frames below are sent for.
    panel->setCurrentHand(0);
    zeq::StatusGrid* imu = panel->grid(zeq::StatusGrid::FingertipImu);
    struct Case {
        const char* value;
        bool panelStops;
    };
    // Upper and lower case are alike, but the whole text must match: a leading blank, as in " 1",
    // is enough for the value not to count.
    const Case cases[] = {{"1", true},  {"TRUE", true}, {"Yes", true}, {"true", true},
                          {"2", false}, {"on", false},  {" 1", false}, {"", false}};
    for (const Case& c : cases) {
        // The window has been running since SetUp(), so the cases can pass only if the variable is
        // looked up again after each change.
        qputenv("ZEQ_NO_STATUS", c.value);
        // Takes away the previous case's 60, so that the reading checked below comes from this
        // case's frame. It precedes clear() because its own frames also reach the panel.
        setLevels(0, 0);
        panel->clear();
        zeq::HandFrameSnapshot frame;
        frame.hand = 0;
        // From no reading, 55 rounds up to 60. The gyro value gives the panel something to show
        // when it is not silenced.
        frame.batteryPercent = 55.0f;
        frame.tipImuValid[0] = 1;
        frame.tipGyro[0][0] = 12.0f;
        emit controller().statusFrame(frame);
        settle();
        panel->refreshNow();
        EXPECT_EQ(leftShown(), 60) << "'" << c.value << "'";
        // Dashes are the text of a cell without data. After clear() they remain only if the panel
        // ignored the frame.
        EXPECT_EQ(QString::fromUtf8(imu->gyroText(0)).startsWith(QStringLiteral("---")), c.panelStops)
            << "'" << c.value << "'";
    }
    // The environment belongs to the whole process and would carry over into later tests. The loop
    // above uses only non-fatal checks, so this line is reached even when a case fails.
    qunsetenv("ZEQ_NO_STATUS");
}

}  // namespace
}  // namespace uitest
