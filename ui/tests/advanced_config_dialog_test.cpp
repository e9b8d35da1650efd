// The developer configuration dialog over a real controller: building it
// calls nothing on the controller, each switch calls exactly one setter,
// the controls follow the controller, the finger table and the dumps.

#include "ui_test_support.h"

#include <zeq/advanced_config_dialog.h>
#include <zeq/app_controller.h>
#include <zeq/main_window.h>
#include <zeq/vertical_render_tab_bar.h>

#include <glovesim/pty_glove.h>
#include <glovesim/simulated_hand.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFileInfo>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>

#include <cmath>
#include <limits>
#include <memory>

namespace {

using zeq::AdvancedConfigDialog;
using zeq::AppState;
using zeq::HandFrameSnapshot;

// The value is limited to the range 0 to 1 and then rounded to a whole percentage: 0.995 gives
// 99.5 and so "100%", 0.004 gives 0.4 and so "0%". Huge finite values end at the limits, while
// infinities and NaN have no meaningful percentage and read "---".
TEST(AdvancedConfigConfidence, TextOfEveryKindOfValue) {
    constexpr float kInf = std::numeric_limits<float>::infinity();
    const struct {
        float value;
        const char* text;
    } cases[] = {
        {0.995f, "100%"}, {0.004f, "0%"},   {0.5f, "50%"},   {0.0f, "0%"},   {1.0f, "100%"},
        {-5.0f, "0%"},    {1e30f, "100%"},  {-1e30f, "0%"},  {kInf, "---"},  {-kInf, "---"},
        {std::numeric_limits<float>::quiet_NaN(), "---"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(zeq::tipConfidenceText(c.value), QString::fromUtf8(c.text));
    }
}

// Counts what would show a call into the controller: its state and
// criteria announcements and the keys of the settings store.
class ControllerCalls {
public:
    // Counting starts at construction, and the settings are copied at the same moment. Create the
    // object after preparing the controller and right before the action to be judged, or the
    // preparation is counted too.
    explicit ControllerCalls(zeq::AppController& controller)
        : state_(&controller, &zeq::AppController::stateChanged),
          criteria_(&controller, &zeq::AppController::magInterfOptionsChanged),
          settingsBefore_(settingsSnapshot()) {}
    int stateChanges() const { return state_.count(); }
    int criteriaChanges() const { return criteria_.count(); }
    // Reads the store again and compares keys and values, so a setting that was written, added or
    // removed shows up.
    bool settingsUnchanged() const { return settingsSnapshot() == settingsBefore_; }

private:
    static QVariantMap settingsSnapshot() {
        QSettings settings;
        // A sorted map, so the comparison does not depend on the order in which the store lists
        // its keys.
        QVariantMap all;
        for (const QString& key : settings.allKeys()) all.insert(key, settings.value(key));
        return all;
    }
    QSignalSpy state_;
    QSignalSpy criteria_;
    QVariantMap settingsBefore_;
};

// Tests prepare the controller first and then build the dialog themselves, because several of them
// check what the dialog picks up from the controller when it is built or shown.
class AdvancedConfigDialogTest : public uitest::UiTest {
protected:
    void TearDown() override {
        // The dialog was built on a pointer to the controller, so it is destroyed before the base
        // class cleans up.
        dialog_.reset();
        uitest::UiTest::TearDown();
    }
    AdvancedConfigDialog& makeDialog() {
        // A second call replaces the earlier dialog; widget pointers taken from that one are then
        // invalid.
        dialog_ = std::make_unique<AdvancedConfigDialog>(&controller(), nullptr);
        return *dialog_;
    }
    void showDialog() {
        dialog_->show();
        // An ASSERT in a helper leaves only the helper; the calling test goes on and records its
        // own failures.
        ASSERT_TRUE(uitest::pumpUntil([&] { return dialog_->isVisible(); }));
    }
    template <typename T>
    T* child(const char* name) {
        T* found = uitest::findByName<T>(dialog_.get(), QString::fromLatin1(name));
        // Records which name was missing; the null pointer still goes back to the caller.
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    QTableWidget* table() { return child<QTableWidget>("fingerTable"); }
    QString cell(int row, int column) {
        QTableWidgetItem* item = table()->item(row, column);
        // A missing item gives an empty string, which differs from the "---" of an existing cell
        // without data.
        return item != nullptr ? item->text() : QString();
    }

    std::unique_ptr<AdvancedConfigDialog> dialog_;
};

// Building and showing the dialog must only read. Setting a control from code emits the same
// change signals as a user action, so without a guard the dialog would send its starting values
// back to the controller.
TEST_F(AdvancedConfigDialogTest, ShellAndBuildingCallsNoSetter) {
    // Values that differ from the controls' built-in ones, so a write-back
    // during construction would show as a change.
    controller().setEnableZupt(false);
    controller().setForearmFilter(QStringLiteral("strong"));
    controller().setTrajectoryFilter(QStringLiteral("none"));
    zelora_magsensor::MagInterfOptions options;
    // Belongs to box 3, which is expected to be unchecked below while box 6 stays checked.
    options.positionJump = false;
    controller().setMagInterfOptions(options);

    // Created after the setters above, so their own signals are not counted.
    ControllerCalls calls(controller());
    AdvancedConfigDialog& dialog = makeDialog();
    showDialog();
    EXPECT_EQ(calls.stateChanges(), 0);
    EXPECT_EQ(calls.criteriaChanges(), 0);
    EXPECT_TRUE(calls.settingsUnchanged());

    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("开发者配置"));
    EXPECT_EQ(dialog.minimumSize(), QSize(640, 620));
    EXPECT_FALSE(dialog.isModal());
    auto* tabs = child<QTabWidget>("developerTabs");
    ASSERT_EQ(tabs->count(), 3);
    EXPECT_EQ(tabs->tabText(0), QStringLiteral("模型手"));
    EXPECT_EQ(tabs->tabText(1), QStringLiteral("Tracker"));
    EXPECT_EQ(tabs->tabText(2), QStringLiteral("磁干扰判断选项"));

    EXPECT_FALSE(child<QCheckBox>("zuptCheck")->isChecked());
    EXPECT_EQ(child<QComboBox>("forearmFilterCombo")->currentText(), QStringLiteral("强"));
    // The body filter was not set above, so this shows the starting value.
    EXPECT_EQ(child<QComboBox>("bodyFilterCombo")->currentText(), QStringLiteral("中"));
    // A trajectory filter the combo does not offer shows "高".
    EXPECT_EQ(child<QComboBox>("trajectoryFilterCombo")->currentText(), QStringLiteral("高"));
    EXPECT_FALSE(child<QCheckBox>("interferenceCheck3")->isChecked());
    EXPECT_TRUE(child<QCheckBox>("interferenceCheck6")->isChecked());
    EXPECT_EQ(controller().state().trajectoryFilter, QStringLiteral("none"));

    // The row is 6 * hand + slot: rows 0 to 5 are the left hand and 6 to 11 the right. Row 4 is
    // therefore the left little finger and row 11 the right forearm.
    for (int row = 0; row < 12; ++row) {
        EXPECT_EQ(cell(row, 0), row < 6 ? QStringLiteral("左手") : QStringLiteral("右手"));
        EXPECT_EQ(cell(row, 2), QStringLiteral("---"));
        EXPECT_EQ(cell(row, 3), QStringLiteral("---"));
        EXPECT_FALSE(table()->item(row, 2)->flags() & Qt::ItemIsEditable);
    }
    EXPECT_EQ(cell(4, 1), QStringLiteral("小指"));
    EXPECT_EQ(cell(11, 1), QStringLiteral("小臂"));
}

// Each click must change its own state field and cause a single announcement. If the dialog's
// refresh after stateChanged wrote back through another control, the count would go above 1.
TEST_F(AdvancedConfigDialogTest, EachCheckBoxCallsItsOneSetter) {
    const struct {
        const char* name;
        // A plain function pointer, so the lambdas in the table must not capture anything.
        bool (*read)(const AppState&);
        bool announces;  // the setter emits stateChanged
    } cases[] = {
        {"zuptCheck", [](const AppState& s) { return s.enableZupt; }, true},
        {"pureMagCheck", [](const AppState& s) { return s.enablePureMag; }, true},
        {"trackPointsCheck", [](const AppState& s) { return s.showTrackPoints; }, true},
        {"timeSyncCheck", [](const AppState& s) { return s.timeSyncEnabled; }, false},
        {"totalTimeCheck", [](const AppState& s) { return s.showTotalProcessingTime; }, true},
        {"stageTimesCheck", [](const AppState& s) { return s.showStageTimings; }, true},
        {"trackballCheck", [](const AppState& s) { return s.rawStyle == QStringLiteral("trackball"); }, true},
    };
    makeDialog();
    showDialog();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto* box = child<QCheckBox>(c.name);
        ASSERT_NE(box, nullptr);
        // The old value is read from the controller and not assumed, so the test holds whichever
        // way a switch starts.
        const bool before = c.read(controller().state());
        EXPECT_EQ(box->isChecked(), before);
        // A new counter for each case, so earlier clicks do not add to the count.
        ControllerCalls calls(controller());
        box->click();
        EXPECT_EQ(c.read(controller().state()), !before);
        EXPECT_EQ(calls.stateChanges(), c.announces ? 1 : 0);
        EXPECT_EQ(calls.criteriaChanges(), 0);
    }
    // Clearing the trackball asks for the sensor style.
    child<QCheckBox>("trackballCheck")->click();
    // The loop's last case clicked this box once; the second click undoes it and must write the
    // name "sensor", not an empty style.
    EXPECT_EQ(controller().state().rawStyle, QStringLiteral("sensor"));
}

// This switch has no state in the controller. It is only passed on by a signal, once per click
// with the new state, and nothing is stored in the settings.
TEST_F(AdvancedConfigDialogTest, TactileSwitchOnlyEmits) {
    makeDialog();
    QSignalSpy emitted(dialog_.get(), &AdvancedConfigDialog::tactileModuleEnabled);
    ControllerCalls calls(controller());
    auto* box = child<QCheckBox>("tactileModuleCheck");
    box->click();
    box->click();
    ASSERT_EQ(emitted.count(), 2);
    EXPECT_TRUE(emitted.at(0).at(0).toBool());
    EXPECT_FALSE(emitted.at(1).at(0).toBool());
    EXPECT_EQ(calls.stateChanges(), 0);
    EXPECT_TRUE(calls.settingsUnchanged());
}

// The other end of the signal: the main window answers it by adding or removing a tab and an
// extension page together, without changing the view the user is looking at.
TEST_F(AdvancedConfigDialogTest, TactileSwitchAddsAndRemovesTheWindowTabAndPage) {
    auto window = std::make_unique<zeq::MainWindow>(&controller());
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    AdvancedConfigDialog* dialog = nullptr;
    // The main window makes its own configuration dialog, so it is found among the top-level
    // widgets, which include hidden ones. The fixture's dialog_ stays empty in this test.
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (auto* found = qobject_cast<AdvancedConfigDialog*>(top)) dialog = found;
    }
    ASSERT_NE(dialog, nullptr);
    auto* tabs = uitest::findByName<zeq::VerticalRenderTabBar>(window.get(), QStringLiteral("renderTabs"));
    auto* pages = uitest::findByName<QWidget>(window.get(), QStringLiteral("extendPageList"));
    ASSERT_TRUE(tabs != nullptr && pages != nullptr);
    auto tactileTabs = [&] {
        int n = 0;
        // Counts by the tab's data and not its label, because the label is reshaped for vertical
        // display. Each comparison adds 0 or 1, so a duplicate tab would give 2.
        for (int i = 0; i < tabs->count(); ++i) n += tabs->tabData(i).toString() == QStringLiteral("tactile");
        return n;
    };
    // The extension page titles, from a list or a combo box.
    auto tactilePages = [&] {
        const QString title = QStringLiteral("触觉手套");
        if (auto* list = qobject_cast<QListWidget*>(pages)) return int(list->findItems(title, Qt::MatchExactly).size());
        if (auto* combo = qobject_cast<QComboBox*>(pages)) return combo->findText(title) >= 0 ? 1 : 0;
        ADD_FAILURE() << "the extension page list is neither a list nor a combo box";
        // Matches neither of the expected counts 0 and 1, so the comparisons fail too.
        return -1;
    };
    const int tabsBefore = tabs->count();
    const int current = tabs->currentIndex();
    ASSERT_EQ(tactileTabs(), 0);
    ASSERT_EQ(tactilePages(), 0);

