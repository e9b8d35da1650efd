#pragma once

// Plays one recorded CSV session back into the live frame path: one row per
// tick of a precise timer at the session's nominal rate, each rebuilt into a
// snapshot per hand. Seeks, steps and rewinds; reports the position after
// every change. GUI thread only.

#include <zeq/csv_session_reader.h>
#include <zeq/i_playback_coordinator.h>

#include <QTimer>

namespace zeq {

class PlaybackCoordinator final : public IPlaybackCoordinator {
    Q_OBJECT

public:
    explicit PlaybackCoordinator(QObject* parent = nullptr);
    ~PlaybackCoordinator() override;

    bool openSession(const QString& folder, QString* error) override;
    void closeSession() override;
    void play() override;
    void pause() override;
    void stop() override;
    void seek(int index) override;
    void stepBackward() override;
    void stepForward() override;
    void jumpToStart() override;

    int currentIndex() const override { return currentIndex_; }
    qint64 currentMs() const override;
    qint64 totalMs() const override;
    bool hasSession() const override { return open_; }
    bool isPlaying() const override { return playing_; }
    bool isFinished() const override { return finished_; }
    int frameCount() const override { return reader_.isOpen() ? reader_.frameCount() : 0; }
    bool lastRowCut() const override { return reader_.isOpen() && reader_.lastRowCut(); }
    int timerIntervalMs() const { return timer_->interval(); }

    // The snapshot of hand h (0 left, 1 right) that a row stands for.
    static HandFrameSnapshot snapshotFromRow(const CsvSessionRow& row, int hand, int exportCoordFrame);

private:
    void tick();
    void emitFrame(const CsvSessionRow& row);
    void emitPosition();
    void resetPosition();

    CsvSessionReader reader_;
    QTimer* timer_;
    bool open_ = false;
    bool playing_ = false;
    bool finished_ = false;
    int currentIndex_ = -1;
    qint64 currentFrameMs_ = 0;
};

}  // namespace zeq
