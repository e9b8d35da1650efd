// The flat overlay over the 3-D scene: each box is painted with QPainter
// into an image at the screen's pixel ratio, uploaded into its own texture
// and drawn as one alpha-blended quad. Text is rasterised only when it
// changes; a paint only draws the quads.

#include <zeq/hand_gl_window.h>

#include <QFontMetrics>
#include <QOpenGLBuffer>
#include <QOpenGLFunctions_3_3_Core>
#include <QOpenGLShaderProgram>
#include <QOpenGLVertexArrayObject>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace zeq {

namespace {

// Positions arrive already in clip space, so no matrix is applied. Locations 0 and 1 must stay in
// step with the attribute pointers set in initOverlayGl.
const char* const kOverlayVertex = R"(#version 330 core
layout(location = 0) in vec2 a_pos;
layout(location = 1) in vec2 a_uv;
out vec2 v_uv;
void main() {
    v_uv = a_uv;
    gl_Position = vec4(a_pos, 0.0, 1.0);
}
)";

// The texel goes out unchanged, with its alpha not multiplied into the colour. The blend function
// in drawOverlay relies on that.
const char* const kOverlayFragment = R"(#version 330 core
in vec2 v_uv;
uniform sampler2D u_tex;
out vec4 fragColor;
void main() { fragColor = texture(u_tex, v_uv); }
)";

// Two triangles of six vertices, each with x, y, u and v: 24 floats, or 96 bytes where a float
// takes 4. It must match quad[24] in drawBox, which overwrites the whole buffer.
constexpr int kQuadBytes = 6 * 4 * static_cast<int>(sizeof(float));
// Marks a box as absent: drawBox skips a rectangle whose right is less than its left, and
// rebuildTimingBox uses the same test to see whether the axis legend takes up room.
const QRect kInvalidRect(0, 0, 0, 0);  // left 0, top 0, right -1, bottom -1

// The label is a UTF-8 pointer that is not owned, so it must outlive the entry. The tables in
// rebuildOverlay point at string literals.
struct LegendItem {
    const char* label;
    QColor colour;
};

// The rate line and the timing box both measure and paint with this one font, so the measured
// rectangle fits the painted text.
QFont boxFont() {
    QFont f(QStringLiteral("Consolas"), 11);
    f.setWeight(QFont::Weight(600));
    return f;
}

// Takes a size in logical pixels and allocates size times dpr, rounded and at least 1 in each
// direction: 32 by 32 at a ratio of 1.5 becomes 48 by 48. Because the ratio is stored in the
// image, a painter opened on it works in logical units.
QImage blankImage(const QSize& size, qreal dpr) {
    QImage image(std::max(1, static_cast<int>(std::lround(size.width() * dpr))),
                 std::max(1, static_cast<int>(std::lround(size.height() * dpr))), QImage::Format_RGBA8888);
    image.setDevicePixelRatio(dpr);
    image.fill(Qt::transparent);
    return image;
}

// A rounded box with centred text (the rate line and the timing box).
QImage boxImage(const QRect& rect, qreal dpr, const QFont& font, const QString& text) {
    QImage image = blankImage(rect.size(), dpr);
    QPainter p(&image);
    p.setRenderHint(QPainter::TextAntialiasing, true);
    const QRectF whole(0, 0, rect.width(), rect.height());
    p.setPen(QColor(125, 255, 168, 115));
    p.setBrush(QColor(12, 18, 28, 210));
    p.drawRoundedRect(whole, 4, 4);
    p.setPen(QColor(125, 255, 168));
    p.setFont(font);
    p.drawText(whole, Qt::AlignCenter, text);
    return image;
}

