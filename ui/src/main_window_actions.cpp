// What the main window does on the signals it connects: the state mirror,
// status frames, the dialogs, the render tabs, recording and playback.
#include <zeq/main_window.h>

#include <zeq/about_dialog.h>
#include <zeq/advanced_config_dialog.h>
#include <zeq/app_controller.h>
#include <zeq/capture_playback_widget.h>
#include <zeq/file_dialogs.h>
#include <zeq/hand_gl_view.h>
#include <zeq/i_tracker_pose_service.h>
#include <zeq/low_battery_overlay.h>
#include <zeq/run_page.h>
#include <zeq/settings_dialog.h>
#include <zeq/status_display_panel.h>
#include <zeq/vertical_render_tab_bar.h>
#include <zeq/wireless_battery_bar.h>

#include <QDesktopServices>
#include <QDir>
#include <QMessageBox>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QStatusBar>
#include <QUrl>

#include <cmath>

namespace zeq {

// One node-calibration re-import round, shared by the jobs of both hands.
struct CalibImportRound {
    int outstanding = 0;
    QStringList lines;
    bool success = true;
};

namespace {
const QString kTactileKey = QStringLiteral("tactile");
const QString kBodyKey = QStringLiteral("body");
const QString kHelpUrl = QStringLiteral("https://docs.korvane.com/hardware/Q8-glove");

void showRaiseActivate(QWidget* widget) {
    widget->show();
    widget->raise();
    widget->activateWindow();
}
}  // namespace

void MainWindow::onStateChanged(const AppState& s) {
    if (runPage == nullptr || glView == nullptr) return;
    runPage->applyState(s);
    const bool left = controller != nullptr && controller->isHandActive(LeftHand);
    const bool right = controller != nullptr && controller->isHandActive(RightHand);
    glView->setPerfOverlay(s.showTotalProcessingTime, s.showStageTimings, left, right);
    if (!s.statusText.isEmpty()) statusBar()->showMessage(s.statusText);
    if (transportBar != nullptr) transportBar->applyState(s);
    if (renderTabs != nullptr && currentRenderTabKey() != kTactileKey) {
        const int index = renderTabFor(s.viewPage);
        if (index != renderTabs->currentIndex()) {
            const QSignalBlocker block(renderTabs);
            renderTabs->setCurrentIndex(index);
        }
    }
    setStatusPanelVisible(s.liveFrameSeen);
    if (!s.sessionActive) {
        batterySeen[0] = batterySeen[1] = false;
        batteryPercent[0] = batteryPercent[1] = 0.0f;
        updateBatteryIndicators();
    }
    if (statusPanel != nullptr) {
        statusPanel->setPureMagMode(s.enablePureMag);
        if (!s.sessionActive) twoHandPanelInitialised = false;
        if (s.handsIdentified) {
            if (s.handMode == 0 || s.handMode == 1) {
                statusPanel->setCurrentHand(s.handMode);
            } else if (s.handMode == 2 && !twoHandPanelInitialised) {
                statusPanel->setCurrentHand(0);
                twoHandPanelInitialised = true;
            }
        }
        if (!s.liveFrameSeen) statusPanel->clear();
    }
}

void MainWindow::onStatusFrame(const HandFrameSnapshot& frame) {
    const int hand = frame.hand != 0 ? 1 : 0;
    batteryPercent[hand] = frame.batteryPercent;
    batterySeen[hand] = true;
    if (statusPanel == nullptr) return;
    const QString noStatus = qEnvironmentVariable("ZEQ_NO_STATUS");
    if (noStatus == QLatin1String("1") || noStatus.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0 ||
        noStatus.compare(QLatin1String("yes"), Qt::CaseInsensitive) == 0) {
        return;
    }
    statusPanel->updateFrame(frame);
}

void MainWindow::updateOutputStatus() { updateBatteryIndicators(); }

void MainWindow::showSettings() {
    if (settingsDialog == nullptr) return;
    if (controller != nullptr) {
        settingsDialog->setBodyModeAvailable(controller->trackerService().isPicoConnected());
        settingsDialog->setOutputSettings(controller->outputSettings());
    }
    showRaiseActivate(settingsDialog);
    updateOutputStatus();
}

void MainWindow::applyDialogOutputSettings() {
    if (controller == nullptr || settingsDialog == nullptr) return;
    OutputSettings settings = settingsDialog->outputSettings();
    const OutputSettings current = controller->outputSettings();
    settings.udpEnabled = current.udpEnabled;
    settings.recordEnabled = current.recordEnabled;
    controller->applyOutputSettings(settings);
    settingsDialog->setUdpSendEnabled(settings.udpEnabled);
}

void MainWindow::toggleUdpSend() {
    if (controller == nullptr || settingsDialog == nullptr) return;
    OutputSettings settings = settingsDialog->outputSettings();
    const OutputSettings current = controller->outputSettings();
    settings.udpEnabled = !current.udpEnabled;
    settings.recordEnabled = current.recordEnabled;
    controller->applyOutputSettings(settings);
    settingsDialog->setUdpSendEnabled(settings.udpEnabled);
    updateOutputStatus();
}

void MainWindow::openDeveloperConfig() {
    if (advancedConfigDialog == nullptr) return;
    if (advancedConfigDialog->isVisible()) showRaiseActivate(advancedConfigDialog);
}

void MainWindow::showAbout() {
    if (aboutDialog == nullptr) return;
    refreshHardwarePanels();
    showRaiseActivate(aboutDialog);
}

void MainWindow::refreshHardwarePanels() {
    if (aboutDialog == nullptr || controller == nullptr) return;
    const bool left = controller->isHandActive(LeftHand);
    const bool right = controller->isHandActive(RightHand);
    aboutDialog->setHandPanelVisible(0, left || !right);
    aboutDialog->setHandPanelVisible(1, right || !left);
    aboutDialog->setHardwareQueryRunning(pendingHardwareQueries > 0 || calibImportRunning);
}

void MainWindow::startHardwareQuery() { refreshHardwarePanels(); }

void MainWindow::onHardwareInfoResult(HandId hand, bool ok, const HardwareDeviceInfo& info,
                                      const QString& error) {
    if (pendingHardwareQueries > 0) --pendingHardwareQueries;
    if (aboutDialog == nullptr) return;
    if (ok) {
        ++hardwareQueryOkCount;
        aboutDialog->setHardwareInfo(hand, info);
    } else {
        ++hardwareQueryFailCount;
        lastHardwareQueryError = error;
        aboutDialog->setHandStatus(hand, error.isEmpty() ? QStringLiteral("查询失败") : error);
    }
}

void MainWindow::promptCalibReimport() {}

void MainWindow::startFingertipCalibImport() {}

void MainWindow::onCalibImportFinished(HandId hand, bool ok, const QString& message,
                                       const std::shared_ptr<CalibImportRound>& round) {
    if (round == nullptr) return;
    round->lines << QStringLiteral("%1：%2").arg(hand == LeftHand ? QStringLiteral("左手")
                                                                  : QStringLiteral("右手"),
                                                message);
    if (!ok) round->success = false;
    if (--round->outstanding > 0) return;
    calibImportRunning = false;
}

void MainWindow::onRenderTabChanged(int index) {
    if (controller == nullptr || renderStack == nullptr || index < 0) return;
    const QString key = renderTabs->tabData(index).toString();
    if (key == kTactileKey) {
        renderStack->setCurrentIndex(1);
        hideLowBatteryOverlay();
        return;
    }
    renderStack->setCurrentIndex(0);
    controller->setViewPage(key);
    controller->refreshViewConfig();
    updateBatteryIndicators();
}

void MainWindow::onBodyIkModeChanged(bool active) {
    if (settingsDialog != nullptr && controller != nullptr) {
        settingsDialog->setBodyModeAvailable(controller->trackerService().isPicoConnected());
        settingsDialog->setOutputSettings(controller->outputSettings());
    }
    if (renderTabs == nullptr) return;
    const QSignalBlocker block(renderTabs);
    const bool tactileCurrent = currentRenderTabKey() == kTactileKey;
    if (active) {
        if (renderTabIndex(kBodyKey) < 0) {
            const int index = renderTabs->addTab(verticalTabLabel(QStringLiteral("全身模型")));
            renderTabs->setTabData(index, kBodyKey);
        }
        if (!tactileCurrent) renderTabs->setCurrentIndex(renderTabFor(kBodyKey));
        return;
    }
    const int body = renderTabIndex(kBodyKey);
    if (body < 0) return;
    renderTabs->removeTab(body);
    if (!tactileCurrent) {
        const QString page = controller != nullptr ? controller->state().viewPage : QStringLiteral("glb");
        renderTabs->setCurrentIndex(renderTabFor(page));
    }
}

void MainWindow::setTactileModuleEnabled(bool on) {
    if (on) {
        if (runPage != nullptr && tactileConnectionPanel != nullptr) {
            runPage->addExtendPage(QStringLiteral("触觉手套"), tactileConnectionPanel);
        }
        if (renderTabs == nullptr || renderTabIndex(kTactileKey) >= 0) return;
        const QString kept = currentRenderTabKey();
        const int body = renderTabIndex(kBodyKey);
        const QString label = verticalTabLabel(QStringLiteral("触觉"));
        const QSignalBlocker block(renderTabs);
        const int index = body >= 0 ? renderTabs->insertTab(body, label) : renderTabs->addTab(label);
        renderTabs->setTabData(index, kTactileKey);
        const int keptIndex = renderTabIndex(kept);
        if (keptIndex >= 0 && keptIndex != renderTabs->currentIndex()) renderTabs->setCurrentIndex(keptIndex);
        return;
    }
    if (runPage != nullptr) runPage->removeExtendPage(tactileConnectionPanel);
    const int tactileIndex = renderTabIndex(kTactileKey);
    if (tactileIndex < 0) return;
    const bool wasCurrent = renderTabs->currentIndex() == tactileIndex;
    const QString fallback = controller != nullptr ? controller->state().viewPage : QStringLiteral("glb");
    {
        const QSignalBlocker block(renderTabs);
        renderTabs->removeTab(tactileIndex);
        if (wasCurrent) renderTabs->setCurrentIndex(renderTabFor(fallback));
    }
    if (!wasCurrent || controller == nullptr || renderStack == nullptr) return;
    renderStack->setCurrentIndex(0);
    const QString key = currentRenderTabKey();
    controller->setViewPage(key.isEmpty() ? fallback : key);
    controller->refreshViewConfig();
    updateBatteryIndicators();
}

void MainWindow::onRecordToggled(bool recording) {
    if (controller == nullptr) return;
    if (!recording) {
        controller->setRecording(false);
        return;
    }
    if (!controller->outputSettings().storageDirectory.isEmpty()) {
        controller->setRecording(true);
        return;
    }
    QMessageBox::warning(this, QStringLiteral("录制"), QStringLiteral("请先在设置中配置存储目录。"),
                         QMessageBox::Ok);
    if (transportBar != nullptr) transportBar->applyState(controller->state());
}

void MainWindow::choosePlaybackSession() {
    if (controller == nullptr) return;
    QString start = controller->outputSettings().storageDirectory;
    if (start.isEmpty()) start = QDir::homePath();
    const QString folder = chooseDirectory(this, QStringLiteral("选择回放会话目录（CSV）"), start);
    if (folder.isEmpty()) return;
    QString error;
    if (controller->enterPlayback(folder, &error)) {
        controller->setTransportBarVisible(true);
    } else if (!error.isEmpty()) {
        QMessageBox::warning(this, QStringLiteral("回放"), error, QMessageBox::Ok);
    }
}

void MainWindow::openHelp() { QDesktopServices::openUrl(QUrl(kHelpUrl)); }

}  // namespace zeq
