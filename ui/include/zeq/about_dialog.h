#pragma once

// The about dialog: versions, online update, the gloves' hardware
// information and the firmware upgrade pages.

#include <zeq/fw/hand_session_hooks.h>
#include <zeq/hardware_device_info.h>

#include <QDialog>

class QLabel;

namespace zeq {

class AboutDialog : public QDialog {
    Q_OBJECT

public:
    explicit AboutDialog(QWidget* parent = nullptr);

    void setVersionInfo(const QString& appVersion, const QString& runtimeVersions,
                        const QString& buildTime, const QString& gitHash);
    void setSessionHooks(const fw::HandSessionHooks& hooks);

    // Hardware page.
    void setHandPanelVisible(int hand, bool visible);
    void clearReimportNote(int hand);
    void setHardwareStatus(const QString& text, bool success);
    void setHandStatus(int hand, const QString& text);
    void setHardwareQueryRunning(bool running);
    void setHardwareInfo(int hand, const HardwareDeviceInfo& info);

signals:
    void hardwareRefreshRequested();

private:
    QLabel* versionLabel_ = nullptr;
    QLabel* hardwareStatus_ = nullptr;
    QLabel* handStatus_[2] = {nullptr, nullptr};
};

}  // namespace zeq