    auto* box = uitest::findByName<QCheckBox>(dialog, QStringLiteral("tactileModuleCheck"));
    ASSERT_NE(box, nullptr);
    box->click();
    EXPECT_EQ(tabs->count(), tabsBefore + 1);
    EXPECT_EQ(tactileTabs(), 1);
    EXPECT_EQ(tactilePages(), 1);
    // The new tab goes at the end, so the indexes of the existing tabs do not move.
    EXPECT_EQ(tabs->tabText(tabs->count() - 1), zeq::verticalTabLabel(QStringLiteral("触觉")));
    EXPECT_EQ(tabs->currentIndex(), current) << "adding the tab keeps the shown view";

    box->click();
    EXPECT_EQ(tabs->count(), tabsBefore);
    EXPECT_EQ(tactileTabs(), 0);
    EXPECT_EQ(tactilePages(), 0);
    // Removing the tab must leave the selection where it was as well.
    EXPECT_EQ(tabs->currentIndex(), current);
}

TEST_F(AdvancedConfigDialogTest, FilterCombosPassTheirStrengthNames) {
    // Moves these two filters away from "medium" first; choosing "中" would otherwise change
    // nothing and no signal would come.
    controller().setForearmFilter(QStringLiteral("weak"));
    controller().setBodyFilter(QStringLiteral("weak"));
    makeDialog();
    const struct {
        const char* combo;
        QString (*read)(const AppState&);
        // The same label stands for different names: "中" is "strong" for the trajectory filter but
        // "medium" for the forearm and body filters.
        const char* expected;
    } cases[] = {
        {"trajectoryFilterCombo", [](const AppState& s) { return s.trajectoryFilter; }, "strong"},
        {"forearmFilterCombo", [](const AppState& s) { return s.forearmFilter; }, "medium"},
        {"bodyFilterCombo", [](const AppState& s) { return s.bodyFilter; }, "medium"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.combo);
        auto* combo = child<QComboBox>(c.combo);
        ASSERT_NE(combo, nullptr);
        ControllerCalls calls(controller());
        // Selecting from code emits the index change just as a user's choice does, so the dialog's
        // normal path to the setter runs.
        combo->setCurrentIndex(combo->findText(QStringLiteral("中")));
        EXPECT_EQ(c.read(controller().state()), QString::fromLatin1(c.expected));
        EXPECT_EQ(calls.stateChanges(), 1);
    }
}

