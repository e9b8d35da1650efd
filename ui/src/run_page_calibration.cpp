// The 标定 tab: calibration controls, finger lengths and the calibration log.
#include <zeq/run_page.h>

#include <zeq/app_controller.h>

#include <QGroupBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QVBoxLayout>

namespace zeq {

QWidget* RunPage::buildCalibrationTab() {
    auto* page = new QWidget(tabs_);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(14, 10, 14, 14);
    layout->setSpacing(12);
    auto* startGroup = new QGroupBox(QStringLiteral("开始标定"), page);
    auto* startLayout = new QVBoxLayout(startGroup);
    calibStatus_ = new QLabel(startGroup);
    calibStatus_->setObjectName(QStringLiteral("calibStatus"));
    startLayout->addWidget(calibStatus_);
    layout->addWidget(startGroup);
    layout->addWidget(buildFingerLengthsGroup());
    calibLog_ = new QPlainTextEdit(page);
    calibLog_->setObjectName(QStringLiteral("calibLog"));
    calibLog_->setReadOnly(true);
    layout->addWidget(calibLog_, 1);
    return page;
}

void RunPage::updateCalibControls(const AppState& state) {
    calibStatus_->setEnabled(!state.playbackMode);
}

void RunPage::appendCalibLog(const QString& line) { calibLog_->appendPlainText(line); }

void RunPage::onCalibGuideChanged(const QString&, const QString& title, const QString& instruction,
                                  const QString& mediaPath, const QString& statusLine, bool, bool) {
    guideTitle_ = title;
    guideInstruction_ = instruction;
    guideMediaPath_ = mediaPath;
    guideStatusLine_ = statusLine;
    calibStatus_->setText(statusLine);
}

void RunPage::onCalibFinished(HandId, bool ok, const QString& message, bool) {
    calibStatus_->setText(message);
    applyStatusLevelStyle(calibStatus_, ok ? 3 : 4);
}

void RunPage::onCalibRecordStatus(const QString& line) { calibStatus_->setText(line); }

}  // namespace zeq
