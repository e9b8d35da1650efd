#pragma once

// The transport bar under the render area: the record button, the playback
// source and exit buttons, the transport buttons and the timeline. It shows
// the controller's recording and playback state and asks for changes with
// its signals; it never calls the controller itself. GUI thread only.

#include <zeq/app_state.h>

#include <QElapsedTimer>
#include <QString>
#include <QWidget>

class QHBoxLayout;
class QLabel;
class QPushButton;
class QSlider;
class QTimer;

namespace zeq {

class CapturePlaybackWidget : public QWidget {
    Q_OBJECT

public:
    static constexpr int kRecordingTickMs = 100;

    explicit CapturePlaybackWidget(QWidget* parent = nullptr);

    void applyState(const AppState& state);
    void setPlaybackProgress(int index, int count, qint64 currentMs, qint64 totalMs);
    void setRecordProgress(bool recording, int frames);

    // Minutes, seconds and milliseconds: "01:01.234"; minutes past 99 take
    // more digits.
    static QString formatTime(qint64 ms);

    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

signals:
    void recordToggled(bool recording);
    void playbackSourceRequested();
    void exitPlaybackRequested();
    void playPauseRequested();
    void stepBackwardRequested();
    void stepForwardRequested();
    void jumpToStartRequested();
    void seekRequested(int index);

private slots:
    void toggleRecord();
    void togglePlayPause();
    void stepBackward();
    void stepForward();
    void jumpToStart();
    void onTimelineChanged(int value);

private:
    void updateUi();
    void updateStatusText();
    void updateRecordingLabels();
    void showPlaybackReadouts();
    void fitReadout(QLabel* label, int& minWidth, const QString& widest, const QString& text);
    // The width of the top row with the readouts in it.
    int oneRowWidth() const;
    void arrangeReadouts();
    bool inPlaybackIdle() const { return !recording_ && playbackMode_; }

    QLabel* statusLabel_ = nullptr;
    QLabel* frameLabel_ = nullptr;
    int frameLabelMinWidth_ = 0;
    QLabel* timeLabel_ = nullptr;
    int timeLabelMinWidth_ = 0;
    QHBoxLayout* topRow_ = nullptr;
    QHBoxLayout* readoutRow_ = nullptr;
    QPushButton* sourceButton_ = nullptr;
    QPushButton* exitButton_ = nullptr;
    QPushButton* startButton_ = nullptr;
    QPushButton* backButton_ = nullptr;
    QPushButton* playButton_ = nullptr;
    QPushButton* recordButton_ = nullptr;
    QPushButton* forwardButton_ = nullptr;
    QSlider* timeline_ = nullptr;
    QTimer* refreshTimer_ = nullptr;

    bool recording_ = false;
    bool controllerRecording_ = false;
    bool playing_ = false;
    bool playbackMode_ = false;
    bool playbackFinished_ = false;
    bool sessionLoaded_ = false;
    int index_ = -1;
    int count_ = 0;
    qint64 currentMs_ = 0;
    qint64 totalMs_ = 0;
    int recordedFrames_ = 0;
    QElapsedTimer pressClock_;
    QElapsedTimer controllerClock_;
};

}  // namespace zeq