// The dialog sends the criteria as one structure, so a click on one box must carry the other six
// along unchanged. In the other direction, a change made elsewhere must reach the boxes.
TEST_F(AdvancedConfigDialogTest, InterferenceBoxesAndChangesElsewhere) {
    controller().setMagInterfOptions(zelora_magsensor::MagInterfOptions{});  // all seven on
    makeDialog();
    showDialog();
    QSignalSpy criteria(&controller(), &zeq::AppController::magInterfOptionsChanged);
    auto* motor = child<QCheckBox>("interferenceCheck6");
    ASSERT_EQ(motor->text(), QStringLiteral("电机毛刺"));
    // Unchecks the motor box; this is the first of the two announcements counted in this test.
    motor->click();
    EXPECT_EQ(criteria.count(), 1);
    const zelora_magsensor::MagInterfOptions sent = controller().magInterfOptions();
    EXPECT_TRUE(sent.imuAttitudeMismatch && sent.staticResidual && sent.sustainedResidual && sent.positionJump &&
                sent.solveFailure && sent.vqfAttitudeMismatch);
    EXPECT_FALSE(sent.motorSpike);
    EXPECT_FALSE(motor->isChecked());

    // The run page sets the criteria too: the boxes follow at once, without
    // a call back.
    zelora_magsensor::MagInterfOptions elsewhere;
    elsewhere.staticResidual = false;
    controller().setMagInterfOptions(elsewhere);
    // One announcement from the click and one from the call above. If updating the boxes called
    // the setter again, there would be a third.
    EXPECT_EQ(criteria.count(), 2);
    EXPECT_FALSE(child<QCheckBox>("interferenceCheck1")->isChecked());
    // The structure set elsewhere has this criterion on again, so the box that was unchecked by
    // hand must return to checked.
    EXPECT_TRUE(motor->isChecked());
}

