/*
 * Builds the developer settings dialog and keeps its widgets in step with AppController. A user's
 * edit runs from a widget signal through a small handler to a controller setter, while controller
 * signals trigger refresh functions that read the current values back. Functions that write
 * controller values into checkable widgets block signals meanwhile, so a refresh is not mistaken
 * for an edit. Status frames take another path: the latest one per hand is cached and drawn when
 * the dialog is visible. Tabs must be built before handlers are connected or refreshes run, since
 * both dereference the widgets. A null controller is accepted and leaves the controls at their
 * defaults.
 */
#include <zeq/advanced_config_dialog.h>

#include <zeq/app_controller.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QShowEvent>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace zeq {

namespace {

// Text colours of the finger table's state column: blue for a normal tip, red for one held because
// of interference.
const QColor kGood(80, 170, 255);
const QColor kBad(220, 80, 80);

struct FilterItem {
    // UTF-8 label shown to the user; `name` is stored as the item's data and is what the
    // controller receives, so labels can change without touching settings.
    const char* text;
    const char* name;
};

// The trajectory combo offers three strengths under low / middle / high, so
// its "中" is "strong" while the other combos' "中" is "medium".
constexpr FilterItem kTrajectoryItems[] = {{"低", "medium"}, {"中", "strong"}, {"高", "very_strong"}};
// "none" has to stay first: the strength combos fall back to index 0 when the controller's name is
// not in the list.
constexpr FilterItem kStrengthItems[] = {
    {"无", "none"}, {"弱", "weak"}, {"中", "medium"}, {"强", "strong"}, {"很强", "very_strong"}};

// One row per interference criterion, in the order the option set lists
// them; the constructor, the refresh and the toggle handler all read it.
struct Criterion {
    const char* label;
    const char* tooltip;
    // Pointer to the option's bool, which lets one loop read or write any criterion as
    // `options.*flag` without a switch.
    bool zelora_magsensor::MagInterfOptions::*flag;
};
using Opts = zelora_magsensor::MagInterfOptions;
// The position in this table is also the index into interferenceBoxes_ and the number in the
// object name. The loops below use a literal 7, so a new row needs those bounds and the box array
// changed too.
constexpr Criterion kCriteria[7] = {
    {"姿态IMU", "磁姿态变化和 IMU 不一致。关掉后这项不参与判断。", &Opts::imuAttitudeMismatch},
    {"静止残差", "静止时磁解残差偏高。关掉后这项不参与判断。", &Opts::staticResidual},
    {"持续残差", "磁解残差持续偏高。关掉后这项不参与判断。", &Opts::sustainedResidual},
    {"位置跳变", "运动中磁位置跳变。关掉后这项不参与判断。", &Opts::positionJump},
    {"磁解失败", "磁解连续失败。关掉后这项不参与判断。", &Opts::solveFailure},
    {"姿态VQF", "磁姿态和 VQF 姿态差过大。关掉后这项不参与判断。", &Opts::vqfAttitudeMismatch},
    {"电机毛刺", "线圈电压有电机毛刺。关掉后这项不参与判断。", &Opts::motorSpike},
};

// Indexed by tip slot, so the order must match the tipValid, tipHeld and tipConfidence arrays of a
// snapshot.
constexpr const char* kTipNames[kTipSlotCount] = {"拇指", "食指", "中指", "无名指", "小指", "小臂"};

QString u8(const char* text) { return QString::fromUtf8(text); }

// Takes the table by reference so that its length is deduced; the same code fills the three-item
// trajectory combo and the five-item strength combos.
template <std::size_t N>
QComboBox* makeFilterCombo(QWidget* parent, const FilterItem (&items)[N]) {
    auto* combo = new QComboBox(parent);
    for (const FilterItem& item : items) combo->addItem(u8(item.text), u8(item.name));
    return combo;
}

// Index of the item whose data is `name`, or `fallback`.
int filterIndex(const QComboBox* combo, const QString& name, int fallback) {
    // findData returns -1 for an unknown name. For example, "weak" is not among the trajectory
    // items, so with fallback 2 that combo shows "高".
    const int index = combo->findData(name);
    return index >= 0 ? index : fallback;
}

QHBoxLayout* labelledRow(const QString& label, QComboBox* combo, QWidget* parent) {
    auto* row = new QHBoxLayout;
    row->addWidget(new QLabel(label, parent));
    // The stretch factor gives the combo all the spare width, while the label keeps its natural
    // size.
    row->addWidget(combo, 1);
    return row;
}

QVBoxLayout* pageLayout(QWidget* page, int spacing) {
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(spacing);
    return layout;
}

}  // namespace

