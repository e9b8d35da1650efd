/*
 * Paints two hand panels side by side and answers tooltip requests with the nearest point.
 * Geometry is computed afresh from the widget size for each paint and each tooltip, and both take
 * point centres from the same method, so hits match what is drawn. A panel is built up in order:
 * frame and texts, a cached background layer, one cached sprite per point, then the summary. The
 * caches are filled from const paint methods.
 */
#include "tactile_canvas.h"

#include <QHelpEvent>
#include <QLinearGradient>
#include <QPainter>
#include <QToolTip>

#include <algorithm>
#include <cmath>

namespace tactile {

namespace {

constexpr int kPanelGap = 12;
// Three columns by five rows give one cell for each of the 15 regions.
constexpr int kZonedColumns = 3;
constexpr int kZonedRows = 5;
constexpr double kHitRadiusPx = 10;
constexpr int kHaloAlpha = 42;
constexpr double kHaloFactor = 2.6;

const QColor kBackground("#080e17");
const QColor kPanelPen("#263444");
const QColor kPanelBrush("#0c1420");
const QColor kTitle("#e5eff7");
const QColor kStatusLive("#48d9bb");
const QColor kStatusIdle("#94a7bd");
const QColor kDetail("#8b9db0");
const QColor kCellPen("#253747");
const QColor kCellBrush("#101d2b");
const QColor kCellName("#9cb2c5");
const QColor kOutline("#3d5363");
const QColor kWrist("#263d4a");
const QColor kSummary("#8da5ba");
const QColor kNotLive("#274e60");
const QColor kBelowThreshold(29, 102, 121);

QString handName(int hand) {
    return hand == 0 ? QStringLiteral("左手") : QStringLiteral("右手");
}

// Sizes are in pixels because the texts sit at fixed pixel offsets in the panel.
QFont sizedFont(const QFont& base, int pixelSize, QFont::Weight weight) {
    QFont f(base);
    f.setPixelSize(pixelSize);
    f.setWeight(weight);
    return f;
}

}  // namespace

// At 1280 × 800 a panel is 622 × 784, the inner area 606 × 654, the scale min(0.934, 1.289) =
// 0.934 and a cell 198 × 128.8. Members are initialised in declaration order, so panelW and panelH
// must be declared ahead of the values computed from them.
CanvasGeometry::CanvasGeometry(double width, double height)
    : panelW((width - 36) / 2),
      panelH(height - 16),
      innerW(panelW - 16),
      innerH(panelH - 130),
      scale(std::min(innerH / kLayoutHeight, innerW / kLayoutWidth)),
      cellW((panelW - 28) / kZonedColumns),
      cellH((panelH - 140) / kZonedRows) {}

QRectF CanvasGeometry::panel(int hand) const {
    return {12 + hand * (panelW + kPanelGap), 8, panelW, panelH};
}

QTransform CanvasGeometry::handTransform(int hand) const {
    // The layout is a left hand; the right one is mirrored by a negative x scale. The opposite
    // shift makes up for that: layout x 0 to 470 runs from left to right edge for hand 0 and from
    // right to left for hand 1, centred in the panel both times.
    const double shift = hand == 0 ? -kLayoutWidth / 2 : kLayoutWidth / 2;
    QTransform t;
    t.translate(panel(hand).x() + 8 + innerW / 2 + shift * scale,
                96 + innerH / 2 - kLayoutHeight / 2 * scale);
    t.scale(hand == 0 ? scale : -scale, scale);
    return t;
}

QPointF CanvasGeometry::cellOrigin(int hand, int region) const {
    return {panel(hand).x() + 14 + (region % kZonedColumns) * cellW,
            102 + (region / kZonedColumns) * cellH};
}

QPointF CanvasGeometry::centre(int hand, const TactilePoint& point, bool zoned) const {
    if (!zoned) {
        return handTransform(hand).map(QPointF(point.x, point.y));
    }
    const Region& r = kRegions[static_cast<std::size_t>(point.region)];
    const QPointF cell = cellOrigin(hand, point.region);
    // Each point sits in the middle of an equal slot, hence the 0.5. With a 198-wide cell and 7
    // columns a slot is 180 / 7 = 25.7, so column 0 lies 6 + 12.9 = 18.9 from the cell's left
    // edge. The 21 above the rows leaves room for the region name.
    return {cell.x() + 6 + (point.column + 0.5) * (cellW - 18) / r.columns,
            cell.y() + 21 + (point.row + 0.5) * (cellH - 34) / r.rows};
}

double CanvasGeometry::radius(const TactilePoint& point, bool zoned) const {
    if (!zoned) {
        const double a = point.region == kPalmRegion ? 2.2 : 2.0;
        return std::clamp(a * scale, 0.65, 2.3);
    }
    const Region& r = kRegions[static_cast<std::size_t>(point.region)];
    // The tighter of the row and column spacing decides. In a 622 × 784 panel the palm gets 0.3 ×
    // min(4.23, 9.6) = 1.27, and an eight-row finger part 0.3 × min(15.85, 27.4) = 4.76.
    return std::max(0.65, 0.3 * std::min((panelH - 150) / (kZonedRows * r.rows),
                                         (panelW - 46) / (kZonedColumns * r.columns)));
}

QColor pointColour(bool live, int value, int threshold) {
    if (!live) return kNotLive;
    // A value equal to the threshold is not a contact; paintPanel counts contacts by the same
    // rule.
    if (value <= threshold) return kBelowThreshold;
    // Hue falls from cyan at low values to red at 255: value 51 gives 0.51 × 0.8 = 0.408, a green.
    return QColor::fromHsvF(0.51f * (1.0f - value / 255.0f), 0.86f, 0.98f);
}

TactileCanvas::TactileCanvas(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("tactileCanvas"));
    setMinimumSize(450, 380);
    setMouseTracking(true);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

TactileCanvas::~TactileCanvas() = default;

bool TactileCanvas::event(QEvent* e) {
    if (e->type() != QEvent::ToolTip) {
        return QWidget::event(e);
    }
    auto* help = static_cast<QHelpEvent*>(e);
    const CanvasGeometry g(width(), height());
    const QPointF at = help->pos();
    // Squared distances avoid a root for each of the 2250 candidates. Starting at the squared hit
    // radius rules out points 10 pixels away or more, and the strict comparison below leaves a tie
    // with the point met first.
    double best = kHitRadiusPx * kHitRadiusPx;
    int bestHand = -1;
    const TactilePoint* bestPoint = nullptr;
    for (int hand = 0; hand < 2; ++hand) {
        for (const TactilePoint& p : pointLayout()) {
            const QPointF d = g.centre(hand, p, zoned) - at;
            const double distance2 = d.x() * d.x() + d.y() * d.y();
            if (distance2 < best) {
                best = distance2;
                bestHand = hand;
                // Points into the shared static layout, so it stays valid after the loop.
                bestPoint = &p;
            }
        }
    }
    if (bestPoint == nullptr) {
        // An empty text hides a tooltip left over from an earlier point.
        QToolTip::showText(help->globalPos(), QString());
        return true;
    }
    const HandDisplay& d = displays[static_cast<std::size_t>(bestHand)];
    const QString value = d.live ? QString::number(d.values[static_cast<std::size_t>(bestPoint->index)])
                                 : QStringLiteral("无实时数据");
    // Row, column and point are shown counting from one, while the arrays count from zero: index 0
    // appears as point 1.
    const QString text =
        QStringLiteral("%1 · %2\n行 %3 / 列 %4 · 点 %5\n原始值：%6")
            .arg(handName(bestHand),
                 QString::fromUtf8(kRegions[static_cast<std::size_t>(bestPoint->region)].name))
            .arg(bestPoint->row + 1)
            .arg(bestPoint->column + 1)
            .arg(bestPoint->index + 1)
            .arg(value);
    QToolTip::showText(help->globalPos(), text, this);
    return true;
}

void TactileCanvas::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(rect(), kBackground);
    const CanvasGeometry g(width(), height());
    for (int hand = 0; hand < 2; ++hand) {
        paintPanel(painter, g, hand);
    }
}

