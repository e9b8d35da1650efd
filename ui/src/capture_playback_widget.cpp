#include <zeq/capture_playback_widget.h>

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>

namespace zeq {

CapturePlaybackWidget::CapturePlaybackWidget(QWidget* parent) : QWidget(parent) {
    auto* layout = new QHBoxLayout(this);
    recordButton_ = new QPushButton(QStringLiteral("录制"), this);
    recordButton_->setObjectName(QStringLiteral("transportRecordButton"));
    recordButton_->setCheckable(true);
    connect(recordButton_, &QPushButton::toggled, this, &CapturePlaybackWidget::recordToggled);
    auto* sourceButton = new QPushButton(QStringLiteral("选择回放文件"), this);
    connect(sourceButton, &QPushButton::clicked, this, &CapturePlaybackWidget::playbackSourceRequested);
    auto* exitButton = new QPushButton(QStringLiteral("退出回放模式"), this);
    connect(exitButton, &QPushButton::clicked, this, &CapturePlaybackWidget::exitPlaybackRequested);
    stateLabel_ = new QLabel(this);
    stateLabel_->setObjectName(QStringLiteral("transportStateLabel"));
    progressLabel_ = new QLabel(this);
    progressLabel_->setObjectName(QStringLiteral("transportProgressLabel"));
    recordLabel_ = new QLabel(this);
    recordLabel_->setObjectName(QStringLiteral("transportRecordLabel"));
    layout->addWidget(recordButton_);
    layout->addWidget(sourceButton);
    layout->addWidget(exitButton);
    layout->addWidget(stateLabel_, 1);
    layout->addWidget(progressLabel_);
    layout->addWidget(recordLabel_);
}

void CapturePlaybackWidget::applyState(const AppState& state) {
    const QSignalBlocker block(recordButton_);
    recordButton_->setChecked(state.csvRecording);
    stateLabel_->setText(QStringLiteral("playback=%1 playing=%2 folder=%3")
                             .arg(state.playbackMode)
                             .arg(state.playbackPlaying)
                             .arg(state.playbackFolder));
}

void CapturePlaybackWidget::setPlaybackProgress(int index, int count, qint64 currentMs, qint64 totalMs) {
    progressLabel_->setText(
        QStringLiteral("%1/%2 %3/%4").arg(index).arg(count).arg(currentMs).arg(totalMs));
}

void CapturePlaybackWidget::setRecordProgress(bool recording, int frames) {
    recordLabel_->setText(QStringLiteral("%1 %2").arg(recording).arg(frames));
}

}  // namespace zeq
