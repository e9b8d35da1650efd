// Saves the whole screen of $DISPLAY as a PNG (a binary PPM when the name
// ends in ".ppm", for scripts that read pixels) and, for each colour given,
// prints how many pixels have it exactly, how many separate horizontal
// groups of columns hold them and the topmost row:
//   zelora_screengrab <out.png|out.ppm> [RRGGBB ...]     (--help: this usage)
//   222426 pixels=51200 groups=1 top=0
// Groups are split by a gap of more than 8 columns, so two buttons of one
// colour side by side count as two.
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

void printUsage(std::FILE* to, const char* program) {
    std::fprintf(to,
                 "usage: %s <out.png|out.ppm> [RRGGBB ...]\n"
                 "Saves the screen of $DISPLAY as a PNG (a binary PPM for a name ending in .ppm) and\n"
                 "prints, for each colour, its pixel count, its groups of columns and its topmost row.\n",
                 program);
}

constexpr int kGroupGapColumns = 8;

struct ColourFacts {
    long pixels = 0;
    int groups = 0;
    int top = -1;
};

ColourFacts facts(const QImage& image, QRgb colour) {
    ColourFacts f;
    std::vector<bool> column(static_cast<size_t>(image.width()), false);
    for (int y = 0; y < image.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            if ((line[x] & 0xffffffu) != (colour & 0xffffffu)) continue;
            ++f.pixels;
            column[static_cast<size_t>(x)] = true;
            if (f.top < 0) f.top = y;
        }
    }
    int lastColumn = -kGroupGapColumns - 2;
    for (int x = 0; x < image.width(); ++x) {
        if (!column[static_cast<size_t>(x)]) continue;
        if (x - lastColumn > kGroupGapColumns + 1) ++f.groups;
        lastColumn = x;
    }
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    // Options are read before Qt sees them: a picture is never named after
    // one, and asking for help needs no display.
    if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        printUsage(stdout, argv[0]);
        return 0;
    }
    if (argc < 2 || argv[1][0] == '-') {
        printUsage(stderr, argv[0]);
        return 2;
    }
    QGuiApplication app(argc, argv);
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) {
        std::fprintf(stderr, "zelora_screengrab: no screen\n");
        return 1;
    }
    const QImage image = screen->grabWindow(0).toImage().convertToFormat(QImage::Format_RGB32);
    const QString out = QString::fromLocal8Bit(argv[1]);
    const char* format = out.endsWith(QLatin1String(".ppm")) ? "PPM" : "PNG";
    if (image.isNull() || !image.save(out, format)) {
        std::fprintf(stderr, "zelora_screengrab: cannot save %s\n", argv[1]);
        return 1;
    }
    for (int i = 2; i < argc; ++i) {
        bool ok = false;
        const uint rgb = QString::fromLatin1(argv[i]).toUInt(&ok, 16);
        if (!ok) {
            std::fprintf(stderr, "zelora_screengrab: not a colour: %s\n", argv[i]);
            return 2;
        }
        const ColourFacts f = facts(image, rgb);
        std::printf("%s pixels=%ld groups=%d top=%d\n", argv[i], f.pixels, f.groups, f.top);
    }
    return 0;
}
