/*
 * Lets Chinese texts show on a system without a Chinese font by registering the one shipped with
 * the program. The system's fonts come first: the shipped file is looked for only when no family
 * covers Simplified Chinese. Each outcome is logged, and a missing or broken file does not stop
 * the program.
 */
#include <zeq/cjk_font.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QFontDatabase>

namespace zeq {

namespace {

// Debian's fonts-droid-fallback (Apache-2.0; the notice lies beside it).
const QString kFontFile = QStringLiteral("DroidSansFallbackFull.ttf");

}  // namespace

// Resolved from the executable's folder, not the working folder: a program in /opt/x/bin looks in
// /opt/x/share/fonts. Empty when no such file exists.
QString findBundledCjkFont() {
    const QString programDir = QCoreApplication::applicationDirPath();
    if (programDir.isEmpty()) return {};
    const QFileInfo file(QDir(programDir).filePath(QStringLiteral("../share/fonts/") + kFontFile));
    return file.isFile() ? QDir::cleanPath(file.absoluteFilePath()) : QString();
}

void installCjkFallbackFont() {
    // Asked before the font is added: afterwards it would answer for itself.
    const qsizetype systemFamilies =
        QFontDatabase::families(QFontDatabase::SimplifiedChinese).size();
    if (systemFamilies > 0) {
        qInfo("fonts: Chinese from the system's fonts (%lld families cover it)",
              static_cast<long long>(systemFamilies));
        return;
    }
    const QString path = findBundledCjkFont();
    if (path.isEmpty()) {
        qWarning(
            "fonts: no Chinese font on the system and %s is not beside the program: Chinese texts "
            "show as boxes",
            qPrintable(kFontFile));
        return;
    }
    // The call returns the new font's id, which may be 0; only -1 means failure.
    if (QFontDatabase::addApplicationFont(path) < 0) {
        qWarning("fonts: %s does not load: Chinese texts show as boxes", qPrintable(path));
        return;
    }
    qInfo("fonts: no Chinese font on the system, Chinese from %s", qPrintable(path));
}

}  // namespace zeq
