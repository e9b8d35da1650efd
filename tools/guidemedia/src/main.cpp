// Writes the calibration guide's pictures and animations into the folder
// given as the only argument.
#include <guidemedia/hand_drawing.h>

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    QString error;
    if (!guidemedia::writeGuideMedia(QString::fromLocal8Bit(argv[1]), &error)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(error));
        return 1;
    }
    return 0;
}
