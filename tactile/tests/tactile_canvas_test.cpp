/*
 * Checks the colour rule, the geometry and the painting and tooltips of the tactile canvas without
 * any serial port. The tests write values straight into the canvas's public displays, render it to
 * an image and ask CanvasGeometry where a point lies, then compare the pixel there with a colour
 * worked out in this file. Tooltips are asked for by sending the help event directly to the
 * widget.
 */
#include "tactile_canvas.h"
#include "tactile_test_support.h"

#include <QHelpEvent>
#include <QImage>
#include <QToolTip>

#include <gtest/gtest.h>

namespace {

using tactile::CanvasGeometry;
using tactile::HandDisplay;
using tactile::pointLayout;
using tactile::TactileCanvas;

// The expected colour of a contact: the hue falls in a straight line from 0.51 towards 0, which is
// red, at 255. A value of 200 gives 0.51 * 55 / 255 = 0.11.
QColor hsvRule(int v) {
    return QColor::fromHsvF(0.51f * (1.0f - v / 255.0f), 0.86f, 0.98f);
}

// The largest difference in a single channel, so a tolerance of 8 bounds red, green and blue
// separately.
int colourDistance(QColor a, QColor b) {
    return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()),
                     std::abs(a.blue() - b.blue())});
}

TEST(PointColour, ThresholdAndLiveRules) {
    struct Case {
        bool live;
        int value;
        int threshold;
        QColor expected;
    };
    // The threshold itself is not yet contact: at threshold 5, a value of 5 keeps the resting
    // colour and 6 takes the scale. A hand that is not live is dim even at 200.
    const Case cases[] = {
        {false, 200, 5, QColor("#274e60")}, {true, 5, 5, QColor(29, 102, 121)},
        {true, 0, 0, QColor(29, 102, 121)}, {true, 6, 5, hsvRule(6)},
        {true, 255, 254, hsvRule(255)},     {true, 1, 0, hsvRule(1)},
        {true, 254, 254, QColor(29, 102, 121)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tactile::pointColour(c.live, c.value, c.threshold), c.expected)
            << c.live << " " << c.value << " " << c.threshold;
    }
    EXPECT_EQ(hsvRule(255).red(), 250);  // red at full scale
}

TEST(CanvasGeometry, RightPanelMirrorsTheLeft) {
    const CanvasGeometry g(1280, 800);
    // The samples include both ends of the layout, index 0 and index 1124.
    for (std::size_t k : {0u, 300u, 700u, 1124u}) {
        const tactile::TactilePoint& p = pointLayout()[k];
        const double leftCentreLine = g.panel(0).center().x();
        const double rightCentreLine = g.panel(1).center().x();
        const QPointF l = g.centre(0, p, false);
        const QPointF r = g.centre(1, p, false);
        // Mirrored means equal distance on opposite sides: a point 40 left of the left panel's
        // centre line lies 40 right of the other's.
        EXPECT_NEAR(l.x() - leftCentreLine, rightCentreLine - r.x(), 1e-9);
        EXPECT_NEAR(l.y(), r.y(), 1e-9);
        // The zoned view is not mirrored. The same point is only shifted, by one panel width plus
        // 12.
        EXPECT_NEAR(g.centre(1, p, true).x() - g.centre(0, p, true).x(), g.panelW + 12, 1e-9);
    }
}

class CanvasPaint : public ::testing::Test {
protected:
    void SetUp() override {
        canvas.resize(1280, 800);
        for (HandDisplay& d : canvas.displays) {
            d.live = true;
            d.status = QStringLiteral("实时数据");
        }
    }
    QColor pixelAt(const QImage& image, QPointF at) const {
        // Widget coordinates are used as image pixels, which holds at a device pixel ratio of 1.
        return image.pixelColor(static_cast<int>(at.x()), static_cast<int>(at.y()));
    }
    // grab() renders the widget even though it has not been shown.
    QImage paint() { return canvas.grab().toImage(); }
    QApplication* app = tactiletest::app();  // before any widget
    TactileCanvas canvas;
};

