/*
 * Decides whether a manifest reply announces an installer for this platform, and whether a file on
 * disk is that installer. readManifestReply tests the reply, then the JSON, the required fields,
 * the platform and the URL, and returns either a refusal text or the filled manifest with a local
 * file name. The caller hands the announced size and digest to verifyInstallerFile, which compares
 * the file against them. The functions keep no changing state between calls.
 */
#include <zeq/update_manifest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QRegularExpression>
#include <QUrl>
#include <QtGlobal>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cmath>
#include <memory>

namespace zeq {

namespace {

const QString kFormatErrorText = QStringLiteral("更新清单格式错误：%1");
const QString kIncompleteText = QStringLiteral("更新清单缺少有效的版本、安装包名称或 SHA256 校验值。");
const QString kPlatformMismatchText = QStringLiteral("云端更新包的平台不匹配（%1）。");
const QString kNoAppImageText = QStringLiteral("云端尚未提供当前平台的有效 AppImage 更新清单。");

// This platform has no installer arguments; the field is carried for the
// manifest's other platforms.
const QString kDefaultSilentArgs;

constexpr qint64 kHashChunkBytes = 1024 * 1024;
constexpr int kHeaderBytes = 20;
constexpr quint16 kMachineX86_64 = 62;

// A JSON number as a byte count: truncated toward zero; anything outside
// the 64-bit range (or not a number) counts as missing.
qint64 readSize(const QJsonValue& value) {
    if (!value.isDouble()) return 0;
    // 1024.9 becomes 1024 and 0.5 becomes 0, which readManifestReply refuses like a missing size.
    const double truncated = std::trunc(value.toDouble());
    // 2^63 is exactly representable; every double below it converts.
    constexpr double kLimit = 9223372036854775808.0;
    // Converting an out-of-range double to an integer is undefined, so the range is tested first.
    // Written as a negated in-range test, it also catches NaN.
    if (!(truncated > -kLimit && truncated < kLimit)) return 0;
    return static_cast<qint64>(truncated);
}

// Only the transport the manifest came over, or a safer one.
bool installerUrlAllowed(const QString& installer, const QString& manifestScheme) {
    const QUrl url(installer, QUrl::TolerantMode);
    const QString scheme = url.scheme().toLower();
    if (scheme.isEmpty()) return true;  // a file name under the base URL
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) return false;
    // Something like "http:name" has a scheme but no server to fetch from.
    if (url.host().isEmpty()) return false;
    // An https manifest may not point to an http installer; an http manifest may point to either.
    return !(manifestScheme.compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 &&
             scheme != QLatin1String("https"));
}

// Starts from a fresh reading, so ok stays false and fields already parsed from a refused manifest
// do not reach the caller.
ManifestReading refused(const QString& text) {
    ManifestReading reading;
    reading.error = text;
    return reading;
}

}  // namespace

QString installerFileName(const QString& installer) {
    const QUrl url(installer, QUrl::TolerantMode);
    const QString encodedLast = url.path(QUrl::FullyEncoded).section(QLatin1Char('/'), -1);
    const QString name = QUrl::fromPercentEncoding(encodedLast.toUtf8());
    // The name is joined to the cache folder: it must stay inside it.
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name.contains(QChar(0)) ||
        name.startsWith(QLatin1Char('.'))) {
        return {};
    }
    return name;
}

ManifestReading readManifestReply(int httpStatus, const QByteArray& contentType, const QByteArray& body,
                                  bool tooLarge, const QString& manifestScheme) {
    if (httpStatus != 200) {
        return refused(QStringLiteral("更新服务器响应异常（HTTP %1）。").arg(httpStatus));
    }
    // Tested before parsing, so that a web page sent with status 200 gets its own message and not
    // a JSON error.
    if (contentType.contains("text/html")) {
        return refused(QStringLiteral("服务器返回了网页，未提供有效的更新清单。"));
    }
    // A body of exactly 1048576 bytes still passes.
    if (tooLarge || body.size() > kManifestMaxBytes) {
        return refused(kFormatErrorText.arg(QStringLiteral("document too large")));
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        return refused(kFormatErrorText.arg(parseError.errorString()));
    }
    if (!document.isObject()) {
        return refused(kFormatErrorText.arg(QStringLiteral("not a JSON object")));
    }

    const QJsonObject object = document.object();
    ManifestReading reading;
    UpdateManifest& m = reading.manifest;
    // toString() gives an empty string for a missing or non-string value, so a field of the wrong
    // type is treated like an absent one by the checks below.
    m.version = object.value(QLatin1String("version")).toString().trimmed();
    m.platform = object.value(QLatin1String("platform")).toString().trimmed();
    m.installer = object.value(QLatin1String("installer")).toString().trimmed();
    // Lower-cased because verifyInstallerFile compares it exactly with toHex(), which writes
    // lower-case digits.
    m.sha256 = object.value(QLatin1String("sha256")).toString().trimmed().toLower();
    m.size = readSize(object.value(QLatin1String("size")));
    const QJsonValue silentArgs = object.value(QLatin1String("silentArgs"));
    m.silentArgs = silentArgs.isString() ? silentArgs.toString().trimmed() : kDefaultSilentArgs;
    m.force = object.value(QLatin1String("force")).toBool(false);
    m.releaseNotes = object.value(QLatin1String("releaseNotes")).toString();
    for (const QJsonValue& change : object.value(QLatin1String("changes")).toArray()) {
        m.changes.append(change.toString());
    }

    // "$" would also match before a final newline, but the digest was trimmed above.
    static const QRegularExpression sha256Pattern(QStringLiteral("^[0-9a-f]{64}$"));
    if (m.version.isEmpty() || m.installer.isEmpty() || !sha256Pattern.match(m.sha256).hasMatch()) {
        return refused(kIncompleteText);
    }
    reading.fileName = installerFileName(m.installer);
    if (reading.fileName.isEmpty()) return refused(kIncompleteText);
    // "Zelora-9.9.9.AppImage" gives "AppImage". The comparison below is case-sensitive, and a name
    // without a dot has an empty suffix and is refused.
    const qsizetype dot = reading.fileName.lastIndexOf(QLatin1Char('.'));
    const QString suffix = dot < 0 ? QString() : reading.fileName.mid(dot + 1);

    // A foreign platform is named in the message; an empty one passes here and gets the general
    // refusal below.
    if (!m.platform.isEmpty() && m.platform != QLatin1String(kUpdatePlatform)) {
        return refused(kPlatformMismatchText.arg(m.platform));
    }
    if (m.platform != QLatin1String(kUpdatePlatform) || suffix != QLatin1String("AppImage") || m.size < 1 ||
        !installerUrlAllowed(m.installer, manifestScheme)) {
        return refused(kNoAppImageText);
    }
    reading.ok = true;
    return reading;
}

