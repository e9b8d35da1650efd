// The manifest reader, the installer name and version rules, without a
// network.

#include "update_test_support.h"

#include <zeq/update_manifest.h>

#include <QJsonArray>

namespace {

using updatetest::appImageBytes;
using updatetest::sha256Hex;
using zeq::ManifestReading;
using zeq::readManifestReply;

// Expected when the version, installer name or digest is missing or malformed. Errors are compared
// as whole strings, so a wording change in the reader has to be repeated here.
const QString kIncomplete = QStringLiteral("更新清单缺少有效的版本、安装包名称或 SHA256 校验值。");
// Expected when those three fields read well but the manifest still offers nothing usable:
// platform absent, wrong file suffix, a size that is not a positive number, or a URL whose scheme
// or host is refused.
const QString kNoAppImage = QStringLiteral("云端尚未提供当前平台的有效 AppImage 更新清单。");
// Exactly 64 lower-case hex digits, which is the form the reader accepts. No manifest case hashes
// a file, so the digest need not match any real content.
const QString kDigest = QString(64, QLatin1Char('a'));

// Returns a fresh object on each call, so a test can alter its copy without affecting the next
// case. The installer is a bare file name, which is accepted whether the manifest came over http
// or https.
QJsonObject validObject() {
    return QJsonObject{{"version", "9.9.9"},
                       {"platform", "linux-x86_64"},
                       {"installer", "Zelora-9.9.9.AppImage"},
                       {"sha256", kDigest},
                       {"size", 1000}};
}

// Fixes the status, content type and size flag at good values, so a refusal can come only from the
// manifest's contents or from the scheme it was fetched with.
ManifestReading readObject(const QJsonObject& object, const QString& scheme = QStringLiteral("http")) {
    return readManifestReply(200, "application/json", QJsonDocument(object).toJson(), false, scheme);
}

// One row of the table below. Replacements are applied before removals, so a key listed in both
// ends up absent.
struct ManifestCase {
    const char* name;
    QJsonObject changes;       // keys replaced in the valid manifest
    QStringList removed;       // keys taken out of it
    QString expectedError;     // empty: accepted
};

TEST(ManifestReader, RefusesWhatCannotBeInstalledSafely) {
    // The message repeats the platform the manifest names. A manifest with no platform at all gets
    // kNoAppImage instead.
    const QString mismatch = QStringLiteral("云端更新包的平台不匹配（linux-aarch64）。");
    // Each row departs from the valid manifest in one key, so a wrong result points at that key.
    // The 63 digits plus "g" make 64 characters and so fail on the digit, not on the length.
    // Percent escapes count after decoding: "a%2Fb.AppImage" becomes "a/b.AppImage", which is no
    // plain file name. Sizes are truncated before the test for a positive value, so 0.9 becomes 0
    // and is refused while 1.9 becomes 1 and passes.
    const ManifestCase cases[] = {
        {"valid", {}, {}, {}},
        {"no version", {}, {"version"}, kIncomplete},
        {"blank version", {{"version", "  "}}, {}, kIncomplete},
        {"no installer", {}, {"installer"}, kIncomplete},
        {"no sha256", {}, {"sha256"}, kIncomplete},
        {"sha256 of 63 digits", {{"sha256", QString(63, QLatin1Char('a'))}}, {}, kIncomplete},
        {"sha256 with a non-hex digit", {{"sha256", QString(63, QLatin1Char('a')) + "g"}}, {}, kIncomplete},
        {"upper-case sha256 is lower-cased", {{"sha256", QString(64, QLatin1Char('A'))}}, {}, {}},
        {"sha256 not a string", {{"sha256", 12}}, {}, kIncomplete},
        {"encoded slashes climb out of the cache", {{"installer", "%2F..%2Fx.AppImage"}}, {}, kIncomplete},
        {"encoded slash in the name", {{"installer", "a%2Fb.AppImage"}}, {}, kIncomplete},
        {"dot-dot name", {{"installer", "http://127.0.0.1:1/d/.."}}, {}, kIncomplete},
        {"hidden name", {{"installer", ".x.AppImage"}}, {}, kIncomplete},
        {"NUL in the name", {{"installer", "x%00.AppImage"}}, {}, kIncomplete},
        {"name ends in a slash", {{"installer", "http://127.0.0.1:1/d/"}}, {}, kIncomplete},
        {"another platform", {{"platform", "linux-aarch64"}}, {}, mismatch},
        {"no platform", {}, {"platform"}, kNoAppImage},
        {"lower-case suffix", {{"installer", "x.appimage"}}, {}, kNoAppImage},
        {"zsync suffix", {{"installer", "x.AppImage.zsync"}}, {}, kNoAppImage},
        {"no suffix", {{"installer", "AppImage"}}, {}, kNoAppImage},
        {"size 0.9 truncates to 0", {{"size", 0.9}}, {}, kNoAppImage},
        {"size -5", {{"size", -5}}, {}, kNoAppImage},
        {"size as a string", {{"size", "12"}}, {}, kNoAppImage},
        {"size 1e30 beyond 64 bits", {{"size", 1e30}}, {}, kNoAppImage},
        {"size -1e30", {{"size", -1e30}}, {}, kNoAppImage},
        {"no size", {}, {"size"}, kNoAppImage},
        {"size 1.9 truncates to 1", {{"size", 1.9}}, {}, {}},
        {"absolute http URL with a query", {{"installer", "http://127.0.0.1:8/d/x.AppImage?y=1"}}, {}, {}},
        {"file URL", {{"installer", "file:///x.AppImage"}}, {}, kNoAppImage},
        {"qrc URL", {{"installer", "qrc:/x.AppImage"}}, {}, kNoAppImage},
        {"data URL", {{"installer", "data:x.AppImage"}}, {}, kNoAppImage},
        {"ftp URL", {{"installer", "ftp://127.0.0.1/x.AppImage"}}, {}, kNoAppImage},
        {"http URL without a host", {{"installer", "http:/x.AppImage"}}, {}, kNoAppImage},
        {"non-string changes read as empty", {{"changes", QJsonArray{1, "b"}}}, {}, {}},
        {"changes not an array", {{"changes", "a"}}, {}, {}},
    };
    for (const ManifestCase& c : cases) {
        SCOPED_TRACE(c.name);
        QJsonObject object = validObject();
        // insert() overwrites a key that exists and adds one that does not, which is how the
        // "changes" rows work although the valid manifest has no such key.
        for (auto it = c.changes.begin(); it != c.changes.end(); ++it) object.insert(it.key(), it.value());
        for (const QString& key : c.removed) object.remove(key);
        const ManifestReading reading = readObject(object);
        // Both results are checked so that they cannot drift apart: an accepted manifest must
        // leave the error empty, and a refused one must carry its exact text.
        EXPECT_EQ(reading.ok, c.expectedError.isEmpty());
        EXPECT_EQ(reading.error, c.expectedError);
    }
}

TEST(ManifestReader, InstallerUrlNoLessSafeThanTheManifest) {
    QJsonObject object = validObject();
    object.insert("installer", "http://127.0.0.1:8/x.AppImage");
    EXPECT_TRUE(readObject(object, QStringLiteral("http")).ok);
    // The same http URL that passed under an http manifest is refused once the manifest came over
    // https, so the download cannot drop to a weaker scheme than its manifest.
    EXPECT_EQ(readObject(object, QStringLiteral("https")).error, kNoAppImage);
    object.insert("installer", "https://127.0.0.1:8/x.AppImage");
    EXPECT_TRUE(readObject(object, QStringLiteral("https")).ok);
    // A bare name carries no scheme of its own, so there is nothing to compare and it passes under
    // https.
    object.insert("installer", "x.AppImage");
    EXPECT_TRUE(readObject(object, QStringLiteral("https")).ok);
}

TEST(ManifestReader, ReadsEveryField) {
    QJsonObject object = validObject();
    // The padding must be trimmed, and the query must not leak into the file name: the result is
    // "x.AppImage", without "?y=1".
    object.insert("installer", " http://127.0.0.1:8/d/x.AppImage?y=1 ");
    object.insert("version", " 9.9.9 ");
    object.insert("sha256", QString(64, QLatin1Char('B')));
    object.insert("size", 1234.7);
    object.insert("silentArgs", " --quiet ");
    object.insert("force", true);
    object.insert("releaseNotes", " n ");
    // The 5 is not a string, so it reads as an empty entry but keeps its place. The list stays
    // three long and the notes show a bare bullet between a and b.
    object.insert("changes", QJsonArray{"a", 5, "b"});
    const ManifestReading reading = readObject(object);
    // Stops here on a refusal, since the field checks below would then only add noise to the real
    // error.
    ASSERT_TRUE(reading.ok) << qPrintable(reading.error);
    EXPECT_EQ(reading.fileName, "x.AppImage");
    EXPECT_EQ(reading.manifest.version, "9.9.9");
    EXPECT_EQ(reading.manifest.sha256, QString(64, QLatin1Char('b')));
    EXPECT_EQ(reading.manifest.size, 1234);
    EXPECT_EQ(reading.manifest.silentArgs, "--quiet");
    EXPECT_TRUE(reading.manifest.force);
    EXPECT_EQ(reading.manifest.changes, (QStringList{"a", "", "b"}));
    EXPECT_EQ(zeq::updateNotesText(reading.manifest), QString::fromUtf8("n\n• a\n• \n• b"));
}

TEST(ManifestReader, NotesText) {
    zeq::UpdateManifest m;
    EXPECT_EQ(zeq::updateNotesText(m), "");
    m.changes = {"a", "b"};
    EXPECT_EQ(zeq::updateNotesText(m), QString::fromUtf8("• a\n• b"));
    // The notes are trimmed before the bullets are appended. Without that, the trailing newline
    // would leave a blank line ahead of the first bullet.
    m.releaseNotes = " n\n";
    EXPECT_EQ(zeq::updateNotesText(m), QString::fromUtf8("n\n• a\n• b"));
}

TEST(ManifestReader, ReplyLevelRefusals) {
    // A valid body, so the status and web page rows can be refused only for their status or
    // content type.
    const QByteArray body = QJsonDocument(validObject()).toJson();
    const QString format = QStringLiteral("更新清单格式错误：");
    // The oversized body is padded with leading spaces, which JSON allows, so only its length can
    // refuse it. The cut-off row has an empty body and relies on the flag alone; it must report
    // the size, not a parse error. The content type match is case-sensitive, so "TEXT/HTML" goes
    // on to the JSON parser and fails there.
    struct Case {
        const char* name;
        int status;
        QByteArray type;
        QByteArray body;
        bool tooLarge;
        QString errorPrefix;
    } cases[] = {
        {"status 500", 500, "application/json", body, false, QStringLiteral("更新服务器响应异常（HTTP 500）。")},
        {"status 204", 204, "application/json", body, false, QStringLiteral("更新服务器响应异常（HTTP 204）。")},
        {"web page", 200, "text/html; charset=utf-8", body, false,
         QStringLiteral("服务器返回了网页，未提供有效的更新清单。")},
        {"upper-case TEXT/HTML is read as JSON", 200, "TEXT/HTML", "<html>", false, format},
        {"not JSON", 200, "application/json", "{", false, format},
        {"top-level array", 200, "application/json", "[1]", false, format + "not a JSON object"},
        {"body over 1 MiB", 200, "application/json", QByteArray(zeq::kManifestMaxBytes + 1, ' ') + body, false,
         format + "document too large"},
        {"cut off as too large", 200, "application/json", QByteArray(), true, format + "document too large"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ManifestReading reading = readManifestReply(c.status, c.type, c.body, c.tooLarge, "http");
        EXPECT_FALSE(reading.ok);
        // Only the start is compared, because the JSON parser's own description follows the prefix
        // in some rows.
        EXPECT_TRUE(reading.error.startsWith(c.errorPrefix)) << qPrintable(reading.error);
    }
}

TEST(VersionCompare, PartsAsNumbers) {
    // A part that is not a plain number counts as 0, and so does a missing or empty one.
    // "1.7-beta" therefore compares as 1.0 and is below 1.6, and "1..2" equals 1.0.2. The same
    // holds for a part above 2147483647: 4294967297 must become 0, not wrap round to 1, so
    // "1.4294967297" is below "1.1".
    struct Case {
        const char* a;
        const char* b;
        int expected;
    } cases[] = {
        {"1.6.1", "1.6.1.0", 0},   {"1.10", "1.9", 1},         {"1.7-beta", "1.6", -1},
        {" 2.0 ", "1.9.9", 1},     {"1..2", "1.0.2", 0},       {"1.4294967297", "1.1", -1},
        {"1.2147483648", "1.0", 0}, {"1.2147483647", "1.0", 1}, {"", "0.0", 0},
        {"9.9.9", "1.6.1", 1},     {"1.6.1", "9.9.9", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(zeq::UpdateService::compareVersions(QString::fromLatin1(c.a), QString::fromLatin1(c.b)),
                  c.expected);
    }
}

TEST(AppImageHeader, TypeTwoForThisMachineOnly) {
    const QByteArray good = appImageBytes(64);
    // Twenty bytes are the least the check can decide on: the last field it looks at begins at
    // index 18, and 19 bytes cut it short.
    EXPECT_TRUE(zeq::hasAppImageHeader(good.left(20)));
    EXPECT_FALSE(zeq::hasAppImageHeader(good.left(19)));
    const struct {
        int index;
        char value;
    } damage[] = {{0, 0}, {3, 'G'}, {4, 1}, {5, 2}, {8, 0}, {9, 0}, {10, 1}, {18, static_cast<char>(183)}};
    for (const auto& d : damage) {
        // Each round starts again from the good header. If the damage piled up, the first bad byte
        // would fail every later round and hide an index that is not checked.
        QByteArray bad = good;
        bad[d.index] = d.value;
        EXPECT_FALSE(zeq::hasAppImageHeader(bad)) << "byte " << d.index;
    }
}

}  // namespace
