// The status dock's panel on a real display: which frame it shows, when it
// reformats, the hand switch, clearing, the magnetic source's pose, a lost
// glove in the main window and a picture of the whole panel.

#include "ui_test_support.h"

#include <zeq/main_window.h>
#include <zeq/status_display_panel.h>
#include <zeq/status_grid.h>
#include <zeq/wireless_battery_bar.h>

#include <glovesim/pty_glove.h>

#include <QComboBox>
#include <QDateTime>
#include <QLabel>
#include <QScrollArea>
#include <QTest>
#include <QToolButton>

#include <algorithm>
#include <cstring>
#include <memory>

namespace uitest {
namespace {

using zeq::StatusDisplayPanel;
using zeq::StatusGrid;

// A frame whose thumb coil sits at x millimetres, with full confidence.
zeq::HandFrameSnapshot frameAt(int hand, float xMm) {
    // Flags and numbers this function leaves alone, such as the hold flags and the other slots'
    // positions, keep the snapshot's defaults.
    zeq::HandFrameSnapshot snap;
    snap.hand = hand;
    for (int slot = 0; slot < zeq::kTipSlotCount; ++slot) {
        snap.tipValid[slot] = 1;
        snap.tipImuValid[slot] = 1;
        // 0.9 is above the 0.85 limit of level 2, so each row of the disturbance table shows level
        // 3 for this frame.
        snap.tipConfidence[slot] = 0.9f;
        // The gyro takes the number undivided and prints it with two decimals, so frameAt(1, 10)
        // is recognised on screen as "10.00".
        snap.tipGyro[slot][0] = xMm;
    }
    // The frame holds metres and the tables print millimetres: 6 becomes 0.006 here and comes back
    // as "6.0" in the coil position table.
    snap.tipPosition[0][0] = xMm / 1000.0f;
    return snap;
}

// One panel in a window of its own. It has to be really visible, because a collapsed or hidden
// table is not formatted and would keep its old text.
class StatusDisplayPanelTest : public ::testing::Test {
protected:
    void SetUp() override {
        panel_ = std::make_unique<StatusDisplayPanel>();
        panel_->resize(320, 900);
        panel_->show();
        // A fatal failure in SetUp keeps the test body from running, so no test reads texts from a
        // panel that never appeared.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(panel_.get()));
    }

    StatusGrid* grid(StatusGrid::Kind kind) { return panel_->grid(kind); }
    // What the IMU table shows as the thumb's gyro x, the frame's mark.
    QString shownMark() {
        // gyroText is one padded line of three numbers. simplified() trims the ends and shrinks
        // each run of spaces to one, so the first section of "   10.00      0.00      0.00" is
        // "10.00". An empty row is the single word "---" and comes back whole.
        return QString::fromUtf8(grid(StatusGrid::FingertipImu)->gyroText(0)).simplified().section(QLatin1Char(' '), 0, 0);
    }
    // A section's header button is named after its body with a prefix, so one string finds both
    // the button and the table it opens.
    QToolButton* section(const char* bodyName) {
        return findByName<QToolButton>(panel_.get(), QStringLiteral("statusSection_") + QLatin1String(bodyName));
    }
    QLabel* label(const QString& name) { return findByName<QLabel>(panel_.get(), name); }
    // Seven texts in a fixed order, three of position and then four of the quaternion, so that a
    // whole pose can be compared as one list.
    QStringList coilRootTexts() {
        QStringList texts;
        for (int i = 0; i < 3; ++i) texts << label(QStringLiteral("coilRootPosition%1").arg(i))->text();
        for (int i = 0; i < 4; ++i) texts << label(QStringLiteral("coilRootQuaternion%1").arg(i))->text();
        return texts;
    }