// Closing only hides the dialog. The same object is shown again, so the chosen tab survives, while
// the controls are brought up to date with the controller at each show.
TEST_F(AdvancedConfigDialogTest, CloseAndEscapeHideAndReopeningKeepsState) {
    makeDialog();
    showDialog();
    auto* tabs = child<QTabWidget>("developerTabs");
    tabs->setCurrentIndex(2);
    auto* buttons = dialog_->findChild<QDialogButtonBox*>();
    ASSERT_NE(buttons, nullptr);
    QPushButton* close = buttons->button(QDialogButtonBox::Close);
    ASSERT_EQ(close->text(), QStringLiteral("关闭"));
    close->click();
    EXPECT_TRUE(uitest::pumpUntil([&] { return !dialog_->isVisible(); }));

    // A change made while hidden shows at the next show.
    controller().setRawStyle(QStringLiteral("trackball"));
    showDialog();
    // The tab set before closing, not the first one.
    EXPECT_EQ(tabs->currentIndex(), 2);
    EXPECT_TRUE(child<QCheckBox>("trackballCheck")->isChecked());

    // Makes the dialog the active window so that the key press goes to it.
    dialog_->activateWindow();
    QTest::keyClick(dialog_.get(), Qt::Key_Escape);
    EXPECT_TRUE(uitest::pumpUntil([&] { return !dialog_->isVisible(); }));
    showDialog();
    EXPECT_EQ(tabs->currentIndex(), 2);
}

