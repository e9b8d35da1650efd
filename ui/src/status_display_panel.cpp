/*
 * Keeps the newest frame of each of two hands and shows the selected hand in a column of
 * collapsible sections. updateFrame stores a frame, then draws it through refresh if the panel is
 * visible, that hand is selected and the refresh interval has passed. Coil root poses arrive
 * separately through setCoilRootPose, which keeps them per hand as finished text. refresh skips
 * hidden grids, so opening a section, showing the panel or changing hands has to refresh again to
 * catch up.
 */
#include <zeq/status_display_panel.h>

#include <QComboBox>
#include <QDateTime>
#include <QGridLayout>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace zeq {

namespace {

const QString kNoValue = QStringLiteral("\u2014");
const QString kNoValueStyle = QStringLiteral("color:#6f7782");

const char kSectionStyle[] =
    "QToolButton {  text-align: left;  font-size: 13px;  font-weight: bold;  background: #202020;  "
    "border: 1px solid #2E2E2E;  border-radius: 6px;  padding: 8px 10px;  color: #A8AEB4;}"
    "QToolButton:hover { color: #FFFFFF; background: #262626; }"
    "QToolButton:checked { color: #00C4B3; background: #1D2B29; border-color: #2F4B47; }"
    "QToolButton:focus { border-color: #00C4B3; }";

QLabel* makeValueLabel(QWidget* parent) {
    auto* label = new QLabel(kNoValue, parent);
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setStyleSheet(kNoValueStyle);
    label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    return label;
}

QLabel* makeAxisLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    label->setStyleSheet(QStringLiteral("color:#8b939e"));
    return label;
}

}  // namespace

StatusDisplayPanel::StatusDisplayPanel(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 10, 12, 12);
    layout->setSpacing(12);

    handCombo_ = new QComboBox(this);
    handCombo_->setObjectName(QStringLiteral("statusHandCombo"));
    handCombo_->addItem(QStringLiteral("左手"), 0);
    handCombo_->addItem(QStringLiteral("右手"), 1);
    handCombo_->setCurrentIndex(1);
    QFont comboFont = font();
    // pointSizeF is -1 for a font sized in pixels, which is then left alone. Otherwise the combo
    // gets one point less but at least 10: 13 becomes 12, while 9 is raised to 10.
    if (comboFont.pointSizeF() > 0) comboFont.setPointSizeF(std::max<qreal>(comboFont.pointSizeF() - 1, 10));
    handCombo_->setFont(comboFont);
    layout->addWidget(handCombo_);

    auto* column = new QVBoxLayout();
    column->setContentsMargins(0, 2, 0, 0);
    column->setSpacing(6);
    layout->addLayout(column);

    // Indexed by StatusGrid::Kind, so the names have to stay in the order of that enum. addSection
    // builds header names from them, so they are set before any section is added.
    static const char* const kGridNames[kGridCount] = {"statusGridFingertipImu",  "statusGridCoilPosition",
                                                        "statusGridCoilAttitude",  "statusGridJointPosition",
                                                        "statusGridJointAttitude", "statusGridDisturbance"};
    for (int k = 0; k < kGridCount; ++k) {
        grids_[k] = new StatusGrid(this, static_cast<StatusGrid::Kind>(k));
        grids_[k]->setObjectName(QString::fromLatin1(kGridNames[k]));
    }
    for (StatusGrid::Kind kind : {StatusGrid::FingertipImu, StatusGrid::JointPosition, StatusGrid::JointAttitude}) {
        StatusGrid* grid = grids_[kind];
        grid->onHeightChanged = [this, grid] { fitGridHeight(grid); };
    }

    addSection(column, QStringLiteral("指尖 IMU"), grids_[StatusGrid::FingertipImu], true,
               grids_[StatusGrid::FingertipImu]);
    addSection(column, QStringLiteral("线圈位置 (mm)"), grids_[StatusGrid::CoilPosition], false,
               grids_[StatusGrid::CoilPosition]);
    addSection(column, QStringLiteral("线圈姿态 (deg)"), grids_[StatusGrid::CoilAttitude], false,
               grids_[StatusGrid::CoilAttitude]);
    addSection(column, QStringLiteral("关节位置 (mm)"), grids_[StatusGrid::JointPosition], false,
               grids_[StatusGrid::JointPosition]);
    addSection(column, QStringLiteral("关节姿态 (deg)"), grids_[StatusGrid::JointAttitude], false,
               grids_[StatusGrid::JointAttitude]);
    // No grid is passed: updateCoilRootLabels writes these labels even while the section is
    // closed, so opening it needs no refresh.
    addSection(column, QStringLiteral("磁源位姿 (mm)"), createCoilRootWidget(), true, nullptr);
    addSection(column, QStringLiteral("磁干扰状态"), grids_[StatusGrid::DisturbanceStatus], true,
               grids_[StatusGrid::DisturbanceStatus]);
    column->addStretch(1);

    // Connected last, so the setCurrentIndex call above cannot run this handler before the labels
    // and grids exist.
    connect(handCombo_, &QComboBox::currentIndexChanged, this, [this] {
        currentHand_ = handCombo_->currentData().toInt();
        updateCoilRootLabels();
        refresh();
    });
}