    // DockPicture gives this panel away to a scroll area. The helpers above dereference the
    // pointer, so they cannot be used after that.
    std::unique_ptr<StatusDisplayPanel> panel_;
};

TEST_F(StatusDisplayPanelTest, StartsOnTheRightHandWithEmptyTables) {
    EXPECT_EQ(panel_->currentHand(), 1);
    auto* combo = findByName<QComboBox>(panel_.get(), QStringLiteral("statusHandCombo"));
    ASSERT_NE(combo, nullptr);
    EXPECT_EQ(combo->currentText(), QStringLiteral("右手"));
    // No frame has been given yet: the tables that start open already carry their no-data texts.
    EXPECT_EQ(shownMark(), QStringLiteral("---"));
    EXPECT_STREQ(grid(StatusGrid::DisturbanceStatus)->statusText(0), "无数据");

    // The body name serves twice, to find the header through section() and to find the table
    // itself.
    struct Case {
        const char* body;
        const char* title;
        bool expanded;
    };
    const Case cases[] = {
        {"statusGridFingertipImu", "指尖 IMU", true},     {"statusGridCoilPosition", "线圈位置 (mm)", false},
        {"statusGridCoilAttitude", "线圈姿态 (deg)", false}, {"statusGridJointPosition", "关节位置 (mm)", false},
        {"statusGridJointAttitude", "关节姿态 (deg)", false}, {"statusCoilRoot", "磁源位姿 (mm)", true},
        {"statusGridDisturbance", "磁干扰状态", true},
    };
    // Check state, arrow and visibility are three separate properties of a section and have to
    // agree. isVisible() is true only when the parents are shown as well, which SetUp has seen to.
    for (const Case& c : cases) {
        QToolButton* header = section(c.body);
        ASSERT_NE(header, nullptr) << c.body;
        EXPECT_EQ(header->text(), QString::fromUtf8(c.title));
        EXPECT_EQ(header->isChecked(), c.expanded) << c.body;
        EXPECT_EQ(header->arrowType(), c.expanded ? Qt::DownArrow : Qt::RightArrow) << c.body;
        EXPECT_EQ(findByName(panel_.get(), QString::fromLatin1(c.body))->isVisible(), c.expanded) << c.body;
    }
    // The pose labels mark a missing value with a single em dash, unlike the tables with their
    // three hyphens.
    for (const QString& text : coilRootTexts()) EXPECT_EQ(text, QStringLiteral("\u2014"));
}

TEST_F(StatusDisplayPanelTest, FramesCloserThan50MsWaitForTheNextRefresh) {
    // The two clock readings enclose both calls, so their difference is never shorter than the gap
    // between the calls. Readings are whole milliseconds: a difference of at most 48 means that
    // less than 49 ms went by.
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    panel_->updateFrame(frameAt(1, 10.0f));
    panel_->updateFrame(frameAt(1, 20.0f));
    const qint64 after = QDateTime::currentMSecsSinceEpoch();
    // The first frame refreshes at once; the second, within 50 ms of it,
    // is only stored. When a busy machine spent longer over the two calls
    // the time may lie before the first refresh or between the two, so
    // either frame is right then.
    if (after - before < 49) {
        EXPECT_EQ(shownMark(), QStringLiteral("10.00"));
    } else {
        EXPECT_TRUE(shownMark() == QStringLiteral("10.00") ||
                    shownMark() == QStringLiteral("20.00"))
            << shownMark().toStdString();
    }
    // refreshNow does not wait for the interval. It formats the stored frame, which shows that the
    // second frame was held back and not dropped.
    panel_->refreshNow();
    EXPECT_EQ(shownMark(), QStringLiteral("20.00"));

    // 60 ms is longer than the interval, so the next frame has to show from updateFrame alone,
    // with no refreshNow.
    pumpFor(60);
    panel_->updateFrame(frameAt(1, 30.0f));
    EXPECT_EQ(shownMark(), QStringLiteral("30.00")) << "more than 49 ms after the last refresh";
}

TEST_F(StatusDisplayPanelTest, OtherHandIsStoredAndShownOnSwitch) {
    panel_->updateFrame(frameAt(1, 10.0f));
    // The pause rules out the refresh interval as the reason why the next frame stays off the
    // screen; only its hand number is left to explain it.
    pumpFor(60);
    panel_->updateFrame(frameAt(0, 40.0f));
    EXPECT_EQ(shownMark(), QStringLiteral("10.00")) << "a frame of the hidden hand does not show";

    auto* combo = findByName<QComboBox>(panel_.get(), QStringLiteral("statusHandCombo"));
    // The switch is made through the combo box, as a user would make it. Index 0 is hand 0, and
    // the frame stored for that hand shows at once, without a new frame or a refresh.
    combo->setCurrentIndex(0);
    EXPECT_EQ(panel_->currentHand(), 0);
    EXPECT_EQ(shownMark(), QStringLiteral("40.00"));

    // The other direction: a switch made in code has to move the combo box too, and bring back the
    // frame kept for hand 1.
    panel_->setCurrentHand(1);
    EXPECT_EQ(combo->currentText(), QStringLiteral("右手"));
    EXPECT_EQ(shownMark(), QStringLiteral("10.00"));

    // A hand number the glove should never send lands in the right slot.
    panel_->updateFrame(frameAt(7, 70.0f));
    // The interval may still hold the frame back, so a refresh is forced. Hand 1 is the one shown,
    // so "70.00" can only appear if hand 7 was stored as hand 1.
    panel_->refreshNow();
    EXPECT_EQ(shownMark(), QStringLiteral("70.00"));
}

TEST_F(StatusDisplayPanelTest, ClearEmptiesEveryTableAndBothHands) {
    // Hand 0 is filled while hidden so that the switch at the end can tell whether its stored
    // frame was dropped as well.
    panel_->updateFrame(frameAt(0, 5.0f));
    panel_->updateFrame(frameAt(1, 6.0f));
    // The section starts collapsed. Clicking it formats the table from the stored frame, 0.006 m
    // as "6.0".
    section("statusGridCoilPosition")->click();
    EXPECT_STREQ(grid(StatusGrid::CoilPosition)->cellText(0, 0), "6.0");
    section("statusGridCoilPosition")->click();  // hidden tables are emptied too

    panel_->clear();
    EXPECT_EQ(shownMark(), QStringLiteral("---"));
    EXPECT_STREQ(grid(StatusGrid::CoilPosition)->cellText(0, 0), "---");
    EXPECT_STREQ(grid(StatusGrid::DisturbanceStatus)->statusText(0), "无数据");
    // If only the shown hand had been emptied, this switch would bring up "5.00".
    panel_->setCurrentHand(0);
    EXPECT_EQ(shownMark(), QStringLiteral("---"));
}

// A hand that stopped streaming looks like one that never streamed, in
// every table, until its next frame; the other hand keeps its frame.
TEST_F(StatusDisplayPanelTest, ClearedHandShowsEmptyUntilItsNextFrame) {
    // Both hands get a frame with a mark of their own, so that a mix-up between the two stores
    // would show as the wrong number.
    panel_->updateFrame(frameAt(0, 5.0f));
    panel_->updateFrame(frameAt(1, 6.0f));
    section("statusGridCoilPosition")->click();
    StatusGrid* disturbance = grid(StatusGrid::DisturbanceStatus);
    // These assertions make sure that the rows are filled first; otherwise the empty rows further
    // down would prove nothing.
    ASSERT_STREQ(disturbance->statusText(0), "正常");
    ASSERT_EQ(disturbance->level(0), 3);
    ASSERT_STREQ(grid(StatusGrid::CoilPosition)->cellText(0, 0), "6.0");

    panel_->clearHand(1);
    EXPECT_EQ(shownMark(), QStringLiteral("---"));
    EXPECT_STREQ(grid(StatusGrid::CoilPosition)->cellText(0, 0), "---");
    // Status, percentage and level are kept apart in a row, so each is compared with what an empty
    // frame gives.
    for (int slot = 0; slot < zeq::kTipSlotCount; ++slot) {
        EXPECT_STREQ(disturbance->statusText(slot), "无数据") << slot;
        EXPECT_STREQ(disturbance->percentText(slot), "---") << slot;
        EXPECT_EQ(disturbance->level(slot), 0) << slot;
    }
    // refreshNow formats from the stored frame again. It would uncover a frame that had been wiped
    // from the screen but kept in the store.
    panel_->refreshNow();
    EXPECT_EQ(shownMark(), QStringLiteral("---")) << "a refresh brings no stale frame back";

    panel_->setCurrentHand(0);
    EXPECT_EQ(shownMark(), QStringLiteral("5.00")) << "the other hand keeps its frame";
    // Hand 1 is already empty here, so this call also covers clearing the same hand twice.
    panel_->clearHand(1);
    EXPECT_EQ(shownMark(), QStringLiteral("5.00")) << "clearing the hidden hand leaves the shown one alone";

    panel_->setCurrentHand(1);
    EXPECT_EQ(shownMark(), QStringLiteral("---"));
    // With the interval over, the next frame has to show at once, and nothing but the clearing
    // could hold it back.
    pumpFor(60);
    panel_->updateFrame(frameAt(1, 7.0f));
    EXPECT_EQ(shownMark(), QStringLiteral("7.00")) << "its next frame shows again";
    EXPECT_STREQ(disturbance->statusText(0), "正常");
    EXPECT_STREQ(grid(StatusGrid::CoilPosition)->cellText(0, 0), "7.0");
}

TEST_F(StatusDisplayPanelTest, HiddenTablesCatchUpWhenOpened) {
    panel_->updateFrame(frameAt(1, 10.0f));
    EXPECT_STREQ(grid(StatusGrid::CoilPosition)->cellText(0, 0), "") << "a collapsed table is not formatted";
    pumpFor(60);
    // The second frame arrives while the table is still collapsed. Opening it must give 15.0, the
    // latest frame, and not the 10.0 that was stored first.
    panel_->updateFrame(frameAt(1, 15.0f));
    section("statusGridCoilPosition")->click();
    EXPECT_TRUE(grid(StatusGrid::CoilPosition)->isVisible());
    EXPECT_STREQ(grid(StatusGrid::CoilPosition)->cellText(0, 0), "15.0");

    QToolButton* imu = section("statusGridFingertipImu");
    imu->click();
    EXPECT_FALSE(grid(StatusGrid::FingertipImu)->isVisible());
    EXPECT_EQ(imu->arrowType(), Qt::RightArrow);
    // This frame only reaches the store as far as the closed IMU table is concerned, however long
    // ago the last refresh was.
    panel_->updateFrame(frameAt(1, 25.0f));
    // A closed table keeps the text it had when it closed, so the "25.00" after opening must come
    // from formatting at that moment.
    EXPECT_EQ(shownMark(), QStringLiteral("15.00"));
    imu->click();
    EXPECT_EQ(imu->arrowType(), Qt::DownArrow);
    EXPECT_EQ(shownMark(), QStringLiteral("25.00")) << "opening reformats from the stored frame at once";
}

TEST_F(StatusDisplayPanelTest, FoldingATableRefitsItsHeight) {
    StatusGrid* imu = grid(StatusGrid::FingertipImu);
    EXPECT_EQ(imu->height(), 196);
    // The point lies on the first name row. This table has no header above its rows, whereas in
    // the joint table a click at y = 10 hits the header and folds nothing.
    QTest::mouseClick(imu, Qt::LeftButton, {}, QPoint(60, 10));
    // Lets the event loop run, so that the panel's layout can take up the new height before it is
    // read.
    pumpFor(20);
    // Folding removes two rows of 24: 196 - 48 = 148. The limit and the real height are both
    // compared, since the layout has to follow the limit.
    EXPECT_EQ(imu->minimumHeight(), 148);
    EXPECT_EQ(imu->height(), 148);
}

TEST_F(StatusDisplayPanelTest, PureMagneticModeReachesTheDisturbanceTable) {
    // The frame carries no hold flag, so the row reads as normal before the mode changes.
    panel_->updateFrame(frameAt(1, 1.0f));
    EXPECT_STREQ(grid(StatusGrid::DisturbanceStatus)->statusText(2), "正常");
    // No frame is given after the switch: the panel itself has to format the stored one again,
    // both when the mode comes on and when it goes off.
    panel_->setPureMagMode(true);
    EXPECT_TRUE(grid(StatusGrid::DisturbanceStatus)->pureMagMode());
    EXPECT_STREQ(grid(StatusGrid::DisturbanceStatus)->statusText(2), "纯磁模式");
    panel_->setPureMagMode(false);
    EXPECT_STREQ(grid(StatusGrid::DisturbanceStatus)->statusText(2), "正常");
}

TEST_F(StatusDisplayPanelTest, MagneticSourcePoseInWristDisplayAxes) {
    const float position[3] = {0.1f, 0.2f, 0.3f};
    const float quaternion[4] = {0.9f, 0.1f, 0.2f, 0.3f};
    // A position (x, y, z) in metres is shown as (-x, z, y) in millimetres, here -100, 300 and
    // 200. The quaternion (w, x, y, z) is shown as (-w, x, -z, -y). That is the same change of
    // axes applied to its vector part, with all four signs flipped, and q and -q stand for the
    // same turn.
    const QStringList shown = {QStringLiteral("-100.0"), QStringLiteral("300.0"),  QStringLiteral("200.0"),
                               QStringLiteral("-0.900"), QStringLiteral("0.100"),  QStringLiteral("-0.300"),
                               QStringLiteral("-0.200")};
    panel_->setCoilRootPose(1, true, position, quaternion);
    EXPECT_EQ(coilRootTexts(), shown);
    // A valid pose has no style of its own; the grey colour is set only while there is no pose.
    EXPECT_TRUE(label(QStringLiteral("coilRootPosition0"))->styleSheet().isEmpty());

    const float other[3] = {-0.002f, 0.004f, 0.001f};
    const float half[4] = {0.5f, 0.5f, -0.5f, -0.5f};
    // The pose is stored for hand 0 without touching the labels, and the switch at the end of the
    // test reads it from there.
    panel_->setCoilRootPose(0, true, other, half);
    EXPECT_EQ(coilRootTexts(), shown) << "the hidden hand's pose is only kept";
    // Poses treat an unknown hand differently from frames: updateFrame stores hand 7 as the right
    // hand, while here hand 2 changes nothing.
    panel_->setCoilRootPose(2, true, other, half);
    EXPECT_EQ(coilRootTexts(), shown) << "no third hand";

    // The flag decides, not the numbers: the same valid numbers are passed, yet the labels go back
    // to dashes.
    panel_->setCoilRootPose(1, false, position, quaternion);
    for (const QString& text : coilRootTexts()) EXPECT_EQ(text, QStringLiteral("\u2014"));
    EXPECT_EQ(label(QStringLiteral("coilRootQuaternion3"))->styleSheet(), QStringLiteral("color:#6f7782"));
    // A null position counts as no pose even though the flag says valid.
    panel_->setCoilRootPose(1, true, nullptr, quaternion);
    EXPECT_EQ(label(QStringLiteral("coilRootPosition0"))->text(), QStringLiteral("\u2014"));

    panel_->setCurrentHand(0);
    // The pose kept from before the switch, through the same axes: x = -0.002 m gives 2.0, z =
    // 0.001 m gives 1.0 and y = 0.004 m gives 4.0.
    EXPECT_EQ(coilRootTexts(), (QStringList{QStringLiteral("2.0"), QStringLiteral("1.0"), QStringLiteral("4.0"),
                                            QStringLiteral("-0.500"), QStringLiteral("0.500"),
                                            QStringLiteral("0.500"), QStringLiteral("0.500")}));
}

// Values that round to zero are written without a sign.
TEST_F(StatusDisplayPanelTest, MagneticSourceZeroesHaveNoSign) {
    // In millimetres these are 0.04, -0.04 and 0.06. After the change of axes the labels get
    // -0.04, 0.06 and -0.04, so the first and the last round to a zero that would carry a minus
    // sign.
    const float position[3] = {0.00004f, -0.00004f, 0.00006f};
    // Three of the four shown numbers end up negative or as a negative zero: (-w, x, -z, -y) is
    // 0.0003, -0.0, -0.0002 and -0.0004.
    const float quaternion[4] = {-0.0003f, -0.0f, 0.0004f, 0.0002f};
    panel_->setCoilRootPose(1, true, position, quaternion);
    EXPECT_EQ(coilRootTexts(), (QStringList{QStringLiteral("0.0"), QStringLiteral("0.1"), QStringLiteral("0.0"),
                                            QStringLiteral("0.000"), QStringLiteral("0.000"),
                                            QStringLiteral("0.000"), QStringLiteral("0.000")}));
    // The counterpart: -0.06 mm rounds to -0.1 and not to zero, so the sign has to stay. The same
    // holds for -0.0006, which becomes "-0.001".
    const float negative[3] = {0.00006f, 0.0f, 0.0f};
    const float turned[4] = {0.0006f, 0.0f, 0.0f, 0.0f};
    panel_->setCoilRootPose(1, true, negative, turned);
    EXPECT_EQ(label(QStringLiteral("coilRootPosition0"))->text(), QStringLiteral("-0.1"));
    EXPECT_EQ(label(QStringLiteral("coilRootQuaternion0"))->text(), QStringLiteral("-0.001"));
}

// Two simulated gloves streaming into the real controller and main window;
// the right one is then lost while the left streams on.
class LostGloveStatusTest : public UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        ASSERT_TRUE(showMainWindow(window_));
        // The panel belongs to the window; the fixture only borrows the pointer.
        panel_ = window_->findChild<StatusDisplayPanel*>();
        ASSERT_NE(panel_, nullptr);
        for (std::uint8_t hand = 0; hand < 2; ++hand) gloves_[hand] = startGlove(hand, 70 + hand);
    }
    void TearDown() override {
        // Ends the session while both gloves still exist. The window goes next, and panel_ must
        // not be used from then on; the base fixture comes last because controller() is still
        // needed here.
        controller().stopSession();
        window_.reset();
        for (auto& glove : gloves_) glove.reset();
        UiTest::TearDown();
    }

