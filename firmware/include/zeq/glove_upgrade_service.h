#pragma once

// Upgrades a glove's main-board APP firmware and reads its version over the
// serial port that the hand's worker already holds open for a running
// session. Lives on the GUI thread and keeps what the glove upgrade page
// shows; every port operation is a job in the hand thread.

#include <zeq/fw/hand_session_runner.h>
#include <zeq/fw/upgrade_log.h>
#include <zeq/hand_id.h>

#include <QObject>
#include <QString>

#include <atomic>
#include <memory>

namespace zeq {

class GloveUpgradeService : public QObject {
    Q_OBJECT

public:
    explicit GloveUpgradeService(QObject* parent = nullptr);
    ~GloveUpgradeService() override;

    void setSessionHooks(const fw::HandSessionHooks& hooks);
    bool isHandReady(HandId hand) const;
    bool anyHandReady() const;

    void setFirmwarePath(const QString& path);
    void clearLog();
    bool startUpgrade(HandId hand, const QString& firmwarePath);
    bool queryVersion(HandId hand);
    void stopUpgrade();

    bool isRunning() const { return running_; }
    int progress() const { return progress_; }
    QString statusText() const { return statusText_; }
    QString logText() const { return log_.text(); }
    QString versionText() const { return versionText_; }
    QString firmwarePath() const { return firmwarePath_; }

signals:
    void runningChanged();
    void progressChanged();
    void statusTextChanged();
    void logTextChanged();
    void versionTextChanged();
    void firmwarePathChanged();
    void upgradeFinished(bool success);

private:
    void setRunning(bool running);
    void setProgress(int value);
    void setVersionText(const QString& text);
    void setStatusText(const QString& text);
    void appendLog(const QString& text);

    fw::HandSessionRunner runner_;
    std::shared_ptr<std::atomic<bool>> cancel_;
    bool running_ = false;
    bool querying_ = false;
    bool finishing_ = false;
    int progress_ = 0;
    QString statusText_;
    fw::UpgradeLog log_;
    QString versionText_;
    QString firmwarePath_;
};

}  // namespace zeq
