#include <zeq/status_display_panel.h>

#include <QLabel>
#include <QVBoxLayout>

namespace zeq {

StatusDisplayPanel::StatusDisplayPanel(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    summary_ = new QLabel(this);
    summary_->setObjectName(QStringLiteral("statusPanelSummary"));
    summary_->setWordWrap(true);
    layout->addWidget(summary_);
    layout->addStretch(1);
    refreshNow();
}

void StatusDisplayPanel::updateFrame(const HandFrameSnapshot& snap) {
    const int hand = snap.hand == 0 ? 0 : 1;
    haveFrame_[hand] = true;
    battery_[hand] = snap.batteryPercent;
}

void StatusDisplayPanel::setCurrentHand(int hand) {
    currentHand_ = hand == 0 ? 0 : 1;
    refreshNow();
}

void StatusDisplayPanel::setPureMagMode(bool on) { pureMag_ = on; }

void StatusDisplayPanel::setCoilRootPose(int hand, bool valid, const float* position, const float*) {
    if (hand != 0 && hand != 1) return;
    rootValid_[hand] = valid && position != nullptr;
    for (int i = 0; i < 3; ++i) rootPosition_[hand][i] = rootValid_[hand] ? position[i] : 0.0f;
}

void StatusDisplayPanel::clear() {
    haveFrame_[0] = haveFrame_[1] = false;
    refreshNow();
}

void StatusDisplayPanel::refreshNow() {
    const int h = currentHand_;
    summary_->setText(QStringLiteral("hand=%1 frame=%2 battery=%3 pureMag=%4 root=%5")
                          .arg(h)
                          .arg(haveFrame_[h])
                          .arg(battery_[h])
                          .arg(pureMag_)
                          .arg(rootValid_[h]));
}

void StatusDisplayPanel::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    refreshNow();
}

}  // namespace zeq
