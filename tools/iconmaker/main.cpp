// Draws the application icon and writes it through Qt's ico image plugin.
// Run by hand when the icon changes; the written file is kept in the tree
// and compiled into the application's resources:
//   zelora_iconmaker app/resources/logo.ico
// The package's desktop icon is the same picture as a PNG:
//   zelora_iconmaker new_zelora.png
#include <QGuiApplication>
#include <QImage>
#include <QImageWriter>
#include <QPainter>
#include <QPainterPath>

#include <cstdio>

namespace {

constexpr int kSizePx = 64;  // one image; the window system scales it

// A dark rounded tile with an open hand in the application's accent colour
// and a small ring for the transmitter the glove is tracked against.
QImage drawIcon() {
    QImage image(kSizePx, kSizePx, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x1a, 0x1a, 0x1a));
    p.drawRoundedRect(QRectF(1, 1, kSizePx - 2, kSizePx - 2), 12, 12);

    const QColor accent(0x00, 0xc4, 0xb3);
    p.setBrush(accent);
    p.drawRoundedRect(QRectF(18, 30, 26, 24), 8, 8);  // palm
    const struct { double x, top, width; } fingers[] = {
        {18, 14, 5}, {25, 9, 5}, {32, 10, 5}, {39, 15, 5}};
    for (const auto& f : fingers) p.drawRoundedRect(QRectF(f.x, f.top, f.width, 34 - f.top), 2.5, 2.5);
    QPainterPath thumb;
    thumb.moveTo(40, 36);
    thumb.lineTo(51, 24);
    thumb.lineTo(56, 28);
    thumb.lineTo(43, 50);
    thumb.closeSubpath();
    p.drawPath(thumb);

    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(0xd4, 0xd4, 0xd4), 2.5));
    p.drawEllipse(QPointF(12, 52), 5, 5);
    p.end();
    return image;
}

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <out.ico|out.png>\n", argv[0]);
        return 2;
    }
    const QString path = QString::fromLocal8Bit(argv[1]);
    QImageWriter writer(path, path.endsWith(QLatin1String(".png"), Qt::CaseInsensitive) ? "png" : "ico");
    if (!writer.write(drawIcon())) {
        std::fprintf(stderr, "%s: %s\n", argv[1], qPrintable(writer.errorString()));
        return 1;
    }
    return 0;
}
