/*
 * Helpers that drive a real Qt window from a test, plus the fixture that gives each test its own
 * controller. Every wait goes through pumpUntil, which turns the event loop on the test's own
 * thread, so timers, repaints and device frames keep moving while a test waits. The modal helpers
 * work the other way round: they are armed first and act from a timer once the test has opened a
 * box and is stuck in that box's loop. UiTest redirects settings and data to temporary folders
 * before it builds the controller, and the streaming helpers then feed that controller from
 * simulated gloves.
 */
#include "ui_test_support.h"

#include <zeq/csv_session.h>
#include <zeq/data_paths.h>
#include <zeq/main_window.h>

#include <glovesim/pty_glove.h>
#include <glovesim/simulated_hand.h>

#include <QAbstractButton>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QMessageBox>
#include <QSettings>
#include <QSpontaneKeyEvent>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QWheelEvent>
#include <QWindow>

#include <cstdlib>
#include <memory>

namespace uitest {

namespace {
// The pollers are children of the application, not of a test, so this name is how TearDown finds
// the ones still waiting.
const char* const kModalPollerName = "uitestModalPoller";
}  // namespace

// The condition is tested before the deadline, so one that already holds succeeds even with a
// timeout of 0. It runs again after each batch of events, so it should be cheap and free of side
// effects.
bool pumpUntil(const std::function<bool()>& done, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    return true;
}

void pumpFor(int ms) {
    QDeadlineTimer deadline(ms);
    // The inner deadline ends the wait; the extra second only keeps pumpUntil's own limit from
    // coming first.
    pumpUntil([&] { return deadline.hasExpired(); }, ms + 1000);
}

QPoint pointerOver(QWidget* control) {
    return control->mapTo(control->window(), control->rect().center());
}

void wheelOver(QWidget* control, int notches) {
    constexpr int kNotch = 120;
    QWidget* window = control->window();
    QWindow* handle = window->windowHandle();
    ASSERT_NE(handle, nullptr);
    const QPoint at = pointerOver(control);
    for (int i = 0; i < std::abs(notches); ++i) {
        // One event per notch, each a full step: notches = -3 sends three events of -120, not one
        // of -360.
        QWheelEvent event(QPointF(at), QPointF(window->mapToGlobal(at)), QPoint(),
                          QPoint(0, notches > 0 ? kNotch : -kNotch), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QSpontaneKeyEvent::setSpontaneous(&event);
        QApplication::instance()->notify(handle, &event);
    }
    pumpFor(10);
}

QImage saveScreenshot(QWidget* widget, const QString& name) {
    // Callers measure this grabbed image itself, not the saved file, so their pixel checks do not
    // depend on the disk.
    const QImage image = widget->grab().toImage();
    QDir().mkpath(QStringLiteral(ZELORA_UI_SCREENSHOT_DIR));
    image.save(QDir(QStringLiteral(ZELORA_UI_SCREENSHOT_DIR)).filePath(name + QStringLiteral(".png")));
    return image;
}

::testing::AssertionResult pixelNear(const QImage& image, QPoint at, const QColor& expected, int tolerance) {
    // A point outside is a failure, not an error, so countPixelsNear simply leaves such pixels
    // uncounted.
    if (!image.rect().contains(at)) {
        return ::testing::AssertionFailure() << "(" << at.x() << "," << at.y() << ") outside the image";
    }
    const QColor got = image.pixelColor(at);
    const bool near = std::abs(got.red() - expected.red()) <= tolerance &&
                      std::abs(got.green() - expected.green()) <= tolerance &&
                      std::abs(got.blue() - expected.blue()) <= tolerance;
    if (near) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "pixel (" << at.x() << "," << at.y() << ") is "
                                         << got.name().toStdString() << ", expected "
                                         << expected.name().toStdString();
}

int countPixelsNear(const QImage& image, const QRect& area, const QColor& colour, int tolerance) {
    int count = 0;
    // QRect's bottom() and right() are the last row and column inside the area, hence <=. An empty
    // area has bottom() above top() and counts 0.
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            if (pixelNear(image, QPoint(x, y), colour, tolerance)) ++count;
        }
    }
    return count;
}

