// The battery readouts of the main window: the level bar on the top bar and
// the low-battery warning laid over the 3-D view.
#include <zeq/main_window.h>

#include <zeq/app_controller.h>
#include <zeq/hand_gl_view.h>
#include <zeq/low_battery_overlay.h>
#include <zeq/wireless_battery_bar.h>

#include <QApplication>
#include <QMouseEvent>
#include <QStackedWidget>

#include <algorithm>
#include <cmath>

namespace zeq {

namespace {

constexpr int kLowBatteryPercent = 20;
constexpr int kTactilePage = 1;
constexpr std::uint8_t kBothHandsLow = 3;

// A new reading replaces the shown one only when it lies ten points or more
// away, so that a level wobbling around a step does not make the bar flicker.
int steppedPercent(int level, int shown) {
    const int v = std::min(level, 100);
    if (shown < 0 || v > shown + 9 || v < shown - 9) return (v + 5) / 10 * 10;
    return shown;
}

}  // namespace

void MainWindow::updateBatteryIndicators() {
    if (batteryBar == nullptr || controller == nullptr) return;
    bool usable[2] = {false, false};
    for (int hand = 0; hand < 2; ++hand) {
        // Frame kinds without a charge field decode to 0 %, so a level below
        // one half is no reading at all rather than an empty battery.
        const long rounded = std::lround(batteryPercent[hand]);
        usable[hand] = batterySeen[hand] && rounded > 0 &&
                       controller->isHandActive(hand == 0 ? LeftHand : RightHand);
        shownBatteryPercent[hand] =
            usable[hand] ? steppedPercent(static_cast<int>(std::min<long>(rounded, 100)), shownBatteryPercent[hand])
                         : -1;
    }
    if (usable[0] || usable[1]) {
        batteryBar->show();
        batteryBarShown = true;
        batteryBar->setLevels(usable[0], usable[0] ? shownBatteryPercent[0] : 0, usable[1],
                              usable[1] ? shownBatteryPercent[1] : 0);
    } else {
        batteryBar->setLevels(false, 0, false, 0);
        batteryBar->setVisible(batteryBarShown);
    }

    lowBatteryKind = static_cast<std::uint8_t>((usable[0] && shownBatteryPercent[0] <= kLowBatteryPercent ? 1 : 0) +
                                               (usable[1] && shownBatteryPercent[1] <= kLowBatteryPercent ? 2 : 0));
    if (lowBatteryKind == 0) dismissedLowBatteryKind = 0;

    if (lowBatteryOverlay == nullptr || glView == nullptr) return;
    if ((renderStack != nullptr && renderStack->currentIndex() == kTactilePage) || lowBatteryKind == 0) {
        hideLowBatteryOverlay();
        return;
    }
    if (dismissedLowBatteryKind != 0 &&
        (dismissedLowBatteryKind == kBothHandsLow || dismissedLowBatteryKind == lowBatteryKind)) {
        hideLowBatteryOverlay();
        return;
    }
    const int percent = lowBatteryKind == 1   ? shownBatteryPercent[0]
                        : lowBatteryKind == 2 ? shownBatteryPercent[1]
                                              : std::min(shownBatteryPercent[0], shownBatteryPercent[1]);
    lowBatteryOverlay->setWarning(lowBatteryKind, percent);
    if (lowBatteryOverlay->isHidden()) {
        if (!appEventFilterInstalled) {
            qApp->installEventFilter(this);
            appEventFilterInstalled = true;
        }
        lowBatteryOverlay->show();
    }
    lowBatteryOverlay->raise();
    lowBatteryOverlay->coverWidget(glView);
}

void MainWindow::hideLowBatteryOverlay() {
    if (appEventFilterInstalled) {
        qApp->removeEventFilter(this);
        appEventFilterInstalled = false;
    }
    if (lowBatteryOverlay != nullptr && lowBatteryOverlay->isVisible()) lowBatteryOverlay->hide();
}

void MainWindow::dismissLowBatteryOverlay() {
    if (lowBatteryKind != 0) dismissedLowBatteryKind = lowBatteryKind;
    hideLowBatteryOverlay();
}

void MainWindow::placeLowBatteryOverlay() {
    if (lowBatteryOverlay != nullptr && lowBatteryOverlay->isVisible() && glView != nullptr) {
        lowBatteryOverlay->coverWidget(glView);
    }
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseButtonPress && lowBatteryOverlay != nullptr && lowBatteryOverlay->isVisible()) {
        auto* widget = qobject_cast<QWidget*>(watched);
        // Only presses on widgets: the same press also reaches the window
        // handle first, and a press on the card itself is the card's business.
        if (widget != nullptr && widget != lowBatteryOverlay && !lowBatteryOverlay->isAncestorOf(widget)) {
            dismissLowBatteryOverlay();
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

}  // namespace zeq
