#include <calibsim/capture_gate.h>

#include <zeq/calib_steps.h>

#include <QDeadlineTimer>
#include <QThread>

#include <utility>

namespace calibsim {

CaptureFrameGate::CaptureFrameGate(std::function<long()> framesSoFar, int holdLimitMs)
    : framesSoFar_(std::move(framesSoFar)), holdLimitMs_(holdLimitMs) {}

void CaptureFrameGate::onRecordStatus(const QString& line) {
    for (const zeq::CalibStepTable* table : {&zeq::baseCalibSteps(), &zeq::pinchCalibSteps()}) {
        for (const zeq::CalibStep& step : *table) {
            const int seconds = zeq::calibStepCaptureCountdown(step);
            // The first capture line comes once the hand writes into the
            // step's buffer; every frame from here on is in the capture.
            if (line == zeq::calibCaptureStatus(step, seconds)) startFrames_ = framesSoFar_();
            if (line != zeq::calibCaptureStatus(step, 1)) continue;
            const long wanted = startFrames_ + static_cast<long>(zeq::calibStepMinRecords(step));
            if (framesSoFar_() >= wanted) return;
            ++held_;
            // Not turning the event loop: the controller's timer, which ends
            // the capture one second after this line, starts only once this
            // returns.
            QDeadlineTimer limit(holdLimitMs_);
            while (framesSoFar_() < wanted) {
                if (limit.hasExpired()) {
                    ++gaveUp_;
                    return;
                }
                QThread::msleep(2);
            }
            return;
        }
    }
}

}  // namespace calibsim
