// The configuration tab against the real controller: each control reaches
// its setter, the state comes back without being written again, AHRS follow
// and wrist rotation exclude each other in the right order, and the
// interference sensitivity shows what the controller holds.

#include "ui_test_support.h"

#include <zeq/main_window.h>
#include <zeq/run_page.h>

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>

#include <memory>

namespace uitest {
namespace {

using Options = zelora_magsensor::MagInterfOptions;

// By field: imuAttitudeMismatch, staticResidual, sustainedResidual,
// positionJump, solveFailure, vqfAttitudeMismatch, motorSpike.
Options options(bool b0, bool b1, bool b2, bool b3, bool b4, bool b5, bool b6) { return {b0, b1, b2, b3, b4, b5, b6}; }

// Writes the seven flags as a string of '1' and '0' in the field order of options(), so the start
// set reads "1110100". A failed comparison then prints both sets, and the position of a differing
// digit names the field.
std::string bytes(const Options& o) {
    std::string s;
    for (bool b : {o.imuAttitudeMismatch, o.staticResidual, o.sustainedResidual, o.positionJump, o.solveFailure,
                   o.vqfAttitudeMismatch, o.motorSpike}) {
        s += b ? '1' : '0';
    }
    return s;
}

// Each test gets a page of its own, already on the configuration tab and mirroring the controller.
// Tests act on the widgets and read the controller, or change the controller and read the widgets.
class RunPageConfigTest : public UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        makePage();
    }
    // The page was built on a raw pointer to the controller, so it goes before the base fixture
    // cleans up.
    void TearDown() override {
        page_.reset();
        UiTest::TearDown();
    }
    // Builds the page and links it to the controller. The state is applied once by hand because
    // the connection delivers only later changes. The page is the receiver, so Qt drops the
    // connection when the page is destroyed; a test can reset page_ and call this again without
    // two pages being updated.
    void makePage() {
        page_ = std::make_unique<zeq::RunPage>(&controller());
        page_->applyState(controller().state());
        QObject::connect(&controller(), &zeq::AppController::stateChanged, page_.get(),
                         &zeq::RunPage::applyState);
        page_->show();
        findByName<QTabWidget>(page_.get(), QStringLiteral("runPageTabs"))->setCurrentIndex(2);
    }
    // Finds a control by its object name and type. A missing one is reported under its name with
    // EXPECT, since the ASSERT macros can't be used in a function that returns a value.
    template <typename T = QWidget>
    T* w(const char* name) {
        T* found = findByName<T>(page_.get(), QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    QComboBox* sensitivity() { return w<QComboBox>("sensitivityCombo"); }
    // Picks the entry the way a user does: from the open list, also the one shown.
    void choose(QComboBox* combo, const QString& text) {
        const int index = combo->findText(text);
        ASSERT_GE(index, 0) << text.toStdString();
        // Opening the list and clicking matters for an entry that is already current:
        // setCurrentIndex with the same index emits nothing, while a user's pick emits activated.
        combo->showPopup();
        QAbstractItemView* view = combo->view();
        ASSERT_TRUE(pumpUntil([&] { return view->isVisible(); }));
        // visualRect gives the item in viewport coordinates, so the click below goes to the
        // viewport and not to the view. The list has to be visible by now for the rectangle to be
        // laid out.
        const QRect item = view->visualRect(view->model()->index(index, 0));
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, item.center());
        // Waits for the list to close, so the pick is finished before the caller looks at the
        // controller. An ASSERT that fails in this helper leaves only the helper, and the test
        // body carries on.
        ASSERT_TRUE(pumpUntil([&] { return !view->isVisible(); }));
    }

    std::unique_ptr<zeq::RunPage> page_;
};

TEST_F(RunPageConfigTest, SensitivityShowsWhatTheControllerHolds) {
    // The combo has two named entries, but the controller can hold any mix of seven flags. A mix
    // that matches neither entry exactly must leave the combo without a selection, index -1.
    struct Case {
        const char* what;
        Options held;
        int shown;  // -1: no entry
    };
    // Each set differs from the one held before it, beginning with the start set 1110100: 1111111,
    // 1110100, 1111011, 0111010, 0000000. The third set is one flag away from the first entry,
    // which shows that a near match does not count.
    const Case cases[] = {
        {"all seven on", options(true, true, true, true, true, true, true), 1},
        {"the start set", options(true, true, true, false, true, false, false), 0},
        {"only solveFailure off", options(true, true, true, true, false, true, true), -1},
        {"the edge-case names off", options(false, true, true, true, false, true, false), -1},
        {"all off", options(false, false, false, false, false, false, false), -1},
    };
    // A fresh controller holds the start set.
    EXPECT_EQ(sensitivity()->currentIndex(), 0);
    EXPECT_EQ(sensitivity()->currentText(), QStringLiteral("正常"));
    QSignalSpy changes(&controller(), &zeq::AppController::magInterfOptionsChanged);
    for (const Case& c : cases) {
        controller().setMagInterfOptions(c.held);
        EXPECT_EQ(sensitivity()->currentIndex(), c.shown) << c.what;
        // Showing it sent nothing back.
        EXPECT_EQ(bytes(controller().magInterfOptions()), bytes(c.held)) << c.what;
    }
    // One signal for each set made above, five in all. A combo that wrote its new index back to
    // the controller would push the count higher.
    EXPECT_EQ(changes.count(), static_cast<int>(std::size(cases)));

    // A page made while the controller holds a set shows it at once.
    controller().setMagInterfOptions(options(true, true, true, true, true, true, true));
    // The old page goes first, so that two pages are never attached to the controller at the same
    // time.
    page_.reset();
    makePage();
    // Nothing is emitted after the new page exists, so index 1 has to come from the page reading
    // the controller while it is built or given its state.
    EXPECT_EQ(sensitivity()->currentIndex(), 1);
}

TEST_F(RunPageConfigTest, ChoosingASensitivitySendsItsOptions) {
    struct Case {
        QString entry;
        std::string sent;
    };
    // The combo starts on 正常, so the first, second and fourth picks change the entry, and the
    // third picks the one already shown. That third pick must still send its options.
    const Case cases[] = {
        {QStringLiteral("较强"), "1111111"},
        {QStringLiteral("正常"), "1110100"},
        {QStringLiteral("正常"), "1110100"},
        {QStringLiteral("较强"), "1111111"},
    };
    QSignalSpy changes(&controller(), &zeq::AppController::magInterfOptionsChanged);
    for (const Case& c : cases) {
        // Counting from the value before each pick pins the signal to that pick: exactly one,
        // neither none nor a second from the combo being updated in return.
        const int before = changes.count();
        choose(sensitivity(), c.entry);
        EXPECT_EQ(changes.count(), before + 1) << c.entry.toStdString() << " sends also when already shown";
        EXPECT_EQ(bytes(controller().magInterfOptions()), c.sent) << c.entry.toStdString();
        EXPECT_EQ(sensitivity()->currentText(), c.entry);
    }
}

TEST_F(RunPageConfigTest, MagneticDisturbanceSwitchGreysTheSensitivityRow) {
    // Starts from the entry that is not the default. With 正常 a kept choice could not be told from
    // one that was reset.
    choose(sensitivity(), QStringLiteral("较强"));
    w<QCheckBox>("magDisturbCheck")->click();
    EXPECT_FALSE(controller().state().magDisturbEnabled);
    EXPECT_FALSE(sensitivity()->isEnabled());
    EXPECT_FALSE(w<QLabel>("sensitivityLabel")->isEnabled());
    // Greying the row must not clear or change the choice, since it has to be there again when the
    // switch goes back on.
    EXPECT_EQ(sensitivity()->currentText(), QStringLiteral("较强"));
    w<QCheckBox>("magDisturbCheck")->click();
    EXPECT_TRUE(controller().state().magDisturbEnabled);
    EXPECT_TRUE(sensitivity()->isEnabled());
    // Switching off and on again leaves the seven flags as they were; the switch is held apart
    // from them in magDisturbEnabled.
    EXPECT_EQ(bytes(controller().magInterfOptions()), "1111111");
}

// Runs each control once and then asks the controller, not the widget, whether the value arrived.
// The cases share one controller, so earlier changes stay in place for later ones.
TEST_F(RunPageConfigTest, ControlsReachTheirSetters) {
    struct Case {
        const char* what;
        std::function<void()> act;
        std::function<bool(const zeq::AppState&)> holds;
    };
    // Selects by the item's data and not by its visible text. This is a change made by code, which
    // emits currentIndexChanged but not activated, so these combos must react to the index itself,
    // unlike a pick in the open list.
    const auto pick = [this](const char* combo, const char* data) {
        auto* c = w<QComboBox>(combo);
        c->setCurrentIndex(c->findData(QString::fromLatin1(data)));
    };
    // The last two cases depend on their order. AHRS follow is switched on first, so that the
    // wrist rotation case can prove it is switched off again. The slider's number is also the
    // index into capsuleThicknessPercent: capsuleSlider3 with -12 must land in element 3.
    const Case cases[] = {
        {"hand style", [&] { pick("handStyleCombo", "capsule"); },
         [](const zeq::AppState& s) { return s.handStyle == QLatin1String("capsule"); }},
        {"body style", [&] { pick("bodyStyleCombo", "mesh"); },
         [](const zeq::AppState& s) { return s.bodyHandStyle == QLatin1String("mesh"); }},
        {"light", [&] { pick("lightCombo", "flat"); },
         [](const zeq::AppState& s) { return s.light == QLatin1String("flat"); }},
        {"trajectory", [&] { w<QCheckBox>("showTrajectoryCheck")->setChecked(true); },
         [](const zeq::AppState& s) { return s.showTrajectory; }},
        {"capsule of the ring finger", [&] { w<QSlider>("capsuleSlider3")->setValue(-12); },
         [](const zeq::AppState& s) { return s.capsuleThicknessPercent[3] == -12; }},
        {"pinch", [&] { w<QCheckBox>("pinchCheck")->setChecked(false); },
         [](const zeq::AppState& s) { return !s.pinchEnabled; }},
        {"coil root axes", [&] { w<QCheckBox>("showCoilRootCheck")->setChecked(true); },
         [](const zeq::AppState& s) { return s.showCoilRootPose; }},
        {"AHRS follow", [&] { w<QCheckBox>("ahrsFollowCheck")->setChecked(true); },
         [](const zeq::AppState& s) { return s.ahrsFollow; }},
        {"wrist rotation", [&] { w<QCheckBox>("wristRotationCheck")->setChecked(true); },
         [](const zeq::AppState& s) { return s.wristRotationEnabled && !s.ahrsFollow; }},
    };
    for (const Case& c : cases) {
        c.act();
        EXPECT_TRUE(c.holds(controller().state())) << c.what;
    }
    EXPECT_EQ(w<QLabel>("capsuleReadout3")->text(), QStringLiteral("-12%"));
}

TEST_F(RunPageConfigTest, WristRotationTurnsAhrsFollowOffFirst) {
    // The exclusion can only be seen if AHRS follow is on to begin with. The two ASSERTs below
    // confirm that the page already mirrors it before the click.
    controller().setAhrsFollow(true);
    ASSERT_TRUE(w<QCheckBox>("ahrsFollowCheck")->isChecked());
    ASSERT_TRUE(w<QSlider>("yawOffsetSlider")->isEnabled());
    QSignalSpy states(&controller(), &zeq::AppController::stateChanged);
    w<QCheckBox>("wristRotationCheck")->click();
    // Needs one change for AHRS follow going off and one for wrist rotation coming on. It is an
    // ASSERT because the next step reads the first recorded signal.
    ASSERT_GE(states.count(), 2);
    // AHRS follow went off while the wrist rotation was still off.
    const auto first = states.at(0).at(0).value<zeq::AppState>();
    // The state is the copy carried by the signal, not the controller's present one. After the
    // click only the end result is left there, and the order of the two setters would no longer
    // show.
    EXPECT_FALSE(first.ahrsFollow);
    EXPECT_FALSE(first.wristRotationEnabled);
    const zeq::AppState now = controller().state();
    EXPECT_TRUE(now.wristRotationEnabled);
    EXPECT_FALSE(now.ahrsFollow);
    EXPECT_FALSE(w<QCheckBox>("ahrsFollowCheck")->isChecked());
    EXPECT_TRUE(w<QCheckBox>("wristRotationCheck")->isChecked());
    // The offsets and the zero button belong to AHRS follow, so they must be greyed as soon as it
    // is off.
    for (const char* name : {"rollOffsetSlider", "pitchOffsetSlider", "yawOffsetSlider", "zeroAhrsButton"}) {
        EXPECT_FALSE(w(name)->isEnabled()) << name;
    }

    // And back: AHRS follow takes the wrist rotation off.
    w<QCheckBox>("ahrsFollowCheck")->click();
    EXPECT_TRUE(controller().state().ahrsFollow);
    EXPECT_FALSE(controller().state().wristRotationEnabled);
    EXPECT_FALSE(w<QCheckBox>("wristRotationCheck")->isChecked());
    EXPECT_TRUE(w<QSlider>("yawOffsetSlider")->isEnabled());
}

// Feeds the page a state the controller does not hold. If any control answered with its setter,
// the spies would count it or the controller would change.
TEST_F(RunPageConfigTest, MirroringAStateCallsNothing) {
    zeq::AppState both = controller().state();
    both.ahrsFollow = true;
    // Both flags are on together on purpose. Should a checkbox run its click logic while being
    // mirrored, the exclusion would switch the other one off and the checks below would see it.
    both.wristRotationEnabled = true;
    both.capsuleThicknessPercent[1] = 20;
    both.ahrsPitchOffsetDeg = -45;
    both.pinchEnabled = false;
    QSignalSpy states(&controller(), &zeq::AppController::stateChanged);
    QSignalSpy logs(&controller(), &zeq::AppController::logMessage);
    page_->applyState(both);
    EXPECT_TRUE(w<QCheckBox>("ahrsFollowCheck")->isChecked());
    EXPECT_TRUE(w<QCheckBox>("wristRotationCheck")->isChecked());
    EXPECT_FALSE(w<QCheckBox>("pinchCheck")->isChecked());
    EXPECT_EQ(w<QSlider>("capsuleSlider1")->value(), 20);
    EXPECT_EQ(w<QLabel>("capsuleReadout1")->text(), QStringLiteral("20%"));
    EXPECT_EQ(w<QSlider>("pitchOffsetSlider")->value(), -45);
    EXPECT_EQ(w<QLabel>("pitchOffsetSliderReadout")->text(), QStringLiteral("-45°"));
    // The offsets depend on AHRS follow alone: they stay enabled here although wrist rotation is
    // on as well.
    EXPECT_TRUE(w<QSlider>("pitchOffsetSlider")->isEnabled());
    EXPECT_TRUE(w("zeroAhrsButton")->isEnabled());
    EXPECT_EQ(states.count(), 0);
    EXPECT_EQ(logs.count(), 0);
    // The controller keeps its own values while the page shows different ones, so data went one
    // way only.
    EXPECT_FALSE(controller().state().ahrsFollow);
    EXPECT_TRUE(controller().state().pinchEnabled);

    // The same state again changes no control.
    QSignalSpy toggles(w<QCheckBox>("ahrsFollowCheck"), &QCheckBox::toggled);
    // These spies start after the first applyState and therefore see only the repeated one, which
    // must find each value already in place.
    QSignalSpy moves(w<QSlider>("capsuleSlider1"), &QSlider::valueChanged);
    page_->applyState(both);
    EXPECT_EQ(toggles.count(), 0);
    EXPECT_EQ(moves.count(), 0);
}

TEST_F(RunPageConfigTest, YawOffsetSendsAllThreeAngles) {
    controller().setAhrsFollow(true);
    // Roll and pitch get distinct values other than zero. Moving yaw to -30 must send 10, -20,
    // -30; a page that sent zeros or swapped the angles would fail.
    controller().setAhrsOffsets(10, -20, 0);
    w<QSlider>("yawOffsetSlider")->setValue(-30);
    const zeq::AppState s = controller().state();
    EXPECT_EQ(s.ahrsRollOffsetDeg, 10);
    EXPECT_EQ(s.ahrsPitchOffsetDeg, -20);
    EXPECT_EQ(s.ahrsYawOffsetDeg, -30);
    EXPECT_EQ(w<QLabel>("yawOffsetSliderReadout")->text(), QStringLiteral("-30°"));
}

TEST_F(RunPageConfigTest, TrajectoryBoxOnlyOnTheRawPage) {
    struct Case {
        QString page;
        bool show;
        bool shown;
    };
    // The checkbox is shown for "raw" alone, whatever its value. The two "raw" rows with true and
    // false separate being shown from being checked.
    const Case cases[] = {{QStringLiteral("glb"), true, false},
                          {QStringLiteral("raw"), true, true},
                          {QStringLiteral("raw"), false, true},
                          {QStringLiteral("body"), true, false}};
    for (const Case& c : cases) {
        zeq::AppState s = controller().state();
        s.viewPage = c.page;
        s.showTrajectory = c.show;
        // Goes straight to the page. The controller never sees these states, so each round starts
        // from its unchanged one.
        page_->applyState(s);
        auto* box = w<QCheckBox>("showTrajectoryCheck");
        // isHidden reports the widget's own hide flag, while isVisible would also depend on its
        // parents being on screen. The check mark is mirrored even while the box is hidden.
        EXPECT_EQ(!box->isHidden(), c.shown) << c.page.toStdString();
        EXPECT_EQ(box->isChecked(), c.show) << c.page.toStdString();
    }
}

TEST_F(RunPageConfigTest, BodyRowFollowsTheBodyIkMode) {
    auto* combo = w<QComboBox>("bodyStyleCombo");
    auto* label = w<QLabel>("bodyStyleLabel");
    EXPECT_TRUE(combo->isHidden());
    for (bool active : {true, false, true}) {
        // Qt signals are public, so the test can emit the controller's signal itself and needs no
        // running body IK. The sequence true, false, true covers showing, hiding and showing
        // again.
        emit controller().bodyIkModeChanged(active);
        EXPECT_EQ(!combo->isHidden(), active);
        EXPECT_EQ(!label->isHidden(), active);
    }
}

TEST_F(RunPageConfigTest, DeveloperButtonAsksForTheDialog) {
    QSignalSpy asked(page_.get(), &zeq::RunPage::advancedConfigRequested);
    w<QPushButton>("developerConfigButton")->click();
    EXPECT_EQ(asked.count(), 1);
}

// A page built on a null controller must still work as a set of widgets. The fixture's controller
// is looked at only at the end, to prove that nothing reached it.
TEST_F(RunPageConfigTest, WithoutControllerTheControlsOnlyMoveThemselves) {
    page_.reset();
    zeq::RunPage page(nullptr);
    auto* yaw = findByName<QSlider>(&page, QStringLiteral("yawOffsetSlider"));
    auto* ahrs = findByName<QCheckBox>(&page, QStringLiteral("ahrsFollowCheck"));
    auto* combo = findByName<QComboBox>(&page, QStringLiteral("sensitivityCombo"));
    ASSERT_TRUE(yaw != nullptr && ahrs != nullptr && combo != nullptr);
    EXPECT_EQ(combo->currentIndex(), 0);
    ahrs->setChecked(true);
    // No controller sends a state back here, so the page itself has to enable the slider when the
    // box is checked.
    EXPECT_TRUE(yaw->isEnabled());
    yaw->setValue(15);
    EXPECT_EQ(findByName<QLabel>(&page, QStringLiteral("yawOffsetSliderReadout"))->text(), QStringLiteral("15°"));
    // This page is never shown, so no list can be opened. The signal of a user's pick is emitted
    // directly; with a controller, entry 1 would have sent "1111111", not the start set checked
    // below.
    emit combo->activated(1);
    EXPECT_FALSE(controller().state().ahrsFollow);
    EXPECT_EQ(bytes(controller().magInterfOptions()), "1110100");
}

// Looks at drawn pixels and not only at properties, in the full window where the tab bar and
// layout are the real ones.
TEST_F(RunPageConfigTest, ScreenshotOfTheTabInTheWindow) {
    page_.reset();
    zeq::MainWindow window(&controller());
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    auto* tabs = findByName<QTabWidget>(&window, QStringLiteral("runPageTabs"));
    ASSERT_NE(tabs, nullptr);
    tabs->setCurrentIndex(2);
    // Lets the tab change be laid out and painted before the picture is taken.
    pumpFor(50);
    const QImage shot = saveScreenshot(&window, QStringLiteral("run_page_config_tab"));
    auto* icon = qobject_cast<QLabel*>(tabs->tabBar()->tabButton(2, QTabBar::RightSide));
    ASSERT_NE(icon, nullptr);
    // The screenshot covers the whole window, so the icon's rectangle is moved from its own
    // coordinates into those of the window.
    const QRect rect(icon->mapTo(&window, QPoint(0, 0)), icon->size());
    const int teal = countPixelsNear(shot, rect, QColor(0x00, 0xc4, 0xb3), 10);
    // The icon is drawn in thin lines: few pixels keep the full colour.
    EXPECT_GE(teal, 4);
    auto* combo = findByName<QComboBox>(&window, QStringLiteral("sensitivityCombo"));
    ASSERT_NE(combo, nullptr);
    // The region is empty for a widget that is hidden or clipped away completely, so this proves
    // some part of the combo can be seen.
    EXPECT_FALSE(combo->visibleRegion().isEmpty());
    EXPECT_EQ(combo->currentText(), QStringLiteral("正常"));
}

}  // namespace
}  // namespace uitest
