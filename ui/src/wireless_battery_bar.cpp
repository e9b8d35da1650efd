/*
 * Paints a caption and two battery pills, one for each hand, at fixed pixel positions. setLevels
 * stores the values and asks for a repaint only when one of them differs; paintEvent then hands
 * each side's pair to paintPill. A new level therefore shows at the next repaint, not during the
 * call.
 */
#include <zeq/wireless_battery_bar.h>

#include <QPainter>

#include <algorithm>

namespace zeq {

namespace {

constexpr int kLowPercent = 20;

// Both corners belong to the rectangle, so 92 to 239 is 148 pixels wide, not 147.
QRect inclusiveRect(int left, int top, int right, int bottom) {
    return QRect(QPoint(left, top), QPoint(right, bottom));
}

void paintPill(QPainter& painter, const QRect& area, const QString& label, bool shown, int percent) {
    const int l = area.left();
    const int t = area.top();
    const int r = area.right();
    const int b = area.bottom();
    const int cy = (t + b) / 2;
    // A level that is not shown is grey whatever its percentage. Of the shown ones, 20 is still
    // red and 21 is green.
    const QColor state = !shown                ? QColor(0x8A, 0x8A, 0x8A)
                         : percent <= kLowPercent ? QColor(0xFF, 0x50, 0x50)
                                                  : QColor(0x22, 0xC5, 0x5E);

    painter.setPen(QPen(QColor(0x3A, 0x3A, 0x3A), 1));
    painter.setBrush(QColor(0x1C, 0x1C, 0x1C));
    painter.drawRoundedRect(QRectF(l + 0.5, t + 0.5, r - l, b - t), 14, 14);

    painter.setPen(Qt::NoPen);
    painter.setBrush(state);
    painter.drawEllipse(QPointF(l + 12, cy), 4.5, 4.5);

    QFont labelFont = painter.font();
    labelFont.setPixelSize(12);
    labelFont.setWeight(QFont::Bold);
    painter.setFont(labelFont);
    painter.setPen(QColor(0xD4, 0xD4, 0xD4));
    painter.drawText(inclusiveRect(l + 20, t, l + 55, b), Qt::AlignLeft | Qt::AlignVCenter, label);

    // Room kept free for the percentage. In the left pill, whose right edge is 239, the track
    // starts at 161; with no level shown it moves right to 197.
    const int m = shown ? 36 : 0;
    const QRectF track(r - m - 42, cy - 5, 32, 10);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0x3A, 0x3A, 0x3A));
    painter.drawRoundedRect(track, 5, 5);
    if (shown && percent > 0) {
        painter.setBrush(state);
        // 29.6 is the track's width of 32 less a margin of 1.2 on both sides. 50% fills 14.8
        // pixels; 3% would fill 0.888 and is raised to 2 so that it stays visible.
        const qreal fill = std::max(2.0, percent / 100.0 * 29.6);
        painter.drawRoundedRect(QRectF(track.left() + 1.2, track.top() + 1.2, fill, 7.6), 4, 4);
    }
    if (shown) {
        painter.setPen(state);
        painter.drawText(inclusiveRect(r - m - 8, t, r - 9, b), Qt::AlignRight | Qt::AlignVCenter,
                         QStringLiteral("%1%").arg(percent));
    }
    painter.setBrush(Qt::NoBrush);
}

}  // namespace

WirelessBatteryBar::WirelessBatteryBar(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("wirelessBatteryBar"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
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

// The right pill ends at pixel column 397, hence a width of 398; the two must change together.
QSize WirelessBatteryBar::sizeHint() const { return {398, 32}; }

QSize WirelessBatteryBar::minimumSizeHint() const { return sizeHint(); }

void WirelessBatteryBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    const int h = height();
    QFont captionFont = font();
    captionFont.setPixelSize(13);
    captionFont.setWeight(QFont::Normal);
    painter.setFont(captionFont);
    painter.setPen(QColor(0x9A, 0xA0, 0xA6));
    painter.drawText(inclusiveRect(0, 0, 83, h - 1), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("无线模块电量"));
    // Centres the 28-pixel pills: at the hinted height of 32 they cover rows 2 to 29.
    const int e = (h - 28) / 2;
    paintPill(painter, inclusiveRect(92, e, 239, e + 27), QStringLiteral("左手"), leftShown_, leftPercent_);
    paintPill(painter, inclusiveRect(250, e, 397, e + 27), QStringLiteral("右手"), rightShown_, rightPercent_);
}

}  // namespace zeq