// The reference points into the sprite cache and holds until the next call, which may insert or
// clear; paintPanel draws each sprite before asking for another.
const QImage& TactileCanvas::pointSprite(QColor colour, double radius, bool halo,
                                        qreal pixelRatio) const {
    constexpr int kMaxSprites = 4096;  // sizes change with the widget: start over
    const quint64 radiusKey = static_cast<quint64>(std::lround(radius * pixelRatio * 1000)) & 0xFFFFFu;
    // Colour fills the upper 32 bits, the radius in thousandths of a device pixel takes bits 1 to
    // 20, and the halo flag is bit 0. Radius 1.87 at ratio 2 is stored as 3740.
    const quint64 key = quint64(colour.rgba()) << 32 | radiusKey << 1 | (halo ? 1u : 0u);
    auto found = sprites_.constFind(key);
    if (found != sprites_.constEnd()) return *found;
    if (sprites_.size() >= kMaxSprites) sprites_.clear();

    const double outer = halo ? kHaloFactor * radius : radius;
    // Odd pixel count: the disc's centre is the middle of the sprite's middle
    // pixel, which lands on the pixel holding the point's centre.
    const int side = 2 * static_cast<int>(std::ceil(outer * pixelRatio + 1)) + 1;
    // The extra pixel in the side leaves room for the smoothed edge: at ratio 1, radius 2 gives 2
    // × 3 + 1 = 7 pixels, and with its halo (5.2) 2 × 7 + 1 = 15.
    QImage sprite(side, side, QImage::Format_ARGB32_Premultiplied);
    sprite.fill(Qt::transparent);
    sprite.setDevicePixelRatio(pixelRatio);
    QPainter p(&sprite);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    // In logical units, since the painter applies the sprite's pixel ratio itself.
    const QPointF centre(side / pixelRatio / 2, side / pixelRatio / 2);
    // The halo goes first so that the solid disc covers its middle.
    if (halo) {
        QColor faint = colour;
        faint.setAlpha(kHaloAlpha);
        p.setBrush(faint);
        p.drawEllipse(centre, outer, outer);
    }
    p.setBrush(colour);
    p.drawEllipse(centre, radius, radius);
    // Painting has to end before the image is copied into the cache.
    p.end();
    return *sprites_.insert(key, sprite);
}

