#pragma once

// The controller's view of the playback of a recorded session. GUI thread.

#include <zeq/hand_frame_snapshot.h>

#include <QObject>
#include <QString>

#include <cstdint>

namespace zeq {

class IPlaybackCoordinator : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;
    ~IPlaybackCoordinator() override;

    virtual bool openSession(const QString& folder, QString* error) = 0;
    virtual void closeSession() = 0;
    virtual void play() = 0;
    virtual void pause() = 0;
    virtual void stop() = 0;
    virtual void seek(int index) = 0;
    virtual void stepBackward() = 0;
    virtual void stepForward() = 0;
    virtual void jumpToStart() = 0;

    virtual int currentIndex() const = 0;  // -1: no frame shown
    virtual qint64 currentMs() const = 0;
    virtual qint64 totalMs() const = 0;
    virtual bool hasSession() const = 0;
    virtual bool isPlaying() const = 0;
    virtual bool isFinished() const = 0;
    virtual int frameCount() const = 0;
    // The open session's recording ended inside a row, which is left out.
    virtual bool lastRowCut() const = 0;

signals:
    // flags: 1 left, 2 right, 3 both.
    void frameReady(zeq::HandFrameSnapshot left, zeq::HandFrameSnapshot right, std::uint8_t flags);
    void positionChanged(int currentIndex, int frameCount, qlonglong currentMs, qlonglong totalMs);
    void sessionChanged(bool open);
    void playbackFinished();
    void statusMessage(QString msg);
};

}  // namespace zeq
