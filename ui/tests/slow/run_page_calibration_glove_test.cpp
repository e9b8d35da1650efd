// A base calibration started from the calibration tab runs through the real
// calibration workflow on a simulated glove whose hand does what the guide
// window shows; the window walks the four steps in order and the tab ends
// with the success line, or, when the glove goes during a capture, with
// the reason in the guide window and the log.

#include "ui_test_support.h"

#include <calibsim/capture_gate.h>
#include <calibsim/gesture_glove.h>

#include <zeq/calib_guide_dialog.h>
#include <zeq/hand_worker.h>
#include <zeq/run_page.h>

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QThread>

#include <atomic>
#include <memory>

namespace uitest {
namespace run_page_calibration_glove_test {
namespace {

// A glove sets itself up in about 1.5 s; the four steps take some 25 s of
// capture and the solve follows, far longer under the sanitizers.
constexpr int kSessionStartMs = 60000;
constexpr int kCalibrationMs = 600000;

class RunPageCalibrationOnGlove : public UiTest {
protected:
    void TearDown() override {
        page_.reset();
        gate_.reset();
        if (glove_.glove) glove_.glove->stop();
        UiTest::TearDown();
    }

    // The right hand streams from the simulated glove, the page shows the
    // state, the simulated user follows the guide and every capture lasts
    // until the glove has delivered what it needs, however slowly a loaded
    // machine lets it stream. True once "右手标定" can be pressed.
    bool streamTheGlove() {
        glove_ = calibsim::startGestureGlove("right", 61);
        if (!glove_.glove) {
            ADD_FAILURE() << "no pseudo-terminal";
            return false;
        }
        page_ = std::make_unique<zeq::RunPage>(&controller());
        page_->applyState(controller().state());
        QObject::connect(&controller(), &zeq::AppController::stateChanged, page_.get(),
                         &zeq::RunPage::applyState);
        page_->show();

        // The test reads the guide window after the page has filled it.
        QObject::connect(&controller(), &zeq::AppController::calibGuideChanged, page_.get(),
                         [this](const QString& gesture, const QString&, const QString&,
                                const QString&, const QString&, bool, bool) {
                             if (!gesture.isEmpty()) glove_.player->play(gesture.toStdString());
                             auto* dialog = guide();
                             if (dialog == nullptr || !dialog->isVisible()) return;
                             const QString title = guideText("calibGuideTitle");
                             if (titles_.isEmpty() || titles_.last() != title) titles_ << title;
                         });

        if (!controller().login(QStringLiteral("tester"), nullptr)) return false;
        controller().setHandTopology(0);
        controller().setLeftPort(QString::fromStdString(glove_.glove->portPath()));
        controller().startSession();
        if (!pumpUntil(
                [&] {
                    return startButton()->isEnabled() && controller().isHandActive(zeq::RightHand);
                },
                kSessionStartMs)) {
            return false;
        }
        // The count is shared with the hand's thread, which outlives this
        // test when a check fails.
        zeq::HandWorker* worker = controller().handWorker(zeq::RightHand);
        if (worker == nullptr) return false;
        const auto frames = std::make_shared<std::atomic<long>>(0);
        QObject::connect(
            worker, &zeq::HandWorker::frameReady, worker, [frames] { ++*frames; },
            Qt::DirectConnection);
        gate_ = std::make_unique<calibsim::CaptureFrameGate>([frames] { return frames->load(); });
        QObject::connect(&controller(), &zeq::AppController::calibRecordStatus, page_.get(),
                         [this](const QString& line) { gate_->onRecordStatus(line); });
        return true;
    }
    bool runToTheEnd() {
        startButton()->click();
        return pumpUntil(
            [&] {
                return status() == QStringLiteral("标定完成") ||
                       status() == QStringLiteral("标定失败");
            },
            kCalibrationMs);
    }

