/*
 * Draws a battery warning card in the middle of a transparent, frameless window laid over another
 * widget. The owner sets the warning and the area to cover; painting and mouse handling both
 * derive the card and its close button from the current size, so what is drawn and what can be
 * clicked agree. A left click on the button or beside the card calls onDismiss, and hiding the
 * window is left to that callback.
 */
#include <zeq/low_battery_overlay.h>

#include <QMouseEvent>
#include <QPainter>

namespace zeq {

LowBatteryOverlay::LowBatteryOverlay(QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint) {
    setObjectName(QStringLiteral("lowBatteryOverlay"));
    setAttribute(Qt::WA_TranslucentBackground, true);
    // Appears without taking the keyboard focus from the window the user is working in.
    setAttribute(Qt::WA_ShowWithoutActivating, true);
    setAttribute(Qt::WA_MouseTracking, false);
    setFocusPolicy(Qt::NoFocus);
}

void LowBatteryOverlay::setWarning(int kind, int percent) {
    const auto newKind = static_cast<std::uint8_t>(kind);
    // Repeated reports of the same warning stop here and cause no repaint.
    if (newKind == kind_ && percent == percent_) return;
    kind_ = newKind;
    percent_ = percent;
    update();
}

void LowBatteryOverlay::coverWidget(QWidget* target) {
    if (target == nullptr) return;
    // This is a window of its own, so its geometry is in screen coordinates and the target's
    // corner has to be mapped to them.
    setGeometry(QRect(target->mapToGlobal(QPoint(0, 0)), target->size()));
}

QRect LowBatteryOverlay::cardRect() const {
    return QRect((width() - kCardWidth) / 2, (height() - kCardHeight) / 2, kCardWidth, kCardHeight);
}

QRect LowBatteryOverlay::closeButtonRect() const {
    const QRect card = cardRect();
    // QRect includes both corner points, so 28 to 9 pixels from the right gives a width of 20, and
    // 8 to 27 from the top a height of 20.
    return QRect(QPoint(card.right() - 28, card.top() + 8), QPoint(card.right() - 9, card.top() + 27));
}

void LowBatteryOverlay::paintEvent(QPaintEvent*) {
    if (kind_ == 0) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    const QRect card = cardRect();

    painter.setPen(QPen(QColor(0x3E, 0x3E, 0x3E), 1));
    painter.setBrush(QColor(0x2B, 0x2B, 0x2B));
    // The half-pixel shift centres the one-pixel outline on whole pixels, which keeps it sharp
    // under antialiasing.
    painter.drawRoundedRect(QRectF(card.left() + 0.5, card.top() + 0.5, kCardWidth - 1, kCardHeight - 1), 18, 18);

    const QRect close = closeButtonRect();
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0xE2, 0x3B, 0x3B));
    painter.drawEllipse(close);
    QPen cross(Qt::white, 1.8);
    cross.setCapStyle(Qt::RoundCap);
    painter.setPen(cross);
    const QRect inner = close.adjusted(5, 5, -5, -5);
    painter.drawLine(inner.topLeft(), inner.bottomRight());
    painter.drawLine(inner.topRight(), inner.bottomLeft());
    painter.setBrush(Qt::NoBrush);

    QFont titleFont = font();
    titleFont.setPixelSize(18);
    titleFont.setWeight(QFont::Bold);
    painter.setFont(titleFont);
    painter.setPen(QColor(0xF2, 0xF2, 0xF2));
    // Kind 0 has returned above; any value other than 1 and 2 gets the text for both hands.
    const QString title = kind_ == 1   ? QStringLiteral("左手无线模块电量不足")
                          : kind_ == 2 ? QStringLiteral("右手无线模块电量不足")
                                       : QStringLiteral("双手无线模块电量不足");
    painter.drawText(QRect(QPoint(card.left() + 24, card.top() + 28), QPoint(card.right() - 24, card.bottom() - 64)),
                     Qt::AlignHCenter | Qt::AlignTop, title);

    QFont bodyFont = font();
    bodyFont.setPixelSize(13);
    bodyFont.setWeight(QFont::Normal);
    painter.setFont(bodyFont);
    painter.setPen(QColor(0xA8, 0xA8, 0xA8));
    painter.drawText(QRect(QPoint(card.left() + 24, card.top() + 64), QPoint(card.right() - 24, card.bottom() - 20)),
                     Qt::AlignHCenter | Qt::AlignTop,
                     QStringLiteral("剩余电量为 %1%，可能影响数据采集。\n建议充电后继续使用。").arg(percent_));
}

void LowBatteryOverlay::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    event->accept();
    const QPoint at = event->position().toPoint();
    // The button's whole square counts, including the corners outside the drawn circle. Clicks
    // elsewhere on the card are swallowed without effect.
    if (closeButtonRect().contains(at) || !cardRect().contains(at)) {
        if (onDismiss) onDismiss();
    }
}

}  // namespace zeq
