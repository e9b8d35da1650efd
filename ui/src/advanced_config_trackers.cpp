// The developer dialog's "Tracker" tab: tracker source, the OpenVR tracker
// table with origin and wrist offsets, hand-to-tracker assignment, spatial
// location and the body-IK joint table.

#include <zeq/advanced_config_dialog.h>

#include <zeq/app_controller.h>
#include <zeq/i_body_ik_service.h>
#include <zeq/i_tracker_pose_service.h>

#include <QAbstractItemView>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSplitter>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <vector>

namespace zeq {

namespace {

// Text colours for the table cells: kGood for a valid reading, kBad for an invalid pose or a stray
// joint, kAttitude for angles and quaternions. A default QColor() is an invalid colour and means
// that the cell asks for none of these.
const QColor kGood(80, 170, 255);
const QColor kBad(220, 80, 80);
const QColor kAttitude(210, 140, 60);

// Label of the combo entry whose data is an empty serial; choosing it passes that empty string to
// setWristTrackerSerial().
const QString kNoTracker = QStringLiteral("（未选择）");

// Format 'f' never switches to an exponent and pads with zeros: at two decimals 0.00001 reads
// "0.00" and 2 reads "2.00".
QString fixed(double value, int decimals) { return QString::number(value, 'f', decimals); }

// Gives every coordinate the same number of decimals: triple(1.5, 2, -3, 1) reads "1.5, 2.0,
// -3.0".
QString triple(double x, double y, double z, int decimals) {
    return QStringLiteral("%1, %2, %3").arg(fixed(x, decimals), fixed(y, decimals), fixed(z, decimals));
}

// Whole rows, one at a time, read-only, columns sharing the width.
QTableWidget* makeRowTable(const QStringList& headers, QWidget* parent) {
    // The number of headings fixes the number of columns, so it must match the cells that
    // fillRow() writes: both tables have five headings, and both cell builders return five cells.
    // Rows start at zero and are sized by the refresh methods.
    auto* table = new QTableWidget(0, static_cast<int>(headers.size()), parent);
    table->setHorizontalHeaderLabels(headers);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->verticalHeader()->setVisible(false);
    table->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    table->horizontalHeader()->setStretchLastSection(false);
    table->setAlternatingRowColors(true);
    return table;
}

// The row must already exist, so callers set the row count first. setItem() takes ownership of the
// new item and deletes the one it replaces, so a refresh can write over a filled row directly.
template <std::size_t N>
void fillRow(QTableWidget* table, int row, const std::array<TableCell, N>& cells) {
    for (std::size_t column = 0; column < N; ++column) {
        table->setItem(row, static_cast<int>(column), makeTableItem(cells[column].text, cells[column].color));
    }
}

// The layout is returned without a parent; the caller must add it to another layout, which then
// owns it. The trailing stretch takes the spare width and keeps the buttons at the left at their
// natural size.
QHBoxLayout* buttonRow(std::initializer_list<QWidget*> buttons) {
    auto* row = new QHBoxLayout;
    for (QWidget* button : buttons) row->addWidget(button);
    row->addStretch(1);
    return row;
}

}  // namespace

// Cells follow the order of the trackerTable_ headings. selectedTrackerSerial() reads the serial
// back from column 1, so moving it here breaks origin selection and the restored row. An invalid
// pose keeps its id, serial and state, but "--" replaces position and angles so that stale numbers
// are not read as live ones.
std::array<TableCell, 5> trackerRowCells(const TrackerPose& pose) {
    const bool valid = pose.poseValid;
    // Positions are divided by ten to suit the centimetre heading, so a coordinate of 1234.5 is
    // shown as 123.45. The angles go out unscaled, with one decimal.
    return {{
        {QString::number(pose.id), QColor()},
        {pose.serial, QColor()},
        {pose.stateText, valid ? kGood : kBad},
        {valid ? triple(pose.position[0] / 10.0, pose.position[1] / 10.0, pose.position[2] / 10.0, 2)
               : QStringLiteral("--"),
         valid ? kGood : QColor()},
        {valid ? triple(pose.pitch, pose.yaw, pose.roll, 1) : QStringLiteral("--"), valid ? kAttitude : QColor()},
    }};
}

// Cells follow the order of the jointTable_ headings. Unlike a tracker with an invalid pose, a
// stray joint keeps its numbers on show; the state cell is what marks it.
std::array<TableCell, 5> jointRowCells(const BodyIkJoint& joint) {
    // The distance from the origin is compared as a square, which needs no root: 25 stands for a
    // radius of 5 in the metres of the table. A joint at (3, 4, 0) gives exactly 25 and is valid,
    // one at (3, 4, 1) gives 26 and is stray.
    const double x = joint.position[0];
    const double y = joint.position[1];
    const double z = joint.position[2];
    // Written as "not within" so that a position that is not a number counts
    // as stray rather than as valid.
    const bool stray = !(x * x + y * y + z * z <= 25.0);
    // Printed in stored order, which the heading of this column names as w, x, y, z; a change of
    // order must be made in both places.
    const float* q = joint.orientation;
    return {{
        {joint.name, QColor()},
        {QStringLiteral("%1 · %2").arg(joint.frameIndex).arg(joint.label), QColor()},
        {stray ? QStringLiteral("飞点") : QStringLiteral("有效"), stray ? kBad : kGood},
        {triple(x, y, z, 4), kGood},
        {QStringLiteral("%1, %2, %3, %4").arg(fixed(q[0], 4), fixed(q[1], 4), fixed(q[2], 4), fixed(q[3], 4)),
         kAttitude},
    }};
}

// Creates the source combo and a stack with one page per source, without touching controller_, so
// the tab can be built before a controller is set. Most buttons get their handlers later, in
// connectTrackerHandlers(), which needs the widgets made here.
void AdvancedConfigDialog::buildTrackerTab() {
    auto* page = new QWidget(tabs_);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(8);

    auto* sourceRow = new QHBoxLayout;
    sourceRow->addWidget(new QLabel(QStringLiteral("Tracker 源"), page));
    trackerSourceCombo_ = new QComboBox(page);
    trackerSourceCombo_->setObjectName(QStringLiteral("trackerSourceCombo"));
    // The enum value travels as item data, so reading a choice back does not depend on the order
    // of the entries.
    trackerSourceCombo_->addItem(QStringLiteral("VIVE Tracker"), static_cast<int>(TrackerSource::Vive));
    trackerSourceCombo_->addItem(QStringLiteral("PICO Tracker"), static_cast<int>(TrackerSource::Pico));
    sourceRow->addWidget(trackerSourceCombo_, 1);
    layout->addLayout(sourceRow);

    trackerStack_ = new QStackedWidget(page);
    trackerStack_->setObjectName(QStringLiteral("trackerPages"));
    // The order of these two calls is a rule: syncTrackerSource() shows the VIVE page as index 0
    // and the PICO page as index 1.
    trackerStack_->addWidget(buildVivePage(trackerStack_));
    trackerStack_->addWidget(buildPicoPage(trackerStack_));
    layout->addWidget(trackerStack_, 1);

    // A zero timer runs once control is back in the event loop, since the splitter need not have
    // its final height while the tab is still being built. With this as context, the call is
    // dropped if the dialog is destroyed first.
    QTimer::singleShot(0, this, [this] { balanceSplitter(); });
    tabs_->addTab(page, QStringLiteral("Tracker"));
}

// Lays out the VIVE page as a vertical splitter, with the tracker table and wrist offsets above
// and the hand matching below. The spin boxes and hand combos are connected here, because their
// handlers need the hand index of the loop.
QWidget* AdvancedConfigDialog::buildVivePage(QWidget* parent) {
    auto* page = new QWidget(parent);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    viveSplitter_ = new QSplitter(Qt::Vertical, page);
    viveSplitter_->setObjectName(QStringLiteral("viveSplitter"));
    // Neither half can be dragged down to nothing, so both groups stay reachable.
    viveSplitter_->setChildrenCollapsible(false);
    layout->addWidget(viveSplitter_, 1);

    auto* vive = new QGroupBox(QStringLiteral("VIVE Tracker (SteamVR / OpenVR)"), viveSplitter_);
    auto* viveLayout = new QVBoxLayout(vive);
    viveLayout->setSpacing(8);
    trackerStatus_ = new QLabel(QStringLiteral("SteamVR: 未连接"), vive);
    trackerStatus_->setObjectName(QStringLiteral("trackerStatus"));
    trackerStatus_->setWordWrap(true);
    // The runtime and error texts come from outside; never read as markup.
    trackerStatus_->setTextFormat(Qt::PlainText);
    viveLayout->addWidget(trackerStatus_);
    trackerTable_ = makeRowTable({QStringLiteral("设备号"), QStringLiteral("序列号"), QStringLiteral("状态"),
                                  QStringLiteral("位置(cm)"), QStringLiteral("姿态角(°)")},
                                 vive);
    trackerTable_->setObjectName(QStringLiteral("trackerTable"));
    viveLayout->addWidget(trackerTable_, 1);
    originButton_ = new QPushButton(QStringLiteral("原点位置选择"), vive);
    originButton_->setObjectName(QStringLiteral("trackerOriginButton"));
    resetOriginButton_ = new QPushButton(QStringLiteral("恢复初始化"), vive);
    resetOriginButton_->setObjectName(QStringLiteral("trackerResetOriginButton"));
    viveLayout->addLayout(buttonRow({originButton_, resetOriginButton_}));

    auto* offsets = new QGridLayout;
    offsets->setHorizontalSpacing(8);
    offsets->setVerticalSpacing(6);
    const QString headers[4] = {QStringLiteral("手腕偏移(mm)"), QStringLiteral("X"), QStringLiteral("Y"),
                                QStringLiteral("Z")};
    for (int column = 0; column < 4; ++column) offsets->addWidget(new QLabel(headers[column], vive), 0, column);
    // Hand 0 is the left and hand 1 the right throughout: in the offset boxes, the glove labels,
    // the combos and the calls to the controller.
    const QString hands[2] = {QStringLiteral("左手"), QStringLiteral("右手")};
    for (int hand = 0; hand < 2; ++hand) {
        offsets->addWidget(new QLabel(hands[hand], vive), hand + 1, 0);
        for (int axis = 0; axis < 3; ++axis) {
            auto* box = new QDoubleSpinBox(vive);
            box->setObjectName(QStringLiteral("wristOffset%1%2").arg(hand).arg(axis));
            box->setRange(-500.0, 500.0);
            box->setDecimals(1);
            box->setSingleStep(1.0);
            // Set before the signal is connected, so building the page sends no offset.
            box->setValue(0.0);
            box->setMaximumWidth(90);
            // The hand is captured by value because the loop variable is gone by the time the
            // signal fires. One handler serves the three axes, since the controller takes them
            // together.
            connect(box, &QDoubleSpinBox::valueChanged, this, [this, hand] { onWristOffsetEdited(hand); });
            offsets->addWidget(box, hand + 1, axis + 1);
            // A flat array of six, left X, Y, Z and then right X, Y, Z: the right hand's Z is 3 *
            // 1 + 2 = 5. The methods that read or write offsets use the same formula.
            wristOffsetBoxes_[3 * hand + axis] = box;
        }
    }
    viveLayout->addLayout(offsets);
    applyOffsetsButton_ = new QPushButton(QStringLiteral("应用"), vive);
    applyOffsetsButton_->setObjectName(QStringLiteral("wristOffsetApplyButton"));
    pointDisplayButton_ = new QPushButton(QStringLiteral("点位显示"), vive);
    pointDisplayButton_->setObjectName(QStringLiteral("pointDisplayButton"));
    // Checkable, so the button holds an on/off state and reports it through toggled.
    pointDisplayButton_->setCheckable(true);
    viveLayout->addLayout(buttonRow({applyOffsetsButton_, pointDisplayButton_}));

    auto* matching = new QGroupBox(QStringLiteral("手与设备匹配"), viveSplitter_);
    auto* matchingLayout = new QVBoxLayout(matching);
    matchingLayout->setSpacing(8);
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(10);
    grid->setVerticalSpacing(8);
    grid->setColumnStretch(2, 1);
    grid->addWidget(new QLabel(QStringLiteral("手型"), matching), 0, 0);
    grid->addWidget(new QLabel(QStringLiteral("手套状态"), matching), 0, 1);
    grid->addWidget(new QLabel(QStringLiteral("加载 Tracker"), matching), 0, 2);
    for (int hand = 0; hand < 2; ++hand) {
        grid->addWidget(new QLabel(hands[hand], matching), hand + 1, 0);
        auto* state = new QLabel(QStringLiteral("未连接"), matching);
        state->setObjectName(QStringLiteral("gloveState%1").arg(hand));
        grid->addWidget(state, hand + 1, 1);
        gloveStateLabels_[hand] = state;
        auto* combo = new QComboBox(matching);
        combo->setObjectName(QStringLiteral("handTrackerCombo%1").arg(hand));
        combo->setMinimumWidth(160);
        // activated fires for a user's choice but not for setCurrentIndex(), so the entries
        // selected by refreshHandMatching() are not sent back as new assignments. The item data is
        // the bare serial, even where the visible text carries a suffix.
        connect(combo, &QComboBox::activated, this, [this, hand, combo](int index) {
            if (controller_ == nullptr || updating_) return;
            controller_->setWristTrackerSerial(hand, combo->itemData(index).toString());
        });
        grid->addWidget(combo, hand + 1, 2);
        handTrackerCombos_[hand] = combo;
    }
    matchingLayout->addLayout(grid);
    matchingLayout->addStretch(1);
    spatialOnButton_ = new QPushButton(QStringLiteral("启动空间定位模式"), matching);
    spatialOnButton_->setObjectName(QStringLiteral("spatialLocateOnButton"));
    spatialOffButton_ = new QPushButton(QStringLiteral("退出空间定位模式"), matching);
    spatialOffButton_->setObjectName(QStringLiteral("spatialLocateOffButton"));
    matchingLayout->addLayout(buttonRow({spatialOnButton_, spatialOffButton_}));

    // Adding them in this order fixes the splitter indexes that the stretch factors below refer
    // to. Equal factors make both halves grow alike when the dialog is resized.
    viveSplitter_->addWidget(vive);
    viveSplitter_->addWidget(matching);
    viveSplitter_->setStretchFactor(0, 1);
    viveSplitter_->setStretchFactor(1, 1);
    return page;
}

// Builds the joint table, a note and the dump button. The table stays empty until
// refreshJointTable() finds the body view active.
QWidget* AdvancedConfigDialog::buildPicoPage(QWidget* parent) {
    auto* page = new QWidget(parent);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    auto* group = new QGroupBox(QStringLiteral("PICO Tracker (UDP 接收)"), page);
    auto* groupLayout = new QVBoxLayout(group);
    groupLayout->setSpacing(8);
    jointTable_ = makeRowTable({QStringLiteral("joint_name"), QStringLiteral("序号/中文"), QStringLiteral("状态"),
                                QStringLiteral("位置(m)"), QStringLiteral("姿态四元数(wxyz)")},
                               group);
    jointTable_->setObjectName(QStringLiteral("jointTable"));
    groupLayout->addWidget(jointTable_, 1);
    auto* note = new QLabel(
        QStringLiteral("表格=quorvi_ik get_joint_position/orientation（米/wxyz）。PICO[30][10] "
                       "原样→set_tracker_pose；手套已换系且为米→set_*_glove。开启空间定位后刷新。"),
        group);
    // Wrapping lets the long note break into lines instead of forcing the page to its full width.
    note->setWordWrap(true);
    note->setStyleSheet(QStringLiteral("color: #9aa4b2;"));
    groupLayout->addWidget(note);
    bodyIkDumpButton_ = new QPushButton(QStringLiteral("开始保存数据"), group);
    bodyIkDumpButton_->setObjectName(QStringLiteral("bodyIkDumpButton"));
    groupLayout->addLayout(buttonRow({bodyIkDumpButton_}));
    layout->addWidget(group, 1);
    return page;
}

// Gives both halves the same size: a height of 900 becomes 450 and 450. The floor of 200 keeps the
// sizes above zero when the splitter has no real height yet; QSplitter then spreads the space it
// has in that one-to-one proportion.
void AdvancedConfigDialog::balanceSplitter() {
    const int height = std::max(viveSplitter_->height(), 200);
    viveSplitter_->setSizes({height / 2, height / 2});
}

// Must run once, after buildTrackerTab(): the widgets have to exist, and a second run would make
// every click act twice. The controller is tested when a signal arrives, not here, so it may be
// set later.
void AdvancedConfigDialog::connectTrackerHandlers() {
    connect(trackerSourceCombo_, &QComboBox::activated, this, [this](int index) {
        if (controller_ == nullptr) return;
        controller_->setTrackerSource(static_cast<TrackerSource>(trackerSourceCombo_->itemData(index).toInt()));
        // Reads the source back from the service, so combo and page show what is in force rather
        // than what was asked for.
        syncTrackerSource();
    });
    connect(originButton_, &QPushButton::clicked, this, [this] { setOriginFromSelection(); });
    connect(resetOriginButton_, &QPushButton::clicked, this, [this] {
        if (controller_ != nullptr) controller_->resetTrackerOrigin();
    });
    connect(applyOffsetsButton_, &QPushButton::clicked, this, [this] { applyWristOffsets(); });
    // toggled follows the checked state, so it fires for setChecked() in writeTrackerSettings() as
    // well as for a click, whenever the state really changes.
    connect(pointDisplayButton_, &QPushButton::toggled, this, [this](bool on) {
        if (controller_ != nullptr) controller_->setWristOffsetLiveApply(on);
    });
    connect(spatialOnButton_, &QPushButton::clicked, this, [this] { setSpatialLocate(true); });
    connect(spatialOffButton_, &QPushButton::clicked, this, [this] { setSpatialLocate(false); });
}

// Copies the stored offsets and the point display state into the widgets. controller_ is used
// without a test, so it must be set before the call.
void AdvancedConfigDialog::writeTrackerSettings() {
    // Makes onWristOffsetEdited() ignore the signals raised below. Without it, writing X would
    // send the new X together with the old Y and Z still in the other boxes.
    updating_ = true;
    for (int hand = 0; hand < 2; ++hand) {
        const std::array<double, 3> offset = controller_->wristOffset(hand);
        for (int axis = 0; axis < 3; ++axis) wristOffsetBoxes_[3 * hand + axis]->setValue(offset[axis]);
    }
    pointDisplayButton_->setChecked(controller_->trackerService().isPointDisplayEnabled());
    updating_ = false;
}

// Sends the three axes of the hand even if one box changed. For the right hand, first is 3 and
// boxes 3, 4 and 5 are read.
void AdvancedConfigDialog::onWristOffsetEdited(int hand) {
    if (controller_ == nullptr || updating_) return;
    const int first = 3 * hand;
    controller_->setWristOffset(hand, wristOffsetBoxes_[first]->value(), wristOffsetBoxes_[first + 1]->value(),
                                wristOffsetBoxes_[first + 2]->value());
}

// Stores the offsets of both hands before asking the controller to apply them, so the values
// applied are those in the boxes at the time of the click.
void AdvancedConfigDialog::applyWristOffsets() {
    if (controller_ == nullptr) return;
    for (int hand = 0; hand < 2; ++hand) {
        const int first = 3 * hand;
        controller_->setWristOffset(hand, wristOffsetBoxes_[first]->value(), wristOffsetBoxes_[first + 1]->value(),
                                    wristOffsetBoxes_[first + 2]->value());
    }
    controller_->applyWristOffsets();
}

// The buttons are refreshed after the request and from the state of the service, so they show
// whether the mode really changed.
void AdvancedConfigDialog::setSpatialLocate(bool on) {
    if (controller_ == nullptr) return;
    controller_->setSpatialLocateEnabled(on);
    refreshSpatialLocateButtons();
    refreshBodyIkDumpButton();
}

// Brings combo and page in line with the source held by the service. A source without an entry
// leaves the combo alone, and any source other than PICO shows the VIVE page.
void AdvancedConfigDialog::syncTrackerSource() {
    if (controller_ == nullptr) return;
    const TrackerSource source = controller_->trackerService().source();
    const int index = trackerSourceCombo_->findData(static_cast<int>(source));
    if (index >= 0 && index != trackerSourceCombo_->currentIndex()) {
        // Keeps currentIndexChanged from reaching listeners, as this is a display update and not a
        // choice. The blocker lasts until the end of the if block.
        const QSignalBlocker block(trackerSourceCombo_);
        trackerSourceCombo_->setCurrentIndex(index);
    }
    trackerStack_->setCurrentIndex(source == TrackerSource::Pico ? 1 : 0);
}

// Enables just the button that would change the current mode, so exactly one of the two can be
// pressed.
void AdvancedConfigDialog::refreshSpatialLocateButtons() {
    if (controller_ == nullptr) return;
    const bool on = controller_->trackerService().isSpatialLocateEnabled();
    spatialOnButton_->setEnabled(!on);
    spatialOffButton_->setEnabled(on);
}

// Returns an empty string when no row is selected or the cell has no item; column 1 is the serial
// written by trackerRowCells().
QString AdvancedConfigDialog::selectedTrackerSerial() const {
    const QList<QTableWidgetSelectionRange> ranges = trackerTable_->selectedRanges();
    if (ranges.isEmpty()) return {};
    const QTableWidgetItem* item = trackerTable_->item(ranges.first().topRow(), 1);
    return item != nullptr ? item->text() : QString();
}

// Two failures are told apart: no row selected, which never reaches the controller, and a serial
// for which the controller returns false.
void AdvancedConfigDialog::setOriginFromSelection() {
    if (controller_ == nullptr) return;
    const QString serial = selectedTrackerSerial();
    if (serial.isEmpty()) {
        QMessageBox::information(this, QStringLiteral("Tracker"), QStringLiteral("请先在表格中选中一台 Tracker。"),
                                 QMessageBox::Ok);
        return;
    }
    if (!controller_->setTrackerOrigin(serial)) {
        QMessageBox::warning(this, QStringLiteral("Tracker"), QStringLiteral("无法设定原点：设备未跟踪或位姿无效。"),
                             QMessageBox::Ok);
    }
}

// Rewrites the status line and all rows from one list, and carries the selection over by serial.
// With rows A, B and B selected, losing A moves B to row 0 and the selection follows it; if B
// itself goes, nothing is selected.
void AdvancedConfigDialog::refreshTrackerTable() {
    if (controller_ == nullptr) return;
    // Must be read before the rows are cleared and rewritten, while the table still holds the old
    // serials.
    const QString selected = selectedTrackerSerial();
    const ITrackerPoseService& service = controller_->trackerService();
    const QVector<TrackerPose> rows = service.viveTrackers();

    if (controller_->isOpenVrConnected()) {
        // The count is filled in first and the outside text in a later single pass, so a percent
        // marker inside the runtime text is not replaced by the origin suffix.
        trackerStatus_->setText(QStringLiteral("SteamVR: 已连接 | Tracker %1 台 | Standing | %2%3")
                                    .arg(rows.size())
                                    .arg(service.openVrRuntimeText(),
                                         service.hasOrigin() ? QStringLiteral(" | 已设原点") : QString()));
    } else if (const QString error = service.openVrLastError(); !error.isEmpty()) {
        trackerStatus_->setText(QStringLiteral("SteamVR: 未连接 | %1").arg(error));
    } else {
        trackerStatus_->setText(QStringLiteral("SteamVR: 未连接 | 等待 SteamVR…"));
    }

    // A selection belongs to a row number, not to a tracker. Left in place, it could end up on
    // another device once the rows shift, and that device would become the origin on the next
    // click.
    trackerTable_->clearSelection();
    trackerTable_->setRowCount(static_cast<int>(rows.size()));
    for (int row = 0; row < rows.size(); ++row) fillRow(trackerTable_, row, trackerRowCells(rows[row]));
    if (selected.isEmpty()) return;
    for (int row = 0; row < rows.size(); ++row) {
        if (rows[row].serial == selected) {
            trackerTable_->selectRow(row);
            break;
        }
    }
}

// Updates the glove states and keeps the tracker combos in step with the trackers and stored
// assignments. Labels and enabled states change on each call; entries are left alone while either
// combo is open, because a rebuild would shift the list under the user's pointer.
void AdvancedConfigDialog::refreshHandMatching() {
    if (controller_ == nullptr) return;
    bool popupOpen = false;
    for (QComboBox* combo : handTrackerCombos_) popupOpen = popupOpen || combo->view()->isVisible();

    QStringList serials;
    for (const TrackerPose& pose : controller_->trackerService().viveTrackers()) {
        // Trackers without a valid pose are not offered; one that is already assigned gets its own
        // entry further down.
        if (pose.poseValid) serials << pose.serial;
    }
    // The comparison includes the order, so the same serials in another order also cause a
    // rebuild.
    const bool listChanged = serials != offeredSerials_;

    updating_ = true;
    for (int hand = 0; hand < 2; ++hand) {
        const bool active = controller_->isHandActive(hand == 0 ? LeftHand : RightHand);
        QLabel* state = gloveStateLabels_[hand];
        state->setText(active ? QStringLiteral("连接") : QStringLiteral("未连接"));
        state->setStyleSheet(active ? QStringLiteral("color: #5ec8ff;") : QStringLiteral("color: #e05050;"));
        QComboBox* combo = handTrackerCombos_[hand];
        combo->setEnabled(active);
        if (popupOpen) continue;

        const QString assigned = controller_->wristTrackerSerial(hand);
        // Rebuilding only on a change avoids needless work on each refresh. clear() also drops a
        // leftover "not tracked" entry once its tracker is back in the list.
        if (listChanged) {
            combo->clear();
            combo->addItem(kNoTracker, QString());
            for (const QString& serial : serials) combo->addItem(serial, serial);
        }
        // Keeps an assignment visible while its tracker is lost. The suffix goes into the text
        // alone; the data stays the bare serial, so findData() matches it and the entry is not
        // added twice.
        if (!assigned.isEmpty() && combo->findData(assigned) < 0) {
            combo->addItem(assigned + QStringLiteral(" (未跟踪)"), assigned);
        }
        const int found = combo->findData(assigned);
        // A rebuild puts the no-tracker entry first, so index 0 is the fallback when the assigned
        // serial has no entry.
        const int wanted = found >= 0 ? found : 0;
        if (combo->currentIndex() != wanted) combo->setCurrentIndex(wanted);
    }
    updating_ = false;
    // Recorded only if the combos were really brought up to date. After a refresh with an open
    // popup, the old list stays here, so the next call still sees the difference and rebuilds.
    if (!popupOpen) offeredSerials_ = serials;
}

// Shows one row per joint while the body view is active and empties the table otherwise. The
// joints are held in a local vector, so the row count and the rows come from the same set.
void AdvancedConfigDialog::refreshJointTable() {
    if (controller_ == nullptr) return;
    const bool active = controller_->isBodyViewActive();
    const std::vector<BodyIkJoint> joints = controller_->bodyIkService().joints();
    jointTable_->setRowCount(active ? static_cast<int>(joints.size()) : 0);
    if (!active) return;
    for (std::size_t row = 0; row < joints.size(); ++row) {
        fillRow(jointTable_, static_cast<int>(row), jointRowCells(joints[row]));
    }
}

}  // namespace zeq