// Works in two passes, one to measure and one to paint. The measuring pass starts x 8 further
// right than the painting pass (16 against 8, or titleAdvance + 25 against + 17), and that becomes
// the right margin. Two labels of advance 20 without a title measure to a width of 89, while the
// second text spans 61 to 81, leaving 8. The spacing numbers in both loops must change together.
void buildLegend(QImage& image, QRect& rect, int top, const QString& title, const LegendItem* items, int count,
                 qreal dpr) {
    const QFont font(QStringLiteral("Sans Serif"), 11);
    const QFontMetrics fm(font);
    const int titleAdvance = title.isEmpty() ? 0 : fm.horizontalAdvance(title);
    int x = title.isEmpty() ? 16 : titleAdvance + 25;
    int end = x;
    for (int i = 0; i < count; ++i) {
        end = x + fm.horizontalAdvance(QString::fromUtf8(items[i].label)) + 12;
        x = end + 9;
    }
    const int height = fm.height() + 10;
    // The left edge is 10 and the top comes from the caller. Painting uses coordinates local to
    // the image, so a caller may move the rectangle afterwards without repainting.
    rect = QRect(10, top, end, height);
    image = blankImage(rect.size(), dpr);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setRenderHint(QPainter::TextAntialiasing, true);
    p.setFont(font);
    p.setPen(QColor(170, 190, 215, 80));
    p.setBrush(QColor(12, 18, 28, 210));
    p.drawRoundedRect(QRectF(0, 0, rect.width(), rect.height()), 4, 4);
    const int cy = height / 2;
    x = 8;
    if (!title.isEmpty()) {
        p.setPen(QColor(158, 172, 189));
        p.drawText(QRect(8, 0, titleAdvance + 2, height), Qt::AlignLeft | Qt::AlignVCenter, title);
        x = titleAdvance + 17;
    }
    for (int i = 0; i < count; ++i) {
        const QString label = QString::fromUtf8(items[i].label);
        const int advance = fm.horizontalAdvance(label);
        p.setPen(Qt::NoPen);
        p.setBrush(items[i].colour);
        // The dot is 8 wide and the text starts 12 after its left edge, which leaves a gap of 4.
        // Starting at cy - 4 centres the dot on the same line as the text.
        p.drawEllipse(QRect(x, cy - 4, 8, 8));
        p.setPen(QColor(216, 224, 234));
        p.setBrush(Qt::NoBrush);
        p.drawText(QRect(x + 12, 0, advance + 2, height), Qt::AlignLeft | Qt::AlignVCenter, label);
        x += 12 + advance + 9;
    }
}

// A circular arrow, the usual "reset view" sign.
QImage resetIcon(qreal dpr, bool hover, bool pressed) {
    constexpr double kSize = 32.0;
    QImage image = blankImage(QSize(32, 32), dpr);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing, true);
    const double s = kSize;
    const QPointF c(s / 2.0, s / 2.0);
    QColor stroke(186, 194, 204);
    if (hover) {
        p.setPen(Qt::NoPen);
        p.setBrush(pressed ? QColor(255, 255, 255, 46) : QColor(255, 255, 255, 28));
        p.drawEllipse(QRectF(1.5, 1.5, kSize - 3.0, kSize - 3.0));
        stroke = QColor(236, 240, 245);
        // Shrinks the arrow to 92 percent about the icon's centre by moving the centre to the
        // origin, scaling and moving back. The round background is painted before this and keeps
        // its size. A press shows only while hover is also set.
        if (pressed) {
            p.translate(c);
            p.scale(0.92, 0.92);
            p.translate(-c);
        }
    }
    const double r = 0.26 * s;
    QPen pen(stroke, 0.072 * s, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    const QRectF circle(c.x() - r, c.y() - r, 2 * r, 2 * r);
    QPainterPath arc;
    arc.arcMoveTo(circle, 48.0);
    // A negative sweep runs clockwise in Qt. From 48 degrees, 250 clockwise ends at -202, the same
    // as 158, so the gap of 110 degrees lies across the top.
    arc.arcTo(circle, 48.0, -250.0);
    p.drawPath(arc);
    const double a = 48.0 * M_PI / 180.0;
    const double ca = std::cos(a), sa = std::sin(a);
    // P is the point where the arc starts. The sine is subtracted because image y grows downwards
    // while Qt's angles run counter-clockwise.
    const QPointF P(c.x() + r * ca, c.y() - r * sa);
    const double L = 0.62 * r;
    // (-ca, sa) points from P to the centre and (sa, ca) is the clockwise tangent. One stroke of
    // the head therefore runs inwards to A, and the other runs back into the gap to B, both
    // meeting at P.
    const QPointF A = P + 0.42 * L * QPointF(-ca, sa) - 0.08 * L * QPointF(sa, ca);
    const QPointF B = P + 0.08 * L * QPointF(ca, -sa) - L * QPointF(sa, ca);
    const QPointF head[3] = {A, P, B};
    p.drawPolyline(head, 3);
    return image;
}

}  // namespace