void TactileCanvas::drawBackground(QPainter& painter, const CanvasGeometry& g, int hand) const {
    const qreal pixelRatio = painter.device()->devicePixelRatioF();
    const QSize forSize(qRound(width() * pixelRatio), qRound(height() * pixelRatio));
    if (forSize != backgroundFor_ || zoned != backgroundZoned_) {
        backgroundFor_ = forSize;
        backgroundZoned_ = zoned;
        // Null layers mean not drawn yet; each hand's layer is then rebuilt at its next paint.
        backgrounds_ = {};
    }
    QImage& layer = backgrounds_[static_cast<std::size_t>(hand)];
    QPoint& at = backgroundAt_[static_cast<std::size_t>(hand)];
    if (layer.isNull()) {
        // Whole pixels around what is drawn, so the copy lands exactly where
        // direct drawing would.
        const QTransform toPanel = g.handTransform(hand);
        // Regions 0 and 14 are opposite corners of the cell grid, so the two origins plus one cell
        // size span all the boxes.
        const QRectF drawn =
            zoned ? QRectF(g.cellOrigin(hand, 0), g.cellOrigin(hand, kRegionCount - 1) +
                                                      QPointF(g.cellW - 6, g.cellH - 8))
                  : toPanel.mapRect(handSilhouette().boundingRect());
        const QRect bounds = drawn.adjusted(-3, -3, 3, 3).toAlignedRect();
        at = bounds.topLeft();
        layer = QImage(bounds.size() * pixelRatio, QImage::Format_ARGB32_Premultiplied);
        layer.setDevicePixelRatio(pixelRatio);
        layer.fill(Qt::transparent);
        QPainter p(&layer);
        p.setRenderHint(QPainter::Antialiasing);
        // Lets the code below draw in widget coordinates although the layer starts at its own top
        // left corner.
        p.translate(-at);
        if (zoned) {
            p.setFont(sizedFont(font(), 10, QFont::Normal));
            for (int region = 0; region < kRegionCount; ++region) {
                const QRectF box(g.cellOrigin(hand, region), QSizeF(g.cellW - 6, g.cellH - 8));
                p.setPen(kCellPen);
                p.setBrush(kCellBrush);
                p.drawRoundedRect(box, 5, 5);
                p.setPen(kCellName);
                p.drawText(box.adjusted(5, 3, -3, -3), Qt::AlignLeft | Qt::AlignTop,
                           QString::fromUtf8(kRegions[static_cast<std::size_t>(region)].name));
            }
        } else {
            // Combined with the translation above; replacing it would shift the hand out of the
            // layer. From here on, gradient points and pen widths are layout units, so a 1.8
            // outline at scale 0.934 is about 1.7 wide.
            p.setTransform(toPanel, true);
            QLinearGradient fill(QPointF(100, 0), QPointF(410, 680));
            fill.setColorAt(0, QColor("#182837"));
            fill.setColorAt(1, QColor("#101c29"));
            p.setBrush(fill);
            p.setPen(QPen(kOutline, 1.8, Qt::SolidLine));
            p.drawPath(handSilhouette());
            p.setPen(QPen(kWrist, 1.2));
            p.drawLine(kWristLineFrom, kWristLineTo);
        }
    }
    painter.drawImage(at, layer);
}

