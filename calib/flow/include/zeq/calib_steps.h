#pragma once

// The gesture steps of the guided calibration and the texts and sizes a
// step gives the controller. Constant data and pure text building.

#include <QString>

#include <array>
#include <cstddef>

namespace zeq {

struct CalibStep {
    int phaseId;             // stamped on every captured record of the step
    const char* gesture;     // capture file stem and the key the solver waits on
    const char* title;       // short Chinese name
    double captureSeconds;
    double prepSeconds;
    const char* mediaFile;   // under the factory root's calib_guide folder
    const char* instruction; // what to do, line feed, what not to do
};

constexpr std::size_t kCalibStepCount = 4;
using CalibStepTable = std::array<CalibStep, kCalibStepCount>;

const CalibStepTable& baseCalibSteps();
const CalibStepTable& pinchCalibSteps();

// "第 i+1 / n 步　title" (ideographic space before the title).
QString calibStepTitle(const CalibStep& step, int index, int count);
// While repeated_fist prepares, the user still holds the previous fist, so
// the guide asks for exactly that instead of the clenching instruction.
QString calibStepInstruction(const CalibStep& step, bool preparing);
QString calibStepMediaPath(const CalibStep& step);

int calibStepPrepCountdown(const CalibStep& step);
int calibStepCaptureCountdown(const CalibStep& step);
// Room for 150 frames a second plus a margin, so a healthy stream never
// overflows the buffer.
std::size_t calibStepCapacity(const CalibStep& step);
std::size_t calibStepMinRecords(const CalibStep& step);

QString calibPrepStartStatus(const CalibStep& step, int seconds);
QString calibPrepTickStatus(const CalibStep& step, int seconds);
QString calibCaptureStatus(const CalibStep& step, int seconds);
QString calibCaptureStartLog(const CalibStep& step);
QString calibSavingStatus(const CalibStep& step);
QString calibSavedLog(const CalibStep& step);
QString calibTooFewRecordsText(const CalibStep& step);

}  // namespace zeq
