// The finger lengths group of the 标定 tab: per hand, the logged-in user's
// segment lengths in millimetres and the heading trim. Every edit is stored
// in the controller as pending at once; "应用" writes it into the user's
// calibration, "恢复" puts the default lengths back.
#include <zeq/run_page.h>

#include <zeq/app_controller.h>
#include <zeq/calibration_text.h>

#include <QDoubleSpinBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSlider>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace zeq {

namespace {

// Shows one panel per hand, which is either a status line or a set of editing controls, and moves
// lengths between the spin boxes and the controller. updateFingerPanels() picks the visible part
// from the application state and loads values only when the controls come into view, so later
// updates do not overwrite them. Loading runs under lengthsGuard_, which the change handlers check
// so that a load is not taken for an edit. Edits go back through storePendingLengths(), a whole
// hand at a time. The panels have to be built before they are updated or loaded.
constexpr int kHeadingTrimRangeDeg = 15;
constexpr int kHeadingPageStepDeg = 5;
constexpr int kHeadingReadoutMinWidth = 38;
constexpr double kLengthFloorMm = 1.0;
// The widest box range before the first load, in mm.
constexpr double kLengthCeilingMm = 200.0;
constexpr double kLengthStepMm = 0.5;
// The least width of a box's range, equal to the smallest step its single decimal can show.
constexpr double kMinimumSpanMm = 0.1;
constexpr int kLengthBoxMaxWidth = 64;
constexpr int kStatusMinHeight = 22;
constexpr int kButtonMinHeight = 30;

// The order is that of the length index, so moving a name would label another finger's boxes with
// it.
const char* const kFingerNames[kFingerCount] = {"拇指", "食指", "中指", "无名指", "小指"};
const char* const kSegmentNames[kSegmentsPerFinger] = {"近", "中", "远"};

// Hand 0 is the left one here, in fingerPanels_ and in the calls to the controller.
QString handName(int hand) { return hand == 0 ? QStringLiteral("左手") : QStringLiteral("右手"); }

QString degreesText(int degrees) { return QStringLiteral("%1°").arg(degrees); }

// A length the controller cannot mean (negative, NaN, infinite) counts as
// none, so the box still gets a usable range.
double usableLengthMm(double mm) { return std::isfinite(mm) && mm > 0.0 ? mm : 0.0; }

}  // namespace

// The group is returned without a parent, so the caller has to place it in a layout or own it.
QWidget* RunPage::buildFingerLengthsGroup() {
    auto* group = new QGroupBox(QStringLiteral("手指长度（毫米，近节/中节/远节）"));
    auto* layout = new QVBoxLayout(group);
    layout->setSpacing(8);
    for (int hand = 0; hand < 2; ++hand) layout->addWidget(buildFingerPanel(hand, group));
    return group;
}

