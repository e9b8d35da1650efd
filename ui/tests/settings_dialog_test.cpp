// The user settings dialog on a real display: what it reads at start, how
// each edit writes its key and announces itself once, the summary line, the
// send-rate helpers and loading a whole record.

#include "ui_test_support.h"

#include <zeq/app_theme.h>
#include <zeq/data_paths.h>
#include <zeq/settings_dialog.h>

#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QStandardItemModel>
#include <QTest>

#include <memory>

namespace uitest {
namespace {

// The tests build the dialog through a fixture, drive its widgets by object name, and compare
// three views of one state: the record from outputSettings(), the keys in QSettings and the text
// on screen. Values the dialog must find at start go into QSettings before makeDialog(). A signal
// spy counts settingsChanged, and emitted() reads and resets that count, so a test drains it just
// before the step it wants to measure.
const QString kModeKey = QStringLiteral("output/udp_mode");
const QString kPortKey = QStringLiteral("output/udp_target_port");
const QString kAddressKey = QStringLiteral("output/udp_target_ip");
const QString kFormatKey = QStringLiteral("output/record_file_format");
const QString kStorageKey = QStringLiteral("output/storage_directory");
// The summary falls back to this line when the address is blank or the port lies outside 1 to
// 65535. It wins even while sending is on.
const QString kInvalidTarget = QStringLiteral("未设置有效 IP/端口");

class SettingsDialogTest : public UiTest {
protected:
    // May be called again within one test: the new dialog is built before the old one is
    // destroyed. The spy can attach only to a finished dialog, so it counts nothing emitted during
    // construction.
    void makeDialog() {
        dialog_ = std::make_unique<zeq::SettingsDialog>();
        spy_ = std::make_unique<QSignalSpy>(dialog_.get(), &zeq::SettingsDialog::settingsChanged);
    }
    // The spy goes before the dialog it watches, and both go before the base fixture cleans up.
    void TearDown() override {
        spy_.reset();
        dialog_.reset();
        UiTest::TearDown();
    }
    // A missing widget is reported by name and null is returned. The check is an EXPECT because a
    // fatal ASSERT cannot be used in a function that returns a value.
    template <typename T>
    T* child(const char* name) {
        T* found = findByName<T>(dialog_.get(), QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    QComboBox* mode() { return child<QComboBox>("udpModeCombo"); }
    // Rows 0 to 3 hold 120, 180, 200 and 240 Hz. Index -1 means a typed rate that matches no row.
    QComboBox* rate() { return child<QComboBox>("udpRateCombo"); }
    QComboBox* format() { return child<QComboBox>("recordFormatCombo"); }
    QLineEdit* address() { return child<QLineEdit>("udpAddressEdit"); }
    QLineEdit* port() { return child<QLineEdit>("udpPortEdit"); }
    QPushButton* sendButton() { return child<QPushButton>("udpSendButton"); }
    QLabel* summary() { return child<QLabel>("settingsSummary"); }
    // An absent key and a blank value both come back as an empty string; tests that must tell them
    // apart use contains().
    QString stored(const QString& key) { return QSettings().value(key).toString(); }
    // Style sheets are compared as plain text, so this has to match the dialog's string down to
    // the spaces.
    QString summaryStyle(const char* colour, bool bold) {
        return QStringLiteral("QLabel { color: %1; font-weight: %2; }")
            .arg(QString::fromLatin1(colour), bold ? QStringLiteral("600") : QStringLiteral("normal"));
    }
    // Emissions since the last call.
    int emitted() {
        const int n = static_cast<int>(spy_->count());
        // Without the reset a count would include earlier edits. Calls that ignore the result are
        // there only to drain the spy.
        spy_->clear();
        return n;
    }

    std::unique_ptr<zeq::SettingsDialog> dialog_;
    std::unique_ptr<QSignalSpy> spy_;
};

TEST_F(SettingsDialogTest, ShellPagesAndDefaults) {
    QSettings().setValue(QStringLiteral("output/export_coord_frame"), 0);
    // 200 Hz is row 2 of the rate list, so finding row 0 below proves that the stored value was
    // ignored and not merely equal to the default.
    QSettings().setValue(QStringLiteral("output/udp_send_hz"), 200);
    makeDialog();
    EXPECT_EQ(dialog_->windowTitle(), QStringLiteral("用户设置"));
    EXPECT_EQ(dialog_->size(), QSize(820, 480));
    auto* list = child<QListWidget>("settingsPageList");
    auto* pages = child<QStackedWidget>("settingsPages");
    ASSERT_EQ(list->count(), 3);
    EXPECT_EQ(list->item(2)->text(), QStringLiteral("数据发送"));
    EXPECT_EQ(list->width(), 188);
    list->setCurrentRow(2);
    EXPECT_EQ(pages->currentIndex(), 2);

    // Legacy keys go; the stored rate is not taken, every start is at 120 Hz.
    EXPECT_FALSE(QSettings().contains(QStringLiteral("output/export_coord_frame")));
    EXPECT_FALSE(QSettings().contains(QStringLiteral("output/udp_send_hz")));
    EXPECT_EQ(rate()->currentIndex(), 0);
    const QStringList modes = {mode()->itemText(0), mode()->itemText(1), mode()->itemText(2), mode()->itemText(3),
                               mode()->itemText(4)};
    EXPECT_EQ(modes, (QStringList{QStringLiteral("传感器：线圈位姿 + 磁源IMU"),
                                  QStringLiteral("传感器：线圈位姿 + 线圈IMU + 磁源IMU"),
                                  QStringLiteral("IK关节位姿：相对手腕"), QStringLiteral("IK关节位姿：相对小臂"),
                                  QStringLiteral("Pico：全身位姿(Mocap Q8)")}));
    EXPECT_EQ(child<QLabel>("storagePathLabel")->text(), zeq::dataRoot());
    EXPECT_EQ(summary()->text(),
              QStringLiteral("已配置: 线圈位姿 + 磁源IMU (MVQT v2) · 120 Hz · 127.0.0.1:15001"));
    EXPECT_EQ(summary()->styleSheet(), summaryStyle("#27ae60", false));
    EXPECT_EQ(sendButton()->text(), QStringLiteral("开启发送"));
    EXPECT_TRUE(sendButton()->isEnabled());

    const zeq::OutputSettings s = dialog_->outputSettings();
    // The legacy key was seeded with 0, so a 1 here shows that it has no influence on the record.
    EXPECT_EQ(s.coordFrame, 1);
    EXPECT_FALSE(s.recordEnabled);
    EXPECT_FALSE(s.udpEnabled);
    EXPECT_EQ(s.sendHz, 120);
    EXPECT_EQ(s.udpTargetPort, 15001);
    EXPECT_EQ(s.storageDirectory, zeq::dataRoot());
    // Dropping legacy keys and turning pages are not edits of a setting, so neither may be
    // announced.
    EXPECT_EQ(emitted(), 0);
}

// The highlighted item of the page list names the page shown, whatever
// the user clicked before and every time the dialog is opened again.
TEST_F(SettingsDialogTest, PageListHighlightsThePageShown) {
    makeDialog();
    dialog_->setStyleSheet(zeq::appTheme());
    auto* list = child<QListWidget>("settingsPageList");
    auto* pages = child<QStackedWidget>("settingsPages");
    // The page, the current row and the selection are checked separately because a list widget
    // keeps its current item apart from its selection: the highlight can vanish while currentRow()
    // still looks right.
    const auto expectShown = [&](int page, const char* when) {
        SCOPED_TRACE(when);
        EXPECT_EQ(pages->currentIndex(), page);
        EXPECT_EQ(list->currentRow(), page);
        const QList<QListWidgetItem*> selected = list->selectedItems();
        // Guards first() below. A failed ASSERT leaves only this lambda; the test itself goes on.
        ASSERT_EQ(selected.size(), 1);
        EXPECT_EQ(selected.first(), list->item(page));
    };
    // Shows the same dialog object again, so whatever state the list was left in is carried into
    // the next opening.
    const auto reopen = [&] {
        dialog_->close();
        dialog_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog_.get()));
    };
    dialog_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog_.get()));
    expectShown(0, "first open");
    // visualItemRect() answers in viewport coordinates, which is why the clicks go to the viewport
    // and not to the list.
    const auto centre = [&](int row) { return list->visualItemRect(list->item(row)).center(); };
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, centre(1));
    expectShown(1, "an item clicked");
    const QPoint blank(list->viewport()->width() / 2, list->viewport()->height() - 10);
    // If an item reached down to this point, the click would select it and the case would no
    // longer test empty space.
    ASSERT_EQ(list->itemAt(blank), nullptr);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, blank);
    expectShown(1, "a click below the items");
    reopen();
    expectShown(1, "opened again after a click below the items");
    // In single selection mode a ctrl-click on the selected item deselects it, which would leave
    // the page shown with no highlight.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::ControlModifier, centre(1));
    expectShown(1, "the shown item ctrl-clicked");
    reopen();
    expectShown(1, "opened again after a ctrl-click");
    saveScreenshot(dialog_.get(), QStringLiteral("settings_reopened_recording_page_820x480"));
}

