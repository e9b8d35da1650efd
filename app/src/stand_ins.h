#pragma once

// The neighbour services the controller uses until their own subsystems
// arrive: each does the least that keeps the controller honest (refuses
// what it cannot do with a fixed text, reports nothing it does not have).

#include <zeq/i_calib_session_controller.h>
#include <zeq/i_playback_coordinator.h>

#include <atomic>
#include <cstdint>
#include <memory>

namespace zeq {

// No reader: every session fails to open.
class StandInPlaybackCoordinator final : public IPlaybackCoordinator {
public:
    using IPlaybackCoordinator::IPlaybackCoordinator;

    static QString unavailableText();

    bool openSession(const QString& folder, QString* error) override;
    void closeSession() override {}
    void play() override;
    void pause() override {}
    void stop() override {}
    void seek(int) override {}
    void stepBackward() override {}
    void stepForward() override {}
    void jumpToStart() override {}
    int currentIndex() const override { return -1; }
    qint64 currentMs() const override { return 0; }
    qint64 totalMs() const override { return 0; }
    bool hasSession() const override { return false; }
    bool isPlaying() const override { return false; }
    bool isFinished() const override { return false; }
    int frameCount() const override { return 0; }
    bool lastRowCut() const override { return false; }
};

// Refuses every calibration; nothing ever runs, so cancel has nothing to do.
class StandInCalibSessionController final : public ICalibSessionController {
public:
    using ICalibSessionController::ICalibSessionController;

    static QString unavailableText();

    void setHooks(CalibHooks hooks) override { hooks_ = std::move(hooks); }
    bool startBaseCalibration(HandId, const QString&, QString* error) override;
    bool startPinchCalibration(HandId, const QString&, QString* error) override;
    void cancel() override {}

private:
    CalibHooks hooks_;
};

}  // namespace zeq
