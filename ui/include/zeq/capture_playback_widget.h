#pragma once

// The transport bar under the render area: the record button, the playback
// source and exit buttons, the transport buttons and the timeline. It shows
// the controller's recording and playback state and asks for changes with
// its signals; it never calls the controller itself.

#include <zeq/app_state.h>

#include <QWidget>

class QLabel;
class QPushButton;

namespace zeq {

class CapturePlaybackWidget : public QWidget {
    Q_OBJECT

public:
    explicit CapturePlaybackWidget(QWidget* parent = nullptr);

    void applyState(const AppState& state);
    void setPlaybackProgress(int index, int count, qint64 currentMs, qint64 totalMs);
    void setRecordProgress(bool recording, int frames);

signals:
    void recordToggled(bool recording);
    void playbackSourceRequested();
    void exitPlaybackRequested();
    void playPauseRequested();
    void stepBackwardRequested();
    void stepForwardRequested();
    void jumpToStartRequested();
    void seekRequested(int index);

private:
    QPushButton* recordButton_ = nullptr;
    QLabel* stateLabel_ = nullptr;
    QLabel* progressLabel_ = nullptr;
    QLabel* recordLabel_ = nullptr;
};

}  // namespace zeq
