// The battery readouts of the main window: the level bar on the status bar
// and the low-battery warning laid over the render area.
#include <zeq/main_window.h>

#include <zeq/low_battery_overlay.h>
#include <zeq/wireless_battery_bar.h>

#include <QStackedWidget>

#include <cmath>

namespace zeq {

void MainWindow::updateBatteryIndicators() {
    if (batteryBar == nullptr) return;
    for (int hand = 0; hand < 2; ++hand) {
        shownBatteryPercent[hand] =
            batterySeen[hand] ? static_cast<int>(std::lround(batteryPercent[hand])) : -1;
    }
    batteryBar->setLevels(batterySeen[0], shownBatteryPercent[0], batterySeen[1], shownBatteryPercent[1]);
    if (!batteryBarShown && (batterySeen[0] || batterySeen[1])) {
        batteryBar->show();
        batteryBarShown = true;
    }
}

void MainWindow::hideLowBatteryOverlay() {
    if (lowBatteryOverlay != nullptr) lowBatteryOverlay->hide();
}

void MainWindow::dismissLowBatteryOverlay() {
    dismissedLowBatteryKind = lowBatteryKind;
    hideLowBatteryOverlay();
}

void MainWindow::placeLowBatteryOverlay() {
    if (lowBatteryOverlay != nullptr && lowBatteryOverlay->isVisible()) {
        lowBatteryOverlay->coverWidget(renderStack);
    }
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    return QMainWindow::eventFilter(watched, event);
}

}  // namespace zeq