// Needs a current GL context. Every failure return comes before the textures are generated, so
// there are none to delete then. overlayGlReady_, which the drawing and release methods test, is
// not set here.
bool HandGlWindow::initOverlayGl() {
    gl_ = std::make_unique<QOpenGLFunctions_3_3_Core>();
    if (!gl_->initializeOpenGLFunctions()) return false;
    overlayProgram_ = std::make_unique<QOpenGLShaderProgram>();
    if (!overlayProgram_->addShaderFromSourceCode(QOpenGLShader::Vertex, kOverlayVertex) ||
        !overlayProgram_->addShaderFromSourceCode(QOpenGLShader::Fragment, kOverlayFragment) ||
        !overlayProgram_->link()) {
        overlayProgram_.reset();
        return false;
    }
    texUniform_ = overlayProgram_->uniformLocation("u_tex");
    overlayVao_ = std::make_unique<QOpenGLVertexArrayObject>();
    overlayVbo_ = std::make_unique<QOpenGLBuffer>(QOpenGLBuffer::VertexBuffer);
    if (!overlayVao_->create() || !overlayVbo_->create()) {
        overlayVbo_.reset();
        overlayVao_.reset();
        overlayProgram_.reset();
        return false;
    }
    overlayVao_->bind();
    overlayVbo_->bind();
    overlayVbo_->setUsagePattern(QOpenGLBuffer::DynamicDraw);
    overlayVbo_->allocate(kQuadBytes);
    gl_->glEnableVertexAttribArray(0);
    // The stride of 16 bytes is four floats, with the position at offset 0 and the texture
    // coordinate at 8. The buffer must be bound at this call because the vertex array records it,
    // which is why drawBox can draw with the vertex array alone.
    gl_->glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 16, nullptr);
    gl_->glEnableVertexAttribArray(1);
    gl_->glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 16, reinterpret_cast<const void*>(8));
    overlayVbo_->release();
    overlayVao_->release();
    gl_->glGenTextures(OverlayBoxCount, textures_);
    for (unsigned t : textures_) {
        gl_->glBindTexture(GL_TEXTURE_2D, t);
        // Only mipmap level 0 is ever uploaded. GL's default minifying filter expects mipmaps and
        // would leave the texture incomplete, so a plain linear filter is set.
        gl_->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        gl_->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        gl_->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        gl_->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    }
    gl_->glBindTexture(GL_TEXTURE_2D, 0);
    return true;
}

// Needs the context that owns these objects to be current. Zeroed texture names and the cleared
// flag turn a second call into a no-op.
void HandGlWindow::releaseOverlayGl() {
    if (!overlayGlReady_) return;
    for (unsigned& t : textures_) {
        if (t != 0) gl_->glDeleteTextures(1, &t);
        t = 0;
    }
    overlayVbo_->destroy();
    overlayVao_->destroy();
    overlayProgram_->removeAllShaders();
    overlayGlReady_ = false;
}

void HandGlWindow::drawOverlay() {
    if (!overlayGlReady_) return;
    // A full rebuild ends in rebuildTimingBox and clears both flags, so the timing branch is
    // needed only when nothing else changed. It then repaints and uploads a single texture.
    if (overlayDirty_) {
        rebuildOverlay();
        uploadOverlay();
    } else if (timingDirty_) {
        rebuildTimingBox();
        uploadImage(TimingBox);
        gl_->glBindTexture(GL_TEXTURE_2D, 0);
    }
    // The quads lie at depth 0 and must not be hidden by the scene. Depth testing is still off on
    // return, so code that draws the scene has to enable it itself.
    gl_->glDisable(GL_DEPTH_TEST);
    gl_->glEnable(GL_BLEND);
    gl_->glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    overlayProgram_->bind();
    for (OverlayBox box : {FpsBox, ResetButton, Hint, AxisLegend, TimingBox, FingerLegend}) drawBox(box);
    overlayProgram_->release();
    gl_->glBindTexture(GL_TEXTURE_2D, 0);
    gl_->glDisable(GL_BLEND);
}