// The list can lose its highlight, or have it moved off the page shown,
// in ways that tell it nothing of the change: the dialog highlights the
// page shown again when it opens.
TEST_F(SettingsDialogTest, OpeningHighlightsThePageShownWhateverTheListHeld) {
    struct Case {
        const char* what;
        int shownPage;
        // Disturbs the list after the page is chosen. A plain function pointer suffices since the
        // lambdas capture nothing.
        void (*unsettle)(QListWidget* list);
    };
    const Case cases[] = {
        {"the selection emptied unannounced", 1,
         [](QListWidget* list) {
             // Blocking the selection model keeps the change from everything connected to it. The
             // block ends with the lambda, so signals flow again before the dialog is shown.
             const QSignalBlocker quiet(list->selectionModel());
             list->clearSelection();
         }},
        {"another item selected unannounced", 1,
         [](QListWidget* list) {
             const QSignalBlocker quiet(list->selectionModel());
             // select() moves the selection without moving the current index: row 2 is highlighted
             // while row 1 stays current and page 1 stays shown.
             list->selectionModel()->select(list->model()->index(2, 0),
                                            QItemSelectionModel::ClearAndSelect);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        makeDialog();
        auto* list = child<QListWidget>("settingsPageList");
        auto* pages = child<QStackedWidget>("settingsPages");
        ASSERT_NE(list, nullptr);
        ASSERT_NE(pages, nullptr);
        list->setCurrentRow(c.shownPage);
        ASSERT_EQ(pages->currentIndex(), c.shownPage);
        c.unsettle(list);
        // Proves that the highlight really is wrong by now; otherwise the checks after show()
        // would pass without the dialog having done anything.
        ASSERT_NE(list->selectedItems(), QList<QListWidgetItem*>{list->item(c.shownPage)});
        dialog_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog_.get()));
        EXPECT_EQ(pages->currentIndex(), c.shownPage);
        EXPECT_EQ(list->currentRow(), c.shownPage);
        EXPECT_EQ(list->selectedItems(), QList<QListWidgetItem*>{list->item(c.shownPage)});
        dialog_->close();
    }
}

