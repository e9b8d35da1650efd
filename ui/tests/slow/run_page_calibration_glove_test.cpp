// A base calibration started from the calibration tab runs through the real
// calibration workflow on a simulated glove whose hand does what the guide
// window shows; the window walks the four steps in order and the tab ends
// with the success line.

#include "ui_test_support.h"

#include <calibsim/capture_gate.h>
#include <calibsim/gesture_glove.h>

#include <zeq/calib_guide_dialog.h>
#include <zeq/hand_worker.h>
#include <zeq/run_page.h>

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>

#include <atomic>
#include <memory>

namespace uitest {
namespace {

// A glove sets itself up in about 1.5 s; the four steps take some 25 s of
// capture and the solve follows, far longer under the sanitizers.
constexpr int kSessionStartMs = 60000;
constexpr int kCalibrationMs = 600000;

class RunPageCalibrationOnGlove : public UiTest {};

TEST_F(RunPageCalibrationOnGlove, BaseCalibrationWalksTheGuideToTheEnd) {
    calibsim::GestureGlove glove = calibsim::startGestureGlove("right", 61);
    ASSERT_TRUE(glove.glove) << "no pseudo-terminal";

    zeq::RunPage page(&controller());
    page.applyState(controller().state());
    QObject::connect(&controller(), &zeq::AppController::stateChanged, &page, &zeq::RunPage::applyState);
    page.show();

    // The simulated user follows the guide; the test reads the guide window
    // after the page has filled it.
    QStringList titles;
    QObject::connect(&controller(), &zeq::AppController::calibGuideChanged, &page,
                     [&](const QString& gesture, const QString&, const QString&, const QString&, const QString&,
                         bool, bool) {
                         if (!gesture.isEmpty()) glove.player->play(gesture.toStdString());
                         auto* dialog = page.findChild<zeq::CalibGuideDialog*>();
                         if (dialog == nullptr || !dialog->isVisible()) return;
                         const QString title =
                             dialog->findChild<QLabel*>(QStringLiteral("calibGuideTitle"))->text();
                         if (titles.isEmpty() || titles.last() != title) titles << title;
                     });

    ASSERT_TRUE(controller().login(QStringLiteral("tester"), nullptr));
    controller().setHandTopology(0);
    controller().setLeftPort(QString::fromStdString(glove.glove->portPath()));
    controller().startSession();
    auto* start = page.findChild<QPushButton*>(QStringLiteral("calibRightButton"));
    ASSERT_TRUE(pumpUntil(
        [&] { return start->isEnabled() && controller().isHandActive(zeq::RightHand); }, kSessionStartMs));

    // Each capture lasts until the glove has delivered what it needs,
    // however slowly a loaded machine lets it stream. The count is shared
    // with the hand's thread, which outlives this scope when a check fails.
    const auto frames = std::make_shared<std::atomic<long>>(0);
    zeq::HandWorker* worker = controller().handWorker(zeq::RightHand);
    ASSERT_NE(worker, nullptr);
    QObject::connect(worker, &zeq::HandWorker::frameReady, worker, [frames] { ++*frames; }, Qt::DirectConnection);
    calibsim::CaptureFrameGate gate([frames] { return frames->load(); });
    QObject::connect(&controller(), &zeq::AppController::calibRecordStatus, &page,
                     [&](const QString& line) { gate.onRecordStatus(line); });

    start->click();
    auto* status = page.findChild<QLabel*>(QStringLiteral("calibStatus"));
    const auto ended = [&] {
        return status->text() == QStringLiteral("标定完成") || status->text() == QStringLiteral("标定失败");
    };
    ASSERT_TRUE(pumpUntil(ended, kCalibrationMs)) << status->text().toStdString();

    EXPECT_EQ(status->text(), QStringLiteral("标定完成"));
    const QStringList expected = {
        QStringLiteral("第 1 / 4 步　平放静止"),
        QStringLiteral("第 2 / 4 步　握拳静止"),
        QStringLiteral("第 3 / 4 步　重复握拳"),
        QStringLiteral("第 4 / 4 步　拇指伸展"),
    };
    EXPECT_EQ(titles, expected);
    auto* dialog = page.findChild<zeq::CalibGuideDialog*>();
    ASSERT_NE(dialog, nullptr);
    EXPECT_FALSE(dialog->isVisible());
    const QString log = page.findChild<QPlainTextEdit*>(QStringLiteral("calibLog"))->toPlainText();
    EXPECT_TRUE(log.contains(QStringLiteral("已开始右手基础标定")));
    EXPECT_TRUE(log.contains(QStringLiteral("标定完成，参数已更新")));
    EXPECT_FALSE(controller().state().calibrationBusy);

    controller().stopSession();
    EXPECT_TRUE(pumpUntil([&] { return !controller().state().sessionActive; }, kSessionStartMs));
    glove.glove->stop();
}

}  // namespace
}  // namespace uitest
