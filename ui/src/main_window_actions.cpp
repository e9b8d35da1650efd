// What the main window does on the signals it connects: the state mirror,
// status frames, the output status line, the dialogs, the hardware query and
// node calibration re-import, the render tabs, recording and playback.
#include <zeq/main_window.h>

#include <zeq/about_dialog.h>
#include <zeq/advanced_config_dialog.h>
#include <zeq/app_controller.h>
#include <zeq/build_info.h>
#include <zeq/capture_playback_widget.h>
#include <zeq/file_dialogs.h>
#include <zeq/fw/node_calib_import.h>
#include <zeq/hand_gl_view.h>
#include <zeq/hand_worker.h>
#include <zeq/i_tracker_pose_service.h>
#include <zeq/run_page.h>
#include <zeq/settings_dialog.h>
#include <zeq/status_display_panel.h>
#include <zeq/user_environment.h>
#include <zeq/vertical_render_tab_bar.h>
#include <zeq/worker_call.h>

#include "message_box.h"

#include <zelora_magsensor/version.h>
#include <zq_calib/zq_calib.h>
#include <zq_ik/zq_ik.h>

#include <QCoreApplication>
#include <QDir>
#include <QInputDialog>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QSettings>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QStatusBar>
#include <QTimer>

#include <functional>
#include <optional>
#include <utility>

namespace zeq {

// One node-calibration re-import round, shared by the jobs of both hands;
// changed on the GUI thread only.
struct CalibImportRound {
    int outstanding = 0;
    QStringList lines;
    bool success = true;
    // The hands whose job has not reported yet; a report for a hand not
    // waiting (after its time-out) is ignored.
    bool waiting[2] = {false, false};
};

namespace {

const QString kTactileKey = QStringLiteral("tactile");
const QString kBodyKey = QStringLiteral("body");
const QString kHelpUrl = QStringLiteral("https://docs.korvane.com/hardware/Q8-glove");
const QString kAccessCodeKey = QStringLiteral("developer/access_code");
const QString kDefaultAccessCode = QStringLiteral("570948");
constexpr int kAccessCodeLength = 6;
const QString kDeveloperTitle = QStringLiteral("开发者配置");

// A worker thread stuck in a job must not keep a round open for good. A
// hardware query takes up to three 3 s tries; a re-import up to 45 s of
// replies plus the stream stop and the reboot.
constexpr int kHardwareQueryTimeoutMs = 20000;
constexpr int kCalibImportTimeoutMs = 60000;

const QString kOpenPortFirst =
    QStringLiteral("请先点击“开始”打开串口。硬件信息查询会复用已打开串口，不会重新开串口。");
const QString kQueryFailed = QStringLiteral("查询失败");
const QString kAskToQuery = QStringLiteral("点击“获取信息”开始查询。");
const QString kPortBusy = QStringLiteral("串口被占用或已断开");

void showRaiseActivate(QWidget* widget) {
    widget->show();
    widget->raise();
    widget->activateWindow();
}

int handSlot(HandId hand) { return hand == LeftHand ? 0 : 1; }

QString handText(HandId hand) { return hand == LeftHand ? QStringLiteral("左手") : QStringLiteral("右手"); }

QString modeName(int mode) {
    switch (mode) {
    case UdpQtvxV4WristJoints:
        return QStringLiteral("QTVX 腕 21");
    case UdpQ8WholeBody:
        return QStringLiteral("Mocap Q8");
    case UdpQtvxV4ForearmJoints:
        return QStringLiteral("QTVX 小臂 22");
    case UdpMvqtV3CoilPosesImu:
        return QStringLiteral("MVQT v3");
    default:
        return QStringLiteral("MVQT v2");
    }
}

QString libraryText(const char* text) { return text != nullptr ? QString::fromUtf8(text) : QString(); }

// The configured code when it has the code's form (six ASCII digits), else
// the default; a malformed entry must not lock developers out.
QString developerAccessCode() {
    const QString stored = QSettings().value(kAccessCodeKey).toString();
    if (stored.size() != kAccessCodeLength) return kDefaultAccessCode;
    for (const QChar c : stored) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) return kDefaultAccessCode;
    }
    return stored;
}