    // Frames may flow before the window learns which glove is which hand and
    // turns the panel to the left one, so the right hand is chosen after that.
    bool streamBothAndShowRight() {
        // The ports and the hands are parallel lists: glove 0 is the left one and glove 1 the
        // right one.
        if (!streamGloves({QString::fromStdString(gloves_[0]->portPath()),
                           QString::fromStdString(gloves_[1]->portPath())},
                          {zeq::LeftHand, zeq::RightHand}) ||
            !pumpUntil([&] { return controller().state().handsIdentified && panel_->isVisible(); })) {
            return false;
        }
        panel_->setCurrentHand(1);
        return true;
    }
    StatusGrid* grid(StatusGrid::Kind kind) { return panel_->grid(kind); }
    // The shown hand's live numbers are on screen: IMU readings and coils
    // with a confidence.
    bool showsLiveValues() {
        const char* gyro = grid(StatusGrid::FingertipImu)->gyroText(0);
        // A row that was never formatted is an empty string and one without data is "---"; neither
        // counts as live. Both tables are asked because IMU data and coil poses have separate
        // valid flags in a frame.
        return std::strcmp(gyro, "---") != 0 && gyro[0] != '\0' &&
               std::strcmp(grid(StatusGrid::DisturbanceStatus)->statusText(0), "无数据") != 0;
    }
    // Every row as for a hand that never sent a frame: no numbers, no bars.
    ::testing::AssertionResult showsNoFrame() {
        StatusGrid* imu = grid(StatusGrid::FingertipImu);
        StatusGrid* disturbance = grid(StatusGrid::DisturbanceStatus);
        for (int slot = 0; slot < zeq::kTipSlotCount; ++slot) {
            if (std::strcmp(imu->gyroText(slot), "---") != 0 ||
                std::strcmp(disturbance->statusText(slot), "无数据") != 0 ||
                std::strcmp(disturbance->percentText(slot), "---") != 0 || disturbance->level(slot) != 0) {
                // Reports the first slot that still shows something, with its texts, since a plain
                // false would not tell which part of the row was left over.
                return ::testing::AssertionFailure() << "slot " << slot << " shows " << imu->gyroText(slot) << " / "
                                                     << disturbance->statusText(slot) << " "
                                                     << disturbance->percentText(slot) << " level "
                                                     << disturbance->level(slot);
            }
        }
        return ::testing::AssertionSuccess();
    }
    QStringList coilRootTexts() {
        QStringList texts;
        for (int i = 0; i < 7; ++i) {
            // Indices 3 to 6 are the quaternion's labels 0 to 3.
            const QString name = i < 3 ? QStringLiteral("coilRootPosition%1").arg(i)
                                       : QStringLiteral("coilRootQuaternion%1").arg(i - 3);
            texts << findByName<QLabel>(panel_, name)->text();
        }
        return texts;
    }