QString tipConfidenceText(float confidence) {
    // A plain float-to-int conversion is undefined for NaN, infinities and
    // values out of int's range, so those are caught before it.
    if (!std::isfinite(confidence)) return QStringLiteral("---");
    // Clamping keeps the result within 0% to 100%, and adding 0.5 before truncation rounds to the
    // nearest percent: 0.876 becomes 87.6, then 88.1, then "88%"; 1.7 is clamped to 1.0 and gives
    // "100%".
    const double clamped = std::clamp(static_cast<double>(confidence), 0.0, 1.0);
    return QStringLiteral("%1%").arg(static_cast<int>(clamped * 100.0 + 0.5));
}

// Leaves out the editable flag, so the cell can be selected but not typed into. An invalid colour
// keeps the table's own text colour. The item has no owner until the caller hands it to setItem.
QTableWidgetItem* makeTableItem(const QString& text, const QColor& color) {
    auto* item = new QTableWidgetItem(text);
    item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
    item->setTextAlignment(Qt::AlignCenter);
    if (color.isValid()) item->setForeground(QBrush(color));
    return item;
}

AdvancedConfigDialog::AdvancedConfigDialog(AppController* controller, QWidget* parent)
    : QDialog(parent), controller_(controller) {
    setObjectName(QStringLiteral("advancedConfigDialog"));
    setWindowTitle(QStringLiteral("开发者配置"));
    setMinimumSize(640, 620);
    resize(720, 720);
    setModal(false);

    auto* layout = new QVBoxLayout(this);
    tabs_ = new QTabWidget(this);
    tabs_->setObjectName(QStringLiteral("developerTabs"));
    layout->addWidget(tabs_, 1);

    buildModelHandTab();
    buildTrackerTab();
    buildInterferenceTab();

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    buttons->button(QDialogButtonBox::Close)->setText(QStringLiteral("关闭"));
    // The Close button has the reject role, hence `rejected`. Hiding keeps the dialog object, its
    // settings and its cached frames for the next time it is shown.
    connect(buttons, &QDialogButtonBox::rejected, this, &QWidget::hide);
    layout->addWidget(buttons);

    connectTrackerHandlers();
    connect(rawDumpButton_, &QPushButton::clicked, this, [this] { toggleRawDump(); });
    connect(bodyIkDumpButton_, &QPushButton::clicked, this, [this] { toggleBodyIkDump(); });

    if (controller_ != nullptr) {
        connectController();
        writeTrackerSettings();
    }

    // The controller's signals report later changes, so the first contents have to be pulled in
    // here once.
    syncTrackerSource();
    refreshTrackerTable();
    refreshJointTable();
    refreshHandMatching();
    refreshSpatialLocateButtons();
    refreshBodyIkDumpButton();
    refreshRawDumpButton();
}