TEST_F(CanvasPaint, PointsTakeTheColourOfTheirValueInBothViews) {
    // Isolated points, so no neighbour's halo reaches them.
    const std::size_t pressed[] = {3, 413, 600, 1124};
    const int values[] = {6, 90, 200, 255};
    for (std::size_t i = 0; i < 4; ++i) {
        canvas.displays[0].values[pressed[i]] = static_cast<std::uint8_t>(values[i]);
        canvas.displays[1].values[pressed[i]] = static_cast<std::uint8_t>(values[i]);
    }
    canvas.displays[0].values[800] = 5;  // at the threshold: no contact
    for (bool zoned : {true, false}) {
        canvas.zoned = zoned;
        const QImage image = paint();
        const CanvasGeometry g(canvas.width(), canvas.height());
        // Antialiased discs of ~2 px in the hand view blend a little.
        const int tolerance = zoned ? 1 : 8;
        for (int hand = 0; hand < 2; ++hand) {
            for (std::size_t i = 0; i < 4; ++i) {
                const QPointF c = g.centre(hand, pointLayout()[pressed[i]], zoned);
                EXPECT_LE(colourDistance(pixelAt(image, c), hsvRule(values[i])), tolerance)
                    << "zoned " << zoned << " hand " << hand << " value " << values[i];
            }
            const QPointF quiet = g.centre(hand, pointLayout()[800], zoned);
            EXPECT_LE(colourDistance(pixelAt(image, quiet), QColor(29, 102, 121)), tolerance);
        }
    }
}

TEST_F(CanvasPaint, NotLiveIsDimWhateverTheValues) {
    canvas.displays[0].live = false;
    canvas.displays[0].values.fill(200);
    canvas.zoned = true;
    const QImage image = paint();
    const CanvasGeometry g(canvas.width(), canvas.height());
    // Compared exactly: had the live flag been ignored, 200 would have given a contact colour.
    EXPECT_EQ(pixelAt(image, g.centre(0, pointLayout()[600], true)), QColor("#274e60"));
}

class CanvasTooltip : public CanvasPaint {
protected:
    QString tooltipAt(QPointF at) {
        const QPoint local = at.toPoint();
        QHelpEvent help(QEvent::ToolTip, local, canvas.mapToGlobal(local));
        EXPECT_TRUE(QCoreApplication::sendEvent(&canvas, &help));
        // A hidden tip fades out after a moment.
        tactiletest::waitFor([] { return !QToolTip::isVisible() || !QToolTip::text().isEmpty(); });
        // An empty result means that no tip is showing.
        return QToolTip::isVisible() ? QToolTip::text() : QString();
    }
};

TEST_F(CanvasTooltip, NamesThePointAndItsValue) {
    canvas.show();
    // The tip counts from one, so index 1124 reads as point 1125 and index 0 as row 1, column 1.
    canvas.displays[0].values[1124] = 250;
    canvas.displays[1].live = false;
    for (bool zoned : {false, true}) {
        canvas.zoned = zoned;
        const CanvasGeometry g(canvas.width(), canvas.height());
        EXPECT_EQ(tooltipAt(g.centre(0, pointLayout()[1124], zoned)),
                  QStringLiteral("左手 · 掌心\n行 30 / 列 20 · 点 1125\n原始值：250"));
        EXPECT_EQ(tooltipAt(g.centre(1, pointLayout()[0], zoned)),
                  QStringLiteral("右手 · 拇指上部\n行 1 / 列 1 · 点 1\n原始值：无实时数据"));
        // Far from every point: nothing, and the open tip goes away.
        tooltipAt(QPointF(3, 3));
        // Qt hides a tip with a delay, so its absence has to be waited for.
        EXPECT_TRUE(tactiletest::waitFor([] { return !QToolTip::isVisible(); }));
    }
}

}  // namespace