// Expects drawOverlay to have bound the program, since setUniformValue acts on the bound one. All
// boxes share one vertex buffer, so each quad is written just before its own draw call.
void HandGlWindow::drawBox(OverlayBox box) {
    const QRect& r = rects_[box];
    if (textures_[box] == 0 || r.right() < r.left() || r.bottom() < r.top()) return;
    if (box != FpsBox && images_[box].isNull()) return;
    const QSize size = logicalSize();
    const float W = static_cast<float>(size.width()), H = static_cast<float>(size.height());
    // Maps logical pixels to clip space. QRect's right and bottom are the last pixel inside, hence
    // the + 1. In a window 800 wide, a box at left 10 and 100 wide has right 109 and spans -0.975
    // to -0.725. Vertically the sign flips, so pixel row 0 lands at +1.
    const float x0 = 2.0f * r.left() / W - 1.0f, x1 = 2.0f * (r.right() + 1) / W - 1.0f;
    const float y0 = 1.0f - 2.0f * r.top() / H, y1 = 1.0f - 2.0f * (r.bottom() + 1) / H;
    // The first uploaded row is the top of the image and sits at v = 0, so the lower edge y1 takes
    // v = 1. Swapping them would turn the text upside down.
    const float quad[24] = {x0, y1, 0, 1, x1, y1, 1, 1, x1, y0, 1, 0,
                            x0, y1, 0, 1, x1, y0, 1, 0, x0, y0, 0, 0};
    overlayVbo_->bind();
    overlayVbo_->write(0, quad, kQuadBytes);
    overlayVbo_->release();
    gl_->glActiveTexture(GL_TEXTURE0);
    gl_->glBindTexture(GL_TEXTURE_2D, textures_[box]);
    overlayProgram_->setUniformValue(texUniform_, 0);
    overlayVao_->bind();
    gl_->glDrawArrays(GL_TRIANGLES, 0, 6);
    overlayVao_->release();
}

