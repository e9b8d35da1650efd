#pragma once

// The user settings dialog: UDP output, recording format and storage folder.
// It edits an OutputSettings record; the main window applies it.

#include <zeq/output_settings.h>

#include <QDialog>

class QLabel;

namespace zeq {

class SettingsDialog : public QDialog {
    Q_OBJECT

public:
    explicit SettingsDialog(QWidget* parent = nullptr);

    OutputSettings outputSettings() const;
    void setOutputSettings(const OutputSettings& settings);
    void setUdpSendEnabled(bool on);
    // Levels: 0 good, 1 neutral, 2 warning, 3 error.
    void setSendStatus(const QString& text, int level);
    void setBodyModeAvailable(bool available);

    bool udpSendEnabled() const { return udpSendEnabled_; }
    bool bodyModeAvailable() const { return bodyModeAvailable_; }
    QString sendStatusText() const { return sendStatus_; }
    int sendStatusLevel() const { return sendStatusLevel_; }

signals:
    void settingsChanged();
    void toggleUdpSendRequested();

private:
    void refreshSummary();

    OutputSettings settings_;
    bool udpSendEnabled_ = false;
    bool bodyModeAvailable_ = false;
    QString sendStatus_;
    int sendStatusLevel_ = 1;
    QLabel* summary_ = nullptr;
};

}  // namespace zeq
