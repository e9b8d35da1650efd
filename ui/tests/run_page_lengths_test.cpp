// The finger-length panels of the calibration tab against the real
// controller: which hands are usable, the ranges the boxes get from the
// pending and baseline lengths, the heading trim, and apply and restore.

#include "ui_test_support.h"

#include <zeq/calibration_files.h>
#include <zeq/calibration_text.h>
#include <zeq/data_paths.h>
#include <zeq/main_window.h>
#include <zeq/run_page.h>
#include <zeq/user_dirs.h>

#include <QDoubleSpinBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QTabWidget>
#include <QTest>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

namespace uitest {
namespace {

// Each test puts a RunPage on the fixture's controller, drives it through that controller or
// through made-up AppStates, and compares widgets found by object name with what the controller
// holds or the profile file says. Lengths travel from the profile to the controller at login, into
// the boxes when the panels appear, and back through edits and the apply button. So a profile is
// written before login, and a streaming state is applied before any box is read. Out-of-range and
// non-finite lengths go in to show that filling the widgets writes nothing back.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// One length for all 15 boxes of a hand, so that a table row needs a single number.
std::array<double, 15> filled(double mm) {
    std::array<double, 15> lengths;
    lengths.fill(mm);
    return lengths;
}

class RunPageLengthsTest : public UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        // The page keeps the controller it is given, so it is built after the base set-up and
        // destroyed before the base tears down. The current state is applied by hand because the
        // signal only reports later changes.
        page_ = std::make_unique<zeq::RunPage>(&controller());
        page_->applyState(controller().state());
        QObject::connect(&controller(), &zeq::AppController::stateChanged, page_.get(),
                         &zeq::RunPage::applyState);
        page_->show();
    }
    void TearDown() override {
        page_.reset();
        UiTest::TearDown();
    }
    // A missing name fails the test but does not stop it, and the null pointer still goes back to
    // the caller. Object names in the page therefore have to match the ones built here.
    template <typename T = QWidget>
    T* w(const QString& name) {
        T* found = findByName<T>(page_.get(), name);
        EXPECT_NE(found, nullptr) << name.toStdString();
        return found;
    }
    // Hand 0 is left and any other value is right. The object names are put together from this, so
    // box(1, 4) looks for "rightLength4".
    static QString prefix(int hand) { return hand == 0 ? QStringLiteral("left") : QStringLiteral("right"); }
    QDoubleSpinBox* box(int hand, int index) {
        return w<QDoubleSpinBox>(prefix(hand) + QStringLiteral("Length%1").arg(index));
    }
    QLabel* status(int hand) { return w<QLabel>(prefix(hand) + QStringLiteral("FingerStatus")); }
    QWidget* content(int hand) { return w(prefix(hand) + QStringLiteral("FingerContent")); }
    QSlider* heading(int hand) { return w<QSlider>(prefix(hand) + QStringLiteral("HeadingSlider")); }
    QLabel* headingReadout(int hand) { return w<QLabel>(prefix(hand) + QStringLiteral("HeadingReadout")); }
    // An empty log splits into one empty string, so last() can be called even before anything was
    // logged.
    QStringList calibLog() {
        return w<QPlainTextEdit>(QStringLiteral("calibLog"))->toPlainText().split(QLatin1Char('\n'));
    }

