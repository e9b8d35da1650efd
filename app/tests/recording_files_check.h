#pragma once

// What the close tests ask of a CSV recording the program left behind once
// it ended: every row whole, and each session's description finished by the
// close (the hands it held) with the time the session began.

#include <zeq/csv_session.h>

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

namespace apptest {

// Says what the rows of the CSV files under `storage` lack: every file ends
// on a line end and each line has the header's number of fields. Counts the
// position file's rows into `rowCount`.
inline QString csvDefects(const QString& storage, int* rowCount) {
    QStringList defects;
    int files = 0;
    *rowCount = 0;
    QDirIterator it(storage, {QStringLiteral("*.csv")}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        ++files;
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            defects << QStringLiteral("cannot read %1").arg(path);
            continue;
        }
        const QByteArray text = file.readAll();
        if (text.isEmpty() || !text.endsWith('\n'))
            defects << QStringLiteral("%1 ends inside a row").arg(path);
        const QList<QByteArray> lines = text.split('\n');
        const qsizetype fields = lines.first().count(',') + 1;
        for (qsizetype i = 1; i + 1 < lines.size(); ++i) {
            if (lines[i].count(',') + 1 != fields) {
                defects << QStringLiteral("%1 line %2 has %3 of %4 fields")
                               .arg(path)
                               .arg(i + 1)
                               .arg(lines[i].count(',') + 1)
                               .arg(fields);
            }
        }
        if (path.endsWith(QLatin1String(zeq::kCsvPositionFile)))
            *rowCount = static_cast<int>(lines.size() - 2);
    }
    if (files == 0) defects << QStringLiteral("no CSV file under %1").arg(storage);
    return defects.join('\n');
}

// Says what the descriptions of the recordings under `storage` lack. The
// one written at the start names no hands; the close's names both. The
// folder is named for the second the session began ("yyyyMMdd_HHmmss").
inline QString sessionInfoDefects(const QString& storage) {
    QStringList defects;
    int sessions = 0;
    QDirIterator it(storage, {QLatin1String(zeq::kSessionInfoFile)}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        ++sessions;
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            defects << QStringLiteral("cannot read %1").arg(path);
            continue;
        }
        const QJsonObject info = QJsonDocument::fromJson(file.readAll()).object();
        const QString hands = info.value(QStringLiteral("hand_mode")).toString();
        if (hands != QLatin1String("both"))
            defects << QStringLiteral("%1: hand_mode \"%2\", not finished by the close").arg(path, hands);
        const QString started = info.value(QStringLiteral("started_wall_local")).toString();
        const QString folderStamp = QFileInfo(path).dir().dirName().left(15);
        const QString startedStamp = QDateTime::fromString(started, Qt::ISODate)
                                         .toString(QStringLiteral("yyyyMMdd_HHmmss"));
        if (startedStamp != folderStamp) {
            defects << QStringLiteral("%1: started_wall_local \"%2\" is not the folder's %3")
                           .arg(path, started, folderStamp);
        }
    }
    if (sessions == 0) defects << QStringLiteral("no %1 under %2").arg(zeq::kSessionInfoFile, storage);
    return defects.join('\n');
}

}  // namespace apptest