// Runs `fn` on the GUI thread while `window` lives. The application object
// carries the call: it outlives every job, and the window is looked at only
// on its own thread.
void relayToWindow(const QPointer<MainWindow>& window, std::function<void(MainWindow&)> fn) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) return;
    QMetaObject::invokeMethod(
        app,
        [window, fn = std::move(fn)] {
            if (!window.isNull()) fn(*window);
        },
        Qt::QueuedConnection);
}

// Posts `job` into the worker's hand thread; when it never runs there (no
// live thread, or the worker goes first) `notRun` is called instead.
void runOnWorker(HandWorker* worker, std::function<void()> job, const std::function<void()>& notRun) {
    if (!postToWorker(worker, std::move(job), notRun)) notRun();
}

}  // namespace

void MainWindow::onStateChanged(const AppState& s) {
    if (runPage == nullptr || glView == nullptr) return;
    runPage->applyState(s);
    const bool left = controller != nullptr && controller->isHandActive(LeftHand);
    const bool right = controller != nullptr && controller->isHandActive(RightHand);
    glView->setPerfOverlay(s.showTotalProcessingTime, s.showStageTimings, left, right);
    if (!s.statusText.isEmpty() && s.statusText != statusBar()->currentMessage()) {
        statusBar()->showMessage(s.statusText);
        // Painted now, not on the next pass of the event loop: the controller
        // may block the GUI thread right after saying why (entering playback
        // waits for a recording to close its files).
        statusBar()->repaint();
    }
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
        // The next session's gloves may be others than those last asked.
        hardwarePanelUnqueried[0] = hardwarePanelUnqueried[1] = true;
        batterySeen[0] = batterySeen[1] = false;
        batteryPercent[0] = batteryPercent[1] = 0.0f;
    }
    // Every state change, not only the end of a session: a hand that joins
    // or leaves shows at once rather than on the next one-second tick.
    updateBatteryIndicators();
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
        // A hand whose glove was lost while the other streams on has no
        // frames any more: its last one must not stay on show as if live.
        if (s.sessionActive && !s.playbackMode) {
            if (!left) statusPanel->clearHand(0);
            if (!right) statusPanel->clearHand(1);
        }
    }
}

void MainWindow::onStatusFrame(const HandFrameSnapshot& frame) {
    const int hand = frame.hand != 0 ? 1 : 0;
    batteryPercent[hand] = frame.batteryPercent;
    batterySeen[hand] = true;
    if (statusPanel == nullptr) return;
    // Read on every frame, so that the panel can be silenced in a running
    // program (for profiling) without a restart.
    const QString noStatus = qEnvironmentVariable("ZEQ_NO_STATUS");
    if (noStatus == QLatin1String("1") || noStatus.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0 ||
        noStatus.compare(QLatin1String("yes"), Qt::CaseInsensitive) == 0) {
        return;
    }
    statusPanel->updateFrame(frame);
}