TEST_F(SettingsDialogTest, StoredValuesAtStart) {
    // mode and format are stored numbers, the two indexes are combo rows. An invalid QVariant
    // leaves its key unwritten.
    struct Case {
        const char* label;
        QVariant mode;
        QVariant format;
        int modeIndex;
        int formatIndex;
    };
    // Stored mode numbers are not rows: 4 is shown at row 1. A mode of 9 or a format of 7 matches
    // nothing and falls back to row 0.
    const Case cases[] = {
        {"unknown mode, unknown format", 9, 7, 0, 0},
        {"whole-body mode is withdrawn at start", 2, 1, 0, 1},
        {"MVQT v3", 4, 0, 1, 0},
        {"forearm joints", 3, QVariant(), 3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Removes the previous case's keys. Without this the last case, which stores no format,
        // would still find the 0 written by the case before it.
        QSettings().clear();
        if (c.mode.isValid()) QSettings().setValue(kModeKey, c.mode);
        if (c.format.isValid()) QSettings().setValue(kFormatKey, c.format);
        makeDialog();
        EXPECT_EQ(mode()->currentIndex(), c.modeIndex);
        EXPECT_EQ(format()->currentIndex(), c.formatIndex);
        // What was stored stays until the user changes it.
        EXPECT_EQ(QSettings().value(kModeKey), c.mode);
        EXPECT_EQ(QSettings().value(kFormatKey), c.format);
        EXPECT_EQ(emitted(), 0);
    }
}

TEST_F(SettingsDialogTest, SendRateHelpers) {
    makeDialog();
    QComboBox* combo = rate();
    struct TextCase {
        const char* text;
        int hz;
    };
    // Spaces and an "hz" suffix in either case are accepted, numbers are clamped to 1 to 240, and
    // text without a number gives 120. 2147483648 is one more than a 32-bit int holds and must
    // still clamp to 240, not fall back to 120.
    const TextCase texts[] = {
        {"150hz", 150}, {" 90 HZ ", 90}, {"0", 1},   {"-5", 1},           {"999", 240},
        {"abc", 120},   {"", 120},       {"2147483648", 240}, {"99999999999999999999999", 240},
    };
    // Keeps the dialog from reacting to the combo's signals while the texts under test are put in.
    const QSignalBlocker block(combo);
    for (const TextCase& c : texts) {
        // With no row current there is no preset data, so the text alone decides the result.
        combo->setCurrentIndex(-1);
        combo->setEditText(QString::fromUtf8(c.text));
        EXPECT_EQ(zeq::parseSendRateHz(combo), c.hz) << c.text;
    }
    // A preset's data wins over whatever text shows.
    combo->setCurrentIndex(2);
    combo->setEditText(QStringLiteral("17"));
    EXPECT_EQ(zeq::parseSendRateHz(combo), 200);
    EXPECT_EQ(zeq::parseSendRateHz(nullptr), 120);

    struct SelectCase {
        int hz;
        int index;
        const char* text;
    };
    // The rate is clamped before it is matched to a row: 500 becomes 240 and lands on row 3. 150
    // and the clamped 0 match no row and appear as bare numbers.
    const SelectCase selects[] = {{150, -1, "150"}, {240, 3, "240 Hz"}, {0, -1, "1"}, {500, 3, "240 Hz"}};
    for (const SelectCase& c : selects) {
        zeq::selectSendRate(combo, c.hz);
        EXPECT_EQ(combo->currentIndex(), c.index) << c.hz;
        EXPECT_EQ(combo->currentText(), QString::fromUtf8(c.text)) << c.hz;
    }
    // There is nothing to compare here; the call just has to return.
    zeq::selectSendRate(nullptr, 120);
}

TEST_F(SettingsDialogTest, TypedRateIsNormalisedAndAnnounced) {
    makeDialog();
    dialog_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog_.get()));
    QLineEdit* edit = rate()->lineEdit();
    edit->setFocus();
    edit->selectAll();
    QTest::keyClicks(edit, QStringLiteral("150"));
    // Typing may announce changes of its own. Draining them leaves only what Enter causes for the
    // check below.
    emitted();
    // Enter confirms the field and opens nothing (a modal would stop here).
    answerNextModal([](QWidget* modal) {
        ADD_FAILURE() << "a modal opened";
        modal->close();
    }, 300);
    QTest::keyClick(edit, Qt::Key_Return);
    EXPECT_EQ(rate()->currentIndex(), -1);
    EXPECT_EQ(rate()->currentText(), QStringLiteral("150"));
    EXPECT_GE(emitted(), 1);
    EXPECT_EQ(dialog_->outputSettings().sendHz, 150);
    EXPECT_FALSE(QSettings().contains(QStringLiteral("output/udp_send_hz")));
    EXPECT_TRUE(summary()->text().contains(QStringLiteral("· 150 Hz ·")));
    // A preset picked from the list.
    rate()->setCurrentIndex(1);
    EXPECT_EQ(emitted(), 1);
    EXPECT_EQ(dialog_->outputSettings().sendHz, 180);
}

