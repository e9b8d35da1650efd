#pragma once

// The about dialog: the application's versions with the online update, the
// gloves' hardware information and the two firmware upgrade pages. Created
// once by the main window; follows the update service's state machine.

#include <zeq/fw/hand_session_hooks.h>
#include <zeq/hardware_device_info.h>

#include <QDialog>
#include <QPointer>

#include <array>
#include <cstdint>

class QFormLayout;
class QGroupBox;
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

    // True while either upgrade page's service runs an upgrade.
    bool isFirmwareUpgradeRunning() const;

    // Hardware page: hand 1 is the right panel, every other value the left.
    void setHandPanelVisible(int hand, bool visible);
    void clearReimportNote(int hand);
    void setHardwareStatus(const QString& text, bool success);
    void setHandStatus(int hand, const QString& text);
    void setHardwareQueryRunning(bool running);
    void setHardwareInfo(int hand, const HardwareDeviceInfo& info);

signals:
    void hardwareRefreshRequested();

private:
    // One glove's panel on the hardware page.
    struct HandWidgets {
        struct Node {
            QGroupBox* box = nullptr;
            QLabel* badge = nullptr;
            QLabel* softwareVersion = nullptr;
            QLabel* hardwareVersion = nullptr;
            QLabel* baseBoardVersion = nullptr;
            QLabel* serial = nullptr;
            QLabel* fault = nullptr;
        };
        QGroupBox* panel = nullptr;
        QLabel* status = nullptr;
        QFormLayout* mainForm = nullptr;
        QLabel* softwareVersion = nullptr;
        QLabel* hardwareVersion = nullptr;
        QLabel* baseBoardVersion = nullptr;
        QLabel* hand = nullptr;
        QLabel* serial = nullptr;
        QLabel* fault = nullptr;
        QLabel* reimportNote = nullptr;
        std::array<Node, HardwareDeviceInfo::kNodeCount> nodes;
    };

    QWidget* buildVersionPage();
    QWidget* buildHardwarePage();
    void createHandPanel(QWidget* parent, HandWidgets& widgets, const QString& title);
    HandWidgets& handWidgets(int hand);
    void resetNodeRow(HandWidgets::Node& node, const QString& text);
    void showFaultExplanation(QLabel* label);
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
    HandWidgets handPanels_[2];

    GloveUpgradePage* gloveUpgradePage_ = nullptr;
    FingertipUpgradePage* fingertipUpgradePage_ = nullptr;
};

// False for an index outside the six nodes.
bool isNodePresent(const HardwareDeviceInfo& info, int node);
// Bit i: node i's serial differs from the one the main board stored and the
// node carries its own calibration, so it must be imported again.
std::uint8_t calibReimportMask(const HardwareDeviceInfo& info);

}  // namespace zeq