void MainWindow::updateOutputStatus() {
    updateBatteryIndicators();
    if (controller == nullptr) return;
    if (glView != nullptr) {
        ITrackerPoseService& tracker = controller->trackerService();
        const std::uint64_t count = tracker.picoDatagramCount();
        if (tracker.isPicoConnected() && tracker.isSpatialLocateEnabled() &&
            tracker.source() == TrackerSource::Pico) {
            const std::uint64_t perSecond = count - lastPicoDatagramCount;
            glView->setStatsSuffix(perSecond == 0 ? QStringLiteral("Pico 等待")
                                                  : QStringLiteral("Pico %1 Hz").arg(perSecond));
        } else {
            glView->setStatsSuffix(QString());
        }
        lastPicoDatagramCount = count;
    }
    if (settingsDialog == nullptr) return;
    const OutputSettings settings = controller->outputSettings();
    if (!settings.udpEnabled) return;

    const OutputCounters counters = controller->outputCounters();
    const std::uint64_t sent = counters.packetsSent - lastOutputCounters[0];
    const std::uint64_t failed = counters.sendsFailed - lastOutputCounters[1];
    const std::uint64_t queued = counters.framesQueued - lastOutputCounters[2];
    const std::uint64_t dropped = counters.backlogDrops - lastOutputCounters[3];
    lastOutputCounters[0] = counters.packetsSent;
    lastOutputCounters[1] = counters.sendsFailed;
    lastOutputCounters[2] = counters.framesQueued;
    lastOutputCounters[3] = counters.backlogDrops;

    QString line;
    int level = 1;
    if (sent > 0) {
        line = QStringLiteral("发送中: %1 · %2 pkt/s").arg(modeName(settings.udpMode)).arg(sent);
        if (queued != 0 && queued != sent) line += QStringLiteral(" · 出帧 %1/s").arg(queued);
        if (dropped != 0) line += QStringLiteral(" · 积压丢 %1").arg(dropped);
        if (failed != 0) line += QStringLiteral(" · drops %1").arg(failed);
        line += QStringLiteral(" · %1:%2").arg(settings.udpTargetIp).arg(settings.udpTargetPort);
        level = dropped != 0 || failed != 0 ? 2 : 0;
    } else if (controller->isPlaybackActive()) {
        line = QStringLiteral("回放中暂停");
        level = 1;
    } else if (settings.udpMode == UdpQtvxV4ForearmJoints) {
        const bool left = controller->isForearmMissing(LeftHand);
        const bool right = controller->isForearmMissing(RightHand);
        if (!left && !right) {
            line = QStringLiteral("已启用，等待小臂数据…");
            level = 2;
        } else {
            const QString hands = left && right ? QStringLiteral("左右手")
                                  : left        ? QStringLiteral("左手")
                                                : QStringLiteral("右手");
            line = QStringLiteral("已启用，%1缺少小臂数据，无法发送").arg(hands);
            level = 3;
        }
    } else {
        line = QStringLiteral("已启用，等待采集数据…");
        level = 1;
    }
    settingsDialog->setSendStatus(line, level);
}