void AdvancedConfigDialog::buildModelHandTab() {
    auto* page = new QWidget(tabs_);
    auto* layout = pageLayout(page, 10);
    // A copy taken once for the initial values. Without a controller it is a default AppState, and
    // `live` then forces the state-backed boxes off whatever those defaults are.
    const AppState state = controller_ != nullptr ? controller_->state() : AppState{};
    const bool live = controller_ != nullptr;

    // Each control gets its initial value before its handler is connected,
    // so building the tab calls nothing on the controller.
    auto addBox = [&](QCheckBox** keep, const QString& label, const QString& name, bool initial,
                      void (AppController::*setter)(bool)) {
        auto* box = new QCheckBox(label, page);
        box->setObjectName(name);
        box->setChecked(initial);
        // This handler outlives the function, so it captures `setter` by value; capturing by
        // reference, as the enclosing lambda does, would leave it dangling.
        connect(box, &QCheckBox::toggled, this, [this, setter](bool on) {
            if (controller_ != nullptr) (controller_->*setter)(on);
        });
        layout->addWidget(box);
        *keep = box;
    };

    addBox(&zuptBox_, QStringLiteral("抗磁增强"), QStringLiteral("zuptCheck"), live && state.enableZupt,
           &AppController::setEnableZupt);
    addBox(&pureMagBox_, QStringLiteral("纯磁模式"), QStringLiteral("pureMagCheck"), live && state.enablePureMag,
           &AppController::setEnablePureMag);
    addBox(&trackPointsBox_, QStringLiteral("追踪点位置显示（模型/真实线圈）"), QStringLiteral("trackPointsCheck"),
           false, &AppController::setShowTrackPoints);

    auto* tactile = new QCheckBox(QStringLiteral("开启触觉模块"), page);
    tactile->setObjectName(QStringLiteral("tactileModuleCheck"));
    tactile->setToolTip(
        QStringLiteral("打开后扩展栏出现触觉手套，竖排切换栏出现触觉。关掉只藏界面。下次打开软件默认关闭。"));
    // Passed on through the dialog's own tactileModuleEnabled rather than a controller setter, so
    // whoever listens to the dialog reacts to it.
    connect(tactile, &QCheckBox::toggled, this, &AdvancedConfigDialog::tactileModuleEnabled);
    layout->addWidget(tactile);

    auto* trackball = new QGroupBox(QStringLiteral("轨迹球"), page);
    auto* trackballLayout = new QVBoxLayout(trackball);
    trackballBox_ = new QCheckBox(QStringLiteral("使用轨迹球"), trackball);
    trackballBox_->setObjectName(QStringLiteral("trackballCheck"));
    trackballLayout->addWidget(trackballBox_);
    trajectoryCombo_ = makeFilterCombo(trackball, kTrajectoryItems);
    trajectoryCombo_->setObjectName(QStringLiteral("trajectoryFilterCombo"));
    // The choice shown when there is no controller, because syncViewOptions then returns early. It
    // is the same index that function uses as its fallback.
    trajectoryCombo_->setCurrentIndex(2);
    trackballLayout->addLayout(labelledRow(QStringLiteral("轨迹滤波"), trajectoryCombo_, trackball));
    layout->addWidget(trackball);
    // Runs before the two connects below, and needs both trackball widgets to exist already.
    syncViewOptions();
    // The box maps to two style names. In the other direction, syncViewOptions shows any style
    // except "trackball" as unchecked.
    connect(trackballBox_, &QCheckBox::toggled, this, [this](bool on) {
        if (controller_ != nullptr)
            controller_->setRawStyle(on ? QStringLiteral("trackball") : QStringLiteral("sensor"));
    });
    connect(trajectoryCombo_, &QComboBox::currentIndexChanged, this, [this](int index) {
        if (controller_ != nullptr) controller_->setTrajectoryFilter(trajectoryCombo_->itemData(index).toString());
    });

    // Starts unchecked without consulting the state, in line with the tooltip's promise that
    // sending is off after a restart.
    addBox(&timeSyncBox_, QStringLiteral("发送手套对时指令（AT+PR 1Hz）"), QStringLiteral("timeSyncCheck"), false,
           &AppController::setTimeSyncEnabled);
    timeSyncBox_->setToolTip(QStringLiteral("勾上立刻向手套发对时，关掉立刻停。左右手共用。下次开软件默认不发。"));
    addBox(&totalTimeBox_, QStringLiteral("显示处理总耗时"), QStringLiteral("totalTimeCheck"),
           live && state.showTotalProcessingTime, &AppController::setShowTotalProcessingTime);
    addBox(&stageTimesBox_, QStringLiteral("显示分模块耗时"), QStringLiteral("stageTimesCheck"),
           live && state.showStageTimings, &AppController::setShowStageTimings);

    auto addStrengthCombo = [&](QComboBox** keep, const QString& label, const QString& name, const QString& tooltip,
                                const QString& initial, void (AppController::*setter)(const QString&)) {
        auto* combo = makeFilterCombo(page, kStrengthItems);
        combo->setObjectName(name);
        combo->setToolTip(tooltip);
        // Without a controller the combo stays on its first item, "无".
        if (live) combo->setCurrentIndex(filterIndex(combo, initial, 0));
        // `combo` is captured as a pointer copy because the local variable is gone by the time the
        // user picks an item.
        connect(combo, &QComboBox::currentIndexChanged, this, [this, combo, setter](int index) {
            if (controller_ != nullptr) (controller_->*setter)(combo->itemData(index).toString());
        });
        layout->addLayout(labelledRow(label, combo, page));
        *keep = combo;
    };
    addStrengthCombo(&forearmCombo_, QStringLiteral("小臂磁姿态滤波"), QStringLiteral("forearmFilterCombo"),
                     QStringLiteral("只平滑 3D 手腕旋转用的小臂四元数，状态栏仍是库原值。"), state.forearmFilter,
                     &AppController::setForearmFilter);
    addStrengthCombo(&bodyCombo_, QStringLiteral("全身显示滤波"), QStringLiteral("bodyFilterCombo"),
                     QStringLiteral("只平滑 Pico 全身 3D 模型/点线骨架，UDP/录制仍是 IK 原值。"), state.bodyFilter,
                     &AppController::setBodyFilter);

    buildRawDumpGroup(page, layout);
    layout->addStretch(1);
    tabs_->addTab(page, QStringLiteral("模型手"));
}

