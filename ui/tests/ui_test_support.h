#pragma once

// What the UI tests share: a real X display (the test run's Xvfb, or one of
// their own), a QApplication, fresh settings and data folders per test, and
// small helpers to look at what the window shows.

#include <zeq/app_controller.h>

#include <QApplication>
#include <QColor>
#include <QImage>
#include <QList>
#include <QPoint>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QWidget>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>

namespace glovesim {
class PtyGlove;
}
namespace zeq {
class MainWindow;
}

namespace uitest {

// Turns the event loop until `done` holds (true) or the time is up (false).
// The default only bounds a wait for something that should come: a loaded
// machine may take many times as long as a quiet one.
bool pumpUntil(const std::function<bool()>& done, int timeoutMs = 30000);
void pumpFor(int ms);

// Saves the widget's picture as <name>.png in the build tree's screenshot
// folder and returns it.
QImage saveScreenshot(QWidget* widget, const QString& name);

// True when the pixel at `at` is within `tolerance` of `expected` in each
// channel; the failure message names both colours.
::testing::AssertionResult pixelNear(const QImage& image, QPoint at, const QColor& expected,
                                     int tolerance = 6);

// How many pixels of `image` inside `area` pass `pixelNear` for `colour`.
int countPixelsNear(const QImage& image, const QRect& area, const QColor& colour, int tolerance);

// `over` blended onto `background` the way the window paints a translucent fill.
QColor blend(const QColor& over, const QColor& background);

// The point of `control`'s window the pointer rests on: the control's
// middle.
QPoint pointerOver(QWidget* control);
// Wheel notches of 120 (up when positive) with the pointer resting over
// `control`, delivered as the window system delivers them: to the window,
// as events of the system's own, which the window hands to whatever widget
// lies under the pointer. Only such a wheel gives focus to a control that
// takes focus from it, as the user's wheel does; the pointer stays put
// while the page scrolls.
void wheelOver(QWidget* control, int notches);

// The child of `root` with that object name, or null.
template <typename T = QWidget>
T* findByName(QObject* root, const QString& name) {
    return root->findChild<T*>(name);
}

// From a polling timer, waits for a modal widget
// and hands it to `answer`; returns at once. The modal box that the caller
// opens next gets the answer.
void answerNextModal(std::function<void(QWidget* modal)> answer, int timeoutMs = 5000);
// A recorded CSV session of `rows` rows at 120 Hz under `storage`; its folder.
QString writeCsvSession(const QString& storage, int rows);
// The controller's state while a session is loaded for playback: frame
// `index` of `count`, at 1.5 s of 61.234 s.
zeq::AppState playbackState(int index, int count, bool playing, bool finished = false);

// Clicks the button of the active modal message box whose text is `button`.
void answerNextMessageBox(const QString& button, QString* shownText = nullptr,
                          QString* shownTitle = nullptr);

// Each test: its own data root and settings, the application's identity,
// and a real controller over them.
class UiTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    zeq::AppController& controller() { return *controller_; }
    QString dataRoot() const { return dataDir_->path(); }
    QString userDir(const QString& name) const;
    // Logs in and starts a session on these glove ports (one: one-hand mode;
    // two: both hands); true once every hand in `hands` streams frames.
    // Setting up a glove takes over a second by design, far more under the
    // sanitizers, hence the long default wait.
    bool streamGloves(const QStringList& ports, const QList<zeq::HandId>& hands, int timeoutMs = 30000);
    // Two simulated gloves into `gloves` (hand 0 seeded `firstSeed`, hand 1
    // the next), both streaming and told apart as left and right.
    ::testing::AssertionResult streamTwoGloves(std::unique_ptr<glovesim::PtyGlove> (&gloves)[2],
                                               std::uint32_t firstSeed);
    // The main window over the test's controller, shown and exposed.
    ::testing::AssertionResult showMainWindow(std::unique_ptr<zeq::MainWindow>& window);
    // A simulated glove of `hand` on a pseudo-terminal, moving as the hand
    // invented from `seed` does; started.
    static std::unique_ptr<glovesim::PtyGlove> startGlove(std::uint8_t hand, std::uint32_t seed);

    std::unique_ptr<QTemporaryDir> dataDir_;
    std::unique_ptr<QTemporaryDir> settingsDir_;
    std::unique_ptr<zeq::AppController> controller_;
};

}  // namespace uitest