// Adds a header button and, under it, the body it shows or hides. The body needs its object name
// beforehand, and grid is null when the body is not a StatusGrid.
void StatusDisplayPanel::addSection(QLayout* column, const QString& title, QWidget* body, bool expanded,
                                    StatusGrid* grid) {
    auto* header = new QToolButton(this);
    header->setObjectName(QStringLiteral("statusSection_") + body->objectName());
    header->setText(title);
    header->setCheckable(true);
    header->setChecked(expanded);
    header->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    header->setArrowType(expanded ? Qt::DownArrow : Qt::RightArrow);
    header->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    header->setCursor(Qt::PointingHandCursor);
    header->setStyleSheet(QString::fromUtf8(kSectionStyle));
    column->addWidget(header);
    column->addWidget(body);
    body->setVisible(expanded);
    connect(header, &QToolButton::toggled, this, [this, header, body, grid](bool on) {
        header->setArrowType(on ? Qt::DownArrow : Qt::RightArrow);
        body->setVisible(on);
        if (!on || grid == nullptr) return;
        // A table hidden while frames came in shows the newest one at once.
        lastRefreshMs_ = 0;
        // The body must already be visible here, because refresh and fitGridHeight both skip a
        // hidden grid.
        refresh();
        fitGridHeight(grid);
    });
}

// Lays out X, Y, Z in rows 1 and 2 and w, x, y, z in rows 3 and 4, names above values. It fills
// positionLabels_ and quaternionLabels_, which updateCoilRootLabels uses without a null check.
QWidget* StatusDisplayPanel::createCoilRootWidget() {
    auto* widget = new QWidget(this);
    widget->setObjectName(QStringLiteral("statusCoilRoot"));
    widget->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    auto* grid = new QGridLayout(widget);
    grid->setContentsMargins(8, 4, 8, 4);
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(2);
    for (int c = 0; c < 4; ++c) grid->setColumnStretch(c, 1);

    auto* caption = new QLabel(QStringLiteral("磁源在手腕系下的位置与姿态"), widget);
    caption->setWordWrap(true);
    caption->setStyleSheet(QStringLiteral("color:#e0c36a;"));
    grid->addWidget(caption, 0, 0, 1, 4);

    static const char* const kPositionAxes[3] = {"X", "Y", "Z"};
    static const char* const kQuaternionAxes[4] = {"w", "x", "y", "z"};
    for (int c = 0; c < 3; ++c) {
        grid->addWidget(makeAxisLabel(QString::fromLatin1(kPositionAxes[c]), widget), 1, c);
        positionLabels_[c] = makeValueLabel(widget);
        positionLabels_[c]->setObjectName(QStringLiteral("coilRootPosition%1").arg(c));
        grid->addWidget(positionLabels_[c], 2, c);
    }
    for (int c = 0; c < 4; ++c) {
        grid->addWidget(makeAxisLabel(QString::fromLatin1(kQuaternionAxes[c]), widget), 3, c);
        quaternionLabels_[c] = makeValueLabel(widget);
        quaternionLabels_[c]->setObjectName(QStringLiteral("coilRootQuaternion%1").arg(c));
        grid->addWidget(quaternionLabels_[c], 4, c);
    }
    return widget;
}

// Stores the frame before any early return, so a frame that is not drawn now is still there for
// the next refresh.
void StatusDisplayPanel::updateFrame(const HandFrameSnapshot& snap) {
    const int slot = slotOf(snap.hand);
    stored_[slot] = snap;
    haveFrame_[slot] = true;
    if (!isVisible() || currentHand_ != snap.hand) return;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // Draws once kRefreshIntervalMs has fully passed: if it were 50, a gap of 49 ms would be
    // skipped and one of 50 drawn. Setting lastRefreshMs_ to 0 lets the next frame through at
    // once.
    if (now - lastRefreshMs_ <= kRefreshIntervalMs - 1) return;
    lastRefreshMs_ = now;
    refresh();
}

void StatusDisplayPanel::setCurrentHand(int hand) {
    currentHand_ = hand;
    lastRefreshMs_ = 0;
    const int index = handCombo_->findData(hand);
    // A changed index runs the combo's handler at once. The calls below cover the cases without a
    // signal, where the index stays the same or the hand is not in the list.
    if (index >= 0) handCombo_->setCurrentIndex(index);
    updateCoilRootLabels();
    refresh();
}