void AdvancedConfigDialog::buildRawDumpGroup(QWidget* page, QVBoxLayout* layout) {
    auto* group = new QGroupBox(QStringLiteral("原始bin数据保存"), page);
    auto* row = new QHBoxLayout(group);
    rawDumpButton_ = new QPushButton(QStringLiteral("开始保存"), group);
    rawDumpButton_->setObjectName(QStringLiteral("rawDumpButton"));
    rawDumpButton_->setToolTip(QStringLiteral("把当前开流手套的串口原字节写成 bin，路径与 CSV/BVH 相同。"));
    // The width is fixed from a caption longer than either of the button's own, plus 36 pixels of
    // padding, so switching between start and stop does not resize it.
    rawDumpButton_->setFixedWidth(rawDumpButton_->fontMetrics().horizontalAdvance(QStringLiteral("启动空间定位模式")) +
                                  36);
    row->addWidget(rawDumpButton_);
    row->addStretch(1);
    layout->addWidget(group);
}

void AdvancedConfigDialog::buildInterferenceTab() {
    auto* page = new QWidget(tabs_);
    auto* layout = pageLayout(page, 10);
    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    const Opts options = controller_ != nullptr ? controller_->magInterfOptions() : Opts{};
    for (int i = 0; i < 7; ++i) {
        auto* box = new QCheckBox(u8(kCriteria[i].label), page);
        box->setObjectName(QStringLiteral("interferenceCheck%1").arg(i));
        box->setToolTip(u8(kCriteria[i].tooltip));
        // Must come before the connect: onInterferenceToggled reads all seven boxes, and during
        // this loop the later pointers are not set yet.
        box->setChecked(options.*kCriteria[i].flag);
        connect(box, &QCheckBox::toggled, this, [this] { onInterferenceToggled(); });
        row->addWidget(box);
        interferenceBoxes_[i] = box;
    }
    row->addStretch(1);
    layout->addLayout(row);

    // The left hand's tips fill the first kTipSlotCount rows and the right hand's the rest. With
    // six slots, row 8 is the right hand's slot 8 % 6 = 2, "中指".
    fingerTable_ = new QTableWidget(2 * kTipSlotCount, 4, page);
    fingerTable_->setObjectName(QStringLiteral("fingerTable"));
    fingerTable_->setHorizontalHeaderLabels(
        {QStringLiteral("手"), QStringLiteral("手指"), QStringLiteral("状态"), QStringLiteral("置信度")});
    fingerTable_->setSelectionBehavior(QAbstractItemView::SelectRows);
    fingerTable_->setSelectionMode(QAbstractItemView::SingleSelection);
    fingerTable_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    fingerTable_->verticalHeader()->setVisible(false);
    fingerTable_->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    fingerTable_->setAlternatingRowColors(true);
    for (int row = 0; row < 2 * kTipSlotCount; ++row) {
        fingerTable_->setItem(row, 0, makeTableItem(row < kTipSlotCount ? QStringLiteral("左手") : QStringLiteral("右手")));
        fingerTable_->setItem(row, 1, makeTableItem(u8(kTipNames[row % kTipSlotCount])));
        // These placeholders stay until the first frame for that hand arrives.
        fingerTable_->setItem(row, 2, makeTableItem(QStringLiteral("---")));
        fingerTable_->setItem(row, 3, makeTableItem(QStringLiteral("---")));
    }
    layout->addWidget(fingerTable_, 1);
    tabs_->addTab(page, QStringLiteral("磁干扰判断选项"));
}

