#pragma once

// The numbers behind the view's overlay lines: paint rate smoothing and
// snapping, the glove data rate and the module timing line. Pure functions,
// so that the bands and roundings can be checked with plain numbers.

#include <QString>

#include <cstdint>
#include <string>

namespace zeq {

struct HandPerfCounters;

// Averages of one timing tick for one hand, in milliseconds.
struct HandTimingAverages {
    bool valid = false;    // at least one read batch in the tick
    bool ikValid = false;  // at least one timed IK solve in the tick
    double poseRuntimeMs = 0.0;
    double ikMs = 0.0;
    double udpMs = 0.0;
    double totalMs = 0.0;
};

// Takes every sum and count of the hand's block (each exchanged with 0 on
// its own: the hand thread keeps adding meanwhile) and averages them.
HandTimingAverages takeTimingAverages(HandPerfCounters& counters);

// "总耗时1.2ms · Vornex 0.4ms · IK 0.3ms · UDP 0ms", or "--" without a batch.
std::string formatTimingLine(bool showTotal, bool showStages, const HandTimingAverages& averages);

// The timing box text for the hands whose sessions are active, empty when
// no timing display is on or no hand is active.
QString timingText(bool showTotal, bool showStages, bool leftActive, bool rightActive,
                   const HandTimingAverages& left, const HandTimingAverages& right);

// Exponential smoothing of the measured paint rate; the first measurement
// is taken as it is.
double smoothFps(double measured, double previousSmoothed, bool previousValid);

// The rate the FPS line shows: the screen's refresh rate when the smoothed
// rate is near it (vsync pacing jitters around it), otherwise the usual
// rates near their value, otherwise the value rounded. screenRefreshHz is
// 0 when the window has no screen.
int shownFrameRate(double smoothedFps, double screenRefreshHz);

// One hand's glove frames since the last reading and the time they span:
// from the stamp of the frame the count starts after to the stamp of the
// last frame counted (steady clock, ns).
struct DataCount {
    std::int64_t frames = 0;
    std::int64_t spanNs = 0;
};

// Frames per second per delivering hand (hands without frames, or whose
// frames span no time, are not averaged in), rounded; 0 when no hand
// delivered.
int dataRate(const DataCount& left, const DataCount& right);

// Counts one hand's device frames between two taken frames from the
// glove's frame counter, so frames skipped between paints still count, and
// the time between those frames' stamps. The time is the frames' own, not
// the reader's: frames that waited in a stalled paint count over the time
// they came in, never all at once in the reading after the stall.
class DataFrameCounter {
public:
    // A counter that goes back (wrap, device restart), or a stamp that does,
    // only sets the base.
    void count(std::int32_t deviceFrameCounter, std::int64_t timestampNs);
    // What was counted since the last call.
    DataCount take();
    void clear();

private:
    std::int32_t last_ = 0;
    std::int64_t lastStampNs_ = 0;
    bool hasLast_ = false;
    DataCount counted_;
};

}  // namespace zeq
