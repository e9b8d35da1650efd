// Writes the hand and body models of the 3-D view under the given folder,
// at the relative paths the view searches for.

#include <zeq/model_builders.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdio>

// Takes each row of the model table in turn, builds its description in memory, serialises it and
// writes it out, stopping at the first file that fails. Files written before that stay on disk.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: model_assetgen <output folder>\n");
        return 2;
    }
    const QString root = QString::fromLocal8Bit(argv[1]);
    for (const zeq::assetgen::ModelFile& f : zeq::assetgen::kModelFiles) {
        // An empty style marks the body's row; handModel would build a hand with its fallback
        // material for it.
        const bool body = f.style[0] == '\0';
        const zeq::assetgen::ModelDesc desc =
            body ? zeq::assetgen::bodyModel() : zeq::assetgen::handModel(QString::fromLatin1(f.style), f.right);
        const std::vector<std::uint8_t> bytes = zeq::assetgen::writeGlb(desc);
        // Some table paths hold non-ASCII UTF-8 bytes, while the argument arrives in the local
        // encoding.
        const QString path = QDir(root).filePath(QString::fromUtf8(f.relativePath));
        // Opening a file for writing does not create missing folders.
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile out(path);
        if (!out.open(QIODevice::WriteOnly) ||
            out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size())) !=
                static_cast<qint64>(bytes.size())) {
            std::fprintf(stderr, "model_assetgen: cannot write %s\n", qPrintable(path));
            return 1;
        }
    }
    return 0;
}