// Requires a non-null controller; the constructor checks. Passing `this` as context drops the
// connections when the dialog is destroyed. Apart from statusFrame, whose snapshot is the data
// itself, the handlers ignore signal arguments and reread the controller.
void AdvancedConfigDialog::connectController() {
    AppController* c = controller_;
    connect(c, &AppController::trackerUpdated, this, [this] {
        refreshTrackerTable();
        refreshJointTable();
        refreshHandMatching();
        refreshBodyIkDumpButton();
    });
    connect(c, &AppController::bodyIkForearmHintChanged, this, [this] { refreshJointTable(); });
    connect(c, &AppController::bodyIkJointsUpdated, this, [this] { refreshJointTable(); });
    connect(c, &AppController::bodyIkModeChanged, this, [this] {
        refreshJointTable();
        refreshBodyIkDumpButton();
    });
    connect(c, &AppController::trackerSourceChanged, this, [this] { syncTrackerSource(); });
    connect(c, &AppController::stateChanged, this, [this] { refreshHandMatching(); });
    connect(c, &AppController::spatialLocateChanged, this, [this] {
        refreshSpatialLocateButtons();
        refreshBodyIkDumpButton();
    });
    connect(c, &AppController::serialRawDumpChanged, this, [this] { refreshRawDumpButton(); });
    // This can fire in answer to the dialog's own setMagInterfOptions call; the blocked signals in
    // the sync keep that from looping.
    connect(c, &AppController::magInterfOptionsChanged, this, [this] { syncInterferenceOptions(); });
    connect(c, &AppController::statusFrame, this,
            [this](const HandFrameSnapshot& snapshot) { onStatusFrame(snapshot); });
}

// Catches up on what was not followed while hidden. The trackball options need it because
// stateChanged is wired to hand matching alone, and the finger table because onStatusFrame skips
// drawing a hidden dialog.
void AdvancedConfigDialog::showEvent(QShowEvent* event) {
    syncViewOptions();
    syncInterferenceOptions();
    refreshRawDumpButton();
    refreshFingerTable();
    QDialog::showEvent(event);
}

void AdvancedConfigDialog::syncViewOptions() {
    if (controller_ == nullptr) return;
    const AppState state = controller_->state();
    // Both blockers last until the function returns. Without them, an unknown filter name shown as
    // the fallback "高" would be sent back and overwrite the controller's setting with
    // "very_strong".
    const QSignalBlocker blockBox(trackballBox_);
    const QSignalBlocker blockCombo(trajectoryCombo_);
    trackballBox_->setChecked(state.rawStyle == QStringLiteral("trackball"));
    trajectoryCombo_->setCurrentIndex(filterIndex(trajectoryCombo_, state.trajectoryFilter, 2));
}

void AdvancedConfigDialog::syncInterferenceOptions() {
    if (controller_ == nullptr) return;
    const Opts options = controller_->magInterfOptions();
    for (int i = 0; i < 7; ++i) {
        // Unblocked, the first changed box would send the whole set while later boxes still showed
        // old values. If flags 0 and 3 both changed, the controller would get the new 0 with the
        // old 3.
        const QSignalBlocker block(interferenceBoxes_[i]);
        interferenceBoxes_[i]->setChecked(options.*kCriteria[i].flag);
    }
}

// Sends the complete set on any toggle instead of a single flag, so the boxes must all reflect the
// controller before the user clicks one.
void AdvancedConfigDialog::onInterferenceToggled() {
    if (controller_ == nullptr) return;
    Opts options;  // every criterion on, then each set to its box
    for (int i = 0; i < 7; ++i) options.*kCriteria[i].flag = interferenceBoxes_[i]->isChecked();
    controller_->setMagInterfOptions(options);
}

void AdvancedConfigDialog::onStatusFrame(const HandFrameSnapshot& snapshot) {
    if (controller_ == nullptr) return;
    // 0 is the left hand; any other value goes to the right slot, which keeps the index within the
    // two-element arrays.
    const int slot = snapshot.hand == 0 ? 0 : 1;
    // Kept by value, replacing the hand's previous frame, because the reference is not guaranteed
    // to outlive the signal.
    snapshots_[slot] = snapshot;
    received_[slot] = true;
    if (isVisible()) refreshFingerTable();
}