// A frame in which each slot is valid, not held and at 50%. The tests then change only the slots
// they are about.
HandFrameSnapshot frame(int hand) {
    HandFrameSnapshot snap;
    snap.hand = hand;
    for (int tip = 0; tip < zeq::kTipSlotCount; ++tip) {
        snap.tipValid[tip] = 1;
        snap.tipHeld[tip] = 0;
        snap.tipConfidence[tip] = 0.5f;
    }
    return snap;
}

// Each slot of the right hand is one case, in rows 6 to 11. Validity is checked first, then held:
// an invalid slot shows no confidence even though 0.5 is stored, while a held slot is marked as
// disturbed and keeps its percentage.
TEST_F(AdvancedConfigDialogTest, FingerTableFollowsStatusFrames) {
    makeDialog();
    showDialog();
    HandFrameSnapshot right = frame(1);
    right.tipConfidence[0] = 0.995f;
    right.tipConfidence[1] = 0.004f;
    right.tipConfidence[2] = std::numeric_limits<float>::quiet_NaN();
    right.tipHeld[3] = 1;
    right.tipValid[4] = 0;
    // Emits the controller's signal directly, so no glove or session is needed.
    emit controller().statusFrame(right);

    // The left hand has sent nothing yet.
    EXPECT_EQ(cell(0, 2), QStringLiteral("---"));
    EXPECT_EQ(cell(6, 2), QStringLiteral("正常"));
    EXPECT_EQ(table()->item(6, 2)->foreground().color(), QColor(80, 170, 255));
    EXPECT_EQ(cell(6, 3), QStringLiteral("100%"));
    EXPECT_EQ(cell(7, 3), QStringLiteral("0%"));
    // NaN hides only the number; the state column depends on the valid and held flags.
    EXPECT_EQ(cell(8, 3), QStringLiteral("---"));
    EXPECT_EQ(cell(9, 2), QStringLiteral("干扰"));
    EXPECT_EQ(table()->item(9, 2)->foreground().color(), QColor(220, 80, 80));
    EXPECT_EQ(cell(9, 3), QStringLiteral("50%"));
    EXPECT_EQ(cell(10, 2), QStringLiteral("无数据"));
    EXPECT_EQ(cell(10, 3), QStringLiteral("---"));
    // No brush means the cell has the table's default text colour, with no red or blue left over
    // from an earlier state.
    EXPECT_EQ(table()->item(10, 2)->foreground().style(), Qt::NoBrush);

    // Frames received while hidden show at the next show.
    dialog_->hide();
    HandFrameSnapshot left = frame(0);
    left.tipConfidence[5] = 0.25f;
    emit controller().statusFrame(left);
    // While hidden, the frame is kept but the table is not redrawn, so the old text is still
    // there.
    EXPECT_EQ(cell(5, 3), QStringLiteral("---"));
    showDialog();
    EXPECT_EQ(cell(5, 3), QStringLiteral("25%"));
    // The right hand's last frame is still shown: each hand keeps its own, and the left frame did
    // not clear it.
    EXPECT_EQ(cell(6, 3), QStringLiteral("100%"));
}