void MainWindow::showSettings() {
    if (settingsDialog == nullptr) return;
    if (controller != nullptr) {
        settingsDialog->setBodyModeAvailable(controller->trackerService().isPicoConnected());
        settingsDialog->setOutputSettings(controller->outputSettings());
        lastOutputCounters[0] = controller->outputCounters().packetsSent;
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
    lastOutputCounters[0] = controller->outputCounters().packetsSent;
    updateOutputStatus();
}

void MainWindow::openDeveloperConfig() {
    if (advancedConfigDialog == nullptr) return;
    if (advancedConfigDialog->isVisible()) {
        showRaiseActivate(advancedConfigDialog);
        return;
    }
    bool accepted = false;
    const QString typed = QInputDialog::getText(this, kDeveloperTitle, QStringLiteral("请输入密码："),
                                                QLineEdit::Password, QString(), &accepted);
    if (!accepted) return;
    if (typed == developerAccessCode()) {
        showRaiseActivate(advancedConfigDialog);
        return;
    }
    showWarning(this, kDeveloperTitle, QStringLiteral("密码错误"));
}

void MainWindow::showAbout() {
    if (aboutDialog == nullptr) return;
    const QString versions = QStringLiteral("vornex %1\nhand_ik %2 (%3)\nhand_calib %4 (%5)")
                                 .arg(libraryText(zelora_magsensor::version()), libraryText(zq_ik_version()),
                                      libraryText(zq_ik_build_time()), libraryText(zq_calib_version()),
                                      libraryText(zq_calib_build_time()));
    aboutDialog->setVersionInfo(QString::fromLatin1(buildinfo::kAppVersion), versions,
                                QString::fromLatin1(buildinfo::kBuildTime),
                                QString::fromLatin1(buildinfo::kCommitId));
    refreshHardwarePanels();
    showRaiseActivate(aboutDialog);
}

void MainWindow::refreshHardwarePanels() {
    if (aboutDialog == nullptr || controller == nullptr) return;
    const bool left = controller->isHandActive(LeftHand);
    const bool right = controller->isHandActive(RightHand);
    aboutDialog->setHandPanelVisible(0, left || !right);
    aboutDialog->setHandPanelVisible(1, right || !left);
    // A running glove that has not been asked yet is not "not running": its
    // panel says how to ask it.
    const bool active[2] = {left, right};
    const QString stopped[2] = {QStringLiteral("左手未运行"), QStringLiteral("右手未运行")};
    for (int slot = 0; slot < 2; ++slot) {
        if (!active[slot]) {
            hardwarePanelUnqueried[slot] = true;
            aboutDialog->setHandStatus(slot, stopped[slot]);
        } else if (hardwarePanelUnqueried[slot]) {
            aboutDialog->setHandStatus(slot, kAskToQuery);
        }
    }
    if (pendingHardwareQueries > 0 || calibImportRunning) {
        aboutDialog->setHardwareQueryRunning(true);
        return;
    }
    aboutDialog->setHardwareQueryRunning(false);
    if (!left && !right) {
        aboutDialog->setHardwareStatus(kOpenPortFirst, false);
    } else if ((hardwareQueryOkCount == 0 && hardwareQueryFailCount == 0) ||
               (left && hardwarePanelUnqueried[0]) || (right && hardwarePanelUnqueried[1])) {
        // Also after an earlier session's round: its summary is not this one's.
        aboutDialog->setHardwareStatus(kAskToQuery, false);
    }
}

void MainWindow::startHardwareQuery() {
    if (aboutDialog == nullptr || controller == nullptr) return;
    refreshHardwarePanels();
    if (pendingHardwareQueries > 0 || calibImportRunning) return;
    if (!controller->isHandActive(LeftHand) && !controller->isHandActive(RightHand)) {
        aboutDialog->setHardwareStatus(kOpenPortFirst, false);
        return;
    }
    pendingHardwareQueries = 0;
    hardwareQueryOkCount = 0;
    hardwareQueryFailCount = 0;
    lastHardwareQueryError.clear();
    calibReimportMask[0] = calibReimportMask[1] = 0;
    const std::uint64_t round = ++hardwareQueryRound;
    aboutDialog->setHardwareQueryRunning(true);
    aboutDialog->setHardwareStatus(QStringLiteral("正在查询设备信息，请稍候..."), false);

    const QPointer<MainWindow> window(this);
    for (const HandId hand : {LeftHand, RightHand}) {
        HandWorker* worker = controller->handWorker(hand);
        if (worker == nullptr) continue;
        ++pendingHardwareQueries;
        hardwareQueryWaiting[handSlot(hand)] = true;
        hardwarePanelUnqueried[handSlot(hand)] = false;
        aboutDialog->setHandStatus(handSlot(hand), QStringLiteral("查询中..."));
        const auto deliver = [window, round, hand](bool ok, const HardwareDeviceInfo& info, const QString& error) {
            relayToWindow(window, [round, hand, ok, info, error](MainWindow& w) {
                w.acceptHardwareInfoResult(round, hand, ok, info, error);
            });
        };
        runOnWorker(
            worker,
            [worker, deliver] {
                HardwareDeviceInfo info{};
                QString error;
                const bool ok = worker->queryHardwareInfo(&info, &error);
                deliver(ok, info, error);
            },
            [deliver] { deliver(false, HardwareDeviceInfo{}, kQueryFailed); });
    }
    if (pendingHardwareQueries == 0) {
        // Active hands without a worker: nothing to wait for.
        aboutDialog->setHardwareQueryRunning(false);
        aboutDialog->setHardwareStatus(kOpenPortFirst, false);
        return;
    }
    QTimer::singleShot(kHardwareQueryTimeoutMs, this, [this, round] {
        for (const HandId hand : {LeftHand, RightHand}) {
            acceptHardwareInfoResult(round, hand, false, HardwareDeviceInfo{}, kQueryFailed);
        }
    });
}

void MainWindow::acceptHardwareInfoResult(std::uint64_t round, HandId hand, bool ok, const HardwareDeviceInfo& info,
                                          const QString& error) {
    bool& waiting = hardwareQueryWaiting[handSlot(hand)];
    if (round != hardwareQueryRound || !waiting) return;
    waiting = false;
    onHardwareInfoResult(hand, ok, info, error);
}

void MainWindow::onHardwareInfoResult(HandId hand, bool ok, const HardwareDeviceInfo& info,
                                      const QString& error) {
    if (pendingHardwareQueries > 0) --pendingHardwareQueries;
    if (aboutDialog == nullptr) return;
    const int slot = handSlot(hand);
    if (ok) {
        ++hardwareQueryOkCount;
        aboutDialog->setHardwareInfo(slot, info);
        calibReimportMask[slot] = zeq::calibReimportMask(info);
        if (runPage != nullptr) {
            runPage->appendLog(QStringLiteral("[%1手硬件] 已刷新版本/SN/故障码信息")
                                   .arg(hand == LeftHand ? QStringLiteral("左") : QStringLiteral("右")));
        }
    } else {
        ++hardwareQueryFailCount;
        lastHardwareQueryError = error;
        aboutDialog->setHandStatus(slot, error.isEmpty() ? kQueryFailed : error);
    }
    if (pendingHardwareQueries > 0) return;
    aboutDialog->setHardwareQueryRunning(false);
    if (hardwareQueryOkCount == 0) {
        aboutDialog->setHardwareStatus(
            lastHardwareQueryError.isEmpty() ? QStringLiteral("硬件信息查询失败。") : lastHardwareQueryError, false);
    } else if (hardwareQueryFailCount > 0) {
        aboutDialog->setHardwareStatus(QStringLiteral("部分手查询失败：%1").arg(lastHardwareQueryError), false);
    } else {
        aboutDialog->setHardwareStatus(QStringLiteral("硬件信息已更新。"), true);
    }
    promptCalibReimport();
}

void MainWindow::promptCalibReimport() {
    if (aboutDialog == nullptr || controller == nullptr || calibImportRunning) return;
    if (calibReimportMask[0] == 0 && calibReimportMask[1] == 0) return;
    QStringList lines;
    if (calibReimportMask[0] != 0) lines << QStringLiteral("左手 %1").arg(fw::nodeMaskText(calibReimportMask[0]));
    if (calibReimportMask[1] != 0) lines << QStringLiteral("右手 %1").arg(fw::nodeMaskText(calibReimportMask[1]));
    QMessageBox box(QMessageBox::Question, QStringLiteral("标定参数未导入"),
                    QStringLiteral("检测到以下模块标定参数未导入：%1。是否立即导入到4A0本地Flash？")
                        .arg(lines.join(QStringLiteral("；"))),
                    QMessageBox::NoButton, aboutDialog);
    QPushButton* import = box.addButton(QStringLiteral("导入"), QMessageBox::AcceptRole);
    QPushButton* later = box.addButton(QStringLiteral("暂不"), QMessageBox::RejectRole);
    box.setDefaultButton(import);
    box.setEscapeButton(later);
    box.exec();
    if (box.clickedButton() == import) startFingertipCalibImport();
}

void MainWindow::startFingertipCalibImport() {
    if (aboutDialog == nullptr || controller == nullptr || calibImportRunning) return;
    auto round = std::make_shared<CalibImportRound>();
    calibImportRunning = true;
    aboutDialog->setHardwareQueryRunning(true);
    aboutDialog->setHardwareStatus(QStringLiteral("正在导入未同步的460标定参数..."), false);

    const QPointer<MainWindow> window(this);
    for (const HandId hand : {LeftHand, RightHand}) {
        const std::uint8_t mask = calibReimportMask[handSlot(hand)];
        HandWorker* worker = controller->handWorker(hand);
        if (mask == 0 || worker == nullptr) continue;
        ++round->outstanding;
        round->waiting[handSlot(hand)] = true;
        // The round travels as a weak reference: only the GUI thread owns and
        // changes it.
        const std::weak_ptr<CalibImportRound> weakRound = round;
        const auto deliver = [window, weakRound, hand](bool ok, const QString& message) {
            relayToWindow(window, [weakRound, hand, ok, message](MainWindow& w) {
                if (auto r = weakRound.lock()) w.acceptCalibImportResult(hand, ok, message, r);
            });
        };
        runOnWorker(
            worker,
            [worker, mask, deliver] {
                fw::NodeCalibImportResult result;
                QString runError;
                const bool ran = worker->runExclusiveSerial(
                    [&result, mask](fw::SerialIo& io) { result = fw::reimportNodeCalibration(io, mask); }, true,
                    &runError);
                QString message = ran || !result.message.isEmpty() ? result.message : runError;
                if (message.isEmpty()) message = kPortBusy;
                deliver(result.ok, message);
            },
            [deliver] { deliver(false, kPortBusy); });
    }
    if (round->outstanding == 0) {
        calibImportRunning = false;
        aboutDialog->setHardwareQueryRunning(false);
        aboutDialog->setHardwareStatus(QStringLiteral("对应手未开流，无法导入标定参数，请先点击“开始”。"), false);
        return;
    }
    calibImportRound = round;
    QTimer::singleShot(kCalibImportTimeoutMs, this, [this, weakRound = std::weak_ptr<CalibImportRound>(round)] {
        const auto r = weakRound.lock();
        if (r == nullptr) return;
        for (const HandId hand : {LeftHand, RightHand}) acceptCalibImportResult(hand, false, kPortBusy, r);
    });
}

void MainWindow::acceptCalibImportResult(HandId hand, bool ok, const QString& message,
                                         const std::shared_ptr<CalibImportRound>& round) {
    bool& waiting = round->waiting[handSlot(hand)];
    if (!waiting) return;
    waiting = false;
    onCalibImportFinished(hand, ok, message, round);
}

void MainWindow::onCalibImportFinished(HandId hand, bool ok, const QString& message,
                                       const std::shared_ptr<CalibImportRound>& round) {
    if (round == nullptr) return;
    round->lines << QStringLiteral("%1：%2").arg(handText(hand), message);
    if (ok) {
        calibReimportMask[handSlot(hand)] = 0;
        if (aboutDialog != nullptr) aboutDialog->clearReimportNote(handSlot(hand));
    } else {
        round->success = false;
    }
    if (--round->outstanding > 0) return;
    calibImportRunning = false;
    if (calibImportRound == round) calibImportRound.reset();
    if (aboutDialog == nullptr) return;
    aboutDialog->setHardwareQueryRunning(false);
    aboutDialog->setHardwareStatus(round->lines.join(QLatin1Char('\n')), round->success);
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
    showWarning(this, QStringLiteral("录制"), QStringLiteral("请先在设置中配置存储目录。"));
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
        showWarning(this, QStringLiteral("回放"), error);
    }
}