QColor blend(const QColor& over, const QColor& background) {
    const double a = over.alphaF();
    // The 0.5 rounds to nearest, as the cast alone would cut: 200 over 100 at alpha 0.25 gives
    // 125.5, cut to 125. The result is opaque.
    const auto mix = [a](int top, int bottom) { return static_cast<int>(top * a + bottom * (1 - a) + 0.5); };
    return QColor(mix(over.red(), background.red()), mix(over.green(), background.green()),
                  mix(over.blue(), background.blue()));
}

void answerNextModal(std::function<void(QWidget*)> answer, int timeoutMs) {
    // A polling timer rather than a wait: the modal box runs its own event
    // loop further up the stack, and only timers reach into it.
    auto* poll = new QTimer(QCoreApplication::instance());
    poll->setObjectName(QString::fromLatin1(kModalPollerName));
    // The time runs from this call, not from the opening of the box, so slow work in between uses
    // it up.
    auto deadline = std::make_shared<QDeadlineTimer>(timeoutMs);
    poll->setInterval(5);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, deadline, answer = std::move(answer)] {
        QWidget* modal = QApplication::activeModalWidget();
        // Past the deadline with no modal up, control falls through: the poller stops and goes
        // away without calling the answer.
        if (modal == nullptr && !deadline->hasExpired()) return;
        // Stopped before the answer runs, because an answer that turns the event loop would
        // otherwise let the timer fire again and answer the same box twice.
        poll->stop();
        // Scheduled only after the answer: an answer that flushes deferred
        // deletions (stopping a session does) must not free the poller, and
        // the answer with it, while it runs.
        if (modal != nullptr) answer(modal);
        poll->deleteLater();
    });
    poll->start();
}

// The two strings are written later, from the timer, so they must live until the box has closed.
void answerNextMessageBox(const QString& button, QString* shownText, QString* shownTitle) {
    answerNextModal([button, shownText, shownTitle](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        if (box == nullptr) {
            // Any other modal is closed unanswered, so that the caller blocked in its loop gets
            // control back.
            modal->close();
            return;
        }
        if (shownText != nullptr) *shownText = box->text();
        if (shownTitle != nullptr) *shownTitle = box->windowTitle();
        for (QAbstractButton* candidate : box->buttons()) {
            // The match is on the exact text, including any mnemonic ampersand. With no match the
            // box is rejected below, and the shown text is still reported.
            if (candidate->text() == button) {
                candidate->click();
                return;
            }
        }
        box->reject();
    });
}

void UiTest::SetUp() {
    dataDir_ = std::make_unique<QTemporaryDir>();
    settingsDir_ = std::make_unique<QTemporaryDir>();
    ASSERT_TRUE(dataDir_->isValid() && settingsDir_->isValid());
    // Both formats and both scopes are redirected, and before the controller exists, so settings
    // it opens through them land in the temporary folder.
    for (auto format : {QSettings::NativeFormat, QSettings::IniFormat}) {
        QSettings::setPath(format, QSettings::UserScope, settingsDir_->path());
        QSettings::setPath(format, QSettings::SystemScope, settingsDir_->filePath(QStringLiteral("system")));
    }
    qputenv("ZELORA_DATA_ROOT", dataDir_->path().toUtf8());
    controller_ = std::make_unique<zeq::AppController>();
}

void UiTest::TearDown() {
    // An answer no box asked for must not answer the next test's boxes.
    const QString pollerName = QString::fromLatin1(kModalPollerName);
    for (QTimer* poll : QCoreApplication::instance()->findChildren<QTimer*>(pollerName)) delete poll;
    // The controller goes while its data root is still set and its folders still exist; the
    // folders are members and outlast it. A fixture with windows over the controller must drop
    // them before calling this.
    controller_.reset();
    qunsetenv("ZELORA_DATA_ROOT");
}

QString UiTest::userDir(const QString& name) const { return QDir(zeq::usersDir()).filePath(name); }