    QPushButton* startButton() {
        return page_->findChild<QPushButton*>(QStringLiteral("calibRightButton"));
    }
    QString status() { return page_->findChild<QLabel*>(QStringLiteral("calibStatus"))->text(); }
    QString log() {
        return page_->findChild<QPlainTextEdit*>(QStringLiteral("calibLog"))->toPlainText();
    }
    zeq::CalibGuideDialog* guide() { return page_->findChild<zeq::CalibGuideDialog*>(); }
    QString guideText(const char* name) {
        return guide()->findChild<QLabel*>(QString::fromLatin1(name))->text();
    }

    calibsim::GestureGlove glove_;
    std::unique_ptr<zeq::RunPage> page_;
    std::unique_ptr<calibsim::CaptureFrameGate> gate_;
    QStringList titles_;
};

TEST_F(RunPageCalibrationOnGlove, BaseCalibrationWalksTheGuideToTheEnd) {
    ASSERT_TRUE(streamTheGlove());
    ASSERT_TRUE(runToTheEnd()) << status().toStdString();

    EXPECT_EQ(status(), QStringLiteral("标定完成"));
    const QStringList expected = {
        QStringLiteral("第 1 / 4 步　平放静止"),
        QStringLiteral("第 2 / 4 步　握拳静止"),
        QStringLiteral("第 3 / 4 步　重复握拳"),
        QStringLiteral("第 4 / 4 步　拇指伸展"),
    };
    EXPECT_EQ(titles_, expected);
    ASSERT_NE(guide(), nullptr);
    EXPECT_FALSE(guide()->isVisible());
    EXPECT_TRUE(log().contains(QStringLiteral("已开始右手基础标定")));
    EXPECT_TRUE(log().contains(QStringLiteral("标定完成，参数已更新")));
    EXPECT_FALSE(controller().state().calibrationBusy);

    controller().stopSession();
    EXPECT_TRUE(pumpUntil([&] { return !controller().state().sessionActive; }, kSessionStartMs));
}

// The glove goes as the first step starts capturing, while the live solve
// waits for it: the guide window stays on that step, interrupted, with the
// reason the calibration stopped, and the log ends with it, once.
TEST_F(RunPageCalibrationOnGlove, GloveLostDuringACaptureShowsWhy) {
    ASSERT_TRUE(streamTheGlove());
    const QString captureStart = QStringLiteral("采集中：平放静止 — 还剩 2 秒");
    const QString stopped = QStringLiteral("标定中断：该手已停流。请重新开流后再点标定。");
    QThread* handThread = controller().handWorker(zeq::RightHand)->thread();
    bool lost = false;
    QObject::connect(&controller(), &zeq::AppController::calibRecordStatus, page_.get(),
                     [&](const QString& line) {
                         if (line != captureStart || lost) return;
                         lost = true;
                         // Over (the hand's thread ended) before the workflow turns its event
                         // loop again, so the loss falls into this capture on any machine.
                         glove_.glove->hangUp();
                         EXPECT_TRUE(handThread->wait(kSessionStartMs));
                     });
    ASSERT_TRUE(runToTheEnd()) << status().toStdString();
    ASSERT_TRUE(lost);
    pumpUntil([&] { return !controller().state().calibrationBusy; }, kSessionStartMs);

    EXPECT_EQ(status(), QStringLiteral("标定失败"));
    EXPECT_EQ(titles_.last(), QStringLiteral("第 1 / 4 步　平放静止"));
    ASSERT_NE(guide(), nullptr);
    EXPECT_TRUE(guide()->isVisible());
    EXPECT_EQ(guideText("calibGuideTitle"), QStringLiteral("第 1 / 4 步　平放静止"));
    EXPECT_EQ(guideText("calibGuideCountdown"), QStringLiteral("中断"));
    EXPECT_EQ(guideText("calibGuideStatus").toStdString(), stopped.toStdString());
    // Once: the status line and the run's end carry the same text.
    const QStringList lines = log().split(QLatin1Char('\n'));
    EXPECT_EQ(lines.last().toStdString(), stopped.toStdString()) << log().toStdString();
    EXPECT_EQ(lines.count(stopped), 1) << log().toStdString();
    EXPECT_FALSE(controller().state().calibrationBusy);
}

}  // namespace
}  // namespace run_page_calibration_glove_test
}  // namespace uitest
