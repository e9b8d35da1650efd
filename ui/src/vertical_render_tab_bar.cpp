/*
 * Draws tabs whose labels run downwards, one character per line. verticalTabLabel puts the line
 * breaks into a label and tabSizeHint counts them, so a text set without breaks gets the height of
 * a single line. paintEvent lets the style draw each tab's shape and then draws the text itself.
 */
#include <zeq/vertical_render_tab_bar.h>

#include <QPainter>
#include <QStyleOptionTab>
#include <QStylePainter>
#include <QWheelEvent>

#include <algorithm>

namespace zeq {

namespace {
// Room around the text inside a tab, in pixels.
constexpr int kTabWidthPadding = 9;
constexpr int kTabMinWidth = 23;
constexpr int kTabHeightPadding = 18;
constexpr int kTabMinHeight = 96;
constexpr int kTextInsetX = 2;
constexpr int kTextInsetY = 7;
const QColor kSelectedText(Qt::white);
const QColor kOtherText(0xD4, 0xD8, 0xDC);
}  // namespace

QString verticalTabLabel(const QString& label) {
    QStringList lines;
    for (const QChar c : label) {
        if (!c.isSpace()) lines << QString(c);
    }
    return lines.join(QLatin1Char('\n'));
}

VerticalRenderTabBar::~VerticalRenderTabBar() = default;

// An ignored wheel event passes on to the parent widget; the inherited handler would step through
// the tabs.
void VerticalRenderTabBar::wheelEvent(QWheelEvent* event) { event->ignore(); }

QSize VerticalRenderTabBar::tabSizeHint(int index) const {
    const QFontMetrics metrics = fontMetrics();
    // The widest glyphs a label of this bar uses.
    const int glyph = std::max(metrics.horizontalAdvance(QStringLiteral("模")),
                               metrics.horizontalAdvance(QStringLiteral("轨")));
    const int width = std::max(glyph + kTabWidthPadding, kTabMinWidth);
    // Breaks plus one: a label of three characters has 2 breaks, so 3 lines. At a line spacing of
    // 20 that makes 78 pixels, raised to the minimum of 96.
    const int lines = static_cast<int>(tabText(index).count(QLatin1Char('\n'))) + 1;
    const int height = std::max(lines * metrics.lineSpacing() + kTabHeightPadding, kTabMinHeight);
    return {width, height};
}

void VerticalRenderTabBar::paintEvent(QPaintEvent*) {
    QStylePainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    for (int i = 0; i < count(); ++i) {
        QStyleOptionTab option;
        initStyleOption(&option, i);
        // The style must draw the shape without the text. The clear() is needed because a
        // moved-from string has no promised content.
        const QString text = std::move(option.text);
        option.text.clear();
        painter.drawControl(QStyle::CE_TabBarTabShape, option);
        painter.setPen(i == currentIndex() ? kSelectedText : kOtherText);
        const QRect textRect =
            option.rect.adjusted(kTextInsetX, kTextInsetY, -kTextInsetX, -kTextInsetY);
        painter.drawText(textRect, Qt::AlignCenter, text);
    }
}

}  // namespace zeq