    // The user's profile of `hand`: the default calibration with these
    // lengths, so that logging in makes them the hand's baseline.
    void writeProfile(const QString& user, int hand, const std::array<double, 15>& mm) {
        // The ASSERT macros return from this helper only, not from the test that called it. A
        // failure here is recorded and the test goes on.
        QString text;
        ASSERT_TRUE(zeq::defaultCalibrationToml(hand, &text, nullptr));
        zeq::BoneLengths lengths;
        lengths.mm = mm;
        ASSERT_TRUE(zeq::writeBoneLengthsToToml(&text, lengths, nullptr));
        ASSERT_TRUE(zeq::createUserDir(user, nullptr));
        ASSERT_TRUE(zeq::saveCalibrationArchive(zeq::userProfilePath(hand, user), text, nullptr));
    }
    // The file exists and has a section header but no lengths, so the hand has a profile from
    // which no baseline can be read.
    void writeBrokenProfile(const QString& user, int hand) {
        ASSERT_TRUE(zeq::createUserDir(user, nullptr));
        ASSERT_TRUE(zeq::saveCalibrationArchive(zeq::userProfilePath(hand, user),
                                                QStringLiteral("[base_calibration]\n"), nullptr));
    }
    void login(const QString& user) { ASSERT_TRUE(controller().login(user, nullptr)); }

    // A live session as the page sees it: two gloves, or one identified hand.
    static zeq::AppState streaming(int topology = 1, bool identified = false, int handMode = 2) {
        // With one glove (topology 0) that is identified, handMode says which hand it is: 0 for
        // left, 1 for right. The defaults give two gloves that are not identified.
        zeq::AppState s;
        s.sessionActive = true;
        s.handTopology = topology;
        s.handsIdentified = identified;
        s.handMode = handMode;
        return s;
    }
    // Hides and shows the panels again, so they load what the controller holds.
    void reopenPanels() {
        // A default state has no session, which hides both panels, so the streaming state that
        // follows has to show them anew.
        page_->applyState(zeq::AppState());
        page_->applyState(streaming());
    }

    std::unique_ptr<zeq::RunPage> page_;
};

TEST_F(RunPageLengthsTest, PanelsFollowLoginSessionAndHands) {
    struct Case {
        const char* what;
        bool loggedIn;
        zeq::AppState state;
        QString left, right;  // empty: the lengths are shown
    };
    const QString loggedOut = QStringLiteral("请先登录");
    const QString stream = QStringLiteral("请先开流");
    const QString absent = QStringLiteral("未接入");
    // The order of the rows matters, since the login carries over from one to the next. The second
    // row logs in and the user then stays until the end, and the last row goes from live panels
    // back to no session.
    const Case cases[] = {
        {"logged out, streaming", false, streaming(), loggedOut, loggedOut},
        {"logged in, no session", true, zeq::AppState(), stream, stream},
        {"two gloves", true, streaming(), {}, {}},
        {"one glove identified as left", true, streaming(0, true, 0), {}, absent},
        {"one glove identified as right", true, streaming(0, true, 1), absent, {}},
        {"one glove not identified yet", true, streaming(0, false, 1), {}, {}},
        {"two gloves identified", true, streaming(1, true, 0), {}, {}},
        {"session stopped again", true, zeq::AppState(), stream, stream},
    };
    for (const Case& c : cases) {
        if (c.loggedIn && controller().currentUser().isEmpty()) login(QStringLiteral("tester"));
        if (!c.loggedIn) controller().logout();
        // Applied after the login or logout, so that a state sent out by either cannot replace the
        // row's own.
        page_->applyState(c.state);
        const QString expected[2] = {c.left, c.right};
        for (int hand = 0; hand < 2; ++hand) {
            // Exactly one of status text and boxes is shown per hand. isHidden() reads the
            // widget's own flag, so the answer does not depend on which tab is selected.
            EXPECT_EQ(status(hand)->isHidden(), expected[hand].isEmpty()) << c.what << " hand " << hand;
            EXPECT_EQ(content(hand)->isHidden(), !expected[hand].isEmpty()) << c.what << " hand " << hand;
            if (!expected[hand].isEmpty()) {
                EXPECT_EQ(status(hand)->text(), expected[hand]) << c.what;
            }
        }
    }
    // The last row left the page without a session, so both reasons now hold and the missing login
    // has to win. No state is applied by hand here: the page must learn of the logout from the
    // controller.
    controller().logout();
    for (int hand = 0; hand < 2; ++hand) EXPECT_EQ(status(hand)->text(), loggedOut);
}