// With no hand streaming the controller has nothing to write, so the click must end in a message
// and leave both the button and the folder as they were.
TEST_F(AdvancedConfigDialogTest, RawDumpWithoutAStreamingGlove) {
    makeDialog();
    showDialog();
    auto* button = child<QPushButton>("rawDumpButton");
    ASSERT_EQ(button->text(), QStringLiteral("开始保存"));
    QString text, title;
    // Armed before the click because the message box is modal; text and title are filled in when
    // it is answered.
    uitest::answerNextMessageBox(QStringLiteral("OK"), &text, &title);
    button->click();
    EXPECT_EQ(title, QStringLiteral("原始数据"));
    EXPECT_EQ(text, QStringLiteral("请先开流至少一只手"));
    EXPECT_EQ(button->text(), QStringLiteral("开始保存"));
    EXPECT_TRUE(controller().rawDumpFolder().isEmpty());
}

// Unlike the raw dump, this one starts without a glove; the file exists as soon as the box
// appears, even if no frames arrive.
TEST_F(AdvancedConfigDialogTest, BodyIkDumpStartsAndStops) {
    makeDialog();
    showDialog();
    auto* button = child<QPushButton>("bodyIkDumpButton");
    ASSERT_EQ(button->text(), QStringLiteral("开始保存数据"));
    QString text, title;
    uitest::answerNextMessageBox(QStringLiteral("OK"), &text, &title);
    button->click();
    ASSERT_TRUE(controller().isBodyIkDumping());
    EXPECT_EQ(button->text(), QStringLiteral("停止保存数据"));
    EXPECT_EQ(title, QStringLiteral("数据保存"));
    const QString prefix = QStringLiteral("已开始写入（需已开启空间定位才会有帧）:\n");
    const QString suffix = QStringLiteral("\n\n解码: python tools/body_ik_dump_to_csv.py <bin>");
    ASSERT_TRUE(text.startsWith(prefix) && text.endsWith(suffix)) << text.toStdString();
    // Cuts the path out from between the fixed opening and closing parts of the message. The check
    // above makes sure that both are there, so the length is right.
    const QString path = text.mid(prefix.size(), text.size() - prefix.size() - suffix.size());
    EXPECT_TRUE(QFileInfo(path).isFile()) << path.toStdString();

    button->click();  // stopping shows no box
    EXPECT_FALSE(controller().isBodyIkDumping());
    EXPECT_EQ(button->text(), QStringLiteral("开始保存数据"));
}