// The order matters: the axis legend hangs below the rate box and the timing box below either of
// them, so rectangles are settled from top to bottom and rebuildTimingBox comes last.
void HandGlWindow::rebuildOverlay() {
    const qreal dpr = devicePixelRatio();
    const QSize size = logicalSize();
    const int W = size.width(), H = size.height();
    const bool hintWanted = !hasContent();
    hintShown_ = hintWanted;

    const QFont font = boxFont();
    const QRect b = QFontMetrics(font).boundingRect(fpsText_);
    rects_[FpsBox] = QRect(10, 8, b.width() + 16, b.height() + 8);
    images_[FpsBox] = boxImage(rects_[FpsBox], dpr, font, fpsText_);

    rects_[ResetButton] = resetButtonRect();
    // The icon is rasterised at 32 by 32 logical pixels, and the quad stretches it to whatever
    // resetButtonRect returns.
    images_[ResetButton] = resetIcon(dpr, resetHover_, resetPressed_);

    if (hintWanted) {
        if (!rawPage_)
            hintText_ = QStringLiteral("点击开始后显示手部解算结果");
        else if (sensorStyle_)
            hintText_ = QStringLiteral("点击开始后显示传感器模型");
        else
            hintText_ = QStringLiteral("点击开始后显示 5 指原始小球轨迹");
        const QFont hintFont(QStringLiteral("Sans Serif"), 15);
        const QRect hb = QFontMetrics(hintFont).boundingRect(hintText_);
        const int w = hb.width() + 24, h = hb.height() + 16;
        rects_[Hint] = QRect((W - w) / 2, (H - h) / 2, w, h);
        images_[Hint] = blankImage(rects_[Hint].size(), dpr);
        QPainter p(&images_[Hint]);
        p.setRenderHint(QPainter::TextAntialiasing, true);
        p.setFont(hintFont);
        p.setPen(QColor(107, 114, 128));
        p.drawText(QRectF(0, 0, w, h), Qt::AlignCenter, hintText_);
    } else {
        hintText_.clear();
        // A null image makes uploadImage skip the box, so the texture keeps its old pixels. The
        // null image and the invalid rectangle are what stop drawBox from showing them.
        images_[Hint] = QImage();
        rects_[Hint] = kInvalidRect;
    }

    if (axisLegend_) {
        static const LegendItem kAxes[] = {
            {"X轴", QColor(255, 51, 51)}, {"Y轴", QColor(51, 204, 85)}, {"Z轴", QColor(51, 136, 255)}};
        buildLegend(images_[AxisLegend], rects_[AxisLegend], rects_[FpsBox].bottom() + 6, QString(), kAxes, 3,
                    dpr);
    } else {
        images_[AxisLegend] = QImage();
        rects_[AxisLegend] = kInvalidRect;
    }

    if (rawPage_ && !sensorStyle_) {
        static const LegendItem kFingers[] = {{"拇指", QColor(255, 107, 107)},  {"食指", QColor(255, 217, 61)},
                                              {"中指", QColor(107, 203, 119)},  {"无名指", QColor(77, 150, 255)},
                                              {"小指", QColor(199, 125, 255)}, {"小臂", QColor(94, 234, 212)}};
        QRect& r = rects_[FingerLegend];
        // The top of 0 is only a placeholder, because the legend's size must be known before it
        // can be moved to the lower right corner.
        buildLegend(images_[FingerLegend], r, 0, QStringLiteral("轨迹球"), kFingers, 6, dpr);
        const QSize legend = r.size();
        // With H = 600 and a legend 28 high, top is 564 and the last row 591, which is H - 9. The
        // maximum keeps the left edge at 10 or more, so a legend too wide for the window runs off
        // the right side.
        r = QRect(QPoint(std::max(10, W - legend.width() - 10), H - 9 - legend.height() + 1), legend);
    } else {
        images_[FingerLegend] = QImage();
        rects_[FingerLegend] = kInvalidRect;
    }

    overlayDirty_ = false;
    rebuildTimingBox();
}

void HandGlWindow::rebuildTimingBox() {
    timingDirty_ = false;
    if (timingText_.isEmpty()) {
        images_[TimingBox] = QImage();
        rects_[TimingBox] = kInvalidRect;
        return;
    }
    const QFont font = boxFont();
    const QRect b = QFontMetrics(font).boundingRect(timingText_);
    const QRect& legend = rects_[AxisLegend];
    const bool legendValid = legend.right() >= legend.left() && legend.bottom() >= legend.top();
    // Stacks the box 6 below the legend, or below the rate box when there is no legend. A rate box
    // at 8 with height 24 ends at row 31, so the next box starts at 37.
    const int top = (legendValid ? legend.bottom() : rects_[FpsBox].bottom()) + 6;
    rects_[TimingBox] = QRect(10, top, b.width() + 16, b.height() + 8);
    images_[TimingBox] = boxImage(rects_[TimingBox], devicePixelRatio(), font, timingText_);
}

// Leaves the texture bound, so callers unbind once after their last upload. glTexImage2D allocates
// storage again, which lets a box change size between uploads. Width and height here are device
// pixels, not logical ones.
void HandGlWindow::uploadImage(OverlayBox box) {
    if (textures_[box] == 0 || images_[box].isNull()) return;
    const QImage image = images_[box].convertToFormat(QImage::Format_RGBA8888);
    gl_->glBindTexture(GL_TEXTURE_2D, textures_[box]);
    gl_->glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    gl_->glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, image.width(), image.height(), 0, GL_RGBA, GL_UNSIGNED_BYTE,
                      image.constBits());
}

void HandGlWindow::uploadOverlay() {
    if (!overlayGlReady_) return;
    for (OverlayBox box : {FpsBox, ResetButton, Hint, AxisLegend, FingerLegend}) uploadImage(box);
    uploadImage(TimingBox);
    gl_->glBindTexture(GL_TEXTURE_2D, 0);
}

}  // namespace zeq