TEST_F(RunPageLengthsTest, AHandWithoutBaselineSaysSo) {
    // Only the right hand gets a file. The left has no profile at all and must still be usable
    // after login.
    writeBrokenProfile(QStringLiteral("tester"), 1);
    login(QStringLiteral("tester"));
    page_->applyState(streaming());
    EXPECT_FALSE(content(0)->isHidden());
    EXPECT_TRUE(content(1)->isHidden());
    EXPECT_EQ(status(1)->text(), QStringLiteral("无骨长数据"));
}

TEST_F(RunPageLengthsTest, BoxRangesFollowPendingAndBaseline) {
    struct Case {
        const char* what;
        double baseline, pending;
        double minimum, maximum, value;
    };
    // The minimum is half the smaller length but at least 1, the maximum twice the larger but at
    // least 1.1. Baseline 40 with pending 100 gives 40 / 2 = 20 and 100 * 2 = 200. A pending NaN
    // or infinity counts as 0: on baseline 40 the minimum is 1, the maximum 80 and the box shows
    // 1.
    const Case cases[] = {
        {"both 40", 40.0, 40.0, 20.0, 80.0, 40.0},
        {"both 1.5", 1.5, 1.5, 1.0, 3.0, 1.5},
        {"pending above baseline", 40.0, 100.0, 20.0, 200.0, 100.0},
        {"pending below baseline", 40.0, 30.0, 15.0, 80.0, 30.0},
        {"both 0", 0.0, 0.0, 1.0, 1.1, 1.0},
        {"negative baseline", -5.0, -5.0, 1.0, 1.1, 1.0},
        {"NaN pending", 0.0, kNaN, 1.0, 1.1, 1.0},
        {"infinite pending", 0.0, kInf, 1.0, 1.1, 1.0},
        {"negative infinite pending", 0.0, -kInf, 1.0, 1.1, 1.0},
        {"NaN pending on a real baseline", 40.0, kNaN, 1.0, 80.0, 1.0},
    };
    int n = 0;
    for (const Case& c : cases) {
        // A new user for each row, so that no row meets a profile or baseline left by the one
        // before.
        const QString user = QStringLiteral("user%1").arg(n++);
        writeProfile(user, 0, filled(c.baseline));
        login(user);
        const std::array<double, 15> pending = filled(c.pending);
        zeq::BoneLengths lengths;
        lengths.mm = pending;
        // Login takes the pending lengths from the profile, so the row's own are set after it. The
        // panels are then reopened to load them.
        controller().setPendingBoneLengths(0, lengths);
        reopenPanels();
        ASSERT_FALSE(content(0)->isHidden()) << c.what;
        for (int i = 0; i < 15; ++i) {
            EXPECT_NEAR(box(0, i)->minimum(), c.minimum, 1e-9) << c.what << " box " << i;
            EXPECT_NEAR(box(0, i)->maximum(), c.maximum, 1e-9) << c.what << " box " << i;
            EXPECT_NEAR(box(0, i)->value(), c.value, 1e-9) << c.what << " box " << i;
        }
        // Filling the boxes sends nothing back: odd values stay as they were.
        const std::array<double, 15> held = controller().pendingBoneLengths(0);
        // Compared as bytes because NaN is not equal to itself. It also catches a box that shows 1
        // for a pending 0 and sends that 1 back.
        EXPECT_EQ(std::memcmp(held.data(), pending.data(), sizeof(double) * held.size()), 0) << c.what;
    }
}

