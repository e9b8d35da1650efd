#pragma once

// The application's only top-level window: the run page on the left, the
// render area (3-D view or tactile page) with its vertical tabs and the
// transport bar in the middle, the status dock on the right, and a top bar
// with the battery read-out and four buttons. It owns the theme, creates the
// settings, about and developer dialogs once and turns the controller's
// signals into widget states. GUI thread only.

#include <zeq/app_state.h>
#include <zeq/hand_frame_snapshot.h>
#include <zeq/hand_id.h>
#include <zeq/hardware_device_info.h>

#include <QMainWindow>
#include <QString>

#include <cstdint>
#include <memory>

class QDockWidget;
class QSplitter;
class QStackedWidget;
class QTimer;
class QToolButton;

namespace tactile {
class TactileModule;
}

namespace zeq {

class AboutDialog;
class AdvancedConfigDialog;
class AppController;
class CapturePlaybackWidget;
class HandGlView;
class LowBatteryOverlay;
class RunPage;
class SettingsDialog;
class StatusDisplayPanel;
class VerticalRenderTabBar;
class WirelessBatteryBar;
struct CalibImportRound;

class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    static constexpr int kRunPageMinWidth = 320;
    static constexpr int kStatusDockMinWidth = 260;

    // The controller must outlive the window.
    explicit MainWindow(AppController* controller, QWidget* parent = nullptr);
    // Deletes the three parentless dialogs with the window: the event loop
    // has ended by then, so a deferred delete would never run.
    ~MainWindow() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void buildUi();
    // The 3-D view as page 0 of the render stack, and its links to the
    // controller once the controller's signals are connected.
    QWidget* createGlView();
    void connectGlView();
    void createDialogs();
    void connectController();

    // Sidebars.
    void updateLeftToggle();
    void updateRightToggle();
    void toggleLeftSidebar();
    void toggleRightSidebar();
    void setStatusPanelVisible(bool visible);
    // The status dock's minimum width while it is open, none while folded.
    void keepStatusDockMinimum();
    void holdStatusDockWidth(bool open);
    // The width the status panel needs to show its widest table whole.
    int statusPanelNeededWidth() const;
    // Render tabs.
    int renderTabIndex(const QString& key) const;
    int renderTabFor(const QString& key) const;
    QString currentRenderTabKey() const;

    // Handlers of the wiring.
    void onStateChanged(const AppState& state);
    void onStatusFrame(const HandFrameSnapshot& frame);
    void updateOutputStatus();
    void showSettings();
    void applyDialogOutputSettings();
    void toggleUdpSend();
    void openDeveloperConfig();
    void showAbout();
    void refreshHardwarePanels();
    void startHardwareQuery();
    // A query job's report: taken only while its round is current and the
    // hand still waits for it (not after the round's time-out).
    void acceptHardwareInfoResult(std::uint64_t round, HandId hand, bool ok, const HardwareDeviceInfo& info,
                                  const QString& error);
    void onHardwareInfoResult(HandId hand, bool ok, const HardwareDeviceInfo& info, const QString& error);
    void promptCalibReimport();
    void startFingertipCalibImport();
    void acceptCalibImportResult(HandId hand, bool ok, const QString& message,
                                 const std::shared_ptr<CalibImportRound>& round);
    void onCalibImportFinished(HandId hand, bool ok, const QString& message,
                               const std::shared_ptr<CalibImportRound>& round);
    void onRenderTabChanged(int index);
    void onBodyIkModeChanged(bool active);
    void setTactileModuleEnabled(bool on);
    void onRecordToggled(bool recording);
    void choosePlaybackSession();
    void openHelp();

    // Battery indicators.
    void updateBatteryIndicators();
    void hideLowBatteryOverlay();
    void dismissLowBatteryOverlay();
    void placeLowBatteryOverlay();

    AppController* controller = nullptr;
    RunPage* runPage = nullptr;
    HandGlView* glView = nullptr;
    CapturePlaybackWidget* transportBar = nullptr;
    VerticalRenderTabBar* renderTabs = nullptr;
    QStackedWidget* renderStack = nullptr;
    tactile::TactileModule* tactileModule = nullptr;
    QWidget* tactileConnectionPanel = nullptr;
    SettingsDialog* settingsDialog = nullptr;
    AboutDialog* aboutDialog = nullptr;
    AdvancedConfigDialog* advancedConfigDialog = nullptr;
    QDockWidget* statusDock = nullptr;
    StatusDisplayPanel* statusPanel = nullptr;
    QSplitter* splitter = nullptr;
    QToolButton* leftSidebarToggle = nullptr;
    QToolButton* rightSidebarToggle = nullptr;
    int lastLeftPanelWidth = kRunPageMinWidth;
    int lastRightPanelWidth = 300;
    // The user folded the status dock with its toggle or by dragging the
    // handle; state changes leave it folded until the user opens it again.
    bool statusDockFoldedByUser = false;
    bool twoHandPanelInitialised = false;
    int pendingHardwareQueries = 0;
    int hardwareQueryOkCount = 0;
    int hardwareQueryFailCount = 0;
    QString lastHardwareQueryError;
    // Which query round is current, and which hands it still waits for.
    std::uint64_t hardwareQueryRound = 0;
    bool hardwareQueryWaiting[2] = {false, false};
    // The hand's panel holds nothing from this session's glove yet: no
    // query round has asked it since it last stopped or the session began.
    bool hardwarePanelUnqueried[2] = {true, true};
    // The re-import round under way; its jobs hold it only weakly.
    std::shared_ptr<CalibImportRound> calibImportRound;
    std::uint8_t calibReimportMask[2] = {0, 0};
    bool calibImportRunning = false;
    QTimer* outputStatusTimer = nullptr;
    // Packets sent, sends failed, frames queued, backlog drops.
    std::uint64_t lastOutputCounters[4] = {0, 0, 0, 0};
    std::uint64_t lastPicoDatagramCount = 0;
    WirelessBatteryBar* batteryBar = nullptr;
    LowBatteryOverlay* lowBatteryOverlay = nullptr;
    float batteryPercent[2] = {0.0f, 0.0f};
    bool batterySeen[2] = {false, false};
    int shownBatteryPercent[2] = {-1, -1};
    std::uint8_t lowBatteryKind = 0;
    std::uint8_t dismissedLowBatteryKind = 0;
    bool appEventFilterInstalled = false;
    bool batteryBarShown = false;
};

// The program's window maker: the real main window over the controller.
std::unique_ptr<QWidget> makeMainWindow(AppController& controller);

}  // namespace zeq
