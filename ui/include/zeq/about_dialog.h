#pragma once

// The about dialog: the application's versions with the online update, the
// gloves' hardware information and the two firmware upgrade pages. Created
// once by the main window; follows the update service's state machine.

#include <zeq/fw/hand_session_hooks.h>
#include <zeq/hardware_device_info.h>

#include <QDialog>
#include <QPointer>

class QLabel;
class QListWidget;
class QProgressBar;
class QPushButton;
class QStackedWidget;

namespace zeq {

class FingertipUpgradePage;
class GloveUpgradePage;
class UpdateService;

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
    QWidget* buildVersionPage();
    QWidget* buildHardwarePage();
    void connectUpdateService();
    void installUpdate();
    void refreshUpdateState();

    QListWidget* pageList_ = nullptr;
    QStackedWidget* pages_ = nullptr;

    // Version page.
    QLabel* appVersion_ = nullptr;
    QLabel* runtimeVersions_ = nullptr;
    QLabel* buildTime_ = nullptr;
    QLabel* gitHash_ = nullptr;
    QLabel* updateStatus_ = nullptr;
    QProgressBar* updateProgress_ = nullptr;
    QPushButton* checkButton_ = nullptr;
    QPushButton* downloadButton_ = nullptr;
    QPushButton* installButton_ = nullptr;
    // The service found at construction; a later one is not picked up.
    QPointer<UpdateService> updateService_;

    // Hardware page.
    QPushButton* hardwareQueryButton_ = nullptr;
    QLabel* hardwareStatus_ = nullptr;
    QLabel* handStatus_[2] = {nullptr, nullptr};

    GloveUpgradePage* gloveUpgradePage_ = nullptr;
    FingertipUpgradePage* fingertipUpgradePage_ = nullptr;
};

// False for an index outside the six nodes.
bool isNodePresent(const HardwareDeviceInfo& info, int node);
// Bit i: node i's serial differs from the one the main board stored and the
// node carries its own calibration, so it must be imported again.
std::uint8_t calibReimportMask(const HardwareDeviceInfo& info);

}  // namespace zeq