namespace {

// A program named as the user would name it at a shell: a path as it is, a
// bare name on the user's PATH only. Without any folder there Qt would
// search this program's own PATH, the mount's first.
QString findOnUserPath(const QString& program, const QStringList& folders) {
    if (program.startsWith(QLatin1Char('/'))) return QStandardPaths::findExecutable(program);
    if (folders.isEmpty()) return {};
    return QStandardPaths::findExecutable(program, folders);
}

// True once `program` is started, detached, with `arguments` in `env`.
bool startOnUserPath(const QString& program, const QStringList& arguments,
                     const QStringList& folders, const QProcessEnvironment& env) {
    const QString found = findOnUserPath(program, folders);
    if (found.isEmpty()) return false;
    QProcess process;
    process.setProgram(found);
    process.setArguments(arguments);
    process.setProcessEnvironment(env);
    return process.startDetached();
}

// `command` in words as a POSIX shell splits it, without any expansion:
// blanks separate words; outside quotes a backslash keeps the character
// after it (a backslash-newline goes, a last backslash stays); single
// quotes keep everything up to the next; in double quotes a backslash
// keeps only $ ` " \ and goes before a newline, and stays before anything
// else. None for a quote left open, which a shell would refuse.
std::optional<QStringList> shellWords(const QString& command) {
    QStringList words;
    QString word;
    bool inWord = false;
    const qsizetype size = command.size();
    for (qsizetype i = 0; i < size; ++i) {
        const QChar c = command.at(i);
        if (c == u' ' || c == u'\t' || c == u'\n') {
            if (inWord) words.append(word);
            word.clear();
            inWord = false;
            continue;
        }
        inWord = true;
        if (c == u'\\') {
            if (i + 1 == size) {
                word += c;
            } else if (command.at(++i) != u'\n') {
                word += command.at(i);
            }
        } else if (c == u'\'') {
            const qsizetype close = command.indexOf(u'\'', i + 1);
            if (close < 0) return std::nullopt;
            word += command.mid(i + 1, close - i - 1);
            i = close;
        } else if (c == u'"') {
            for (++i;; ++i) {
                if (i == size) return std::nullopt;
                const QChar d = command.at(i);
                if (d == u'"') break;
                if (d == u'\\' && i + 1 < size) {
                    const QChar next = command.at(i + 1);
                    if (next == u'\n') {
                        ++i;
                        continue;
                    }
                    if (next == u'$' || next == u'`' || next == u'"' || next == u'\\') {
                        word += next;
                        ++i;
                        continue;
                    }
                }
                word += d;
            }
        } else {
            word += c;
        }
    }
    if (inWord) words.append(word);
    return words;
}

// `word` with %s made the address and %% a %; whether it held a %s.
bool placeAddress(QString& word, const QString& address) {
    QString placed;
    bool found = false;
    for (qsizetype i = 0; i < word.size(); ++i) {
        if (word.at(i) == u'%' && i + 1 < word.size()) {
            const QChar next = word.at(i + 1);
            if (next == u's' || next == u'%') {
                ++i;
                found = found || next == u's';
                placed += next == u's' ? address : QStringLiteral("%");
                continue;
            }
        }
        placed += word.at(i);
    }
    word = placed;
    return found;
}

// BROWSER as desktops without an opener of their own set it: commands
// separated by ':', each taking the address where it says %s (%% is a %),
// else at its end; the first that starts wins. Each is split into its words
// as a shell would split it and run without a shell, so the address is
// always one argument and nothing in it or around it is read as a shell's
// syntax; one with a quote left open is passed over. `named` tells whether
// BROWSER named any command at all.
bool startUsersBrowser(const QString& browsers, const QStringList& folders,
                       const QProcessEnvironment& env, bool* named) {
    *named = false;
    for (const QString& command : browsers.split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
        std::optional<QStringList> words = shellWords(command);
        if (!words || words->isEmpty()) continue;
        *named = true;
        const QString program = words->takeFirst();
        bool placed = false;
        for (QString& word : *words) placed = placeAddress(word, kHelpUrl) || placed;
        if (!placed) words->append(kHelpUrl);
        if (startOnUserPath(program, *words, folders, env)) return true;
    }
    return false;
}

}  // namespace

// Through the desktop's opener in the user's own environment, not Qt's
// desktop services in this program's: a browser it starts must not load the
// AppImage's libraries and plug-ins, which go with its mount when the
// program ends. Where the desktop has no opener, the browser the user named
// in BROWSER, as Qt's desktop services would have started.
void MainWindow::openHelp() {
    const QProcessEnvironment env = userEnvironment();
    const QStringList folders =
        env.value(QStringLiteral("PATH")).split(QLatin1Char(':'), Qt::SkipEmptyParts);
    if (startOnUserPath(QStringLiteral("xdg-open"), {kHelpUrl}, folders, env)) return;
    bool browserNamed = false;
    if (startUsersBrowser(env.value(QStringLiteral("BROWSER")), folders, env, &browserNamed)) return;
    const QString failed = browserNamed ? QStringLiteral("无法启动桌面的打开程序 xdg-open，也无法启动 BROWSER 中的浏览器。")
                                        : QStringLiteral("无法启动桌面的打开程序 xdg-open。");
    showWarning(this, QStringLiteral("帮助"), failed + QStringLiteral("请在浏览器中打开：\n%1").arg(kHelpUrl));
}

}  // namespace zeq
