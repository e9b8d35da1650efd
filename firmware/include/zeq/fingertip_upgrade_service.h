#pragma once

// Upgrades the fingertip and forearm nodes of a glove through its main
// board's passthrough (one node, or every node that answers), and reads a
// node's APP version, over the port that the hand's worker already holds
// open. Lives on the GUI thread and keeps what the fingertip upgrade page
// shows, including one status row per node.

#include <zeq/fw/firmware_image.h>
#include <zeq/fw/hand_session_runner.h>
#include <zeq/fw/upgrade_log.h>
#include <zeq/hand_id.h>

#include <QList>
#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>

namespace zeq {

class FingertipUpgradeService : public QObject {
    Q_OBJECT

public:
    enum TargetState : int { Pending = 0, Online = 1, Offline = 2, Upgrading = 3, Succeeded = 4, Failed = 5 };

    struct TargetStatus {
        TargetState state = Pending;
        QString version;
    };

    explicit FingertipUpgradeService(QObject* parent = nullptr);
    ~FingertipUpgradeService() override;

    void setSessionHooks(const fw::HandSessionHooks& hooks);
    bool isHandReady(HandId hand) const;
    bool anyHandReady() const;

    static QString targetName(int target);

    void setFirmwarePath(const QString& path);
    void clearLog();
    bool startUpgrade(HandId hand, const QString& firmwarePath, int target);
    bool startUpgradeAll(HandId hand, const QString& firmwarePath);
    bool queryVersion(HandId hand, int target);
    void stopUpgrade();

    bool isRunning() const { return running_; }
    int progress() const { return progress_; }
    QString statusText() const { return statusText_; }
    QString logText() const { return log_.text(); }
    QString versionText() const { return versionText_; }
    QString firmwarePath() const { return firmwarePath_; }
    QList<TargetStatus> targetStates() const { return targetStates_; }

    // The bar while the k-th (from 0) of `count` online nodes is at `percent`
    // of its own upgrade.
    static int overallProgress(int k, int count, int percent);

signals:
    void runningChanged();
    void progressChanged();
    void statusTextChanged();
    void logTextChanged();
    void versionTextChanged();
    void firmwarePathChanged();
    void targetStatesChanged();
    void upgradeFinished(bool success, QString version);
    void allFinished(bool success, QString summary);

private:
    void setRunning(bool running);
    void setProgress(int value);
    void setStatusText(const QString& text);
    void appendLog(const QString& text);
    void setVersionText(const QString& text);
    void setTargetState(int target, TargetState state, const QString& version);
    void resetTargetStates();
    bool prepareUpgrade(HandId hand, const QString& firmwarePath, bool allNodes, fw::FirmwareImage* image);

    // What a job posts back; each closure does nothing once the service is gone.
    struct Poster;

    fw::HandSessionRunner runner_;
    std::shared_ptr<std::atomic<bool>> cancelFlag_;
    bool running_ = false;
    bool querying_ = false;
    int progress_ = 0;
    QString statusText_;
    fw::UpgradeLog log_;
    QString versionText_;
    QString firmwarePath_;
    QList<TargetStatus> targetStates_;
};

}  // namespace zeq