bool UiTest::streamGloves(const QStringList& ports, const QList<zeq::HandId>& hands, int timeoutMs) {
    QString error;
    if (!controller().login(QStringLiteral("tester"), &error)) {
        ADD_FAILURE() << error.toStdString();
        return false;
    }
    const bool twoGloves = ports.size() > 1;
    // Topology 1 is two hands, 0 is one. The second port is set only for two gloves.
    controller().setHandTopology(twoGloves ? 1 : 0);
    controller().setLeftPort(ports.value(0));
    if (twoGloves) controller().setRightPort(ports.value(1));
    controller().startSession();
    return pumpUntil(
        [&] {
            // A hand counts once its sequence has passed 5, so a single early frame is not enough.
            // An empty list of hands holds at once.
            for (const zeq::HandId hand : hands) {
                if (!controller().isHandActive(hand) || controller().frameBuffers()[hand].sequence.load() <= 5)
                    return false;
            }
            return true;
        },
        timeoutMs);
}

std::unique_ptr<glovesim::PtyGlove> UiTest::startGlove(std::uint8_t hand, std::uint32_t seed) {
    const glovesim::HandParams params = glovesim::inventHandParams(seed);
    auto glove = std::make_unique<glovesim::PtyGlove>(glovesim::simulatedGloveParams(params, hand, seed));
    glove->setStreamSource(glovesim::handMotionSource(params));
    EXPECT_TRUE(glove->start());
    return glove;
}

::testing::AssertionResult UiTest::streamTwoGloves(std::unique_ptr<glovesim::PtyGlove> (&gloves)[2],
                                                   std::uint32_t firstSeed) {
    // With firstSeed 10, hand 0 gets seed 10 and hand 1 gets 11, so the two gloves differ but
    // repeat from run to run.
    for (std::uint8_t hand = 0; hand < 2; ++hand) gloves[hand] = startGlove(hand, firstSeed + hand);
    if (!streamGloves({QString::fromStdString(gloves[0]->portPath()), QString::fromStdString(gloves[1]->portPath())},
                      {zeq::LeftHand, zeq::RightHand})) {
        return ::testing::AssertionFailure() << "the two gloves did not both stream";
    }
    // Frames from both gloves do not yet settle which hand is which, so this is a second wait with
    // its own time limit.
    if (!pumpUntil([&] { return controller().state().liveFrameSeen && controller().state().handsIdentified; })) {
        return ::testing::AssertionFailure() << "the hands were never told apart";
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult UiTest::showMainWindow(std::unique_ptr<zeq::MainWindow>& window) {
    window = std::make_unique<zeq::MainWindow>(&controller());
    window->show();
    if (!QTest::qWaitForWindowExposed(window.get())) {
        return ::testing::AssertionFailure() << "the main window was never exposed";
    }
    return ::testing::AssertionSuccess();
}

QString writeCsvSession(const QString& storage, int rows) {
    zeq::CsvSessionWriter writer;
    EXPECT_TRUE(writer.begin(storage));
    for (int i = 0; i < rows; ++i) {
        zeq::CsvRowRecord row;
        // Widened before multiplying, since 32 bits would wrap from row 516 on. Row 120 falls at
        // 999,999,960 ns, just under one second.
        row.timestampNs = static_cast<std::uint64_t>(i) * 8'333'333u;
        row.outputSeq = static_cast<std::uint64_t>(i);
        row.frameIndex = static_cast<std::uint32_t>(i);
        row.ikValid = 1;
        row.flags = 1;
        writer.appendRow(row);
    }
    const QString folder = writer.sessionDir();
    EXPECT_TRUE(writer.close()) << writer.errorText().toStdString();
    return folder;
}

// The folder is only a name and the two times are fixed, whatever the index and count, so this
// state suits widgets that display it, not code that reads the session.
zeq::AppState playbackState(int index, int count, bool playing, bool finished) {
    zeq::AppState state;
    state.playbackMode = true;
    state.playbackFolder = QStringLiteral("/data/session");
    state.playbackIndex = index;
    state.playbackFrameCount = count;
    state.playbackPlaying = playing;
    state.playbackFinished = finished;
    state.playbackCurrentMs = 1500;
    state.playbackTotalMs = 61234;
    return state;
}

}  // namespace uitest