// Fills fingerPanels_[hand] and leaves it in the unavailable state, without values from the
// controller; those come with the first load.
QWidget* RunPage::buildFingerPanel(int hand, QWidget* parent) {
    FingerPanel& p = fingerPanels_[hand];
    const QString prefix = hand == 0 ? QStringLiteral("left") : QStringLiteral("right");
    auto* panel = new QWidget(parent);
    panel->setObjectName(prefix + QStringLiteral("FingerPanel"));
    panel->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);

    auto* title = new QLabel(handName(hand), panel);
    title->setStyleSheet(QStringLiteral("font-weight: 600;"));
    layout->addWidget(title);
    p.status = new QLabel(QStringLiteral("请先开流"), panel);
    p.status->setObjectName(prefix + QStringLiteral("FingerStatus"));
    p.status->setStyleSheet(QStringLiteral("color: #868d94;"));
    p.status->setMinimumHeight(kStatusMinHeight);
    layout->addWidget(p.status);

    p.content = new QWidget(panel);
    p.content->setObjectName(prefix + QStringLiteral("FingerContent"));
    // The explicit hide keeps the controls from appearing along with their parent, and makes the
    // first available update see them as hidden and load them.
    p.content->hide();
    auto* contentLayout = new QVBoxLayout(p.content);
    contentLayout->setContentsMargins(0, 0, 0, 0);
    contentLayout->setSpacing(3);
    layout->addWidget(p.content);

    auto* headingRow = new QHBoxLayout();
    headingRow->setContentsMargins(0, 0, 0, 0);
    headingRow->setSpacing(6);
    headingRow->addWidget(new QLabel(QStringLiteral("手指朝向"), p.content));
    p.heading = new QSlider(Qt::Horizontal, p.content);
    p.heading->setObjectName(prefix + QStringLiteral("HeadingSlider"));
    p.heading->setRange(-kHeadingTrimRangeDeg, kHeadingTrimRangeDeg);
    p.heading->setValue(0);
    p.heading->setSingleStep(1);
    p.heading->setPageStep(kHeadingPageStepDeg);
    headingRow->addWidget(p.heading, 1);
    p.headingReadout = new QLabel(degreesText(0), p.content);
    p.headingReadout->setObjectName(prefix + QStringLiteral("HeadingReadout"));
    p.headingReadout->setMinimumWidth(kHeadingReadoutMinWidth);
    p.headingReadout->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    headingRow->addWidget(p.headingReadout);
    contentLayout->addLayout(headingRow);

    auto* grid = new QGridLayout();
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(4);
    grid->setVerticalSpacing(2);
    grid->addWidget(new QLabel(p.content), 0, 0);
    for (int s = 0; s < kSegmentsPerFinger; ++s) {
        auto* header = new QLabel(QString::fromUtf8(kSegmentNames[s]), p.content);
        header->setAlignment(Qt::AlignCenter);
        grid->addWidget(header, 0, s + 1);
    }
    for (int f = 0; f < kFingerCount; ++f) {
        grid->addWidget(new QLabel(QString::fromUtf8(kFingerNames[f]), p.content), f + 1, 0);
        for (int s = 0; s < kSegmentsPerFinger; ++s) {
            // Lengths are numbered finger by finger: with three segments, the last one of finger 1
            // is 1 * 3 + 2 = 5. The controller's baseline, pending and stored lengths are read and
            // written with the same index.
            const int index = f * kSegmentsPerFinger + s;
            auto* box = new QDoubleSpinBox(p.content);
            box->setObjectName(prefix + QStringLiteral("Length%1").arg(index));
            box->setDecimals(1);
            box->setSingleStep(kLengthStepMm);
            box->setRange(kLengthFloorMm, kLengthCeilingMm);
            box->setMaximumWidth(kLengthBoxMaxWidth);
            box->setAlignment(Qt::AlignRight);
            grid->addWidget(box, f + 1, s + 1);
            p.lengths[index] = box;
            // Connected after setRange(), which lifts the new box from 0 to the floor; that change
            // would otherwise be stored as an edit.
            connect(box, &QDoubleSpinBox::valueChanged, this, [this, hand] {
                if (!lengthsGuard_) storePendingLengths(hand);
            });
        }
    }
    contentLayout->addLayout(grid);

    auto* buttons = new QHBoxLayout();
    p.restore = new QPushButton(QStringLiteral("恢复"), p.content);
    p.restore->setObjectName(prefix + QStringLiteral("RestoreLengthsButton"));
    p.apply = new QPushButton(QStringLiteral("应用"), p.content);
    p.apply->setObjectName(prefix + QStringLiteral("ApplyLengthsButton"));
    for (QPushButton* button : {p.restore, p.apply}) {
        button->setMinimumHeight(kButtonMinHeight);
        buttons->addWidget(button, 1);
    }
    contentLayout->addLayout(buttons);

    // The readout follows the slider during a load too; only the call to the controller is held
    // back by the guard.
    connect(p.heading, &QSlider::valueChanged, this, [this, hand](int value) {
        fingerPanels_[hand].headingReadout->setText(degreesText(value));
        if (!lengthsGuard_ && controller_ != nullptr) controller_->setHeadingTrimDeg(hand, value);
    });
    connect(p.restore, &QPushButton::clicked, this, [this, hand] { restoreFingerDefaults(hand); });
    connect(p.apply, &QPushButton::clicked, this, [this, hand] { applyFingerLengths(hand); });
    return panel;
}

// Exactly one of status line and controls is left showing. The text is used only for an
// unavailable hand.
void RunPage::setFingerPanelAvailable(int hand, bool available, const QString& text) {
    FingerPanel& p = fingerPanels_[hand];
    p.status->setVisible(!available);
    if (!available) p.status->setText(text);
    p.content->setVisible(available);
}

// The checks run from the general to the particular, so the user is told the first thing to put
// right: login, then session, then this hand's glove, then its length data.
void RunPage::updateFingerPanels(const AppState& state) {
    if (controller_ == nullptr) return;
    if (controller_->currentUser().isEmpty()) {
        for (int hand = 0; hand < 2; ++hand) setFingerPanelAvailable(hand, false, QStringLiteral("请先登录"));
        return;
    }
    if (!state.sessionActive) {
        for (int hand = 0; hand < 2; ++hand) setFingerPanelAvailable(hand, false, QStringLiteral("请先开流"));
        return;
    }
    // Both hands count as active with topology 1, and also in a one-hand session until the hand is
    // identified. After that, mode 0 leaves only the left panel and mode 1 only the right.
    bool active[2] = {true, true};
    if (state.handTopology != 1 && state.handsIdentified) {
        active[0] = state.handMode == 0;
        active[1] = state.handMode == 1;
    }
    for (int hand = 0; hand < 2; ++hand) {
        double baseline[kFingerCount * kSegmentsPerFinger];
        if (!active[hand]) {
            setFingerPanelAvailable(hand, false, QStringLiteral("未接入"));
        } else if (!controller_->boneLengthBaseline(hand, baseline)) {
            setFingerPanelAvailable(hand, false, QStringLiteral("无骨长数据"));
        } else {
            FingerPanel& p = fingerPanels_[hand];
            // Has to be read before the next call shows the controls. isHidden() is the widget's
            // own flag and stays false while another tab covers it; isVisible() would cause a
            // reload at each update behind that tab.
            const bool wasHidden = p.content->isHidden();
            setFingerPanelAvailable(hand, true, QString());
            if (wasHidden) loadFingerLengths(hand);
            p.restore->setEnabled(true);
            p.apply->setEnabled(true);
        }
    }
}

