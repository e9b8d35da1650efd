/*
 * Finds, downloads and installs a newer AppImage. checkForUpdates fetches latest.json, and
 * onManifestFinished and finishCheck end the check in UpToDate, Available, Ready or Failed.
 * startDownload fills a .part file, which gets its final name only after its size and SHA-256
 * match. installNow hashes that file again, stages a copy beside the running AppImage and hands it
 * to a detached shell script. Both kinds of request share reply_, so one runs at a time, and
 * generation_ ties a hash result to the check or download it belongs to.
 */
#include <zeq/runtime_variables.h>
#include <zeq/update_service.h>
#include <zeq/user_environment.h>

#include "install_prep.h"
#include "verify_job.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QStorageInfo>
#include <QTemporaryFile>
#include <QThreadPool>
#include <QUrl>

#include <algorithm>

// The updater script is compiled into this static library; nothing pulls
// it into a program unless it is registered by name.
static void registerUpdateResources() {
    // The macro declares a function, so it must be expanded outside namespace zeq; inside it the
    // linker would look for a zeq:: symbol that does not exist.
    Q_INIT_RESOURCE(update_resources);
}

namespace zeq {

namespace {

// The QPointer turns null when the service is destroyed, so instance() never returns a dangling
// address. A service built later takes the slot over.
QPointer<UpdateService>& instancePointer() {
    static QPointer<UpdateService> pointer;
    return pointer;
}

const QString kDefaultBaseUrl = QStringLiteral("https://updates.korvane.com/updates/zelora/linux-x86_64");
// A stored update/baseUrl equal to one of these is read as kDefaultBaseUrl. Both spellings are
// listed because baseUrl() compares before it cuts trailing slashes.
const QString kOlderBaseUrls[] = {QStringLiteral("https://updates.korvane.com/updates/zelora"),
                                  QStringLiteral("https://updates.korvane.com/updates/zelora/")};

constexpr int kManifestTimeoutMs = 8000;
constexpr int kDownloadTimeoutMs = 60000;
constexpr qint64 kCopyChunkBytes = 1024 * 1024;

const QString kNotFromAppImageText = QStringLiteral("请从 AppImage 启动程序后再更新。");

// The first byte of a 206 answer as its Content-Range states it
// ("bytes 100-199/200"); -1 when the header does not say.
qint64 contentRangeStart(const QNetworkReply* reply) {
    const QByteArray value = reply->rawHeader("Content-Range").trimmed();
    if (!value.startsWith("bytes ")) return -1;
    const qsizetype dash = value.indexOf('-');
    if (dash < 0) return -1;
    bool ok = false;
    const qint64 start = value.mid(6, dash - 6).trimmed().toLongLong(&ok);
    return ok ? start : -1;
}

// Gives 0 when no HTTP answer arrived at all, since the attribute is then an invalid QVariant.
int httpStatus(const QNetworkReply* reply) {
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

// The running program must be the AppImage's own runtime: an APPIMAGE
// inherited from another AppImage's process would make us replace that
// program. So the executable lies inside the mounted APPDIR, and the target
// is a type-2 AppImage.
QString appImageTarget() {
    const QString variable = runtimeVariable("APPIMAGE");
    const QFileInfo info(variable);
    if (variable.isEmpty() || info.isRelative() || !info.isFile()) return {};
    // Links are resolved, so the updater gets the real file and the staged copy lands in that
    // file's folder, not beside a link to it.
    const QString target = info.canonicalFilePath();
    if (target.isEmpty()) return {};

    const QString appDir = QFileInfo(runtimeVariable("APPDIR")).canonicalFilePath();
    const QString exe = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    // The added slash keeps out folders that merely share the prefix: with /tmp/.mount_A as
    // APPDIR, /tmp/.mount_AB/usr/bin/x does not match.
    if (appDir.isEmpty() || exe.isEmpty() || !exe.startsWith(appDir + QLatin1Char('/'))) return {};

    QFile file(target);
    if (!file.open(QIODevice::ReadOnly) || !hasAppImageHeader(file.read(20))) return {};
    return target;
}

UpdateWorkGuard& workGuard() {
    static UpdateWorkGuard guard;
    return guard;
}

}  // namespace

void setUpdateWorkGuard(UpdateWorkGuard guard) {
    workGuard() = std::move(guard);
}

// An empty text means that nothing stands in the way, which is also the answer while no guard has
// been set.
QString currentUpdateBlocker() {
    return workGuard() ? workGuard()() : QString();
}

UpdateService::UpdateService(QObject* parent) : QObject(parent) {
    registerUpdateResources();
    manager_ = new QNetworkAccessManager(this);
    instancePointer() = this;
}

UpdateService::~UpdateService() {
    if (reply_) {
        // abort() emits finished at once. Without the disconnect, onManifestFinished or
        // onDownloadFinished would run on an object that is being destroyed. The .part file stays
        // on disk for a later run to resume.
        reply_->disconnect(this);
        reply_->abort();
        reply_->deleteLater();
        reply_ = nullptr;
    }
    if (partFile_) partFile_->close();
}

UpdateService* UpdateService::instance() {
    return instancePointer().data();
}

// state_ changes before the signal, so slots read the new state; setting the same state again is
// silent.
void UpdateService::setState(State state) {
    if (state_ == state) return;
    state_ = state;
    emit stateChanged();
}

void UpdateService::fail(const QString& reason) {
    qWarning("[update] %s", qUtf8Printable(reason));
    // Stored before setState, so a slot on stateChanged can already read the reason. failed is
    // emitted even when the state was Failed before.
    lastError_ = reason;
    setState(Failed);
    emit failed(reason);
}

// Unlike fail(), this leaves state_ alone: the package stays Ready and the install can be tried
// again. It returns false so that callers can return its result directly.
bool UpdateService::setInstallError(const QString& text) {
    lastError_ = text;
    qWarning("[update] %s", qUtf8Printable(text));
    return false;
}

QString UpdateService::releaseNotesText() const {
    return updateNotesText(manifest_);
}

int UpdateService::compareVersions(const QString& a, const QString& b) {
    return compareUpdateVersions(a, b);
}

QString UpdateService::baseUrl() {
    // The environment variable wins over the stored setting and is not compared with the older
    // addresses.
    QString url = qEnvironmentVariable("ZEQ_UPDATE_BASE_URL").trimmed();
    if (!url.isEmpty()) {
        if (url.endsWith(QLatin1Char('/'))) url.chop(1);
        return url;
    }
    url = QSettings().value(QStringLiteral("update/baseUrl"), kDefaultBaseUrl).toString().trimmed();
    if (std::find(std::begin(kOlderBaseUrls), std::end(kOlderBaseUrls), url) != std::end(kOlderBaseUrls)) {
        url = kDefaultBaseUrl;
    }
    while (url.endsWith(QLatin1Char('/'))) url.chop(1);
    return url;
}

QString UpdateService::cacheDirectory() {
    QString root = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    if (root.isEmpty()) root = QDir::tempPath() + QStringLiteral("/Zelora");
    const QString folder = root + QStringLiteral("/updates");
    // Made on each call, so paths built from the result need no folder of their own created first;
    // mkpath accepts one that exists.
    QDir().mkpath(folder);
    return folder;
}

bool UpdateService::verifyInstaller(const QString& path) const {
    return verifyInstallerFile(path, manifest_.size, manifest_.sha256);
}

// --- Update check -----------------------------------------------------------

void UpdateService::checkForUpdates() {
    // A running request, hash or download still needs manifest_, which the lines below clear, so
    // the call is dropped instead of queued.
    if (reply_ || verifying_ || state_ == Downloading) return;
    ++generation_;
    // Old results go before the first way out, so a disabled service or a bad address leaves no
    // version for startDownload to act on.
    manifest_ = UpdateManifest();
    localInstallerPath_.clear();
    lastError_.clear();
    bytesReceived_ = 0;
    bytesTotal_ = 0;

    if (QSettings().value(QStringLiteral("update/disabled"), false).toBool() ||
        qEnvironmentVariableIntValue("ZEQ_UPDATE_DISABLE") == 1) {
        qInfo("[update] disabled by settings/env");
        setState(Disabled);
        return;
    }
    const QString base = baseUrl();
    const QUrl baseParsed(base, QUrl::TolerantMode);
    const QString scheme = baseParsed.scheme();
    // A value such as "server/updates" parses as a bare path without scheme or host and is refused
    // here, before any request is made.
    if (!baseParsed.isValid() || baseParsed.host().isEmpty() ||
        (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
        fail(QStringLiteral("更新服务器地址无效，请检查更新配置。"));
        return;
    }
    const QUrl manifestUrl(base + QStringLiteral("/latest.json"), QUrl::TolerantMode);
    qInfo("[update] local=%s checking %s", qUtf8Printable(QCoreApplication::applicationVersion()),
          qUtf8Printable(manifestUrl.toString()));

    QNetworkRequest request(manifestUrl);
    request.setTransferTimeout(kManifestTimeoutMs);
    // A cached latest.json could hide a new release.
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    // Redirects are followed, but not from https to http.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);

    setState(Checking);
    emit checkStarted();
    manifestTooLarge_ = false;
    reply_ = manager_->get(request);
    QNetworkReply* reply = reply_;
    // The whole manifest is held in memory: stop a body that will not fit.
    connect(reply, &QNetworkReply::readyRead, this, [this, reply] {
        if (reply == reply_ && reply->bytesAvailable() > kManifestMaxBytes) {
            // Set before abort(), which emits finished at once: onManifestFinished needs the flag
            // to tell this stop from a timeout, as both can arrive as OperationCanceledError.
            manifestTooLarge_ = true;
            reply->abort();
        }
    });
    connect(reply, &QNetworkReply::finished, this, &UpdateService::onManifestFinished);
}

void UpdateService::onManifestFinished() {
    QNetworkReply* reply = reply_;
    if (!reply) return;
    // Cleared before any signal goes out, so a slot on failed can start a new check. deleteLater
    // keeps the reply readable until control is back in the event loop.
    reply_ = nullptr;
    reply->deleteLater();
    const int status = httpStatus(reply);

    // url() is the address after redirects, so a jump to the login page is noticed even when that
    // page answers 200.
    if (reply->url().path() == QLatin1String("/login")) {
        fail(QStringLiteral("更新地址跳转到登录页面，服务器尚未开放免登录更新下载。"));
        return;
    }
    // Tested before error(), because Qt reports these statuses as errors too and the general text
    // below would hide the precise one.
    if (status == 404) {
        fail(QStringLiteral("云端尚未提供当前平台的更新清单（HTTP 404）。"));
        return;
    }
    if (status == 401 || status == 403) {
        fail(QStringLiteral("服务器拒绝访问更新清单（HTTP %1），请联系维护人员。").arg(status));
        return;
    }
    const QNetworkReply::NetworkError error = reply->error();
    if (error != QNetworkReply::NoError && !manifestTooLarge_) {
        if (error == QNetworkReply::ConnectionRefusedError || error == QNetworkReply::HostNotFoundError) {
            fail(QStringLiteral("无法连接更新服务器，请检查网络后重试（%1）。").arg(reply->errorString()));
        } else if (error == QNetworkReply::TimeoutError || error == QNetworkReply::OperationCanceledError) {
            fail(QStringLiteral("连接更新服务器超时，请稍后重试。"));
        } else {
            fail(QStringLiteral("更新服务器连接失败：%1").arg(reply->errorString()));
        }
        return;
    }
    // After an oversized body only the flag is passed on, not the part that arrived. The scheme is
    // that of the final address, after redirects.
    const QByteArray body = manifestTooLarge_ ? QByteArray() : reply->readAll();
    const ManifestReading reading =
        readManifestReply(status, reply->rawHeader("Content-Type"), body, manifestTooLarge_, reply->url().scheme());
    if (!reading.ok) {
        fail(reading.error);
        return;
    }
    finishCheck(reading.manifest, reading.fileName);
}

void UpdateService::finishCheck(const UpdateManifest& manifest, const QString& fileName) {
    const QString localVersion = QCoreApplication::applicationVersion();
    // An equal or older remote version ends here with manifest_ still empty from the start of the
    // check, so startDownload stays without effect.
    if (compareVersions(manifest.version, localVersion) <= 0) {
        qInfo("[update] up to date (remote=%s)", qUtf8Printable(manifest.version));
        setState(UpToDate);
        return;
    }
    manifest_ = manifest;
    bytesReceived_ = 0;
    bytesTotal_ = manifest.size;
    localInstallerPath_ = cacheDirectory() + QLatin1Char('/') + fileName;
    qInfo("[update] new version %s available (local %s)", qUtf8Printable(manifest.version),
          qUtf8Printable(localVersion));

    // Reads manifest_ when called, not now. That is sound after the hash as well, because
    // verifyInBackground calls back only if generation_ is unchanged.
    const auto announce = [this] { emit updateAvailable(manifest_.version, releaseNotesText()); };
    if (!QFileInfo::exists(localInstallerPath_)) {
        setState(Available);
        announce();
        return;
    }
    // A file from an earlier run may be damaged or belong to another manifest, so its presence
    // proves nothing. The state stays Checking until the result arrives.
    verifyInBackground(localInstallerPath_, [this, announce](bool verified) {
        if (verified) {
            qInfo("[update] %s already cached and verified", qUtf8Printable(manifest_.version));
            bytesReceived_ = bytesTotal_ = QFileInfo(localInstallerPath_).size();
            // Ready comes before the announcement, so a prompt opened from updateAvailable reports
            // the package as downloaded instead of offering the download.
            setState(Ready);
            announce();
            emit downloadFinished();
            emit readyToInstall();
            return;
        }
        QFile::remove(localInstallerPath_);
        setState(Available);
        announce();
    });
}

// --- Verification on a worker thread ------------------------------------------

void UpdateService::verifyInBackground(const QString& path, std::function<void(bool)> done) {
    // While this is set, checkForUpdates, startDownload and installNow turn callers away, so
    // manifest_ stays the one being compared.
    verifying_ = true;
    const std::uint64_t generation = generation_;
    // Has no parent, since the worker may outlive the service; the worker releases it with
    // deleteLater after its last use.
    auto* job = new VerifyJob;
    // With this as context, destroying the service cuts the connection and a late result calls
    // nothing. The queued type runs the slot in the service's thread, so the members need no lock.
    connect(job, &VerifyJob::done, this,
            [this, generation, done = std::move(done)](bool verified) {
                verifying_ = false;
                if (generation == generation_) done(verified);
            },
            Qt::QueuedConnection);
    // Copied here because the worker must not read manifest_ while the service's thread may change
    // it.
    const qint64 size = manifest_.size;
    const QString sha256 = manifest_.sha256;
    QThreadPool::globalInstance()->start([job, path, size, sha256] {
        const bool verified = verifyInstallerFile(path, size, sha256);
        emit job->done(verified);
        job->deleteLater();
    });
}

bool UpdateService::verifyWaiting(const QString& path) {
    bool verified = false;
    // quit() has no effect on a loop that has not started, so this flag keeps exec() from waiting
    // for a result that is already there.
    bool finished = false;
    QEventLoop loop;
    verifyInBackground(path, [&](bool result) {
        verified = result;
        finished = true;
        loop.quit();
    });
    // The window keeps painting; clicks wait until the hash is done.
    if (!finished) loop.exec(QEventLoop::ExcludeUserInputEvents);
    return verified;
}

// --- Download -----------------------------------------------------------------

void UpdateService::startDownload() {
    // Failed passes this test, so the same call retries a broken download and resumes its .part
    // file. After a failed check the version is empty and nothing happens.
    if (manifest_.version.isEmpty() || reply_ || verifying_ || state_ == Downloading || state_ == Ready) return;
    beginDownload();
}

void UpdateService::beginDownload() {
    ++generation_;
    const QUrl installerUrl(manifest_.installer, QUrl::TolerantMode);
    // An installer entry with a scheme is a full address. Otherwise it is a name below the base
    // URL, encoded so that "a b#1" becomes "a%20b%231" and the # does not start a fragment.
    const QUrl url = installerUrl.scheme().isEmpty()
                         ? QUrl(baseUrl() + QLatin1Char('/') +
                                    QString::fromLatin1(QUrl::toPercentEncoding(manifest_.installer)),
                                QUrl::TolerantMode)
                         : installerUrl;

    partFile_ = new QFile(localInstallerPath_ + QStringLiteral(".part"), this);
    qint64 offset = partFile_->exists() ? partFile_->size() : 0;
    // More bytes than the manifest announces cannot be the start of this installer. Otherwise the
    // length is the resume point: with 700 of 1000 bytes on disk the request asks for
    // "bytes=700-". Whether those 700 are right shows only in the final hash.
    if (offset > manifest_.size) {
        partFile_->remove();
        offset = 0;
    }
    // ReadWrite keeps the existing bytes, where WriteOnly alone would empty the file. It opens at
    // position 0, hence the seek below.
    if (!partFile_->open(QIODevice::ReadWrite)) {
        const QString path = partFile_->fileName();
        partFile_->deleteLater();
        partFile_ = nullptr;
        fail(QStringLiteral("cannot open %1").arg(path));
        return;
    }
    partFile_->seek(offset);
    bytesReceived_ = offset;

    QNetworkRequest request(url);
    request.setTransferTimeout(kDownloadTimeoutMs);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    if (offset > 0) request.setRawHeader("Range", "bytes=" + QByteArray::number(offset) + "-");
    resumeRequested_ = offset > 0;
    resumeOffset_ = offset;
    bodyChecked_ = false;
    replyBytes_ = 0;
    discardBody_ = false;
    oversized_ = false;

    qInfo("[update] downloading %s -> %s (resume from %lld)", qUtf8Printable(url.toString()),
          qUtf8Printable(partFile_->fileName()), static_cast<long long>(offset));
    lastError_.clear();
    // Set before the signals and before reply_ exists, so a slot that calls startDownload or
    // checkForUpdates is turned away by the state.
    setState(Downloading);
    emit downloadStarted();
    emit downloadProgress(bytesReceived_, bytesTotal_);

    reply_ = manager_->get(request);
    connect(reply_, &QNetworkReply::readyRead, this, &UpdateService::onDownloadReadyRead);
    connect(reply_, &QNetworkReply::finished, this, &UpdateService::onDownloadFinished);
}

void UpdateService::onDownloadReadyRead() {
    if (!reply_ || !partFile_) return;
    if (!bodyChecked_) {
        // Only the whole file, or the rest of it from exactly our offset,
        // belongs in the partial file; an error page never does.
        const int status = httpStatus(reply_);
        if (status == 200) {
            // A 200 means the server ignored the Range header and sends the whole file; appended
            // to 700 old bytes it would give a broken installer, so the file starts again at 0.
            if (resumeOffset_ > 0) {
                partFile_->resize(0);
                partFile_->seek(0);
            }
        } else if (!(status == 206 && contentRangeStart(reply_) == resumeOffset_)) {
            // Also taken for a 206 that starts elsewhere, say at 0 when 700 was asked. The body is
            // then read and dropped, and the partial file stays as it was.
            discardBody_ = true;
        }
        bodyChecked_ = true;
        resumeRequested_ = false;
    }
    if (discardBody_) {
        replyBytes_ += reply_->skip(reply_->bytesAvailable());
        return;
    }
    // With 1000 bytes announced and 700 written, at most 300 are read; if 320 are waiting, the 20
    // left over mark the reply as oversized.
    const qint64 room = manifest_.size - partFile_->pos();
    const QByteArray data = reply_->read(std::max<qint64>(0, room));
    replyBytes_ += data.size();
    partFile_->write(data);
    bytesReceived_ = partFile_->pos();
    emit downloadProgress(bytesReceived_, bytesTotal_);
    if (reply_->bytesAvailable() > 0) {
        // More than the announced size: not the announced installer.
        oversized_ = true;
        // On a running reply abort() emits finished at once, so onDownloadFinished has already
        // cleared reply_ and partFile_ when it returns. Nothing after it may use them.
        reply_->abort();
    }
}

void UpdateService::onDownloadFinished() {
    QNetworkReply* reply = reply_;
    if (!reply) return;
    // Takes bytes that no readyRead has handled yet and judges the status of a reply without a
    // body. It needs reply_, which is therefore cleared only afterwards.
    if (reply->error() == QNetworkReply::NoError) onDownloadReadyRead();
    reply_ = nullptr;
    reply->deleteLater();
    // The hash and the rename work on the path, so the buffered bytes must be on disk first.
    partFile_->flush();
    partFile_->close();
    const QString partPath = partFile_->fileName();
    partFile_->deleteLater();
    partFile_ = nullptr;

    const int status = httpStatus(reply);
    // Tested before error(): our own abort is reported as an error too, and that branch would keep
    // the useless partial file.
    if (oversized_) {
        QFile::remove(partPath);
        bytesReceived_ = 0;
        fail(QStringLiteral("download failed (http %1): more data than the announced %2 bytes, partial discarded")
                 .arg(status)
                 .arg(manifest_.size));
        return;
    }
    if (reply->error() != QNetworkReply::NoError) {
        // 416 says the offset is not inside the server's file, so the same request would fail
        // again. Without the partial file the next try starts at 0.
        if (status == 416) QFile::remove(partPath);
        fail(QStringLiteral("download failed (http %1): %2 (partial kept for resume)")
                 .arg(status)
                 .arg(reply->errorString()));
        return;
    }
    // A connection closed by the server before the announced length can
    // end without a network error; what arrived is still a good start.
    const QVariant announced = reply->header(QNetworkRequest::ContentLengthHeader);
    // Content-Length of a resumed reply covers only the rest, so it is compared with replyBytes_,
    // not bytesReceived_. With 700 bytes on disk, 300 announced and 250 received, this fails and
    // the next try resumes at 950.
    if (!discardBody_ && announced.isValid() && replyBytes_ < announced.toLongLong()) {
        fail(QStringLiteral("download failed (http %1): %2 (partial kept for resume)")
                 .arg(status)
                 .arg(QStringLiteral("connection closed after %1 of %2 bytes")
                          .arg(replyBytes_)
                          .arg(announced.toLongLong())));
        return;
    }
    if (discardBody_) {
        fail(QStringLiteral("download failed (http %1): %2 (partial kept for resume)")
                 .arg(status)
                 .arg(QStringLiteral("the answer does not continue the partial file at byte %1").arg(resumeOffset_)));
        return;
    }
    // The state stays Downloading while the hash runs; finishDownload then moves it to Ready or
    // Failed.
    verifyInBackground(partPath, [this, partPath](bool verified) { finishDownload(partPath, verified); });
}

void UpdateService::finishDownload(const QString& partPath, bool verified) {
    if (!verified) {
        // A mismatch does not tell which bytes are wrong, so resuming could never repair the file.
        QFile::remove(partPath);
        bytesReceived_ = 0;
        fail(QStringLiteral("verify failed (size/sha256 mismatch), installer discarded"));
        return;
    }
    // QFile::rename does not overwrite, so an existing file of that name has to go first.
    QFile::remove(localInstallerPath_);
    if (!QFile::rename(partPath, localInstallerPath_)) {
        fail(QStringLiteral("rename %1 failed").arg(partPath));
        return;
    }
    bytesReceived_ = bytesTotal_ = QFileInfo(localInstallerPath_).size();
    qInfo("[update] %s downloaded and verified: %s", qUtf8Printable(manifest_.version),
          qUtf8Printable(localInstallerPath_));
    setState(Ready);
    emit downloadProgress(bytesReceived_, bytesTotal_);
    emit downloadFinished();
    emit readyToInstall();
}

// --- Installation -------------------------------------------------------------

bool UpdateService::installNow() {
    if (state_ != Ready || verifying_ || localInstallerPath_.isEmpty() || !QFileInfo::exists(localInstallerPath_)) {
        return false;
    }
    // The file may have changed on disk since it became Ready. The wait runs an event loop, and a
    // second installNow call arriving in it is refused by verifying_.
    if (!verifyWaiting(localInstallerPath_)) return false;
    return launchAppImageInstaller();
}

bool UpdateService::launchAppImageInstaller() {
    const QString target = appImageTarget();
    if (target.isEmpty()) return setInstallError(kNotFromAppImageText);
    const QString targetDir = QFileInfo(target).absolutePath();

    const QStorageInfo volume(targetDir);
    // The new package and a backup of the old one must fit side by side: 120 MB and 110 MB need
    // 230 MB. If the volume cannot report its space, the copy below finds out.
    const qint64 needed = manifest_.size + QFileInfo(target).size();
    if (volume.isValid() && volume.bytesAvailable() >= 0 && volume.bytesAvailable() < needed) {
        return setInstallError(QStringLiteral("AppImage 所在磁盘空间不足，无法准备新包和旧版备份。"));
    }

    // In the target's own folder the copy is on the same file system, where a rename can put it in
    // place. Every early return below deletes it, as auto-remove is still on.
    QTemporaryFile staged(targetDir + QStringLiteral("/.zelora-update-XXXXXX"));
    if (!staged.open()) {
        return setInstallError(QStringLiteral("AppImage 所在目录不可写，请移至当前用户可写的目录后重试。"));
    }
    QFile installer(localInstallerPath_);
    if (!installer.open(QIODevice::ReadOnly)) return setInstallError(QStringLiteral("无法读取已下载的更新包。"));
    while (!installer.atEnd()) {
        const QByteArray chunk = installer.read(kCopyChunkBytes);
        // An empty chunk before the end is a read error and would otherwise repeat forever; a
        // short write counts as failure too.
        if (chunk.isEmpty() || staged.write(chunk) != chunk.size()) {
            return setInstallError(QStringLiteral("准备更新包失败，请检查磁盘空间。"));
        }
    }
    // A temporary file starts with access for its owner only, so it takes over the target's
    // permissions plus the owner's right to execute. flush() brings out write errors such as a
    // full disk.
    if (!staged.flush() || !staged.setPermissions(QFile::permissions(target) | QFileDevice::ExeOwner)) {
        return setInstallError(QStringLiteral("无法写入更新包或设置执行权限。"));
    }
    staged.close();
    // Hashes the copy, not the download, so an error made while copying is caught before the
    // target is touched. fileName() stays valid after close().
    if (!verifyWaiting(staged.fileName())) return setInstallError(QStringLiteral("更新包校验失败，请重新下载。"));

    QFile resource(QStringLiteral(":/app/appimage_update.sh"));
    // /bin/sh cannot open a Qt resource path, so the script is written to a real file outside the
    // AppImage's mount.
    QTemporaryFile script(QDir::tempPath() + QStringLiteral("/zelora-updater-XXXXXX.sh"));
    if (!resource.open(QIODevice::ReadOnly) || !script.open()) {
        return setInstallError(QStringLiteral("无法准备 AppImage 更新程序。"));
    }
    // sh would take a carriage return at a line's end as part of the command.
    const QByteArray text = unixLineEnds(resource.readAll());
    if (script.write(text) != text.size() || !script.flush()) {
        return setInstallError(QStringLiteral("无法写入 AppImage 更新程序。"));
    }
    script.close();

    QProcess updater;
    updater.setProgram(QStringLiteral("/bin/sh"));
    // The script receives these by position, as $1 to $5: process id, target, staged copy, hash
    // and log file.
    updater.setArguments({script.fileName(), QString::number(QCoreApplication::applicationPid()), target,
                          staged.fileName(), manifest_.sha256, cacheDirectory() + QStringLiteral("/appimage-update.log")});
    // The restarted copy starts where the user started this one, as the run
    // log and relative paths expect; the AppImage's folder only when that
    // one is gone.
    const QString startedIn = startFolder();
    const bool inStartFolder = !startedIn.isEmpty() && QFileInfo(startedIn).isDir();
    updater.setWorkingDirectory(inStartFolder ? startedIn : targetDir);
    // The updater's shell changes PWD and OLDPWD; the script gives the copy
    // it restarts these records' values: the user's, or in the AppImage's
    // folder those a cd there would leave.
    QProcessEnvironment env = userEnvironment();
    // The prefix tells an empty variable from a missing one: an empty PWD gives "set:", a missing
    // one "unset". setForThisProgram writes its records in the same form.
    const auto record = [&env](const QString& name) {
        return env.contains(name) ? QStringLiteral("set:") + env.value(name) : QStringLiteral("unset");
    };
    const QString pwd = record(QStringLiteral("PWD"));
    // If the user started in /home/u, that folder is gone and the AppImage lies in /opt/z, the
    // records are "set:/opt/z" for PWD and, with PWD at /home/u, "set:/home/u" for OLDPWD.
    env.insert(QStringLiteral("ZEQ_USER_PWD"), inStartFolder ? pwd : QStringLiteral("set:") + targetDir);
    env.insert(QStringLiteral("ZEQ_USER_OLDPWD"), inStartFolder ? record(QStringLiteral("OLDPWD")) : pwd);
    updater.setProcessEnvironment(env);
    if (!updater.startDetached()) return setInstallError(QStringLiteral("无法启动 AppImage 更新程序。"));

    // From here on the detached script needs both files; otherwise their destructors would delete
    // them on return, perhaps before sh has read them.
    staged.setAutoRemove(false);
    script.setAutoRemove(false);
    lastError_.clear();
    return true;
}

}  // namespace zeq
