// The developer dialog's tracker tab over a real controller: the row
// formatters, the OpenVR status line on Linux, the tracker table, origin,
// wrist offsets and hand matching over simulated OpenVR rows, the source
// combo, and the joint table over a simulated Pico headset.

#include "ui_test_support.h"

#include <zeq/advanced_config_dialog.h>
#include <zeq/app_controller.h>
#include <zeq/i_body_ik_service.h>
#include <zeq/tracker_pose_service.h>

#include <glovesim/pty_glove.h>
#include <glovesim/simulated_hand.h>
#include <picosim/pico_sender.h>

#include <QAbstractItemView>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QHostAddress>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QSplitter>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>
#include <QUdpSocket>

#include <cmath>
#include <limits>
#include <memory>

namespace {

using zeq::AdvancedConfigDialog;
using zeq::BodyIkJoint;
using zeq::TrackerPose;
using zeq::TrackerSource;

// The formatter tests compare these with exact QColor equality. Blue marks a valid state and its
// position, red a bad state, and orange the orientation of a joint or tracker.
const QColor kBlue(80, 170, 255);
const QColor kRed(220, 80, 80);
const QColor kOrange(210, 140, 60);
// NaN never compares equal, not even to itself, so the tests below check it through the formatted
// text "nan" and not through the number.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The orientation is fixed at four different values whose length is 1.25, not 1. The expected text
// therefore shows two things at once: the components keep their order, and they are printed as
// stored, without normalising.
BodyIkJoint joint(float x, float y, float z) {
    BodyIkJoint j;
    j.name = QStringLiteral("spine_03");
    j.label = QStringLiteral("胸");
    j.frameIndex = 2;
    j.position[0] = x;
    j.position[1] = y;
    j.position[2] = z;
    j.orientation[0] = 0.5f;
    j.orientation[1] = -0.5f;
    j.orientation[2] = 0.25f;
    j.orientation[3] = 1.0f;
    return j;
}

// The limit is on the distance from the origin and includes 5 m itself. The point (3, 4, 0) lies
// exactly at 5 and passes, while (4, 4, 4) lies at about 6.93 and fails although no single axis
// reaches 5. NaN and infinity must land on the failing side, so a check written as "distance > 5
// is bad" would let NaN through.
TEST(TrackerTabRows, JointStateAtTheFiveMetreBoundary) {
    // The next float above 5 is larger by about 0.0000005, the smallest step that can show whether
    // the boundary is inclusive.
    const float justBeyond = std::nextafter(5.0f, 6.0f);
    constexpr float kInf = std::numeric_limits<float>::infinity();
    const struct {
        const char* what;
        BodyIkJoint joint;
        const char* state;
    } cases[] = {
        {"origin", joint(0, 0, 0), "有效"},
        {"exactly 5 m on x", joint(5, 0, 0), "有效"},
        {"exactly 5 m below", joint(0, 0, -5), "有效"},
        {"exactly 5 m as 3-4-0", joint(3, 4, 0), "有效"},
        {"just beyond 5 m", joint(justBeyond, 0, 0), "飞点"},
        {"just beyond 5 m, negative", joint(0, -justBeyond, 0), "飞点"},
        {"far away", joint(4, 4, 4), "飞点"},
        {"not a number", joint(std::numeric_limits<float>::quiet_NaN(), 0, 0), "飞点"},
        {"infinite", joint(0, kInf, 0), "飞点"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto cells = zeq::jointRowCells(c.joint);
        EXPECT_EQ(cells[2].text, QString::fromUtf8(c.state));
        // The expected colour is derived from the text, which the line before has already compared
        // with the table, so a wrong state shows up there first.
        EXPECT_EQ(cells[2].color, cells[2].text == QStringLiteral("有效") ? kBlue : kRed);
    }
    const auto cells = zeq::jointRowCells(joint(3, 4, 0));
    EXPECT_EQ(cells[0].text, QStringLiteral("spine_03"));
    // An invalid QColor means that the formatter set no colour for this cell.
    EXPECT_FALSE(cells[0].color.isValid());
    EXPECT_EQ(cells[1].text, QStringLiteral("2 · 胸"));
    EXPECT_EQ(cells[3].text, QStringLiteral("3.0000, 4.0000, 0.0000"));
    EXPECT_EQ(cells[3].color, kBlue);
    EXPECT_EQ(cells[4].text, QStringLiteral("0.5000, -0.5000, 0.2500, 1.0000"));
    EXPECT_EQ(cells[4].color, kOrange);
}

// Builds a connected tracker whose three angles differ, so that swapped axes would show in the
// attitude text. Only validity, identity and position vary between callers; the state text follows
// the valid flag.
TrackerPose pose(int id, const QString& serial, bool valid, double x = 0, double y = 0, double z = 0) {
    TrackerPose p;
    p.id = id;
    p.serial = serial;
    p.connected = true;
    p.poseValid = valid;
    p.stateText = valid ? QStringLiteral("跟踪中") : QStringLiteral("未跟踪");
    p.position[0] = x;
    p.position[1] = y;
    p.position[2] = z;
    p.pitch = 1.5;
    p.yaw = -90;
    p.roll = 45.7;
    return p;
}

// Positions go in as millimetres and come out as centimetres with two decimals: 123.4 gives 12.34,
// -5 gives -0.50 and 1000 gives 100.00. The invalid case carries the same coordinates as the valid
// one, so its "--" can only come from the pose flag. A valid pose with NaN coordinates still
// counts as valid and prints them.
TEST(TrackerTabRows, TrackerCellsByPoseState) {
    const struct {
        const char* what;
        TrackerPose pose;
        const char* position;
        const char* attitude;
    } cases[] = {
        {"valid", pose(3, QStringLiteral("LHR-1"), true, 123.4, -5, 1000), "12.34, -0.50, 100.00", "1.5, -90.0, 45.7"},
        {"invalid", pose(4, QStringLiteral("LHR-2"), false, 123.4, -5, 1000), "--", "--"},
        {"valid, position not a number", pose(5, QStringLiteral("LHR-3"), true, kNaN, kNaN, kNaN), "nan, nan, nan",
         "1.5, -90.0, 45.7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto cells = zeq::trackerRowCells(c.pose);
        EXPECT_EQ(cells[0].text, QString::number(c.pose.id));
        EXPECT_EQ(cells[1].text, c.pose.serial);
        EXPECT_EQ(cells[2].text, c.pose.stateText);
        EXPECT_EQ(cells[3].text, QString::fromUtf8(c.position));
        EXPECT_EQ(cells[4].text, QString::fromUtf8(c.attitude));
        const bool valid = c.pose.poseValid;
        EXPECT_EQ(cells[2].color, valid ? kBlue : kRed);
        // Without a valid pose the position and attitude cells carry no colour of their own; only
        // the state cell turns red.
        EXPECT_EQ(cells[3].color, valid ? kBlue : QColor());
        EXPECT_EQ(cells[4].color, valid ? kOrange : QColor());
        EXPECT_FALSE(cells[0].color.isValid() || cells[1].color.isValid());
    }
}

class TrackerTabTest : public uitest::UiTest {
protected:
    // The dialog was built on a raw pointer to the controller, so it is destroyed first, while the
    // base fixture is still set up.
    void TearDown() override {
        dialog_.reset();
        uitest::UiTest::TearDown();
    }
    // The controller hands out its tracker service by a more general type. The cast reaches the
    // concrete class, which has the clock, the simulated runtime and the manual poll that these
    // tests drive.
    zeq::TrackerPoseService& service() {
        auto* s = dynamic_cast<zeq::TrackerPoseService*>(&controller().trackerService());
        EXPECT_NE(s, nullptr);
        return *s;
    }
    // OpenVR rows from a simulated runtime, polled by hand on a stepped
    // clock so that every poll passes the service's 50 ms throttle.
    void simulateOpenVr() {
        // Both lambdas capture the fixture and read its members when they are called. A test
        // therefore only has to change rows_ and call poll(); nothing needs registering again.
        service().setMonotonicClock([this] { return nowMs_; });
        service().openVrSource().setSimulatedRuntime(
            {QStringLiteral("SimVR 2.0"), [this] { return QList<TrackerPose>(rows_.begin(), rows_.end()); }});
    }
    void poll() {
        nowMs_ += 50;
        service().poll();
    }
    // The dialog reads the controller's state while it is being built, so a test that checks the
    // initial display must set serials and offsets before this call. Widget pointers taken from an
    // earlier dialog are invalid afterwards.
    AdvancedConfigDialog& makeDialog() {
        dialog_ = std::make_unique<AdvancedConfigDialog>(&controller(), nullptr);
        return *dialog_;
    }
    // Tab 1 holds the tracker widgets. The window has to be really exposed, not just created,
    // because splitter sizes, popups and key presses depend on a laid out, visible window.
    void showTrackerTab() {
        child<QTabWidget>("developerTabs")->setCurrentIndex(1);
        dialog_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog_.get()));
    }
    // Looks widgets up by object name, so renaming one in the dialog breaks these tests. A miss is
    // recorded with the name and returns null; ASSERT_NE is not possible here because it needs a
    // function returning void.
    template <typename T>
    T* child(const char* name) {
        T* found = uitest::findByName<T>(dialog_.get(), QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    QTableWidget* trackers() { return child<QTableWidget>("trackerTable"); }
    QString status() { return child<QLabel>("trackerStatus")->text(); }
    // Hand 0 is the left and hand 1 the right, the same numbering as in the controller's wrist
    // calls and in the widget names.
    QComboBox* handCombo(int hand) { return child<QComboBox>(hand == 0 ? "handTrackerCombo0" : "handTrackerCombo1"); }
    static QStringList items(QComboBox* combo) {
        QStringList texts;
        for (int i = 0; i < combo->count(); ++i) texts << combo->itemText(i);
        return texts;
    }
    // What a user's choice in the popup list does.
    static void choose(QComboBox* combo, const QString& text) {
        // findText matches the whole text by default, so "-2" is not confused with "-20". Setting
        // the index from code does not emit activated, which Qt reserves for user interaction, so
        // the helper emits it as well.
        const int index = combo->findText(text);
        ASSERT_GE(index, 0) << text.toStdString();
        combo->setCurrentIndex(index);
        emit combo->activated(index);
    }
    // Column 1 holds the serial. An empty result means that no row is selected.
    QString selectedSerial() {
        const auto ranges = trackers()->selectedRanges();
        if (ranges.isEmpty()) return {};
        return trackers()->item(ranges.first().topRow(), 1)->text();
    }

    std::unique_ptr<AdvancedConfigDialog> dialog_;
    QVector<TrackerPose> rows_;
    qint64 nowMs_ = 1'000'000;
};

TEST_F(TrackerTabTest, LayoutAndLinuxStatusLine) {
    // Assigned before the dialog exists, so that the test can see how a remembered serial is shown
    // when no tracker with it is present.
    controller().setWristTrackerSerial(1, QStringLiteral("LHR-SAVED"));
    makeDialog();
    showTrackerTab();
    EXPECT_EQ(status(), QStringLiteral("SteamVR: 未连接 | 等待 SteamVR…"));

    auto* source = child<QComboBox>("trackerSourceCombo");
    ASSERT_EQ(source->count(), 2);
    EXPECT_EQ(source->itemText(0), QStringLiteral("VIVE Tracker"));
    EXPECT_EQ(source->itemData(1).toInt(), 1);
    EXPECT_EQ(child<QStackedWidget>("trackerPages")->currentIndex(), 0);
    const QStringList trackerHeaders = {QStringLiteral("设备号"), QStringLiteral("序列号"), QStringLiteral("状态"),
                                        QStringLiteral("位置(cm)"), QStringLiteral("姿态角(°)")};
    const QStringList jointHeaders = {QStringLiteral("joint_name"), QStringLiteral("序号/中文"), QStringLiteral("状态"),
                                      QStringLiteral("位置(m)"), QStringLiteral("姿态四元数(wxyz)")};
    for (auto [table, headers] : {std::pair{trackers(), trackerHeaders},
                                  std::pair{child<QTableWidget>("jointTable"), jointHeaders}}) {
        ASSERT_EQ(table->columnCount(), 5);
        for (int c = 0; c < 5; ++c) EXPECT_EQ(table->horizontalHeaderItem(c)->text(), headers[c]);
        EXPECT_EQ(table->rowCount(), 0);
        EXPECT_EQ(table->selectionBehavior(), QAbstractItemView::SelectRows);
        EXPECT_EQ(table->editTriggers(), QAbstractItemView::NoEditTriggers);
    }
    // The splitter gives its two groups the same height once shown.
    ASSERT_TRUE(uitest::pumpUntil([&] {
        const QList<int> sizes = child<QSplitter>("viveSplitter")->sizes();
        // An odd height cannot be halved evenly, hence the tolerance of one pixel. The test for a
        // positive size rejects the state before layout, where two zero heights would pass as
        // equal.
        return sizes.size() == 2 && std::abs(sizes[0] - sizes[1]) <= 1 && sizes[0] > 0;
    }));
    auto* box = child<QDoubleSpinBox>("wristOffset12");
    EXPECT_EQ(box->minimum(), -500.0);
    EXPECT_EQ(box->maximum(), 500.0);
    EXPECT_EQ(box->decimals(), 1);

    // No glove streams: both hands "未连接" in red, combos off.
    for (int hand = 0; hand < 2; ++hand) {
        auto* state = child<QLabel>(hand == 0 ? "gloveState0" : "gloveState1");
        EXPECT_EQ(state->text(), QStringLiteral("未连接"));
        EXPECT_EQ(state->styleSheet(), QStringLiteral("color: #e05050;"));
        EXPECT_FALSE(handCombo(hand)->isEnabled());
    }
    // The two buttons act as a pair: only the one that would change the current state is enabled,
    // and spatial location starts switched off.
    EXPECT_TRUE(child<QPushButton>("spatialLocateOnButton")->isEnabled());
    EXPECT_FALSE(child<QPushButton>("spatialLocateOffButton")->isEnabled());

    // The service's first connection attempt fails as on any Linux host.
    ASSERT_TRUE(controller().initShell(nullptr));
    EXPECT_EQ(status(), QStringLiteral("SteamVR: 未连接 | OpenVR Tracker 目前仅支持 Windows"));
    EXPECT_EQ(trackers()->rowCount(), 0);
    // No tracker has ever had a valid pose, so the combos were never built:
    // only the assigned serial, marked as not tracked.
    EXPECT_TRUE(items(handCombo(0)).isEmpty());
    EXPECT_EQ(items(handCombo(1)), QStringList({QStringLiteral("LHR-SAVED (未跟踪)")}));
    EXPECT_EQ(handCombo(1)->currentIndex(), 0);

    // The origin needs a selected row.
    QString text, title;
    // Arranged before the click, because the box opens and is answered while click() is still
    // running; the text and title are checked as soon as it returns.
    uitest::answerNextMessageBox(QStringLiteral("OK"), &text, &title);
    child<QPushButton>("trackerOriginButton")->click();
    EXPECT_EQ(title, QStringLiteral("Tracker"));
    EXPECT_EQ(text, QStringLiteral("请先在表格中选中一台 Tracker。"));
}

TEST_F(TrackerTabTest, OffsetsFromTheControllerAreWrittenWithoutACallBack) {
    // A value outside the boxes' range: writing it back would clamp it.
    controller().setWristOffset(0, 12.5, -3, 700);
    controller().setWristOffset(1, 1, 2, 3);
    controller().setWristOffsetLiveApply(true);
    makeDialog();
    const std::array<double, 3> untouched{12.5, -3, 700};
    // Filling the boxes must not be taken for an edit. Box 02 can only show 500, so if it reported
    // back, the pending 700 would have become 500 by now.
    EXPECT_EQ(controller().pendingWristOffset(0), untouched);
    EXPECT_EQ(child<QDoubleSpinBox>("wristOffset00")->value(), 12.5);
    EXPECT_EQ(child<QDoubleSpinBox>("wristOffset02")->value(), 500.0);
    EXPECT_EQ(child<QDoubleSpinBox>("wristOffset11")->value(), 2.0);
    EXPECT_TRUE(child<QPushButton>("pointDisplayButton")->isChecked());
    EXPECT_EQ(controller().appliedWristOffset(0), (std::array<double, 3>{0, 0, 0}));

    // One edit sends that hand's three boxes; the other hand keeps its own.
    child<QDoubleSpinBox>("wristOffset01")->setValue(-40.5);
    // A real edit does send the hand's boxes as displayed. The third value thus drops from 700 to
    // the 500 that its box was limited to, though only the second box was touched.
    EXPECT_EQ(controller().pendingWristOffset(0), (std::array<double, 3>{12.5, -40.5, 500}));
    EXPECT_EQ(controller().pendingWristOffset(1), (std::array<double, 3>{1, 2, 3}));
    // Editing reaches only the pending offsets. The applied ones stay at zero until the apply
    // button copies them, and that button handles both hands, including the one that was not
    // edited.
    EXPECT_EQ(controller().appliedWristOffset(0), (std::array<double, 3>{0, 0, 0}));

    child<QPushButton>("wristOffsetApplyButton")->click();
    EXPECT_EQ(controller().appliedWristOffset(0), (std::array<double, 3>{12.5, -40.5, 500}));
    EXPECT_EQ(controller().appliedWristOffset(1), (std::array<double, 3>{1, 2, 3}));

    child<QPushButton>("pointDisplayButton")->click();
    EXPECT_FALSE(controller().trackerService().isPointDisplayEnabled());
}

TEST_F(TrackerTabTest, SourceComboAndSpatialLocation) {
    makeDialog();
    showTrackerTab();
    auto* source = child<QComboBox>("trackerSourceCombo");
    auto* pages = child<QStackedWidget>("trackerPages");
    // Created after the dialog, so changes are counted from here on. The exact totals of 1, 2 and
    // 3 below allow one signal per change of source, which would catch a combo that reports a
    // programmatic update back as a new choice.
    QSignalSpy changes(&controller(), &zeq::AppController::trackerSourceChanged);

    // Spatial location on, from page 0.
    child<QPushButton>("spatialLocateOnButton")->click();
    EXPECT_TRUE(controller().trackerService().isSpatialLocateEnabled());
    EXPECT_FALSE(child<QPushButton>("spatialLocateOnButton")->isEnabled());
    EXPECT_TRUE(child<QPushButton>("spatialLocateOffButton")->isEnabled());

    // The user picks "PICO Tracker": page 1 at once; the change of source
    // turns spatial location off and the buttons follow.
    QTest::keyClick(source, Qt::Key_Down);
    EXPECT_EQ(controller().trackerService().source(), TrackerSource::Pico);
    EXPECT_EQ(pages->currentIndex(), 1);
    EXPECT_EQ(changes.count(), 1);
    EXPECT_FALSE(controller().trackerService().isSpatialLocateEnabled());
    EXPECT_TRUE(child<QPushButton>("spatialLocateOnButton")->isEnabled());
    EXPECT_FALSE(child<QPushButton>("spatialLocateOffButton")->isEnabled());

    // A change made elsewhere moves the combo and the page, with no call back.
    controller().setTrackerSource(TrackerSource::Vive);
    EXPECT_EQ(source->currentIndex(), 0);
    EXPECT_EQ(pages->currentIndex(), 0);
    EXPECT_EQ(changes.count(), 2);
    controller().setTrackerSource(TrackerSource::Pico);
    EXPECT_EQ(source->currentText(), QStringLiteral("PICO Tracker"));
    EXPECT_EQ(pages->currentIndex(), 1);
    EXPECT_EQ(changes.count(), 3);
}

TEST_F(TrackerTabTest, TrackerTableSelectionAndOrigin) {
    simulateOpenVr();
    rows_ = {pose(1, QStringLiteral("A"), true, 100, 20, 30), pose(2, QStringLiteral("B"), true, 300, 10, 0),
             pose(3, QStringLiteral("C"), false)};
    makeDialog();
    showTrackerTab();
    poll();
    EXPECT_EQ(status(), QStringLiteral("SteamVR: 已连接 | Tracker 3 台 | Standing | SimVR 2.0"));
    ASSERT_EQ(trackers()->rowCount(), 3);
    EXPECT_EQ(trackers()->item(0, 3)->text(), QStringLiteral("10.00, 2.00, 3.00"));
    EXPECT_EQ(trackers()->item(2, 3)->text(), QStringLiteral("--"));
    EXPECT_EQ(trackers()->item(2, 2)->foreground().color(), kRed);
    EXPECT_FALSE(trackers()->item(1, 1)->flags() & Qt::ItemIsEditable);

    // The origin from the selected row.
    trackers()->selectRow(1);
    child<QPushButton>("trackerOriginButton")->click();
    EXPECT_TRUE(controller().trackerService().hasOrigin());
    EXPECT_EQ(status(), QStringLiteral("SteamVR: 已连接 | Tracker 3 台 | Standing | SimVR 2.0 | 已设原点"));
    // Relative to B at (300, 10, 0), A at (100, 20, 30) becomes (-200, 10, 30) mm, shown as
    // -20.00, 1.00, 3.00. B itself becomes zero, and its row stays selected through the refresh.
    EXPECT_EQ(trackers()->item(0, 3)->text(), QStringLiteral("-20.00, 1.00, 3.00"));
    EXPECT_EQ(trackers()->item(1, 3)->text(), QStringLiteral("0.00, 0.00, 0.00"));
    EXPECT_EQ(selectedSerial(), QStringLiteral("B"));

    // A tracker without a valid pose cannot be the origin.
    trackers()->selectRow(2);
    QString text;
    uitest::answerNextMessageBox(QStringLiteral("OK"), &text);
    child<QPushButton>("trackerOriginButton")->click();
    EXPECT_EQ(text, QStringLiteral("无法设定原点：设备未跟踪或位姿无效。"));

    child<QPushButton>("trackerResetOriginButton")->click();
    EXPECT_FALSE(controller().trackerService().hasOrigin());
    EXPECT_EQ(trackers()->item(1, 3)->text(), QStringLiteral("30.00, 1.00, 0.00"));

    // The selection follows its serial when the row moves, and goes when
    // the tracker leaves the list.
    trackers()->selectRow(1);
    std::swap(rows_[0], rows_[1]);
    poll();
    EXPECT_EQ(selectedSerial(), QStringLiteral("B"));
    EXPECT_EQ(trackers()->selectedRanges().first().topRow(), 0);
    // B is first after the swap, so this removes the selected tracker and leaves A and C. The
    // selection must become empty and not pass to whichever tracker now occupies row 0.
    rows_.removeFirst();
    poll();
    EXPECT_EQ(trackers()->rowCount(), 2);
    EXPECT_TRUE(selectedSerial().isEmpty());
}

TEST_F(TrackerTabTest, HandMatchingOffersValidTrackersAndMovesSerials) {
    simulateOpenVr();
    rows_ = {pose(1, QStringLiteral("A"), true), pose(2, QStringLiteral("B"), true), pose(3, QStringLiteral("C"), false)};
    makeDialog();
    showTrackerTab();
    poll();
    const QString none = QStringLiteral("（未选择）");
    const QStringList offered = {none, QStringLiteral("A"), QStringLiteral("B")};
    // The first item stands for no tracker, followed by the trackers with a valid pose in row
    // order. C is listed in the table but not offered here.
    EXPECT_EQ(items(handCombo(0)), offered);
    EXPECT_EQ(items(handCombo(1)), offered);
    EXPECT_EQ(handCombo(0)->currentIndex(), 0);

    choose(handCombo(0), QStringLiteral("A"));
    EXPECT_EQ(controller().wristTrackerSerial(0), QStringLiteral("A"));
    EXPECT_EQ(handCombo(0)->currentText(), QStringLiteral("A"));

    // The right hand takes A: after the refresh the left shows no tracker.
    choose(handCombo(1), QStringLiteral("A"));
    EXPECT_EQ(controller().wristTrackerSerial(1), QStringLiteral("A"));
    EXPECT_TRUE(controller().wristTrackerSerial(0).isEmpty());
    EXPECT_EQ(handCombo(0)->currentText(), none);
    EXPECT_EQ(handCombo(1)->currentText(), QStringLiteral("A"));

    // "（未选择）" clears the hand's tracker.
    choose(handCombo(1), none);
    EXPECT_TRUE(controller().wristTrackerSerial(1).isEmpty());

    // A serial assigned elsewhere that is not tracked gets its own item,
    // which stays until the next rebuild.
    controller().setWristTrackerSerial(0, QStringLiteral("Z"));
    EXPECT_EQ(items(handCombo(0)), offered + QStringList{QStringLiteral("Z (未跟踪)")});
    EXPECT_EQ(handCombo(0)->currentText(), QStringLiteral("Z (未跟踪)"));
    controller().setWristTrackerSerial(0, QStringLiteral("B"));
    EXPECT_EQ(items(handCombo(0)), offered + QStringList{QStringLiteral("Z (未跟踪)")});
    EXPECT_EQ(handCombo(0)->currentText(), QStringLiteral("B"));
    // C becoming valid changes the set of offered trackers and so forces the rebuild. Z is no
    // longer assigned to this hand and disappears, while the choice of B survives.
    rows_[2].poseValid = true;
    poll();
    EXPECT_EQ(items(handCombo(0)), offered + QStringList{QStringLiteral("C")});
    EXPECT_EQ(handCombo(0)->currentText(), QStringLiteral("B"));
}

TEST_F(TrackerTabTest, OpenPopupKeepsTheCombos) {
    simulateOpenVr();
    rows_ = {pose(1, QStringLiteral("A"), true)};
    makeDialog();
    showTrackerTab();
    poll();
    controller().setWristTrackerSerial(1, QStringLiteral("A"));
    QComboBox* left = handCombo(0);
    left->showPopup();
    ASSERT_TRUE(uitest::pumpUntil([&] { return left->view()->isVisible(); }));

    rows_ << pose(2, QStringLiteral("B"), true);
    poll();
    // The left popup also holds back the right combo, although that one is closed: the controller
    // already has B for the right hand, but the combo goes on showing A.
    controller().setWristTrackerSerial(1, QStringLiteral("B"));
    EXPECT_EQ(items(left), QStringList({QStringLiteral("（未选择）"), QStringLiteral("A")}));
    EXPECT_EQ(handCombo(1)->currentText(), QStringLiteral("A"));
    // The glove labels keep following.
    EXPECT_EQ(child<QLabel>("gloveState0")->text(), QStringLiteral("未连接"));

    left->hidePopup();
    ASSERT_TRUE(uitest::pumpUntil([&] { return !left->view()->isVisible(); }));
    // The simulated rows are the same as at the previous poll, yet the combos have to catch up. An
    // update skipped because of an open popup must therefore not be remembered as done.
    poll();
    EXPECT_EQ(items(left), QStringList({QStringLiteral("（未选择）"), QStringLiteral("A"), QStringLiteral("B")}));
    EXPECT_EQ(handCombo(1)->currentText(), QStringLiteral("B"));
}

TEST_F(TrackerTabTest, ManyRowsWithBrokenValuesAndMarkupInSerials) {
    simulateOpenVr();
    const QString markup = QStringLiteral("<b>LHR</b>\n<img src=x>&amp;");
    for (int i = 0; i < 200; ++i) {
        // Even numbers get a valid pose, odd ones do not. Chaining arg works here because the
        // markup contains no percent sign that the second call could replace.
        rows_ << pose(i, QStringLiteral("%1-%2").arg(markup).arg(i), i % 2 == 0, kNaN, i, kNaN);
    }
    makeDialog();
    showTrackerTab();
    poll();
    ASSERT_EQ(trackers()->rowCount(), 200);
    EXPECT_EQ(status(), QStringLiteral("SteamVR: 已连接 | Tracker 200 台 | Standing | SimVR 2.0"));
    EXPECT_EQ(trackers()->item(199, 1)->text(), markup + QStringLiteral("-199"));
    // Row 4 has y = 4 mm, hence 0.40 cm between two NaN values. Row 5 is odd and so invalid, which
    // hides its numbers altogether.
    EXPECT_EQ(trackers()->item(4, 3)->text(), QStringLiteral("nan, 0.40, nan"));
    EXPECT_EQ(trackers()->item(5, 3)->text(), QStringLiteral("--"));
    // 100 of the 200 trackers are valid, plus the item for no tracker, makes 101. The last index,
    // 100, is therefore tracker 198. The serial must appear with its tags, line break and entity
    // unchanged.
    ASSERT_EQ(handCombo(0)->count(), 101);
    EXPECT_EQ(handCombo(0)->itemText(100), markup + QStringLiteral("-198"));

    // Chosen, the serial goes to the service as it stands.
    choose(handCombo(0), markup + QStringLiteral("-2"));
    EXPECT_EQ(controller().wristTrackerSerial(0), markup + QStringLiteral("-2"));
    uitest::saveScreenshot(dialog_.get(), QStringLiteral("developer_dialog_trackers"));
}

class HandMatchingLiveTest : public TrackerTabTest {
protected:
    // Runs even when an assertion has ended the test early, so the session is stopped before the
    // dialog and the base fixture go.
    void TearDown() override {
        controller().stopSession();
        TrackerTabTest::TearDown();
    }
};

TEST_F(HandMatchingLiveTest, StreamingGloveEnablesItsHandsCombo) {
    const glovesim::HandParams params = glovesim::inventHandParams(39);
    glovesim::PtyGlove glove(glovesim::simulatedGloveParams(params, 1, 39));
    glove.setStreamSource(glovesim::handMotionSource(params));
    ASSERT_TRUE(glove.start());
    QString error;
    ASSERT_TRUE(controller().login(QStringLiteral("tester"), &error)) << error.toStdString();
    controller().setHandTopology(0);
    // The port is entered through the left setting, yet it is the right hand that becomes active
    // below. The labels and combos must follow the active hand, not the setting the port came
    // from.
    controller().setLeftPort(QString::fromStdString(glove.portPath()));
    makeDialog();
    showTrackerTab();
    auto* right = child<QLabel>("gloveState1");
    ASSERT_EQ(right->text(), QStringLiteral("未连接"));

    controller().startSession();
    // Setting up a glove takes over a second by design, far more under
    // sanitizers.
    ASSERT_TRUE(uitest::pumpUntil([&] { return controller().isHandActive(zeq::RightHand); }, 30000));
    // Waited for separately, since the label may change a little later than the controller's own
    // state.
    EXPECT_TRUE(uitest::pumpUntil([&] { return right->text() == QStringLiteral("连接"); }));
    EXPECT_EQ(right->styleSheet(), QStringLiteral("color: #5ec8ff;"));
    EXPECT_TRUE(handCombo(1)->isEnabled());
    EXPECT_EQ(child<QLabel>("gloveState0")->text(), QStringLiteral("未连接"));
    EXPECT_FALSE(handCombo(0)->isEnabled());

    // Stopped while the simulated glove still exists: the glove is local to the test body and is
    // destroyed before TearDown runs.
    controller().stopSession();
    EXPECT_TRUE(uitest::pumpUntil([&] { return right->text() == QStringLiteral("未连接"); }));
    EXPECT_FALSE(handCombo(1)->isEnabled());
}

class JointTableTest : public TrackerTabTest {
protected:
    // The sender stops first, then the receiving side, and only then is the sender freed. The
    // pointer is null if the test ended before creating it.
    void TearDown() override {
        if (sender_) sender_->stop();
        controller().stopTrackers();
        sender_.reset();
        TrackerTabTest::TearDown();
    }
    std::unique_ptr<picosim::PicoSender> sender_;
};

TEST_F(JointTableTest, FillsWhileTheBodyViewIsActive) {
    // Has to be stored before the connection is made, so that the service listens on the loopback
    // address only.
    QSettings().setValue(zeq::TrackerPoseService::listenAddressKey(), QStringLiteral("127.0.0.1"));
    quint16 port = 0;
    {
        // Binding to port 0 lets the system choose a free port. The enclosing block closes the
        // probe again, because the service needs to bind the same port later.
        QUdpSocket probe;
        ASSERT_TRUE(probe.bind(QHostAddress::LocalHost, 0));
        port = probe.localPort();
    }
    picosim::PicoSender::Options options;
    options.port = port;
    sender_ = std::make_unique<picosim::PicoSender>(options);
    QString error;
    ASSERT_TRUE(sender_->start(&error)) << error.toStdString();

    makeDialog();
    showTrackerTab();
    auto* joints = child<QTableWidget>("jointTable");
    controller().setTrackerSource(TrackerSource::Pico);
    ASSERT_TRUE(controller().connectPico(port, &error)) << error.toStdString();
    ASSERT_TRUE(controller().initShell(nullptr));
    EXPECT_EQ(child<QStackedWidget>("trackerPages")->currentIndex(), 1);
    // Choosing the source and connecting are not enough to fill the table; it stays empty until
    // spatial location makes the body view active.
    EXPECT_EQ(joints->rowCount(), 0);

    // The run page switches spatial location on; the body view follows.
    controller().setSpatialLocateEnabled(true);
    ASSERT_TRUE(uitest::pumpUntil([&] { return controller().isBodyViewActive() && joints->rowCount() > 0; }));
    const int count = static_cast<int>(controller().bodyIkService().joints().size());
    EXPECT_EQ(joints->rowCount(), count);
    // Copied, so that the comparison does not depend on how long the list behind it lives or
    // whether it changes.
    const BodyIkJoint first = controller().bodyIkService().joints().front();
    EXPECT_EQ(joints->item(0, 0)->text(), first.name);
    int valid = 0;
    for (int row = 0; row < joints->rowCount(); ++row) {
        if (joints->item(row, 2)->text() == QStringLiteral("有效")) ++valid;
    }
    EXPECT_EQ(valid, joints->rowCount()) << "the scripted body stands within 5 m";

    // The table empties at once although the service still holds joints, so the clearing follows
    // the view's state and not a lack of data. The sender keeps running during the short wait,
    // which shows that later frames do not fill the table again.
    controller().setSpatialLocateEnabled(false);
    EXPECT_FALSE(controller().isBodyViewActive());
    EXPECT_EQ(joints->rowCount(), 0);
    EXPECT_FALSE(controller().bodyIkService().joints().empty());
    uitest::pumpFor(100);
    EXPECT_EQ(joints->rowCount(), 0);
}

}  // namespace