    // Members are destroyed in reverse order, so the window goes before the gloves, as it does in
    // TearDown.
    std::unique_ptr<glovesim::PtyGlove> gloves_[2];
    std::unique_ptr<zeq::MainWindow> window_;
    StatusDisplayPanel* panel_ = nullptr;
};

TEST_F(LostGloveStatusTest, ALostHandShowsNoFrameUntilItStreamsAgain) {
    ASSERT_TRUE(streamBothAndShowRight());
    // The right hand has to be seen live first, or its empty rows later would say nothing about
    // the loss.
    ASSERT_TRUE(pumpUntil([&] { return showsLiveValues(); }));
    ASSERT_TRUE(pumpUntil([&] { return coilRootTexts().constFirst() != QStringLiteral("\u2014"); }))
        << "the magnetic source's pose shows while streaming";

    // The glove disappears by itself in the middle of a session; nobody asks the controller to
    // stop.
    gloves_[1]->hangUp();
    ASSERT_TRUE(pumpUntil([&] { return !controller().isHandActive(zeq::RightHand); }));
    // Gives late frames and queued signals time to arrive. Had one of them refilled the rows, the
    // expectations below would see it.
    pumpFor(200);
    // If the whole session had ended, the rows would be empty for another reason than the lost
    // glove.
    ASSERT_TRUE(controller().state().sessionActive) << "the left glove keeps the session";
    // showsNoFrame looks at whichever hand is shown, so the panel must not have moved to the other
    // one by itself.
    ASSERT_EQ(panel_->currentHand(), 1);
    EXPECT_TRUE(showsNoFrame());
    for (const QString& text : coilRootTexts()) EXPECT_EQ(text, QStringLiteral("\u2014"));
    auto* bar = window_->findChild<zeq::WirelessBatteryBar*>();
    ASSERT_NE(bar, nullptr);
    EXPECT_FALSE(bar->rightShown());

    // The left hand streams on and shows; its pose changing asks for both
    // hands' poses again, which must not bring the lost one back.
    panel_->setCurrentHand(0);
    ASSERT_TRUE(pumpUntil([&] { return showsLiveValues(); }));
    panel_->setCurrentHand(1);
    // Signals are public member functions in Qt, so the test can raise this one itself instead of
    // waiting for a pose to change.
    emit controller().coilRootPoseChanged();
    pumpFor(200);
    EXPECT_TRUE(showsNoFrame());
    for (const QString& text : coilRootTexts()) EXPECT_EQ(text, QStringLiteral("\u2014"));

    // A new session with the glove back: its numbers return.
    controller().stopSession();
    // The session has to be over before the port lists are handed in again, or the old state could
    // satisfy the waits below.
    ASSERT_TRUE(pumpUntil([&] { return !controller().state().sessionActive; }));
    // The new glove is started before the assignment destroys the one that hung up.
    gloves_[1] = startGlove(1, 72);
    ASSERT_TRUE(streamBothAndShowRight());
    EXPECT_TRUE(pumpUntil([&] { return showsLiveValues(); }));
    EXPECT_EQ(panel_->currentHand(), 1);
}

