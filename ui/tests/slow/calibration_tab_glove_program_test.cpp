// A person trying the program on the simulated gloves calibrates the left
// hand: the glove program runs as `make run` starts it, with its gestures
// taken from standard input; the person opens the calibration tab, presses
// "左手标定" and, at each step the guide window shows, tells the simulated
// hand to do what the guide's title says. The tab ends with the success line.

#include "ui_test_support.h"

#include <calibsim/capture_gate.h>

#include <zeq/calib_guide_dialog.h>
#include <zeq/hand_worker.h>
#include <zeq/run_page.h>

#include <QLabel>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QTabWidget>

#include <atomic>
#include <memory>

namespace uitest {
namespace {

// A glove sets itself up in about 1.5 s; the four steps take some 25 s of
// capture and the solve follows, far longer under the sanitizers.
constexpr int kSessionStartMs = 60000;
constexpr int kCalibrationMs = 600000;

class CalibrationTabOnGloveProgram : public UiTest {
protected:
    void TearDown() override {
        if (gloves_.state() != QProcess::NotRunning) {
            gloves_.terminate();
            gloves_.waitForFinished(10000);
        }
        UiTest::TearDown();
    }
    QProcess gloves_;
};

TEST_F(CalibrationTabOnGloveProgram, LeftHandBaseCalibrationFollowingTheGuide) {
    gloves_.setProgram(QStringLiteral(ZELORA_GLOVESIM_PROGRAM));
    gloves_.setArguments({"--hand", "left", "--gestures", "stdin"});
    gloves_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    gloves_.start();
    ASSERT_TRUE(gloves_.waitForStarted(kSessionStartMs));
    while (!gloves_.canReadLine()) ASSERT_TRUE(gloves_.waitForReadyRead(kSessionStartMs)) << "no port line";
    const QStringList words = QString::fromUtf8(gloves_.readLine()).trimmed().split(' ');
    ASSERT_EQ(words.size(), 2);
    ASSERT_EQ(words[0], QStringLiteral("left"));

    zeq::RunPage page(&controller());
    page.applyState(controller().state());
    QObject::connect(&controller(), &zeq::AppController::stateChanged, &page, &zeq::RunPage::applyState);
    page.show();
    ASSERT_TRUE(streamGloves({words[1]}, {zeq::LeftHand}, kSessionStartMs));

    auto* tabs = page.findChild<QTabWidget*>();
    ASSERT_NE(tabs, nullptr);
    for (int i = 0; i < tabs->count(); ++i) {
        if (tabs->tabText(i) == QStringLiteral("标定")) tabs->setCurrentIndex(i);
    }
    ASSERT_EQ(tabs->tabText(tabs->currentIndex()), QStringLiteral("标定"));
    auto* start = page.findChild<QPushButton*>(QStringLiteral("calibLeftButton"));
    ASSERT_NE(start, nullptr);
    ASSERT_EQ(start->text(), QStringLiteral("左手标定"));
    ASSERT_TRUE(pumpUntil([&] { return start->isVisible() && start->isEnabled(); }, kSessionStartMs));
    // Each capture lasts until the glove has delivered what it needs,
    // however slowly a loaded machine lets it stream. The count is shared
    // with the hand's thread, which outlives this scope when a check fails.
    const auto frames = std::make_shared<std::atomic<long>>(0);
    zeq::HandWorker* worker = controller().handWorker(zeq::LeftHand);
    ASSERT_NE(worker, nullptr);
    QObject::connect(worker, &zeq::HandWorker::frameReady, worker, [frames] { ++*frames; }, Qt::DirectConnection);
    calibsim::CaptureFrameGate gate([frames] { return frames->load(); });
    QObject::connect(&controller(), &zeq::AppController::calibRecordStatus, &page,
                     [&](const QString& line) { gate.onRecordStatus(line); });
    start->click();

    // The person reads the step's title off the guide window ("第 1 / 4 步　
    // 平放静止") and types its last word to the glove program.
    QStringList titles;
    auto* status = page.findChild<QLabel*>(QStringLiteral("calibStatus"));
    const auto ended = [&] {
        auto* dialog = page.findChild<zeq::CalibGuideDialog*>();
        if (dialog != nullptr && dialog->isVisible()) {
            const QString title = dialog->findChild<QLabel*>(QStringLiteral("calibGuideTitle"))->text();
            if (!title.isEmpty() && (titles.isEmpty() || titles.last() != title)) {
                titles << title;
                const QString gesture = title.section(QChar(0x3000), -1);
                gloves_.write(gesture.toUtf8() + '\n');
            }
        }
        return status->text() == QStringLiteral("标定完成") || status->text() == QStringLiteral("标定失败");
    };
    ASSERT_TRUE(pumpUntil(ended, kCalibrationMs)) << status->text().toStdString();

    const QString log = page.findChild<QPlainTextEdit*>(QStringLiteral("calibLog"))->toPlainText();
    EXPECT_EQ(status->text(), QStringLiteral("标定完成")) << log.toStdString();
    const QStringList expected = {
        QStringLiteral("第 1 / 4 步　平放静止"),
        QStringLiteral("第 2 / 4 步　握拳静止"),
        QStringLiteral("第 3 / 4 步　重复握拳"),
        QStringLiteral("第 4 / 4 步　拇指伸展"),
    };
    EXPECT_EQ(titles, expected);
    EXPECT_TRUE(log.contains(QStringLiteral("已开始左手基础标定")));
    EXPECT_TRUE(log.contains(QStringLiteral("标定完成，参数已更新")));
    EXPECT_FALSE(controller().state().calibrationBusy);

    controller().stopSession();
    EXPECT_TRUE(pumpUntil([&] { return !controller().state().sessionActive; }, kSessionStartMs));
}

}  // namespace
}  // namespace uitest
