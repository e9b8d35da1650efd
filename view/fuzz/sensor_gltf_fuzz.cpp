// Sensor housing reader on arbitrary glTF JSON and binary buffer: no crash,
// memory bounded by the bin size limit. Input: a 4-byte little-endian JSON
// length, the JSON, then the bin.

#include <zeq/sensor_mesh_set.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdint>
#include <cstring>

namespace {

void quiet(QtMsgType, const QMessageLogContext&, const QString&) {}

bool writeFile(const QString& path, const char* data, size_t size) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           f.write(data, static_cast<qint64>(size)) == static_cast<qint64>(size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    static QTemporaryDir dir;
    static const bool init = (qInstallMessageHandler(quiet), true);
    (void)init;
    if (size < 4 || !dir.isValid()) return 0;
    std::uint32_t jsonSize = 0;
    std::memcpy(&jsonSize, data, 4);
    data += 4;
    size -= 4;
    jsonSize = static_cast<std::uint32_t>(std::min<size_t>(jsonSize, size));
    const QDir d(dir.path());
    const char* bytes = reinterpret_cast<const char*>(data);
    if (!writeFile(d.filePath("m.gltf"), bytes, jsonSize) ||
        !writeFile(d.filePath("m.bin"), bytes + jsonSize, size - jsonSize))
        return 0;
    zeq::SensorMeshSet set;
    set.load(d.filePath("m.gltf"));
    if (set.isLoaded()) {
        for (std::uint16_t i : set.indices())
            if (i >= set.vertexCount()) __builtin_trap();
    }
    return 0;
}
