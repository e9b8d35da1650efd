#include <zeq/wireless_battery_bar.h>

#include <QPainter>

namespace zeq {

WirelessBatteryBar::WirelessBatteryBar(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("wirelessBatteryBar"));
}

void WirelessBatteryBar::setLevels(bool leftShown, int leftPercent, bool rightShown, int rightPercent) {
    if (leftShown == leftShown_ && leftPercent == leftPercent_ && rightShown == rightShown_ &&
        rightPercent == rightPercent_) {
        return;
    }
    leftShown_ = leftShown;
    leftPercent_ = leftPercent;
    rightShown_ = rightShown;
    rightPercent_ = rightPercent;
    update();
}

QSize WirelessBatteryBar::sizeHint() const { return {160, 24}; }

void WirelessBatteryBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(QColor(0xD4, 0xD4, 0xD4));
    QStringList parts;
    if (leftShown_) parts << QStringLiteral("L %1%").arg(leftPercent_);
    if (rightShown_) parts << QStringLiteral("R %1%").arg(rightPercent_);
    painter.drawText(rect(), Qt::AlignVCenter | Qt::AlignLeft, parts.join(QStringLiteral("  ")));
}

}  // namespace zeq
