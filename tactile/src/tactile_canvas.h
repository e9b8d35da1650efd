#pragma once

// The widget that paints both hands' pressure maps side by side, as a hand
// drawing or as a matrix per region, with a tooltip per point. Private to
// the module; the module writes displays and threshold every tick.

#include <tactile/point_layout.h>

#include <QColor>
#include <QHash>
#include <QImage>
#include <QRectF>
#include <QTransform>
#include <QWidget>

#include <array>

class QPainter;

namespace tactile {

// Panel rectangles, the hand-view transforms and the zoned grid for one
// widget size: shared by painting and the tooltip hit test so both agree.
struct CanvasGeometry {
    CanvasGeometry(double width, double height);

    QRectF panel(int hand) const;
    // Layout units to pixels; the right hand is mirrored.
    QTransform handTransform(int hand) const;
    // Top-left corner of a region's box in the zoned view.
    QPointF cellOrigin(int hand, int region) const;
    QPointF centre(int hand, const TactilePoint& point, bool zoned) const;
    double radius(const TactilePoint& point, bool zoned) const;

    double panelW;
    double panelH;
    double innerW;
    double innerH;
    double scale;  // pixels per layout unit in the hand view
    double cellW;
    double cellH;
};

// Colour of a point: dim when the hand is not live, a quiet teal at or
// below the threshold, above it a hue from cyan (just over) to red (255).
QColor pointColour(bool live, int value, int threshold);

class TactileCanvas : public QWidget {
public:
    explicit TactileCanvas(QWidget* parent = nullptr);
    ~TactileCanvas() override;

    std::array<HandDisplay, 2> displays;
    int threshold = 5;
    bool zoned = false;

protected:
    bool event(QEvent* e) override;
    void paintEvent(QPaintEvent* e) override;

private:
    void paintPanel(QPainter& painter, const CanvasGeometry& g, int hand) const;
    // A point's disc (with its halo when asked) drawn once per colour and
    // radius and then copied: thousands of antialiased ellipses per paint
    // would otherwise cost the GUI thread tens of milliseconds.
    const QImage& pointSprite(QColor colour, double radius, bool halo, qreal pixelRatio) const;

    // The hand outline or the region boxes for the current size and view,
    // drawn once and then copied: filling the scaled outline with its
    // gradient alone costs more than all the points.
    void drawBackground(QPainter& painter, const CanvasGeometry& g, int hand) const;

    mutable QHash<quint64, QImage> sprites_;
    mutable std::array<QImage, 2> backgrounds_;
    mutable std::array<QPoint, 2> backgroundAt_;
    mutable QSize backgroundFor_;
    mutable bool backgroundZoned_ = false;
};

}  // namespace tactile