int compareUpdateVersions(const QString& a, const QString& b) {
    const QStringList left = a.trimmed().split(QLatin1Char('.'));
    const QStringList right = b.trimmed().split(QLatin1Char('.'));
    // A missing part, or one that is not an int, counts as 0: "1.6" equals "1.6.0", and "1.10" is
    // above "1.9" because 10 > 9. Swapping the arguments just flips the sign, which the fuzz
    // target checks.
    const auto part = [](const QStringList& parts, qsizetype i) {
        if (i >= parts.size()) return 0;
        bool ok = false;
        const int value = parts[i].toInt(&ok, 10);
        return ok ? value : 0;
    };
    for (qsizetype i = 0; i < std::max(left.size(), right.size()); ++i) {
        const int x = part(left, i);
        const int y = part(right, i);
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

QString updateNotesText(const UpdateManifest& manifest) {
    QString text = manifest.releaseNotes.trimmed();
    for (const QString& change : manifest.changes) {
        // The newline goes before a bullet and only after existing text, so empty release notes
        // leave no blank first line.
        if (!text.isEmpty()) text += QLatin1Char('\n');
        text += QChar(0x2022);
        text += QLatin1Char(' ');
        text += change;
    }
    return text;
}

bool hasAppImageHeader(const QByteArray& head) {
    if (head.size() < kHeaderBytes) return false;
    // Unsigned, so that a byte of 0x80 or more is not sign-extended when the machine number is put
    // together.
    const auto byte = [&](int i) { return static_cast<unsigned char>(head[i]); };
    const quint16 machine = static_cast<quint16>(byte(18) | (byte(19) << 8));
    return byte(0) == 0x7f && byte(1) == 'E' && byte(2) == 'L' && byte(3) == 'F' && byte(4) == 2 &&
           byte(5) == 1 && byte(8) == 0x41 && byte(9) == 0x49 && byte(10) == 0x02 && machine == kMachineX86_64;
}

bool verifyInstallerFile(const QString& path, qint64 size, const QString& sha256) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning("[update] verify: cannot open %s", qUtf8Printable(path));
        return false;
    }
    // Refuses a file of the wrong length, such as a partial download, without reading it through.
    if (file.size() != size) {
        qWarning("[update] verify: size %lld != %lld", static_cast<long long>(file.size()),
                 static_cast<long long>(size));
        return false;
    }
    // As for a profile's tag: the checking thread gives OpenSSL's state for
    // it back on every way out, since its own exit hook may run too late.
    struct ThreadStateRelease {
        ~ThreadStateRelease() { OPENSSL_thread_stop(); }
    } release;
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return false;
    QByteArray chunk(kHashChunkBytes, Qt::Uninitialized);
    for (;;) {
        const qint64 got = file.read(chunk.data(), chunk.size());
        // A read error must not pass for the end of the file, or the digest would cover just the
        // part read so far.
        if (got < 0) return false;
        if (got == 0) break;
        if (EVP_DigestUpdate(context.get(), chunk.constData(), static_cast<size_t>(got)) != 1) return false;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &digestLength) != 1) return false;
    const QString hex = QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(digest), static_cast<int>(digestLength)).toHex());
    // An upper-case digest from a caller would not match here; readManifestReply delivers it in
    // lower case.
    if (hex != sha256) {
        qWarning("[update] verify: sha256 mismatch %s", qUtf8Printable(hex));
        return false;
    }
    // Hashing left the position at the end, hence the seek. A matching digest shows that the file
    // is the announced one, not that it is an AppImage for this platform, so the header is tested
    // too.
    if (!file.seek(0) || !hasAppImageHeader(file.read(kHeaderBytes))) {
        qWarning("[update] expected a type-2 AppImage for %s", kUpdatePlatform);
        return false;
    }
    return true;
}

}  // namespace zeq
