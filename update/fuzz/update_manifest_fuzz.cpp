// The manifest reader on arbitrary replies: the first byte picks the HTTP
// status, the second the Content-Type and the scheme, the rest is the body.

#include <zeq/update_manifest.h>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    static const int statuses[] = {200, 200, 200, 200, 206, 301, 404, 500};
    static const char* const types[] = {"application/json", "text/html; charset=utf-8", "TEXT/HTML", ""};
    const int status = statuses[data[0] % 8];
    const QByteArray type = types[data[1] % 4];
    const QString scheme = (data[1] & 4) ? QStringLiteral("https") : QStringLiteral("http");
    const QByteArray body(reinterpret_cast<const char*>(data + 2), static_cast<qsizetype>(size - 2));

    const zeq::ManifestReading reading = zeq::readManifestReply(status, type, body, false, scheme);
    if (reading.ok) {
        // What an accepted manifest promises: a plain name, a real size.
        if (reading.fileName.isEmpty() || reading.fileName.contains(QLatin1Char('/')) ||
            reading.fileName.startsWith(QLatin1Char('.')) || reading.manifest.size < 1 ||
            reading.manifest.sha256.size() != 64) {
            __builtin_trap();
        }
        zeq::updateNotesText(reading.manifest);
    }
    const QString text = QString::fromUtf8(body);
    zeq::installerFileName(text);
    const int order = zeq::compareUpdateVersions(text, QStringLiteral("1.6.1"));
    if (order != -zeq::compareUpdateVersions(QStringLiteral("1.6.1"), text)) __builtin_trap();
    return 0;
}
