// The 标定 tab: starting and cancelling the guided calibrations, their
// status line and coloured log, and the guide window that follows them.
#include <zeq/run_page.h>

#include <zeq/app_controller.h>
#include <zeq/calib_guide_dialog.h>

#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QTabWidget>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QVBoxLayout>

#include <utility>

namespace zeq {

namespace {

// Read when the tab is built and written by onShowGuideToggled(), so both must use the same key.
const char* const kShowGuideKey = "calib/showGuide";
constexpr int kButtonMinHeightPx = 34;
// statusLevelColour() has no case for 5, so this level falls to its default, a light grey.
constexpr int kNeutralLevel = 5;
// This and the failure level must agree with the literal 3 and 4 that classifyStatusLine() returns
// and with the cases in statusLevelColour().
constexpr int kSuccessLevel = 3;
constexpr int kFailureLevel = 4;

QString handName(int hand) { return hand == 0 ? QStringLiteral("左手") : QStringLiteral("右手"); }

QPushButton* makeButton(const QString& text, const char* name, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setObjectName(QString::fromLatin1(name));
    button->setMinimumHeight(kButtonMinHeightPx);
    // Buttons start disabled; updateCalibControls() enables them once the state allows it.
    button->setEnabled(false);
    return button;
}

bool containsAny(const QString& line, std::initializer_list<const char*> words) {
    for (const char* word : words) {
        if (line.contains(QString::fromUtf8(word))) return true;
    }
    return false;
}

}  // namespace

// Derives a colour level from a line's wording alone: 0 for preparing, 1 for recording, 2 for
// computing or saving, 3 for done, 4 for failed, 5 for the rest. The first match decides, so the
// order of the tests matters. "准备计算" has no full-width colon after 准备, so it passes the test for 0
// and ends as 2.
int classifyStatusLine(const QString& line) {
    // A failure wins over a success named in the same line ("完成" in
    // "未完成…失败").
    if (containsAny(line, {"失败", "中断", "取消", "太少", "溢出"})) return 4;
    if (containsAny(line, {"完成", "已更新", "已刷新", "已保存"})) return 3;
    if (line.startsWith(QStringLiteral("准备：")) || line.contains(QStringLiteral("秒后开始"))) return 0;
    if (line.startsWith(QStringLiteral("采集中：")) || line.startsWith(QStringLiteral("开始采集："))) return 1;
    if (containsAny(line, {"正在计算", "正在保存", "收尾", "准备计算"})) return 2;
    return kNeutralLevel;
}

QWidget* RunPage::buildCalibrationTab() {
    auto* page = new QWidget(tabs_);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(14, 10, 14, 14);
    layout->setSpacing(12);
    layout->addWidget(buildCalibrationStartGroup(page));
    layout->addWidget(buildFingerLengthsGroup());
    calibLog_ = new QPlainTextEdit(page);
    calibLog_->setObjectName(QStringLiteral("calibLog"));
    calibLog_->setReadOnly(true);
    // Past this count the document drops its oldest blocks, so a long session cannot grow the log
    // without limit.
    calibLog_->document()->setMaximumBlockCount(kCalibLogMaxLines);
    calibLog_->setPlaceholderText(QStringLiteral("标定日志"));
    calibLog_->setStyleSheet(
        QStringLiteral("QPlainTextEdit { background: #1a1d21; color: #c8cdd2; border: 1px solid #2c3136; }"
                       "QPlainTextEdit:focus { border-color: #00C4B3; }"));
    layout->addWidget(calibLog_, 1);
    return page;
}

QGroupBox* RunPage::buildCalibrationStartGroup(QWidget* page) {
    auto* group = new QGroupBox(QStringLiteral("开始标定"), page);
    auto* layout = new QVBoxLayout(group);

    auto* hint = new QLabel(QStringLiteral("对指标定要先做完该手基础标定。"), group);
    hint->setObjectName(QStringLiteral("calibHint"));
    hint->setWordWrap(true);
    hint->setStyleSheet(QStringLiteral("color: #d8c07a; font-size: 13px; font-weight: 600;"));
    layout->addWidget(hint);

    auto* baseRow = new QHBoxLayout;
    baseLeftButton_ = makeButton(QStringLiteral("左手标定"), "calibLeftButton", group);
    baseRightButton_ = makeButton(QStringLiteral("右手标定"), "calibRightButton", group);
    baseRow->addWidget(baseLeftButton_, 1);
    baseRow->addWidget(baseRightButton_, 1);
    layout->addLayout(baseRow);

    auto* pinchRow = new QHBoxLayout;
    pinchLeftButton_ = makeButton(QStringLiteral("左手对指标定"), "pinchLeftButton", group);
    pinchRightButton_ = makeButton(QStringLiteral("右手对指标定"), "pinchRightButton", group);
    for (QPushButton* button : {pinchLeftButton_, pinchRightButton_}) {
        button->setStyleSheet(QStringLiteral("QPushButton { padding-left: 6px; padding-right: 6px; }"));
        button->setToolTip(QStringLiteral("先采齐四指对指，再写入对指微调；需已完成该手基础标定"));
        pinchRow->addWidget(button, 1);
    }
    layout->addLayout(pinchRow);

    calibStatus_ = new QLabel(QStringLiteral("未开始"), group);
    calibStatus_->setObjectName(QStringLiteral("calibStatus"));
    calibStatus_->setWordWrap(true);
    layout->addWidget(calibStatus_);

    auto* guideRow = new QHBoxLayout;
    showGuideCheck_ = new QCheckBox(QStringLiteral("显示引导"), group);
    showGuideCheck_->setObjectName(QStringLiteral("showGuideCheck"));
    // Defaults to on when nothing is stored. It is set before toggled is connected below, so
    // restoring it neither writes the setting back nor touches the guide window.
    showGuideCheck_->setChecked(QSettings().value(QString::fromLatin1(kShowGuideKey), true).toBool());
    cancelCalibButton_ = makeButton(QStringLiteral("取消标定"), "cancelCalibButton", group);
    guideRow->addWidget(showGuideCheck_, 1);
    guideRow->addWidget(cancelCalibButton_, 1);
    layout->addLayout(guideRow);

    connect(baseLeftButton_, &QPushButton::clicked, this, [this] { requestBaseCalibration(0); });
    connect(baseRightButton_, &QPushButton::clicked, this, [this] { requestBaseCalibration(1); });
    connect(pinchLeftButton_, &QPushButton::clicked, this, [this] { requestPinchCalibration(0); });
    connect(pinchRightButton_, &QPushButton::clicked, this, [this] { requestPinchCalibration(1); });
    connect(cancelCalibButton_, &QPushButton::clicked, this, [this] {
        if (controller_ != nullptr) controller_->cancelCalibration();
    });
    connect(showGuideCheck_, &QCheckBox::toggled, this, &RunPage::onShowGuideToggled);
    return group;
}

void RunPage::requestBaseCalibration(int hand) { requestCalibration(hand, false); }

void RunPage::requestPinchCalibration(int hand) { requestCalibration(hand, true); }

// Only the start is decided here. Progress and outcome come back through the controller's
// calibration signals, which the constructor connects.
void RunPage::requestCalibration(int hand, bool pinch) {
    if (controller_ == nullptr) return;
    const QString title = pinch ? QStringLiteral("对指标定") : QStringLiteral("标定");
    // Asks the controller for its current state, because the buttons reflect only the last state
    // given to updateCalibControls().
    if (controller_->state().calibrationBusy) {
        QMessageBox::warning(this, title, QStringLiteral("标定进行中，请等待完成或先取消"));
        return;
    }
    QString error;
    const bool started = pinch ? controller_->startPinchCalibration(hand, &error)
                               : controller_->startGuidedCalibration(hand, &error);
    if (!started) {
        // The workflow may have queued its solve before it refused (a hand
        // not streaming); that solve's end is not to open the guide.
        refusedStartEnding_ = controller_->state().calibrationBusy;
        QMessageBox::warning(this, title, error);
        return;
    }
    // For hand 0 without pinch the line reads "已开始左手基础标定", which classifyStatusLine() leaves
    // neutral.
    appendCalibLog((pinch ? QStringLiteral("已开始%1对指标定") : QStringLiteral("已开始%1基础标定")).arg(handName(hand)));
}

void RunPage::updateCalibControls(const AppState& state) {
    bool leftAllowed = true;
    bool rightAllowed = true;
    // A hand is ruled out only when the topology is not 1 and the hands are identified. Then
    // handMode 0 leaves the left buttons, 1 leaves the right ones, and another value leaves
    // neither.
    if (state.handTopology != 1 && state.handsIdentified) {
        leftAllowed = state.handMode == 0;
        rightAllowed = state.handMode == 1;
    }
    // The user comes from the controller, not from `state`, so a login or logout shows on the
    // buttons only when this method runs again.
    const bool loggedIn = controller_ != nullptr && !controller_->currentUser().isEmpty();
    const bool ready = loggedIn && state.sessionActive && !state.calibrationBusy;
    baseLeftButton_->setEnabled(ready && leftAllowed);
    pinchLeftButton_->setEnabled(ready && leftAllowed);
    baseRightButton_->setEnabled(ready && rightAllowed);
    pinchRightButton_->setEnabled(ready && rightAllowed);
    // Depends on the busy flag alone, so a running calibration can still be cancelled after the
    // session stops or the user is gone.
    cancelCalibButton_->setEnabled(state.calibrationBusy);
    // While a session is active the text is left alone, so the last result stays readable after a
    // calibration ends.
    if (!state.sessionActive && !state.calibrationBusy) {
        calibStatus_->setText(QStringLiteral("未开始"));
        applyStatusLevelStyle(calibStatus_, kNeutralLevel);
    }
}

void RunPage::appendCalibLog(const QString& line) {
    if (line.isEmpty()) return;
    const int level = classifyStatusLine(line);
    QTextCharFormat format;
    format.setForeground(statusLevelColour(level));
    if (level == 0 || level == 1) format.setFontWeight(QFont::DemiBold);
    QTextCursor cursor(calibLog_->document());
    cursor.movePosition(QTextCursor::End);
    // An empty document already holds one empty block; inserting another first would leave a blank
    // line at the top of the log.
    if (!calibLog_->document()->isEmpty()) cursor.insertBlock();
    cursor.insertText(line, format);
    // Moving the widget's own cursor to the end scrolls to the new line, and also drops a
    // selection made in the log.
    calibLog_->setTextCursor(cursor);
    calibLog_->ensureCursorVisible();
}

void RunPage::onCalibRecordStatus(const QString& line) {
    calibStatus_->setText(line);
    applyStatusLevelStyle(calibStatus_, classifyStatusLine(line));
    appendCalibLog(line);
    // Kept so that onCalibFinished() can tell whether its message has just been logged from here.
    lastCalibStatusLine_ = line;
}

void RunPage::onCalibFinished(HandId, bool ok, const QString& message, bool userCancelled) {
    // Taken and cleared before the early return below; otherwise a line left from this run could
    // suppress the same message at the end of the next one.
    const QString lastStatus = std::exchange(lastCalibStatusLine_, QString());
    // The flag swallows one ending and resets itself: that ending changes neither log, status,
    // finger panels nor guide, and the next is handled normally.
    if (std::exchange(refusedStartEnding_, false)) return;
    if (message != lastStatus) appendCalibLog(message);
    if (ok) {
        calibStatus_->setText(QStringLiteral("标定完成"));
        applyStatusLevelStyle(calibStatus_, kSuccessLevel);
    } else if (userCancelled) {
        calibStatus_->setText(QStringLiteral("已取消"));
        applyStatusLevelStyle(calibStatus_, kNeutralLevel);
    } else {
        calibStatus_->setText(QStringLiteral("标定失败"));
        applyStatusLevelStyle(calibStatus_, kFailureLevel);
    }
    refreshFingerPanels();
    if (ok || userCancelled) {
        hideGuideDialog();
        return;
    }
    // A failure is always shown, whether the guide is switched on or not.
    guideStatusLine_ = message;
    ensureGuideDialog();
    // The last argument is true here and false while a calibration runs, as with setStatus() in
    // onCalibGuideChanged().
    guideDialog_->setGuide(guideTitle_, guideInstruction_, guideMediaPath_, guideStatusLine_, true);
    guideDialog_->showGuide(true);
}

void RunPage::onCalibGuideChanged(const QString&, const QString& title, const QString& instruction,
                                  const QString& mediaPath, const QString& statusLine, bool active,
                                  bool userCancelled) {
    if (!active) {
        // The flag is only tested here. onCalibFinished() clears it, so clearing it here as well
        // would let that handler report the refused start's ending.
        if (refusedStartEnding_) return;
        // An empty closing line keeps the previous status in place.
        if (!statusLine.isEmpty()) guideStatusLine_ = statusLine;
        if (userCancelled) {
            hideGuideDialog();
        } else if (guideDialog_ != nullptr && guideDialog_->isVisible()) {
            guideDialog_->setStatus(guideStatusLine_, true);
        }
        return;
    }
    // Must be worked out before the fields below are overwritten, or the comparison would find no
    // change.
    const bool changed = title != guideTitle_ || instruction != guideInstruction_ || mediaPath != guideMediaPath_;
    guideTitle_ = title;
    guideInstruction_ = instruction;
    guideMediaPath_ = mediaPath;
    guideStatusLine_ = statusLine;
    // The step is stored even with the guide switched off, so onShowGuideToggled() can open it in
    // mid-run and a failure can be shown with its step.
    if (!showGuideCheck_->isChecked()) return;
    ensureGuideDialog();
    // Read before showGuide(), which would make the dialog visible and lose the answer.
    const bool wasHidden = !guideDialog_->isVisible();
    if (changed || wasHidden) {
        guideDialog_->setGuide(guideTitle_, guideInstruction_, guideMediaPath_, guideStatusLine_, false);
    } else {
        guideDialog_->setStatus(guideStatusLine_, false);
    }
    // True for a new step or a reopened dialog, false when only the status line moved on.
    guideDialog_->showGuide(wasHidden || changed);
}

void RunPage::onShowGuideToggled(bool on) {
    QSettings().setValue(QString::fromLatin1(kShowGuideKey), on);
    if (!on) {
        hideGuideDialog();
        return;
    }
    // Outside a calibration, switching on just saves the choice; the next active guide signal
    // opens the window.
    if (controller_ == nullptr || !controller_->state().calibrationBusy) return;
    ensureGuideDialog();
    guideDialog_->setGuide(guideTitle_, guideInstruction_, guideMediaPath_, guideStatusLine_, false);
    guideDialog_->showGuide(true);
}

// Creates the dialog on first need and keeps it for later runs. The connection is made with it,
// once, so one dismissal cancels the calibration once however often this is called.
void RunPage::ensureGuideDialog() {
    if (guideDialog_ != nullptr) return;
    guideDialog_ = new CalibGuideDialog(window());
    if (controller_ != nullptr) {
        connect(guideDialog_, &CalibGuideDialog::dismissedByUser, controller_, &AppController::cancelCalibration);
    }
}

void RunPage::hideGuideDialog() {
    if (guideDialog_ != nullptr) guideDialog_->hideGuide();
}

}  // namespace zeq
