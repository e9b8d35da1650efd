/*
 * Gives Qt's own texts their Chinese wording from one catalogue file, looked for beside the
 * program first and in Qt's own folder second. A missing or unloadable catalogue costs a warning
 * and a null result, and the program goes on.
 */
#include <zeq/qt_translations.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QStringList>
#include <QTranslator>

namespace zeq {

namespace {

const QString kCatalogue = QStringLiteral("qtbase_zh_CN.qm");

}  // namespace

QString findQtTranslationFile() {
    QStringList folders;
    const QString programDir = QCoreApplication::applicationDirPath();
    // An empty folder would turn the relative path into one under the working folder, so it is
    // left out.
    if (!programDir.isEmpty())
        folders << QDir(programDir).absoluteFilePath(QStringLiteral("../translations"));
    folders << QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    for (const QString& folder : folders) {
        const QFileInfo file(QDir(folder).filePath(kCatalogue));
        if (file.isFile()) return QDir::cleanPath(file.absoluteFilePath());
    }
    return {};
}

QTranslator* installQtTranslations(QCoreApplication* app) {
    if (app == nullptr) return nullptr;
    const QString path = findQtTranslationFile();
    if (path.isEmpty()) {
        qWarning("qt translations: %s not found, Qt's own texts stay English",
                 qPrintable(kCatalogue));
        return nullptr;
    }
    auto* translator = new QTranslator(app);
    // A failed load ends the test before anything is installed. The application is the
    // translator's parent and deletes it at exit; a failed one is deleted at once.
    if (!translator->load(path) || !QCoreApplication::installTranslator(translator)) {
        qWarning("qt translations: %s does not load", qPrintable(path));
        delete translator;
        return nullptr;
    }
    qInfo("qt translations: %s", qPrintable(path));
    return translator;
}

}  // namespace zeq