TEST_F(RunPageLengthsTest, TrimIsRoundedOntoTheSliderWithoutBeingSentBack) {
    struct Case {
        double trim;
        int shown;
    };
    const Case cases[] = {{7.6, 8}, {-7.6, -8}, {0.4, 0}, {-15.0, -15}, {15.0, 15}, {kNaN, 0}};
    login(QStringLiteral("tester"));
    for (const Case& c : cases) {
        controller().setHeadingTrimDeg(0, c.trim);
        // Read back instead of using c.trim, since the controller need not hold the NaN it was
        // given. The last check below can only pass if it holds a number that equals itself. For
        // 7.6 the slider shows 8 while the held trim must not change.
        const double held = controller().headingTrimDeg(0);
        reopenPanels();
        EXPECT_EQ(heading(0)->value(), c.shown) << c.trim;
        EXPECT_EQ(headingReadout(0)->text(), QStringLiteral("%1°").arg(c.shown)) << c.trim;
        EXPECT_EQ(controller().headingTrimDeg(0), held) << c.trim;
    }
}

TEST_F(RunPageLengthsTest, EditsReachTheControllerAtOnce) {
    login(QStringLiteral("tester"));
    page_->applyState(streaming());
    box(1, 4)->setValue(box(1, 4)->value() + 1.5);
    // Compared with what the box shows, not with the sum that was asked for, as a spin box rounds
    // to its decimals and clamps to its range.
    EXPECT_DOUBLE_EQ(controller().pendingBoneLengths(1)[4], box(1, 4)->value());
    heading(1)->setValue(-6);
    EXPECT_EQ(headingReadout(1)->text(), QStringLiteral("-6°"));
    EXPECT_EQ(controller().headingTrimDeg(1), -6.0);
    // The other hand is untouched.
    EXPECT_EQ(controller().headingTrimDeg(0), 0.0);
}

TEST_F(RunPageLengthsTest, ApplyWritesTheLengthsIntoTheProfile) {
    login(QStringLiteral("tester"));
    page_->applyState(streaming());
    const double edited = box(0, 2)->value() + 1.0;
    box(0, 2)->setValue(edited);
    w<QPushButton>(QStringLiteral("leftApplyLengthsButton"))->click();
    EXPECT_EQ(calibLog().last(), QStringLiteral("左手骨长已保存并应用"));
    // The result is checked in two places: the baseline in the controller must be the new length
    // at once, and the file must hold it for the next login.
    double baseline[15];
    ASSERT_TRUE(controller().boneLengthBaseline(0, baseline));
    EXPECT_DOUBLE_EQ(baseline[2], edited);
    QString text;
    ASSERT_TRUE(zeq::loadCalibrationArchive(zeq::userProfilePath(0, QStringLiteral("tester")), &text, nullptr));
    zeq::BoneLengths saved;
    ASSERT_TRUE(zeq::readBoneLengthsFromToml(text, &saved, nullptr, nullptr));
    // The length went through text in the file, hence a small tolerance instead of an exact match.
    EXPECT_NEAR(saved.mm[2], edited, 1e-6);
}

TEST_F(RunPageLengthsTest, RestoreReloadsTheDefaults) {
    writeProfile(QStringLiteral("tester"), 0, filled(33.0));
    login(QStringLiteral("tester"));
    page_->applyState(streaming());
    // Makes sure that the boxes start from the profile's 33, so that the later values come from
    // the restore.
    ASSERT_DOUBLE_EQ(box(0, 0)->value(), 33.0);
    w<QPushButton>(QStringLiteral("leftRestoreLengthsButton"))->click();
    QString seed;
    ASSERT_TRUE(zeq::defaultCalibrationToml(0, &seed, nullptr));
    zeq::BoneLengths defaults;
    ASSERT_TRUE(zeq::readBoneLengthsFromToml(seed, &defaults, nullptr, nullptr));
    // The box shows a rounded length. 0.05 is the most that rounding to one decimal can shift it.
    for (int i = 0; i < 15; ++i) EXPECT_NEAR(box(0, i)->value(), defaults.mm[i], 0.05) << i;
    EXPECT_EQ(calibLog().last(), QStringLiteral("左手已恢复为默认骨长和线圈参数"));
}

