#pragma once

// Self-update: checks the update server for a newer release of this
// platform, downloads the AppImage into the cache folder with resume,
// verifies it and hands the replacement of the running AppImage to the
// updater script. One service per process, GUI thread.

#include <zeq/update_manifest.h>

#include <QFile>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>

class QNetworkAccessManager;
class QNetworkReply;
class QWidget;

namespace zeq {

class UpdateService : public QObject {
    Q_OBJECT

public:
    enum State {
        Idle = 0,
        Checking = 1,
        UpToDate = 2,
        Available = 3,
        Downloading = 4,
        Ready = 5,
        Failed = 6,
        Disabled = 7,
    };
    Q_ENUM(State)

    explicit UpdateService(QObject* parent = nullptr);
    ~UpdateService() override;

    static UpdateService* instance();

    void checkForUpdates();
    void startDownload();
    bool installNow();

    State state() const { return state_; }
    QString latestVersion() const { return manifest_.version; }
    qint64 bytesReceived() const { return bytesReceived_; }
    qint64 bytesTotal() const { return bytesTotal_; }
    QString lastError() const { return lastError_; }
    QString releaseNotesText() const;

    static QString baseUrl();
    static int compareVersions(const QString& a, const QString& b);
    // The cache folder, created when missing.
    static QString cacheDirectory();

    // True when the file at `path` is the announced installer. Blocks the
    // calling thread while it hashes; the check and the download hash on a
    // worker thread instead.
    bool verifyInstaller(const QString& path) const;

signals:
    void checkStarted();
    void updateAvailable(QString version, QString notes);
    void downloadStarted();
    void downloadProgress(qint64 received, qint64 total);
    void downloadFinished();
    void readyToInstall();
    void failed(QString reason);
    void stateChanged();

private:
    void setState(State state);
    void fail(const QString& reason);
    bool setInstallError(const QString& text);

    void onManifestFinished();
    void finishCheck(const UpdateManifest& manifest, const QString& fileName);
    void beginDownload();
    void onDownloadReadyRead();
    void onDownloadFinished();
    void finishDownload(const QString& partPath, bool verified);
    bool launchAppImageInstaller();

    // Runs the verification of `path` on a worker thread and calls `done`
    // on this thread with the result, unless another check or download has
    // begun meanwhile.
    void verifyInBackground(const QString& path, std::function<void(bool)> done);
    // The same, waited for in a local event loop that keeps the GUI
    // painting; for the installation, which has to answer at once.
    bool verifyWaiting(const QString& path);

    QNetworkAccessManager* manager_ = nullptr;
    QNetworkReply* reply_ = nullptr;
    QFile* partFile_ = nullptr;
    UpdateManifest manifest_;
    QString localInstallerPath_;
    QString lastError_;
    bool resumeRequested_ = false;
    qint64 bytesReceived_ = 0;
    qint64 bytesTotal_ = 0;
    State state_ = Idle;

    // Offset the running download asked for; the only start a 206 answer
    // may carry.
    qint64 resumeOffset_ = 0;
    // The reply's body is not the installer (a wrong range, an error page,
    // more bytes than announced): nothing of it reaches the partial file.
    bool bodyChecked_ = false;
    qint64 replyBytes_ = 0;  // body bytes read from the running download
    bool discardBody_ = false;
    bool oversized_ = false;
    bool manifestTooLarge_ = false;
    // A verification on a worker thread stands for the request it ends:
    // no second check or download starts meanwhile.
    bool verifying_ = false;
    // Bumped by every check and download start; a late verification result
    // of an earlier one is dropped.
    std::uint64_t generation_ = 0;
};

// The task that must not be cut short by quitting for an update: "固件升级",
// "录制", "标定" or "数据保存"; empty when nothing runs. The main window
// registers it; without one nothing counts as running.
using UpdateWorkGuard = std::function<QString()>;
void setUpdateWorkGuard(UpdateWorkGuard guard);
// What the registered guard names now; empty without a guard.
QString currentUpdateBlocker();

// Tells the user about an announced update and offers its download.
void showUpdatePrompt(UpdateService* service, QWidget* parent);
// Starts the installation and quits the application; false (after a warning
// box) when work runs that must end first or the installer cannot start.
bool installUpdateAndQuit(UpdateService* service, QWidget* parent);

}  // namespace zeq
