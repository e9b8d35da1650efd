// Arbitrary bytes as a CSV session folder: split at NUL bytes into the
// position, orientation and tips files and "session.json", then opened,
// read to the end and read by index. Nothing may crash or hang.

#include <zeq/csv_session_reader.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>

namespace {

constexpr const char* kFiles[4] = {"joints_position.csv", "joints_orientation.csv", "tips_trajectory.csv",
                                   "session.json"};

QTemporaryDir& folder() {
    static QTemporaryDir dir;
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QList<QByteArray> parts =
        QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)).split('\0');
    const QDir dir(folder().path());
    for (int i = 0; i < 4; ++i) {
        const QString path = dir.filePath(QLatin1String(kFiles[i]));
        QFile::remove(path);
        if (i >= parts.size()) continue;
        QFile f(path);
        if (f.open(QIODevice::WriteOnly)) f.write(parts[i]);
    }
    zeq::CsvSessionReader reader;
    if (!reader.open(dir.path()).isEmpty()) return 0;
    zeq::CsvSessionRow row;
    while (reader.readNext(row)) {
    }
    reader.readFrameAt(reader.frameCount() / 2, row);
    reader.readFrameAt(reader.frameCount(), row);
    reader.rewind();
    return 0;
}