void StatusDisplayPanel::setPureMagMode(bool on) {
    if (on == pureMag_) return;
    pureMag_ = on;
    // The grid has to know the mode before refresh, because it picks its status texts while taking
    // in the snapshot.
    grids_[StatusGrid::DisturbanceStatus]->setPureMagMode(on);
    refresh();
}

// Takes a position in metres and a quaternion with w first; a null pointer counts as no pose. Both
// are read during the call only, since just the formatted text is kept.
void StatusDisplayPanel::setCoilRootPose(int hand, bool valid, const float* position, const float* quaternion) {
    if (hand != 0 && hand != 1) return;
    CoilRootTexts& texts = coilRoot_[hand];
    if (!valid || position == nullptr || quaternion == nullptr) {
        texts.valid = false;
    } else {
        texts.valid = true;
        // The wrist display frame: X the negated x, Y the z, Z the y, in
        // millimetres; the attitude expressed in the same axes.
        const float displayMm[3] = {-position[0] * 1000.0f, position[2] * 1000.0f, position[1] * 1000.0f};
        // The axis change is a proper rotation, so the vector part moves like the position, to
        // (-x, z, y). All four parts are then negated, which still means the same rotation: an
        // identity (1, 0, 0, 0) shows as -1.000, 0.000, 0.000, 0.000.
        const float displayQuat[4] = {-quaternion[0], quaternion[1], -quaternion[3], -quaternion[2]};
        // A position of (0.012, 0.030, -0.005) becomes -12.0, -5.0 and 30.0.
        for (int i = 0; i < 3; ++i) {
            texts.position[i] = QString::number(withoutNegativeZero(displayMm[i], 1), 'f', 1);
        }
        for (int i = 0; i < 4; ++i) {
            texts.quaternion[i] = QString::number(withoutNegativeZero(displayQuat[i], 3), 'f', 3);
        }
    }
    if (slotOf(currentHand_) == hand) updateCoilRootLabels();
}

void StatusDisplayPanel::updateCoilRootLabels() {
    const CoilRootTexts& texts = coilRoot_[slotOf(currentHand_)];
    for (int i = 0; i < 3; ++i) {
        positionLabels_[i]->setText(texts.valid ? texts.position[i] : kNoValue);
        positionLabels_[i]->setStyleSheet(texts.valid ? QString() : kNoValueStyle);
    }
    for (int i = 0; i < 4; ++i) {
        quaternionLabels_[i]->setText(texts.valid ? texts.quaternion[i] : kNoValue);
        quaternionLabels_[i]->setStyleSheet(texts.valid ? QString() : kNoValueStyle);
    }
}

// Empties hidden grids too, which refresh would skip. Coil root poses are separate and stay until
// setCoilRootPose reports them invalid.
void StatusDisplayPanel::clear() {
    for (int slot = 0; slot < 2; ++slot) {
        stored_[slot] = HandFrameSnapshot();
        haveFrame_[slot] = false;
    }
    for (StatusGrid* grid : grids_) grid->showEmpty();
}

void StatusDisplayPanel::clearHand(int hand) {
    const int slot = slotOf(hand);
    if (!haveFrame_[slot]) return;
    stored_[slot] = HandFrameSnapshot();
    haveFrame_[slot] = false;
    if (slotOf(currentHand_) != slot) return;
    for (StatusGrid* grid : grids_) grid->showEmpty();
}

void StatusDisplayPanel::refreshNow() { refresh(); }

// Without a stored frame a default snapshot goes in, as in showEmpty. Each grid tells whether what
// it shows has changed, so an identical frame causes no repaint.
void StatusDisplayPanel::refresh() {
    const int slot = slotOf(currentHand_);
    const HandFrameSnapshot empty;
    const HandFrameSnapshot& snap = haveFrame_[slot] ? stored_[slot] : empty;
    for (StatusGrid* grid : grids_) {
        if (grid->isVisible() && grid->updateFromSnapshot(snap)) grid->update();
    }
}

// Equal minimum and maximum pin the height to the rows now unfolded. Nothing is set when the grid
// has already resized itself, as after a click.
void StatusDisplayPanel::fitGridHeight(StatusGrid* grid) {
    if (grid == nullptr || !grid->isVisible()) return;
    const int height = grid->gridHeight();
    if (grid->minimumHeight() != height) {
        grid->setMinimumHeight(height);
        grid->setMaximumHeight(height);
    }
}

// While the panel is hidden updateFrame only stores frames, so the newest one is drawn here.
void StatusDisplayPanel::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    refreshNow();
}

}  // namespace zeq