// Also reloads controls already in view, which updateFingerPanels() leaves alone, so that they
// show what the controller holds now.
void RunPage::refreshFingerPanels() {
    if (controller_ == nullptr) return;
    updateFingerPanels(controller_->state());
    for (int hand = 0; hand < 2; ++hand) {
        if (!fingerPanels_[hand].content->isHidden()) loadFingerLengths(hand);
    }
}

// Without a baseline nothing is touched, and the boxes keep their values.
void RunPage::loadFingerLengths(int hand) {
    if (controller_ == nullptr) return;
    double baseline[kFingerCount * kSegmentsPerFinger];
    if (!controller_->boneLengthBaseline(hand, baseline)) return;
    const std::array<double, kFingerCount * kSegmentsPerFinger> pending = controller_->pendingBoneLengths(hand);
    FingerPanel& p = fingerPanels_[hand];
    // Both setRange() and setValue() can fire valueChanged. Unguarded, the first changed box would
    // store the hand half loaded, mixing new values with old ones. Both hands share the flag, so
    // no path may return before it is cleared.
    lengthsGuard_ = true;
    for (int i = 0; i < kFingerCount * kSegmentsPerFinger; ++i) {
        const double pendingMm = usableLengthMm(pending[i]);
        const double baselineMm = usableLengthMm(baseline[i]);
        // The range runs from half the smaller length to twice the larger. Pending 30 and baseline
        // 40 give 15 to 80; with both at 0 the floor and the minimum span give 1.0 to 1.1, and the
        // box shows 1.0.
        const double low = 0.5 * std::min(pendingMm, baselineMm);
        const double minimum = low > kLengthFloorMm ? low : kLengthFloorMm;
        const double maximum = std::max(2.0 * std::max(pendingMm, baselineMm), minimum + kMinimumSpanMm);
        p.lengths[i]->setRange(minimum, maximum);
        // The range is set first, or the old one could cut the new value. The box rounds to one
        // decimal, so 31.26 becomes 31.3, also when it is stored later.
        p.lengths[i]->setValue(std::clamp(pendingMm, minimum, maximum));
    }
    const double trim = controller_->headingTrimDeg(hand);
    // The slider holds whole degrees: 20.4 is rounded to 20 and clamped to 15, and a value that is
    // not finite becomes 0. Clamping comes before the cast because a huge double does not fit an
    // int.
    const double roundedTrim = std::isfinite(trim) ? std::round(trim) : 0.0;
    p.heading->setValue(static_cast<int>(std::clamp(roundedTrim, static_cast<double>(p.heading->minimum()),
                                                    static_cast<double>(p.heading->maximum()))));
    // An unchanged slider value emits no signal, so the readout is written here as well.
    p.headingReadout->setText(degreesText(p.heading->value()));
    lengthsGuard_ = false;
}

// Sends every length of the hand even if a single box changed, so values that were clamped or
// rounded on loading are stored along with the edit.
void RunPage::storePendingLengths(int hand) {
    if (controller_ == nullptr) return;
    BoneLengths lengths;
    for (int i = 0; i < kFingerCount * kSegmentsPerFinger; ++i) {
        const QDoubleSpinBox* box = fingerPanels_[hand].lengths[i];
        lengths.mm[i] = box != nullptr ? box->value() : 0.0;
    }
    controller_->setPendingBoneLengths(hand, lengths);
}

void RunPage::applyFingerLengths(int hand) {
    if (controller_ == nullptr) return;
    // Makes the applied lengths those on screen, even when no box was edited since the load. On
    // failure the boxes and the pending lengths are left as they are.
    storePendingLengths(hand);
    QString error;
    if (controller_->applyBoneLengths(hand, &error)) {
        appendCalibLog(QStringLiteral("%1骨长已保存并应用").arg(handName(hand)));
        return;
    }
    QMessageBox::warning(this, QStringLiteral("手指长度"),
                         error.isEmpty() ? QStringLiteral("应用失败") : error);
}

void RunPage::restoreFingerDefaults(int hand) {
    if (controller_ == nullptr) return;
    QString error;
    if (controller_->restoreDefaultCalibration(hand, &error)) {
        // Without the reload the boxes would keep the old lengths, and the next edit would store
        // all of them again over the defaults.
        loadFingerLengths(hand);
        appendCalibLog(QStringLiteral("%1已恢复为默认骨长和线圈参数").arg(handName(hand)));
        return;
    }
    QMessageBox::warning(this, QStringLiteral("手指长度"),
                         error.isEmpty() ? QStringLiteral("恢复失败") : error);
}

}  // namespace zeq
