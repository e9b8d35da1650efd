// Installer downloads from the test server: resume, the answers that must
// not reach the partial file, and verification at the end.

#include "update_test_support.h"

#include <QSignalSpy>

namespace {

using updatetest::appImageBytes;
using updatetest::readAll;
using updatetest::ServedUpdate;
using updatetest::ServerSwitches;
using updatetest::writeAll;
using zeq::UpdateService;

// Each test starts with the installer already published but not yet checked for. A test calls
// check() before download(), because the service learns from the manifest what there is to fetch;
// without that step startDownload() sends no request.
class Download : public ServedUpdate {
protected:
    // 3145745 bytes; the odd 17 keeps the end of the file off a 1024-byte block boundary.
    static constexpr qint64 kSize = 3 * 1024 * 1024 + 17;

    void SetUp() override {
        ServedUpdate::SetUp();
        installer = appImageBytes(kSize);
        publish(installer);
    }
    // Tests write this file themselves to imitate an interrupted download, so its name must match
    // the one the service resumes from.
    QString part() const { return cached() + ".part"; }
    // Needs at least one served request, since last() on an empty list is invalid. An empty result
    // means the whole file was asked for.
    QByteArray lastRange() const { return server->requests().last().range; }

    QByteArray installer;
};

TEST_F(Download, WholeFileIsVerifiedAndMovedIntoPlace) {
    ASSERT_EQ(check(), UpdateService::Available);
    QStringList order;
    QObject::connect(service.get(), &UpdateService::downloadStarted, [&] { order << "started"; });
    QObject::connect(service.get(), &UpdateService::downloadFinished, [&] { order << "finished"; });
    QObject::connect(service.get(), &UpdateService::readyToInstall, [&] { order << "ready"; });
    EXPECT_EQ(download(), UpdateService::Ready);
    EXPECT_EQ(order, (QStringList{"started", "finished", "ready"}));
    EXPECT_EQ(readAll(cached()), installer);
    EXPECT_FALSE(QFile::exists(part()));
    EXPECT_TRUE(lastRange().isEmpty());
    EXPECT_EQ(service->bytesReceived(), kSize);
    // Nothing more to fetch once Ready.
    const auto requests = server->requests().size();
    service->startDownload();
    EXPECT_EQ(server->requests().size(), requests);
}

TEST_F(Download, DropThenResumeFromThePartialFile) {
    ServerSwitches drop;
    // 3145745 * 2 / 5 = 1258298 bytes arrive before the connection drops.
    drop.dropAfterBytes = kSize * 2 / 5;
    server->setSwitches(drop);
    ASSERT_EQ(check(), UpdateService::Available);
    EXPECT_EQ(download(), UpdateService::Failed);
    EXPECT_TRUE(service->lastError().endsWith("(partial kept for resume)")) << qPrintable(service->lastError());
    const qint64 kept = QFileInfo(part()).size();
    EXPECT_EQ(kept, drop.dropAfterBytes);
    EXPECT_EQ(service->bytesReceived(), kept);
    // The announcement outlives the failure, which is why the second download() below needs no new
    // check().
    EXPECT_EQ(service->latestVersion(), "9.9.9");

    // Created only after the failed attempt, so its first entry belongs to the resumed one and has
    // to begin at the kept size, not at 0.
    QSignalSpy progress(service.get(), &UpdateService::downloadProgress);
    EXPECT_EQ(download(), UpdateService::Ready);
    EXPECT_EQ(lastRange(), "bytes=" + QByteArray::number(kept) + "-");
    ASSERT_FALSE(progress.isEmpty());
    EXPECT_EQ(progress.first().at(0).toLongLong(), kept);
    EXPECT_EQ(readAll(cached()), installer);
}

TEST_F(Download, RangeNotSatisfiableDeletesThePartial) {
    ASSERT_EQ(check(), UpdateService::Available);
    ASSERT_TRUE(writeAll(part(), installer.left(1000)));
    ServerSwitches refuse;
    refuse.answer416 = true;
    server->setSwitches(refuse);
    EXPECT_EQ(download(), UpdateService::Failed);
    EXPECT_TRUE(service->lastError().startsWith("download failed (http 416)")) << qPrintable(service->lastError());
    // A partial left here would make the next attempt send the same range and be refused again.
    EXPECT_FALSE(QFile::exists(part()));

    server->setSwitches({});
    EXPECT_EQ(download(), UpdateService::Ready);
    EXPECT_TRUE(lastRange().isEmpty());
    EXPECT_EQ(readAll(cached()), installer);
}

TEST_F(Download, WholeFileAnswerToARangeReplacesThePartial) {
    ASSERT_EQ(check(), UpdateService::Available);
    // These bytes differ from the installer's, so the download can only verify if they are
    // overwritten. Appending the full body would give 3146745 bytes.
    ASSERT_TRUE(writeAll(part(), QByteArray(1000, 'x')));
    ServerSwitches ignore;
    ignore.ignoreRange = true;
    server->setSwitches(ignore);
    EXPECT_EQ(download(), UpdateService::Ready);
    EXPECT_EQ(lastRange(), "bytes=1000-");
    EXPECT_EQ(readAll(cached()), installer);
}

TEST_F(Download, ErrorPageAfterARangeAppendsNothing) {
    ASSERT_EQ(check(), UpdateService::Available);
    const QByteArray start = installer.left(1000);
    ASSERT_TRUE(writeAll(part(), start));
    ServerSwitches notFound;
    notFound.fixedStatus = 404;
    server->setSwitches(notFound);
    EXPECT_EQ(download(), UpdateService::Failed);
    EXPECT_TRUE(service->lastError().startsWith("download failed (http 404)")) << qPrintable(service->lastError());
    // Unlike a 416, a 404 says nothing against the partial, so it stays byte for byte for a later
    // resume.
    EXPECT_EQ(readAll(part()), start);
}

TEST_F(Download, BodyLargerThanAnnouncedKeepsNothingBeyondTheSize) {
    ASSERT_EQ(check(), UpdateService::Available);
    ServerSwitches bigger;
    bigger.extraBody = QByteArray(4096, 'z');
    server->setSwitches(bigger);
    // Progress is the only trace of an overshoot, because the partial is gone by the time the test
    // could measure it.
    qint64 largest = 0;
    QObject::connect(service.get(), &UpdateService::downloadProgress,
                     [&](qint64 received, qint64) { largest = std::max(largest, received); });
    EXPECT_EQ(download(), UpdateService::Failed);
    EXPECT_LE(largest, kSize);
    EXPECT_FALSE(QFile::exists(part()));
    EXPECT_FALSE(QFile::exists(cached()));
}

TEST_F(Download, PartialLargerThanTheSizeStartsOver) {
    ASSERT_EQ(check(), UpdateService::Available);
    // One byte too many is the smallest excess: a resume would ask for bytes=3145746-, past the
    // end of the file.
    ASSERT_TRUE(writeAll(part(), QByteArray(kSize + 1, 'x')));
    EXPECT_EQ(download(), UpdateService::Ready);
    EXPECT_TRUE(lastRange().isEmpty());
    EXPECT_EQ(readAll(cached()), installer);
}

TEST_F(Download, PlainElfWithTheRightDigestFailsVerification) {
    QByteArray plain = installer;
    // Clears the AppImage magic in bytes 8 to 10. Publishing the altered copy before check() makes
    // size and digest match, leaving the header as the sole reason to refuse it.
    plain[8] = 0;
    plain[9] = 0;
    plain[10] = 0;
    publish(plain);
    ASSERT_EQ(check(), UpdateService::Available);
    EXPECT_EQ(download(), UpdateService::Failed);
    EXPECT_EQ(service->lastError(), "verify failed (size/sha256 mismatch), installer discarded");
    EXPECT_FALSE(QFile::exists(part()));
    // A discarded installer leaves nothing to resume, so the count returns to 0, whereas a dropped
    // connection keeps it.
    EXPECT_EQ(service->bytesReceived(), 0);
}

TEST_F(Download, RelativeNameWithASlashIsOneEncodedSegment) {
    ASSERT_TRUE(QDir(served.path()).mkpath("sub"));
    publish(installer, "9.9.9", "sub/Zelora-9.9.9.AppImage");
    ASSERT_EQ(check(), UpdateService::Available);
    // Only the requested path matters here, so the outcome of the download is not checked.
    service->startDownload();
    settle();
    EXPECT_EQ(server->requests().last().path, "/sub%2FZelora-9.9.9.AppImage");
}

TEST_F(Download, AbsoluteInstallerUrl) {
    publish(installer, "9.9.9", "Zelora-9.9.9.AppImage",
            {{"installer", server->baseUrl("/Zelora-9.9.9.AppImage?y=1")}});
    ASSERT_EQ(check(), UpdateService::Available);
    EXPECT_EQ(download(), UpdateService::Ready);
    // The query must survive, as the server sees the address exactly as the manifest gave it.
    EXPECT_EQ(server->requests().last().path, "/Zelora-9.9.9.AppImage?y=1");
}

TEST_F(Download, NothingToDownloadWithoutAnAnnouncement) {
    service->startDownload();
    // A start without an announcement is ignored, not reported as Failed.
    EXPECT_EQ(service->state(), UpdateService::Idle);
    EXPECT_TRUE(server->requests().isEmpty());
}

}  // namespace