TEST_F(RunPageLengthsTest, ARefusedApplyShowsTheReasonAndKeepsTheBoxes) {
    login(QStringLiteral("tester"));
    page_->applyState(streaming());
    const double edited = box(0, 0)->value() + 2.0;
    box(0, 0)->setValue(edited);
    // The baseline goes away behind the page's back.
    writeBrokenProfile(QStringLiteral("tester"), 0);
    // Rereads the profiles, so the left hand loses its baseline while its edited box is still on
    // screen.
    controller().reloadBoneLengthBaselines();
    QString text;
    QString title;
    // Set up before the click, because the box has to be answered while the click is being
    // handled. Both texts are checked as soon as click() returns.
    answerNextMessageBox(QString(), &text, &title);
    w<QPushButton>(QStringLiteral("leftApplyLengthsButton"))->click();
    EXPECT_EQ(title, QStringLiteral("手指长度"));
    EXPECT_EQ(text, QStringLiteral("启动时未加载到骨长基准，无法应用"));
    EXPECT_DOUBLE_EQ(box(0, 0)->value(), edited);
    EXPECT_NE(calibLog().last(), QStringLiteral("左手骨长已保存并应用"));
}

TEST_F(RunPageLengthsTest, WithoutControllerNothingHappens) {
    page_.reset();
    zeq::RunPage page(nullptr);
    page.applyState(streaming());
    // Looked up on the local page, since w() searches page_, which is gone by now.
    auto* apply = findByName<QPushButton>(&page, QStringLiteral("leftApplyLengthsButton"));
    auto* slider = findByName<QSlider>(&page, QStringLiteral("leftHeadingSlider"));
    ASSERT_TRUE(apply != nullptr && slider != nullptr);
    apply->click();
    slider->setValue(4);
    // The readout follows the slider by itself, without a controller to pass the value through.
    EXPECT_EQ(findByName<QLabel>(&page, QStringLiteral("leftHeadingReadout"))->text(), QStringLiteral("4°"));
    EXPECT_EQ(controller().headingTrimDeg(0), 0.0);
}

TEST_F(RunPageLengthsTest, ScreenshotOfTheLengthsInTheWindow) {
    // The window brings its own run page, so the fixture's page is removed first.
    page_.reset();
    zeq::MainWindow window(&controller());
    window.resize(1280, 1000);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    login(QStringLiteral("tester"));
    auto* runPage = findByName<zeq::RunPage>(&window, QStringLiteral("runPage"));
    auto* tabs = findByName<QTabWidget>(&window, QStringLiteral("runPageTabs"));
    ASSERT_TRUE(runPage != nullptr && tabs != nullptr);
    // Applied after the login so that it is the state the page shows: left glove present, right
    // hand absent.
    runPage->applyState(streaming(0, true, 0));
    tabs->setCurrentIndex(1);
    pumpFor(50);
    const QImage shot = saveScreenshot(&window, QStringLiteral("run_page_finger_lengths"));
    auto* right = findByName<QLabel>(&window, QStringLiteral("rightFingerStatus"));
    auto* left = findByName<QWidget>(&window, QStringLiteral("leftFingerContent"));
    ASSERT_TRUE(right != nullptr && left != nullptr);
    EXPECT_EQ(right->text(), QStringLiteral("未接入"));
    // Stricter than isHidden(): the region is empty if the tab, a parent or the window hides the
    // boxes.
    EXPECT_FALSE(left->visibleRegion().isEmpty());
    // The right hand's status text in its grey.
    const QRect textRect(right->mapTo(&window, QPoint(0, 0)), right->size());
    const int grey = countPixelsNear(shot, textRect, QColor(0x86, 0x8d, 0x94), 8);
    // Smoothed glyph edges blend with the background, so only a few pixels need to come close to
    // the full colour.
    EXPECT_GT(grey, 5);
}

}  // namespace
}  // namespace uitest