void TactileCanvas::paintPanel(QPainter& painter, const CanvasGeometry& g, int hand) const {
    const HandDisplay& d = displays[static_cast<std::size_t>(hand)];
    const QRectF panel = g.panel(hand);
    // Restored at the end, so the second panel derives its fonts from the same base as the first.
    const QFont base = painter.font();

    painter.setPen(kPanelPen);
    painter.setBrush(kPanelBrush);
    painter.drawRoundedRect(panel, 14, 14);

    painter.setFont(sizedFont(base, 19, QFont::Bold));
    painter.setPen(kTitle);
    painter.drawText(panel.adjusted(18, 12, -18, -12), Qt::AlignLeft | Qt::AlignTop, handName(hand));
    painter.setFont(sizedFont(base, 12, QFont::Normal));
    painter.setPen(d.live ? kStatusLive : kStatusIdle);
    painter.drawText(panel.adjusted(18, 15, -18, -15), Qt::AlignRight | Qt::AlignTop, d.status);
    painter.setPen(kDetail);
    painter.drawText(panel.adjusted(18, 43, -18, -43), Qt::AlignLeft | Qt::AlignTop, d.detail);

    drawBackground(painter, g, hand);

    const qreal pixelRatio = painter.device()->devicePixelRatioF();
    int peak = 0;
    int contacts = 0;
    for (const TactilePoint& p : pointLayout()) {
        // Without live data the stored values are ignored and each point reads as zero.
        const int v = d.live ? d.values[static_cast<std::size_t>(p.index)] : 0;
        peak = std::max(peak, v);
        const bool contact = v > threshold;
        contacts += contact ? 1 : 0;
        const QPointF c = g.centre(hand, p, zoned);
        const double r = g.radius(p, zoned);
        // The zoned view marks contact by colour alone.
        const bool halo = !zoned && contact;
        const QImage& sprite = pointSprite(pointColour(d.live, v, threshold), r, halo, pixelRatio);
        // Whole pixels keep the copy on the raster engine's fast path; the
        // point moves by less than half a pixel.
        const double middle = (sprite.width() / 2) / pixelRatio;
        // With ratio 1, a centre at x = 100.7 and a 7-pixel sprite, middle is 3 and the copy
        // starts at 97, so its middle pixel covers 100 to 101 and holds the centre.
        painter.drawImage(QPointF(std::floor(c.x() * pixelRatio) / pixelRatio - middle,
                                  std::floor(c.y() * pixelRatio) / pixelRatio - middle),
                          sprite);
    }

    painter.setFont(sizedFont(base, 11, QFont::Normal));
    painter.setPen(kSummary);
    const QString summary =
        d.live ? QStringLiteral("峰值 %1    接触 %2 / 1125    %3 帧/秒")
                     .arg(peak)
                     .arg(contacts)
                     .arg(d.fps, 0, 'f', 0)
               : QStringLiteral("1125 触点 · 15 区域 · 等待数据");
    // The rectangle ends 15 pixels above the panel's lower edge, which is where the bottom-aligned
    // text rests.
    painter.drawText(QRectF(panel.x() + 16, 8, panel.width() - 32, panel.height() - 15),
                     Qt::AlignBottom | Qt::AlignHCenter, summary);
    painter.setFont(base);
}

}  // namespace tactile