// The panel as the dock shows it, from a fixed frame: a picture for the eye
// and a few pixels that must hold.
TEST_F(StatusDisplayPanelTest, DockPicture) {
    // Four kinds of row in one picture: full level, low level, a held coil and a slot without a
    // pose.
    zeq::HandFrameSnapshot snap = frameAt(1, 12.5f);
    // 0.5 lies between 0.3 and 0.7, which is level 1: one red bar and two grey ones.
    snap.tipConfidence[1] = 0.5f;
    snap.tipHeld[2] = 1;
    snap.tipValid[5] = 0;
    QScrollArea dock;
    dock.setWidgetResizable(true);
    dock.resize(340, 1000);
    panel_->setParent(nullptr);
    // The scroll area takes ownership, so the fixture must let go of the panel or it would be
    // deleted twice. From here on panel_ is null and the local pointer is used.
    dock.setWidget(panel_.release());
    dock.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dock));
    auto* panel = qobject_cast<StatusDisplayPanel*>(dock.widget());
    const float position[3] = {0.01f, 0.02f, 0.03f};
    const float quaternion[4] = {1.0f, 0.0f, 0.0f, 0.0f};
    panel->setCoilRootPose(1, true, position, quaternion);
    panel->updateFrame(snap);
    // Makes sure that the tables hold this frame before the picture is taken, whatever the refresh
    // interval says.
    panel->refreshNow();
    pumpFor(50);
    const QImage image = saveScreenshot(&dock, QStringLiteral("status_display_panel"));
    ASSERT_FALSE(image.isNull());
    StatusGrid* disturbance = panel->grid(StatusGrid::DisturbanceStatus);
    // The picture covers the whole dock, so positions inside the table have to be moved to the
    // dock's coordinates.
    const QPoint origin = disturbance->mapTo(&dock, QPoint(0, 0));
    // The columns to the right of the labels take 160 pixels, and the label column never gets
    // narrower than 64. The bars then start 12, 19 and 26 pixels after it, 7 apart.
    const int labelWidth = std::max(64, disturbance->width() - 160);
    // Thumb: three green bars; index: one red bar.
    EXPECT_TRUE(pixelNear(image, origin + QPoint(labelWidth + 26, 26 + 16), QColor(0x22, 0xC5, 0x5E)));
    EXPECT_TRUE(pixelNear(image, origin + QPoint(labelWidth + 12, 26 + 24 + 16), QColor(0xFF, 0x50, 0x50)));
    // The second bar of the same row is unlit, which shows that level 1 lights one bar only.
    EXPECT_TRUE(pixelNear(image, origin + QPoint(labelWidth + 19, 26 + 24 + 16), QColor(0x3A, 0x3E, 0x42)));
}

}  // namespace
}  // namespace uitest
