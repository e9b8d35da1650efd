#pragma once

// The update manifest ("latest.json") and what decides whether an installer
// file is the announced one. Plain functions: no network, no GUI.

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace zeq {

// The platform this build installs on, as manifests name it.
inline constexpr char kUpdatePlatform[] = "linux-x86_64";

struct UpdateManifest {
    QString version;
    QString platform;
    QString installer;
    QString sha256;  // 64 lower-case hexadecimal digits
    qint64 size = 0;  // bytes
    QString silentArgs;
    bool force = false;
    QString releaseNotes;
    QStringList changes;
};

// A manifest larger than this is not read: no release needs more, and the
// whole body is held in memory.
inline constexpr qint64 kManifestMaxBytes = 1024 * 1024;

// What a manifest reply says once the transport went well.
struct ManifestReading {
    bool ok = false;
    QString error;  // the user-facing refusal when not ok
    UpdateManifest manifest;
    QString fileName;  // the installer's local file name
};

// Reads a manifest reply with no network error: its HTTP status, its
// Content-Type header, its body (`tooLarge` when more than
// kManifestMaxBytes arrived) and the scheme it came over ("http" or
// "https"; an installer URL may not be less safe).
ManifestReading readManifestReply(int httpStatus, const QByteArray& contentType, const QByteArray& body,
                                  bool tooLarge, const QString& manifestScheme);

// The decoded last path segment of an installer reference; empty when that
// is not a plain file name (a "/" or NUL inside, "..", a leading ".").
QString installerFileName(const QString& installer);

// -1, 0 or 1: dotted versions compared part by part as numbers.
int compareUpdateVersions(const QString& a, const QString& b);

// The notes of an announcement: the release notes, then one bullet line per
// change.
QString updateNotesText(const UpdateManifest& manifest);

// The first 20 bytes of a type-2 AppImage for this platform.
bool hasAppImageHeader(const QByteArray& head);

// Verifies the file at `path` against the announced size and digest and
// the AppImage header; logs why it is refused. Any thread.
bool verifyInstallerFile(const QString& path, qint64 size, const QString& sha256);

}  // namespace zeq
