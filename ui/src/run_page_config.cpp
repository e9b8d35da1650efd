// The 配置 tab: display mode, capsule thickness, attitude follow and solver
// options, and the way into the developer configuration. Each control calls
// one controller setter; applyConfigState writes the controls back from the
// state only where they differ, under the state guard.
#include <zeq/run_page.h>

#include "caption_follow.h"

#include <zeq/app_controller.h>

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QTabWidget>
#include <QVBoxLayout>

namespace zeq {

namespace {

// Sliders are symmetric about zero: makeSlider() turns this into -30 to 30, and the offset range
// into -180 to 180.
constexpr int kCapsuleRangePercent = 30;
constexpr int kOffsetRangeDeg = 180;
constexpr int kSliderPageStep = 5;
constexpr int kCapsuleReadoutMinWidth = 42;
constexpr int kOffsetReadoutMinWidth = 38;
// Rows of sliders sit closer than the style's default, so the whole tab
// fits the left panel of a window at its default size.
constexpr int kSliderRowSpacing = 4;

// The index is also the grid row, the suffix of the object names and the finger number given to
// the controller, so reordering the names would label the wrong slider.
const char* const kFingerNames[5] = {"拇指", "食指", "中指", "无名指", "小指"};
const char* const kOffsetNames[3] = {"横滚", "俯仰", "航向"};
// Runs parallel to kOffsetNames. The same roll, pitch, yaw order is used in the call to
// setAhrsOffsets() and in the offsets array of applyConfigState().
const char* const kOffsetObjectNames[3] = {"rollOffsetSlider", "pitchOffsetSlider", "yawOffsetSlider"};

// These are row numbers of the sensitivity combo, so they must follow the order in which
// buildSolverGroup() adds its items.
enum SensitivityIndex { kSensitivityNormal = 0, kSensitivityStrong = 1 };

// "正常" leaves out the three criteria that fire on ordinary fast motion.
zelora_magsensor::MagInterfOptions normalSensitivity() {
    // Starts from the type's defaults, which the stronger setting uses unchanged, so the two
    // differ in just the three fields cleared here.
    zelora_magsensor::MagInterfOptions options;
    options.positionJump = false;
    options.vqfAttitudeMismatch = false;
    options.motorSpike = false;
    return options;
}

bool sameOptions(const zelora_magsensor::MagInterfOptions& a, const zelora_magsensor::MagInterfOptions& b) {
    // Compares field by field: a criterion added to the options has to be added here too, or
    // showSensitivity() would take sets that differ in it for equal.
    return a.imuAttitudeMismatch == b.imuAttitudeMismatch && a.staticResidual == b.staticResidual &&
           a.sustainedResidual == b.sustainedResidual && a.positionJump == b.positionJump &&
           a.solveFailure == b.solveFailure && a.vqfAttitudeMismatch == b.vqfAttitudeMismatch &&
           a.motorSpike == b.motorSpike;
}

QSlider* makeSlider(int range, QWidget* parent) {
    auto* slider = new QSlider(Qt::Horizontal, parent);
    slider->setRange(-range, range);
    slider->setValue(0);
    slider->setSingleStep(1);
    slider->setPageStep(kSliderPageStep);
    return slider;
}

QLabel* makeReadout(const QString& text, int minWidth, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    // Reserves room so that short texts such as "0%" and "5%" take the same width and the slider
    // beside them keeps its length.
    label->setMinimumWidth(minWidth);
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return label;
}

void addComboItems(QComboBox* combo, std::initializer_list<std::pair<const char*, const char*>> items) {
    // The second string becomes the item's data, which selectData() looks up and the change
    // handlers send to the controller.
    for (const auto& [text, data] : items) combo->addItem(QString::fromUtf8(text), QString::fromLatin1(data));
}

void selectData(QComboBox* combo, const QString& data) {
    const int index = combo->findData(data);
    // findData() gives -1 for a key the combo does not hold; the current choice then stays as it
    // is.
    if (index >= 0 && index != combo->currentIndex()) combo->setCurrentIndex(index);
}

void setCheckedIfDiffers(QCheckBox* box, bool checked) {
    if (box->isChecked() != checked) box->setChecked(checked);
}

void setValueIfDiffers(QSlider* slider, int value) {
    if (slider->value() != value) slider->setValue(value);
}

QString percentText(int value) { return QStringLiteral("%1%").arg(value); }
QString degreesText(int value) { return QStringLiteral("%1°").arg(value); }

}  // namespace

QWidget* RunPage::buildConfigTab() {
    auto* page = new QWidget(tabs_);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(14, 10, 14, 14);
    layout->setSpacing(14);
    layout->addWidget(buildDisplayGroup(page));
    layout->addWidget(buildCapsuleGroup(page));
    layout->addWidget(buildAhrsGroup(page));
    layout->addWidget(buildSolverGroup(page));
    auto* developer = new QPushButton(QStringLiteral("开发者配置"), page);
    developer->setObjectName(QStringLiteral("developerConfigButton"));
    // The click is passed on as a signal of the page, which leaves opening the configuration to
    // whoever is connected to it.
    connect(developer, &QPushButton::clicked, this, &RunPage::advancedConfigRequested);
    layout->addWidget(developer);
    layout->addStretch(1);
    return page;
}

QWidget* RunPage::buildDisplayGroup(QWidget* page) {
    auto* group = new QGroupBox(QStringLiteral("展示模式"), page);
    auto* grid = new QGridLayout(group);
    grid->setColumnStretch(1, 1);
    handStyleCombo_ = new QComboBox(group);
    handStyleCombo_->setObjectName(QStringLiteral("handStyleCombo"));
    // The captions are for display only. The keys must match the values of AppState::handStyle, or
    // selectData() would not find the entry and the combo would stay on its old one.
    addComboItems(handStyleCombo_, {{"点线手", "debug"}, {"骨骼手", "bone"}, {"模型手", "mesh"}, {"胶囊手", "capsule"}});
    bodyStyleLabel_ = new QLabel(QStringLiteral("全身模型页面"), group);
    bodyStyleLabel_->setObjectName(QStringLiteral("bodyStyleLabel"));
    bodyStyleCombo_ = new QComboBox(group);
    bodyStyleCombo_->setObjectName(QStringLiteral("bodyStyleCombo"));
    addComboItems(bodyStyleCombo_, {{"点线人", "debug"}, {"模型人", "mesh"}});
    lightCombo_ = new QComboBox(group);
    lightCombo_->setObjectName(QStringLiteral("lightCombo"));
    addComboItems(lightCombo_, {{"质感", "lit"}, {"简单", "flat"}});
    showTrajectoryCheck_ = new QCheckBox(QStringLiteral("展示轨迹"), group);
    showTrajectoryCheck_->setObjectName(QStringLiteral("showTrajectoryCheck"));
    grid->addWidget(new QLabel(QStringLiteral("手模型页面"), group), 0, 0);
    grid->addWidget(handStyleCombo_, 0, 1);
    grid->addWidget(bodyStyleLabel_, 1, 0);
    grid->addWidget(bodyStyleCombo_, 1, 1);
    grid->addWidget(new QLabel(QStringLiteral("光照"), group), 2, 0);
    grid->addWidget(lightCombo_, 2, 1);
    grid->addWidget(showTrajectoryCheck_, 3, 0, 1, 2);
    // Hidden until bodyIkModeChanged reports true, or the constructor finds the body view already
    // active.
    setBodyStyleVisible(false);
    // applyConfigState() decides when this box appears, from the page being viewed.
    showTrajectoryCheck_->hide();

    // Used only after the combos are filled: the first item added moves the index from -1 to 0,
    // and with the connection already in place that would be sent to the controller as a choice.
    const auto onStyle = [this](QComboBox* combo, void (AppController::*setter)(const QString&)) {
        connect(combo, &QComboBox::currentIndexChanged, this, [this, combo, setter] {
            // applyState() holds the guard while it writes the controls, so a value coming from
            // the state is not sent back as if the user had chosen it.
            if (!stateGuard_ && controller_ != nullptr) (controller_->*setter)(combo->currentData().toString());
        });
    };
    onStyle(handStyleCombo_, &AppController::setHandStyle);
    onStyle(bodyStyleCombo_, &AppController::setBodyHandStyle);
    onStyle(lightCombo_, &AppController::setLight);
    connectGuardedToggle(showTrajectoryCheck_, &AppController::setShowTrajectory);
    return group;
}

QWidget* RunPage::buildCapsuleGroup(QWidget* page) {
    auto* group = new QGroupBox(QStringLiteral("胶囊手粗细调节"), page);
    auto* grid = new QGridLayout(group);
    grid->setColumnStretch(1, 1);
    grid->setVerticalSpacing(kSliderRowSpacing);
    for (int finger = 0; finger < 5; ++finger) {
        auto* slider = makeSlider(kCapsuleRangePercent, group);
        slider->setObjectName(QStringLiteral("capsuleSlider%1").arg(finger));
        auto* readout = makeReadout(percentText(0), kCapsuleReadoutMinWidth, group);
        readout->setObjectName(QStringLiteral("capsuleReadout%1").arg(finger));
        grid->addWidget(new QLabel(QString::fromUtf8(kFingerNames[finger]), group), finger, 0);
        grid->addWidget(slider, finger, 1);
        grid->addWidget(readout, finger, 2);
        capsuleSliders_[finger] = slider;
        connect(slider, &QSlider::valueChanged, this, [this, readout, finger](int value) {
            // The read-out is updated ahead of the guard test, so it also follows values written
            // from the state: a stored 12 shows "12%" without a call to the controller.
            readout->setText(percentText(value));
            if (!stateGuard_ && controller_ != nullptr) controller_->setCapsuleThicknessPercent(finger, value);
        });
    }
    return group;
}

QWidget* RunPage::buildAhrsGroup(QWidget* page) {
    auto* group = new QGroupBox(QStringLiteral("姿态跟随"), page);
    auto* grid = new QGridLayout(group);
    grid->setVerticalSpacing(kSliderRowSpacing);
    ahrsFollowCheck_ = new QCheckBox(QStringLiteral("AHRS 姿态跟随"), group);
    ahrsFollowCheck_->setObjectName(QStringLiteral("ahrsFollowCheck"));
    zeroAhrsButton_ = new QPushButton(QStringLiteral("姿态归零"), group);
    zeroAhrsButton_->setObjectName(QStringLiteral("zeroAhrsButton"));
    grid->addWidget(ahrsFollowCheck_, 0, 0, 1, 2);
    grid->addWidget(zeroAhrsButton_, 0, 2);
    for (int axis = 0; axis < 3; ++axis) {
        auto* slider = makeSlider(kOffsetRangeDeg, group);
        slider->setObjectName(QString::fromLatin1(kOffsetObjectNames[axis]));
        auto* readout = makeReadout(degreesText(0), kOffsetReadoutMinWidth, group);
        readout->setObjectName(QString::fromLatin1(kOffsetObjectNames[axis]) + QStringLiteral("Readout"));
        auto* label = new QLabel(QString::fromUtf8(kOffsetNames[axis]), group);
        label->setObjectName(QString::fromLatin1(kOffsetObjectNames[axis]) +
                             QStringLiteral("Label"));
        // Row 0 holds the check box and the zero button, so axis 0 goes into row 1.
        grid->addWidget(label, axis + 1, 0);
        grid->addWidget(slider, axis + 1, 1);
        grid->addWidget(readout, axis + 1, 2);
        offsetSliders_[axis] = slider;
        // A row's name and read-out belong to its slider: they look off with it.
        followControlEnabled(label, slider);
        followControlEnabled(readout, slider);
        connect(slider, &QSlider::valueChanged, this, [this, readout](int value) {
            readout->setText(degreesText(value));
            if (stateGuard_ || controller_ == nullptr) return;
            // The setter takes all three offsets together, so moving one slider sends the other
            // two as they stand. The slots are connected while the array is still being filled,
            // which works because makeSlider() sets the value before the connection and nothing
            // moves a slider during the build.
            controller_->setAhrsOffsets(offsetSliders_[0]->value(), offsetSliders_[1]->value(),
                                        offsetSliders_[2]->value());
        });
    }
    // The box starts unticked and has sent no toggled signal yet, so the matching disabled look
    // must be set by hand, after the loop has created all three sliders.
    setAhrsOffsetsEnabled(false);
    connect(ahrsFollowCheck_, &QCheckBox::toggled, this, [this](bool on) {
        // Runs before the guard test so that the sliders follow the box when the state changes it,
        // too.
        setAhrsOffsetsEnabled(on);
        if (stateGuard_ || controller_ == nullptr) return;
        // AHRS follow and the wrist rotation turn the same hand: one at a time.
        if (on && wristRotationCheck_->isChecked()) wristRotationCheck_->setChecked(false);
        controller_->setAhrsFollow(on);
    });
    connect(zeroAhrsButton_, &QPushButton::clicked, this, [this] {
        if (controller_ != nullptr) controller_->zeroAhrs();
    });
    return group;
}

QWidget* RunPage::buildSolverGroup(QWidget* page) {
    auto* group = new QGroupBox(QStringLiteral("解算配置"), page);
    auto* layout = new QVBoxLayout(group);
    pinchCheck_ = new QCheckBox(QStringLiteral("捏合优化"), group);
    pinchCheck_->setObjectName(QStringLiteral("pinchCheck"));
    // Ticked before its signal is connected, so this start value is not sent to the controller;
    // applyConfigState() later replaces it with the held one.
    pinchCheck_->setChecked(true);
    magDisturbCheck_ = new QCheckBox(QStringLiteral("抗磁干扰"), group);
    magDisturbCheck_->setObjectName(QStringLiteral("magDisturbCheck"));
    magDisturbCheck_->setChecked(true);
    auto* sensitivityRow = new QHBoxLayout();
    sensitivityLabel_ = new QLabel(QStringLiteral("磁干扰检测灵敏度"), group);
    sensitivityLabel_->setObjectName(QStringLiteral("sensitivityLabel"));
    sensitivityCombo_ = new QComboBox(group);
    sensitivityCombo_->setObjectName(QStringLiteral("sensitivityCombo"));
    sensitivityCombo_->addItem(QStringLiteral("正常"));
    sensitivityCombo_->addItem(QStringLiteral("较强"));
    // Stays only when there is no controller; otherwise showSensitivity() at the end of this
    // method sets the row from the options in force.
    sensitivityCombo_->setCurrentIndex(kSensitivityNormal);
    sensitivityRow->addWidget(sensitivityLabel_);
    sensitivityRow->addWidget(sensitivityCombo_, 1);
    wristRotationCheck_ = new QCheckBox(QStringLiteral("手腕旋转（小臂模块）"), group);
    wristRotationCheck_->setObjectName(QStringLiteral("wristRotationCheck"));
    showCoilRootCheck_ = new QCheckBox(QStringLiteral("显示磁源坐标轴"), group);
    showCoilRootCheck_->setObjectName(QStringLiteral("showCoilRootCheck"));
    showCoilRootCheck_->setToolTip(
        QStringLiteral("只画在手模型页。这是线圈根坐标系在这只手模型里的位置和朝向。"));
    layout->addWidget(pinchCheck_);
    layout->addWidget(magDisturbCheck_);
    layout->addLayout(sensitivityRow);
    layout->addWidget(wristRotationCheck_);
    layout->addWidget(showCoilRootCheck_);

    connectGuardedToggle(pinchCheck_, &AppController::setPinchEnabled);
    connect(magDisturbCheck_, &QCheckBox::toggled, this, [this](bool on) {
        // Both widgets start enabled and the box starts ticked, so they agree from the outset and
        // need changing only when it toggles, under the guard as well.
        sensitivityLabel_->setEnabled(on);
        sensitivityCombo_->setEnabled(on);
        if (!stateGuard_ && controller_ != nullptr) controller_->setMagDisturbEnabled(on);
    });
    // activated comes only from the user's choice, not from setCurrentIndex(), so
    // showSensitivity() cannot trigger it. Picking the row already shown sends its options again.
    connect(sensitivityCombo_, &QComboBox::activated, this, [this](int index) {
        if (stateGuard_ || controller_ == nullptr) return;
        zelora_magsensor::MagInterfOptions options;  // every criterion on
        if (index == kSensitivityNormal) options = normalSensitivity();
        controller_->setMagInterfOptions(options);
    });
    connect(wristRotationCheck_, &QCheckBox::toggled, this, [this](bool on) {
        if (stateGuard_ || controller_ == nullptr) return;
        // The counterpart of the test in the AHRS handler: AHRS follow is switched off first, then
        // wrist rotation is switched on.
        if (on && ahrsFollowCheck_->isChecked()) ahrsFollowCheck_->setChecked(false);
        controller_->setWristRotationEnabled(on);
    });
    connectGuardedToggle(showCoilRootCheck_, &AppController::setShowCoilRootPose);
    if (controller_ != nullptr) {
        // The options are not among the values applyConfigState() writes, so the combo depends on
        // this signal to follow changes made elsewhere.
        connect(controller_, &AppController::magInterfOptionsChanged, this, &RunPage::showSensitivity);
    }
    showSensitivity();
    return group;
}

// For boxes whose only effect is one controller call. A box that must also change other widgets
// needs its own handler, because here the guard skips everything.
void RunPage::connectGuardedToggle(QCheckBox* box, void (AppController::*setter)(bool)) {
    connect(box, &QCheckBox::toggled, this, [this, setter](bool on) {
        if (!stateGuard_ && controller_ != nullptr) (controller_->*setter)(on);
    });
}

void RunPage::showSensitivity() {
    if (controller_ == nullptr) return;
    const zelora_magsensor::MagInterfOptions held = controller_->magInterfOptions();
    int index = -1;  // a set of neither entry shows none
    // Default options mean the stronger row, and the normal set the first. A set with only
    // motorSpike off equals neither, so the index stays -1 and the combo shows no choice.
    if (sameOptions(held, zelora_magsensor::MagInterfOptions())) {
        index = kSensitivityStrong;
    } else if (sameOptions(held, normalSensitivity())) {
        index = kSensitivityNormal;
    }
    // Holds back the combo's signals until the method ends: the controller already has these
    // options, and the row is only being brought into line.
    const QSignalBlocker blocker(sensitivityCombo_);
    sensitivityCombo_->setCurrentIndex(index);
}

// Expects the caller to hold stateGuard_, as applyState() does. Without it, each control changed
// here would call its setter and could send half-applied state back to the controller.
void RunPage::applyConfigState(const AppState& state) {
    selectData(handStyleCombo_, state.handStyle);
    selectData(bodyStyleCombo_, state.bodyHandStyle);
    selectData(lightCombo_, state.light);
    setCheckedIfDiffers(showTrajectoryCheck_, state.showTrajectory);
    // Only visibility depends on the page; the tick itself is kept up to date on the others, so it
    // is right when the box reappears.
    showTrajectoryCheck_->setVisible(state.viewPage == QLatin1String("raw"));
    for (int finger = 0; finger < 5; ++finger) {
        // The slider limits what it accepts: a stored 40 shows as 30%, and under the guard that 30
        // is not written back to the controller.
        setValueIfDiffers(capsuleSliders_[finger], state.capsuleThicknessPercent[finger]);
    }
    setCheckedIfDiffers(pinchCheck_, state.pinchEnabled);
    setCheckedIfDiffers(magDisturbCheck_, state.magDisturbEnabled);
    // Under the guard the handlers return before they untick each other, so this box and the AHRS
    // one show exactly what the state holds.
    setCheckedIfDiffers(wristRotationCheck_, state.wristRotationEnabled);
    setCheckedIfDiffers(showCoilRootCheck_, state.showCoilRootPose);
    setCheckedIfDiffers(ahrsFollowCheck_, state.ahrsFollow);
    // The order must match offsetSliders_, which buildAhrsGroup() fills as roll, pitch, yaw.
    const int offsets[3] = {state.ahrsRollOffsetDeg, state.ahrsPitchOffsetDeg, state.ahrsYawOffsetDeg};
    for (int axis = 0; axis < 3; ++axis) setValueIfDiffers(offsetSliders_[axis], offsets[axis]);
    // Set directly because the box's handler runs only when its tick changes; this keeps the
    // sliders right when it already matched.
    setAhrsOffsetsEnabled(state.ahrsFollow);
}

void RunPage::setAhrsOffsetsEnabled(bool on) {
    zeroAhrsButton_->setEnabled(on);
    // The name and read-out of each row are tied to their slider by followControlEnabled(), so
    // they need no call here.
    for (QSlider* slider : offsetSliders_) slider->setEnabled(on);
}

void RunPage::setBodyStyleVisible(bool visible) {
    bodyStyleLabel_->setVisible(visible);
    bodyStyleCombo_->setVisible(visible);
}

}  // namespace zeq