TEST_F(SettingsDialogTest, PortEditsWriteOnlyUsablePorts) {
    makeDialog();
    struct Case {
        const char* text;
        int port;         // outputSettings' port
        bool valid;       // a usable target
        int storedAfter;  // the key after the edit
    };
    // The order matters, as storedAfter carries over from row to row: 16000 stays stored through
    // five unusable texts until " 65535 " replaces it. Numbers that fit an int are reported as
    // typed even when unusable (65536, -1), while text that is no int, or overflows one, reads as
    // 0.
    const Case cases[] = {
        {"16000", 16000, true, 16000},
        {"0", 0, false, 16000},
        {"65536", 65536, false, 16000},
        {"", 0, false, 16000},
        {"abc", 0, false, 16000},
        {"99999999999", 0, false, 16000},
        {" 65535 ", 65535, true, 65535},
        {"1", 1, true, 1},
        {"-1", -1, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Puts up a status line so that the edit can be seen to clear it.
        dialog_->setSendStatus(QStringLiteral("发送中"), 0);
        emitted();
        // setText() signals only a real change, so no text may repeat the one before it. An
        // unusable port is still announced once.
        port()->setText(QString::fromUtf8(c.text));
        EXPECT_EQ(emitted(), 1);
        EXPECT_EQ(dialog_->outputSettings().udpTargetPort, c.port);
        EXPECT_EQ(QSettings().value(kPortKey).toInt(), c.storedAfter);
        EXPECT_TRUE(dialog_->sendStatusText().isEmpty());
        EXPECT_EQ(sendButton()->isEnabled(), c.valid);
        if (c.valid) {
            EXPECT_TRUE(summary()->text().endsWith(QStringLiteral(":%1").arg(c.port)));
        } else {
            EXPECT_EQ(summary()->text(), kInvalidTarget);
        }
    }
}

TEST_F(SettingsDialogTest, AddressModeAndFormatEdits) {
    makeDialog();
    address()->setText(QStringLiteral("  10.0.0.7 "));
    EXPECT_EQ(emitted(), 1);
    EXPECT_EQ(stored(kAddressKey), QStringLiteral("10.0.0.7"));
    EXPECT_EQ(dialog_->outputSettings().udpTargetIp, QStringLiteral("10.0.0.7"));

    address()->setText(QStringLiteral("   "));
    EXPECT_EQ(emitted(), 1);
    EXPECT_EQ(stored(kAddressKey), QString());
    EXPECT_EQ(summary()->text(), kInvalidTarget);
    EXPECT_FALSE(sendButton()->isEnabled());
    // Restores a usable target, since the summary lines below show it. Its signal is drained
    // before the loop.
    address()->setText(QStringLiteral("127.0.0.1"));

    struct ModeCase {
        int index;
        int mode;
        const char* line;
    };
    // index is the combo row and mode the number stored for it. The rows start at 2 and end at 0
    // so that each step is a real change; choosing the current row again would emit nothing.
    const ModeCase modes[] = {
        {2, 1, "已配置: IK关节位姿（相对手腕）(QTVX v4 · 21点) · 惯性动捕 · 120 Hz · 127.0.0.1:15001"},
        {3, 3, "已配置: IK关节位姿（相对小臂）(QTVX v4 · 22点) · 惯性动捕 · 120 Hz · 127.0.0.1:15001"},
        {1, 4, "已配置: 线圈位姿 + 线圈IMU + 磁源IMU (MVQT v3) · 120 Hz · 127.0.0.1:15001"},
        {0, 0, "已配置: 线圈位姿 + 磁源IMU (MVQT v2) · 120 Hz · 127.0.0.1:15001"},
    };
    emitted();
    for (const ModeCase& c : modes) {
        mode()->setCurrentIndex(c.index);
        EXPECT_EQ(emitted(), 1) << c.mode;
        EXPECT_EQ(QSettings().value(kModeKey).toInt(), c.mode);
        EXPECT_EQ(dialog_->outputSettings().udpMode, c.mode);
        EXPECT_EQ(summary()->text(), QString::fromUtf8(c.line));
    }
    // Making the mode available announces nothing, so the one signal counted below comes from the
    // row change.
    dialog_->setBodyModeAvailable(true);
    mode()->setCurrentIndex(4);
    EXPECT_EQ(emitted(), 1);
    EXPECT_EQ(summary()->text(), QStringLiteral("已配置: Pico全身位姿 (Mocap Q8) · 120 Hz · 127.0.0.1:15001"));

    // The format is no send field: it leaves the status line alone.
    dialog_->setSendStatus(QStringLiteral("发送中"), 0);
    format()->setCurrentIndex(1);
    EXPECT_EQ(emitted(), 1);
    EXPECT_EQ(QSettings().value(kFormatKey).toInt(), 1);
    EXPECT_EQ(dialog_->outputSettings().recordFileFormat, 1);
    EXPECT_EQ(dialog_->sendStatusText(), QStringLiteral("发送中"));
}

TEST_F(SettingsDialogTest, SendStatusColoursAndClearing) {
    makeDialog();
    struct Case {
        int level;
        const char* colour;
        bool bold;
    };
    // Levels 0 to 3 have their own styles, bold from 2 up. Levels outside that range, such as 7
    // and -1, look like level 1.
    const Case cases[] = {{0, "#27ae60", false}, {1, "#808080", false}, {2, "#F0C14B", true},
                          {3, "#E74C3C", true},  {7, "#808080", false}, {-1, "#808080", false}};
    for (const Case& c : cases) {
        // The last round leaves "线路 -1" on screen, and the check after sending is switched on
        // relies on it: switching on keeps the status line.
        dialog_->setSendStatus(QStringLiteral("线路 %1").arg(c.level), c.level);
        EXPECT_EQ(summary()->text(), QStringLiteral("线路 %1").arg(c.level));
        EXPECT_EQ(summary()->styleSheet(), summaryStyle(c.colour, c.bold)) << c.level;
    }
    EXPECT_EQ(emitted(), 0);

    // Sending on: the target and mode are locked, the rate is not.
    dialog_->setUdpSendEnabled(true);
    EXPECT_EQ(sendButton()->text(), QStringLiteral("停止发送"));
    EXPECT_FALSE(address()->isEnabled());
    EXPECT_FALSE(port()->isEnabled());
    EXPECT_FALSE(mode()->isEnabled());
    EXPECT_TRUE(rate()->isEnabled());
    EXPECT_EQ(summary()->text(), QStringLiteral("线路 -1"));
    // An edit of the rate clears the status line.
    rate()->setCurrentIndex(3);
    EXPECT_EQ(summary()->text(), QStringLiteral("已启用，等待采集数据…"));
    EXPECT_EQ(summary()->styleSheet(), summaryStyle("#808080", false));

    dialog_->setSendStatus(QStringLiteral("错误"), 3);
    // Switching off drops the status line, so the old error gives way to the configured target.
    dialog_->setUdpSendEnabled(false);
    EXPECT_TRUE(dialog_->sendStatusText().isEmpty());
    EXPECT_TRUE(summary()->text().startsWith(QStringLiteral("已配置: ")));
    EXPECT_TRUE(address()->isEnabled());

    QSignalSpy toggles(dialog_.get(), &zeq::SettingsDialog::toggleUdpSendRequested);
    // The button only asks: the dialog's own flag stays off until setUdpSendEnabled() is called.
    sendButton()->click();
    EXPECT_EQ(toggles.count(), 1);
    EXPECT_FALSE(dialog_->udpSendEnabled());
}

TEST_F(SettingsDialogTest, BodyModeItemFollowsAvailability) {
    makeDialog();
    // Availability is a property of the single item, reachable only through the standard item
    // model behind the combo.
    auto* model = qobject_cast<QStandardItemModel*>(mode()->model());
    ASSERT_NE(model, nullptr);
    QStandardItem* body = model->item(4);
    EXPECT_FALSE(body->isEnabled());
    EXPECT_EQ(body->toolTip(), QStringLiteral("先在「扩展」连接 PICO Tracker"));

    dialog_->setBodyModeAvailable(true);
    EXPECT_TRUE(body->isEnabled());
    EXPECT_TRUE(body->toolTip().isEmpty());
    EXPECT_EQ(emitted(), 0);

    // Withdrawn while another mode is chosen: only the item changes.
    mode()->setCurrentIndex(2);
    emitted();
    dialog_->setBodyModeAvailable(false);
    EXPECT_FALSE(body->isEnabled());
    EXPECT_EQ(mode()->currentIndex(), 2);
    EXPECT_EQ(emitted(), 0);

    // Withdrawn while chosen: back to item 0, stored and announced once.
    dialog_->setBodyModeAvailable(true);
    mode()->setCurrentIndex(4);
    // Set before the withdrawal to show that the forced change of mode clears the status just as a
    // user's edit does.
    dialog_->setSendStatus(QStringLiteral("发送中"), 0);
    emitted();
    dialog_->setBodyModeAvailable(false);
    EXPECT_EQ(mode()->currentIndex(), 0);
    EXPECT_EQ(QSettings().value(kModeKey).toInt(), 0);
    EXPECT_EQ(emitted(), 1);
    EXPECT_TRUE(dialog_->sendStatusText().isEmpty());
    // The same answer again changes nothing.
    dialog_->setBodyModeAvailable(false);
    EXPECT_EQ(emitted(), 0);
}

TEST_F(SettingsDialogTest, LoadingARecordAnnouncesOnce) {
    makeDialog();
    // Collects the port seen at each announcement. A signal sent before the whole record was
    // applied would add an extra entry or show the old 15001.
    QStringList seenPorts;
    // What a listener reads on the announcement must be the whole record.
    QObject::connect(dialog_.get(), &zeq::SettingsDialog::settingsChanged, dialog_.get(),
                     [&] { seenPorts << QString::number(dialog_->outputSettings().udpTargetPort); });
    zeq::OutputSettings record;
    record.udpEnabled = true;
    record.udpMode = zeq::UdpQtvxV4ForearmJoints;
    record.sendHz = 150;
    record.udpTargetIp = QStringLiteral("192.168.1.20");
    record.udpTargetPort = 17000;
    record.storageDirectory = QStringLiteral("/data/sessions");
    record.recordFileFormat = 1;
    dialog_->setOutputSettings(record);
    EXPECT_EQ(emitted(), 1);
    EXPECT_EQ(seenPorts, QStringList{QStringLiteral("17000")});
    EXPECT_EQ(QSettings().value(kModeKey).toInt(), 3);
    EXPECT_EQ(stored(kAddressKey), QStringLiteral("192.168.1.20"));
    EXPECT_EQ(QSettings().value(kPortKey).toInt(), 17000);
    EXPECT_EQ(QSettings().value(kFormatKey).toInt(), 1);
    // The storage folder is loaded, not written: only the picker writes it.
    EXPECT_FALSE(QSettings().contains(kStorageKey));
    const zeq::OutputSettings back = dialog_->outputSettings();
    EXPECT_TRUE(back.udpEnabled);
    EXPECT_EQ(back.udpMode, 3);
    EXPECT_EQ(back.sendHz, 150);
    EXPECT_EQ(back.storageDirectory, QStringLiteral("/data/sessions"));
    EXPECT_EQ(child<QLabel>("storagePathLabel")->text(), QStringLiteral("/data/sessions"));
    // The waiting line depends on the mode: forearm joints name their own data and use the bold
    // amber style, where the coil mode waits in plain grey.
    EXPECT_EQ(summary()->text(), QStringLiteral("已启用，等待小臂数据…"));
    EXPECT_EQ(summary()->styleSheet(), summaryStyle("#F0C14B", true));

    // The same record again: nothing changes, nothing is announced.
    dialog_->setOutputSettings(record);
    EXPECT_EQ(emitted(), 0);

    // A withdrawn mode loads as item 0; an unknown one keeps the mode; an
    // unusable port is shown but not stored.
    record.udpMode = zeq::UdpQ8WholeBody;
    record.udpTargetPort = 0;
    dialog_->setOutputSettings(record);
    EXPECT_EQ(emitted(), 1);
    EXPECT_EQ(mode()->currentIndex(), 0);
    EXPECT_EQ(QSettings().value(kPortKey).toInt(), 17000);
    EXPECT_EQ(summary()->text(), kInvalidTarget);
    // An unusable target disables the button only while sending is off. Here the record has it on,
    // and the button must stay usable to stop it.
    EXPECT_TRUE(sendButton()->isEnabled());
    record.udpMode = 9;
    // Row 1 is chosen first so that keeping the mode can be told from falling back to row 0, which
    // is what a stored 9 does at start. The other fields equal those already loaded, hence no
    // signal.
    mode()->setCurrentIndex(1);
    emitted();
    dialog_->setOutputSettings(record);
    EXPECT_EQ(mode()->currentIndex(), 1);
    EXPECT_EQ(emitted(), 0);
}

TEST_F(SettingsDialogTest, StorageFolderPicker) {
    makeDialog();
    QTemporaryDir root;
    QDir(root.path()).mkpath(QStringLiteral("sessions"));
    const QString chosen = QDir(root.filePath(QStringLiteral("sessions"))).absolutePath();
    QString title;
    // Has to be arranged before the click, because click() does not return until the picker is
    // closed. The title is copied out here for the same reason.
    answerNextModal([&](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        if (dialog == nullptr) {
            // Closing an unexpected modal lets click() return; title then stays empty and the
            // check on it fails instead of the test hanging.
            modal->close();
            return;
        }
        title = dialog->windowTitle();
        dialog->selectFile(chosen);
        // accept() is protected in QFileDialog, so it is invoked by name through the meta-object.
        QMetaObject::invokeMethod(dialog, "accept");
    });
    child<QPushButton>("storageButton")->click();
    EXPECT_EQ(title, QStringLiteral("选择存储文件夹"));
    EXPECT_EQ(emitted(), 1);
    // Both sides are cleaned so that a trailing or doubled separator does not count as a
    // difference.
    EXPECT_EQ(QDir::cleanPath(stored(kStorageKey)), chosen);
    EXPECT_EQ(QDir::cleanPath(dialog_->outputSettings().storageDirectory), chosen);
    EXPECT_EQ(QDir::cleanPath(child<QLabel>("storagePathLabel")->text()), chosen);

    // Closing the picker cancels it: the folder chosen before stays stored and nothing is
    // announced.
    answerNextModal([](QWidget* modal) { modal->close(); });
    child<QPushButton>("storageButton")->click();
    EXPECT_EQ(emitted(), 0);
    EXPECT_EQ(QDir::cleanPath(stored(kStorageKey)), chosen);
}

}  // namespace
}  // namespace uitest
