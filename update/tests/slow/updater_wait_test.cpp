// The updater script against an old process that never exits: it gives up
// after about a minute and leaves the installed program alone. Slow, so it
// runs in its own program under the "slow" label.

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <qttestutil/event_loop.h>

namespace {

QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

TEST(UpdaterScriptSlow, OldProcessThatNeverExitsCancelsAfterAboutAMinute) {
    qttestutil::coreApp();
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    const QString target = temp.filePath("Zelora.AppImage");
    const QString staged = temp.filePath(".zelora-update-abc");
    const QString script = temp.filePath("zelora-updater-abc.sh");
    const QString log = temp.filePath("appimage-update.log");
    ASSERT_TRUE(QFile::copy(ZELORA_SOURCE_DIR "/update/resources/appimage_update.sh", script));
    for (const QString& path : {target, staged}) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(path.toUtf8());
        file.close();
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    QProcess old;
    old.start("/bin/sleep", {"300"});
    ASSERT_TRUE(old.waitForStarted());
    QProcess sh;
    QElapsedTimer clock;
    clock.start();
    sh.start("/bin/sh", {script, QString::number(old.processId()), target, staged, QString(64, 'a'), log});
    ASSERT_TRUE(sh.waitForFinished(90000));
    const qint64 waitedMs = clock.elapsed();
    old.kill();
    old.waitForFinished();

    EXPECT_EQ(sh.exitCode(), 1);
    // Not before its minute; a wait without end fails the time-out above.
    EXPECT_GE(waitedMs, 55000);
    EXPECT_TRUE(readAll(log).trimmed().endsWith("Update cancelled: old process did not exit."));
    EXPECT_EQ(readAll(target), target.toUtf8());
    EXPECT_FALSE(QFile::exists(target + ".previous"));
    EXPECT_FALSE(QFile::exists(staged));
    EXPECT_FALSE(QFile::exists(script));
}

}  // namespace