// The dialog accepts a null controller. Each handler has to check for it, so this test works the
// controls one after another and passes if nothing crashes and the labels keep their resting
// texts.
TEST_F(AdvancedConfigDialogTest, WithoutAControllerNothingHappens) {
    AdvancedConfigDialog dialog(nullptr, nullptr);
    dialog.show();
    ASSERT_TRUE(uitest::pumpUntil([&] { return dialog.isVisible(); }));
    for (QCheckBox* box : dialog.findChildren<QCheckBox*>()) box->click();
    // Every named button: dumps, origin (no box without a controller),
    // offsets, point display and spatial location.
    for (QPushButton* button : dialog.findChildren<QPushButton*>()) {
        // Limited to buttons with an object name, which leaves out unnamed ones that Qt widgets
        // may create for themselves.
        if (!button->objectName().isEmpty()) button->click();
    }
    auto* status = dialog.findChild<QLabel*>(QStringLiteral("trackerStatus"));
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->text(), QStringLiteral("SteamVR: 未连接"));
    auto* offset = dialog.findChild<QDoubleSpinBox*>(QStringLiteral("wristOffset00"));
    ASSERT_NE(offset, nullptr);
    offset->setValue(10);
    auto* combo = dialog.findChild<QComboBox*>(QStringLiteral("trajectoryFilterCombo"));
    ASSERT_NE(combo, nullptr);
    // Without a controller to follow, the combo box stands at index 2; choosing another entry must
    // then be harmless too.
    EXPECT_EQ(combo->currentIndex(), 2);
    combo->setCurrentIndex(0);
    dialog.hide();
}

}  // namespace

namespace {

class AdvancedConfigDialogLiveTest : public AdvancedConfigDialogTest {
protected:
    // Runs even if an ASSERT ended the test early, so a session that is still streaming is stopped
    // before the dialog is destroyed.
    void TearDown() override {
        controller().stopSession();
        AdvancedConfigDialogTest::TearDown();
    }
};

// Covers both ways a raw dump can end: by a second click on the button, and by the session
// stopping under it. In each case the button must return to "开始保存".
TEST_F(AdvancedConfigDialogLiveTest, RawDumpOfAStreamingGloveEndsWithTheSession) {
    // The same parameters feed the simulated device and its motion source, so the stream fits the
    // hand that the glove reports.
    const glovesim::HandParams params = glovesim::inventHandParams(38);
    glovesim::PtyGlove glove(glovesim::simulatedGloveParams(params, 1, 38));
    // Set before start, so the glove has data to send as soon as streaming is requested.
    glove.setStreamSource(glovesim::handMotionSource(params));
    ASSERT_TRUE(glove.start());
    // A right-hand glove on the only port.
    ASSERT_TRUE(streamGloves({QString::fromStdString(glove.portPath())}, {zeq::RightHand}));

    makeDialog();
    showDialog();
    auto* button = child<QPushButton>("rawDumpButton");
    QString text, title;
    uitest::answerNextMessageBox(QStringLiteral("OK"), &text, &title);
    button->click();
    const QString folder = controller().rawDumpFolder();
    // Without a folder no dump is running, and the checks on message and button below would mean
    // nothing.
    ASSERT_FALSE(folder.isEmpty());
    EXPECT_EQ(title, QStringLiteral("原始数据"));
    EXPECT_EQ(text, QStringLiteral("已开始写入:\n%1").arg(folder));
    EXPECT_EQ(button->text(), QStringLiteral("停止保存"));

    // Stopping runs without a box and turns the button back.
    button->click();
    EXPECT_TRUE(controller().rawDumpFolder().isEmpty());
    EXPECT_EQ(button->text(), QStringLiteral("开始保存"));

    // Started again, then the session stops while the dialog is hidden.
    uitest::answerNextMessageBox(QStringLiteral("OK"));
    button->click();
    ASSERT_EQ(button->text(), QStringLiteral("停止保存"));
    // The button must be reset even in a hidden dialog, unlike the finger table, which waits for
    // the next show.
    dialog_->hide();
    controller().stopSession();
    // Waits by pumping events, as the end of the session may reach the dialog only later.
    EXPECT_TRUE(uitest::pumpUntil([&] { return button->text() == QStringLiteral("开始保存"); }));
}

}  // namespace
