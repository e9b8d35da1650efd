#include <zeq/low_battery_overlay.h>

#include <QMouseEvent>
#include <QPainter>

namespace zeq {

LowBatteryOverlay::LowBatteryOverlay(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("lowBatteryOverlay"));
}

void LowBatteryOverlay::setWarning(int kind, int percent) {
    if (kind == kind_ && percent == percent_) return;
    kind_ = kind;
    percent_ = percent;
    update();
}

void LowBatteryOverlay::coverWidget(QWidget* target) {
    if (target == nullptr) return;
    setGeometry(QRect(target->mapToGlobal(QPoint(0, 0)), target->size()));
}

void LowBatteryOverlay::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), QColor(0, 0, 0, 160));
    painter.setPen(Qt::white);
    painter.drawText(rect(), Qt::AlignCenter, QStringLiteral("%1%").arg(percent_));
}

void LowBatteryOverlay::mousePressEvent(QMouseEvent* event) {
    event->accept();
    if (onDismiss) onDismiss();
}

}  // namespace zeq