void AdvancedConfigDialog::refreshFingerTable() {
    if (controller_ == nullptr) return;
    for (int hand = 0; hand < 2; ++hand) {
        if (!received_[hand]) continue;
        const HandFrameSnapshot& snap = snapshots_[hand];
        for (int tip = 0; tip < kTipSlotCount; ++tip) {
            const int row = kTipSlotCount * hand + tip;
            // An invalid tip shows "无数据", and its held flag and confidence are not read. That
            // differs from "---" in the state column, which means no frame has come for that hand.
            if (snap.tipValid[tip] != 0) {
                const bool held = snap.tipHeld[tip] != 0;
                // setItem takes ownership and deletes the cell's previous item, so no pointer to
                // an item may be kept across refreshes.
                fingerTable_->setItem(row, 2,
                                      makeTableItem(held ? QStringLiteral("干扰") : QStringLiteral("正常"),
                                                    held ? kBad : kGood));
                fingerTable_->setItem(row, 3, makeTableItem(tipConfidenceText(snap.tipConfidence[tip])));
            } else {
                fingerTable_->setItem(row, 2, makeTableItem(QStringLiteral("无数据")));
                fingerTable_->setItem(row, 3, makeTableItem(QStringLiteral("---")));
            }
        }
    }
}

void AdvancedConfigDialog::toggleRawDump() {
    if (controller_ == nullptr) return;
    // A non-empty folder is what marks a dump as running; refreshRawDumpButton uses the same test,
    // so caption and action agree.
    if (!controller_->rawDumpFolder().isEmpty()) {
        controller_->stopRawDump();
        refreshRawDumpButton();
        return;
    }
    QString folder;
    QString error;
    if (controller_->startRawDump(&folder, &error)) {
        // Updated before the message box, which blocks here until dismissed, so the button already
        // offers to stop while the box is open.
        refreshRawDumpButton();
        QMessageBox::information(this, QStringLiteral("原始数据"), QStringLiteral("已开始写入:\n%1").arg(folder),
                                 QMessageBox::Ok);
    } else {
        // The caption is left alone since nothing started; an empty error text is replaced by a
        // generic one.
        QMessageBox::warning(this, QStringLiteral("原始数据"), error.isEmpty() ? QStringLiteral("启动失败") : error,
                             QMessageBox::Ok);
    }
}

void AdvancedConfigDialog::refreshRawDumpButton() {
    if (controller_ == nullptr) return;
    rawDumpButton_->setText(controller_->rawDumpFolder().isEmpty() ? QStringLiteral("开始保存")
                                                                   : QStringLiteral("停止保存"));
}

void AdvancedConfigDialog::toggleBodyIkDump() {
    if (controller_ == nullptr) return;
    if (controller_->isBodyIkDumping()) {
        controller_->stopBodyIkDump();
        bodyIkDumpButton_->setText(QStringLiteral("开始保存数据"));
        return;
    }
    QString path;
    QString error;
    if (controller_->startBodyIkDump(&path, &error)) {
        // Set ahead of the blocking message box for the same reason as in toggleRawDump.
        bodyIkDumpButton_->setText(QStringLiteral("停止保存数据"));
        QMessageBox::information(
            this, QStringLiteral("数据保存"),
            QStringLiteral("已开始写入（需已开启空间定位才会有帧）:\n%1\n\n解码: python tools/body_ik_dump_to_csv.py <bin>")
                .arg(path),
            QMessageBox::Ok);
    } else {
        QMessageBox::warning(this, QStringLiteral("数据保存"), error.isEmpty() ? QStringLiteral("启动失败") : error,
                             QMessageBox::Ok);
    }
}

// Also run on tracker, body IK mode and spatial locate signals, so the caption follows a dump that
// was started or ended by something other than this button.
void AdvancedConfigDialog::refreshBodyIkDumpButton() {
    if (controller_ == nullptr) return;
    bodyIkDumpButton_->setText(controller_->isBodyIkDumping() ? QStringLiteral("停止保存数据")
                                                              : QStringLiteral("开始保存数据"));
}

}  // namespace zeq
