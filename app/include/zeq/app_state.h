#pragma once

// The application controller's published state: copied whole into every
// stateChanged. Windows keep their own copies and redraw from them.

#include <QMetaType>
#include <QString>

#include <cstdint>

namespace zeq {

struct AppState {
    int handTopology = 0;  // 0 one glove on port 1, 1 gloves on ports 1 and 2
    int handMode = 1;      // identified hand(s) of the session: 0 left, 1 right, 2 both
    bool handsIdentified = false;
    bool port1IsLeft = true;
    bool port2IsLeft = false;
    QString leftPort;   // port 1
    QString rightPort;  // port 2
    int baudRate = 921600;
    bool sessionActive = false;  // a live session runs or starts
    bool playbackMode = false;
    bool playbackPlaying = false;
    bool playbackFinished = false;
    int playbackIndex = -1;
    int playbackFrameCount = 0;
    std::int64_t playbackCurrentMs = 0;
    std::int64_t playbackTotalMs = 0;
    bool csvRecording = false;  // a CSV or BVH recording runs
    int recordedFrames = 0;
    QString playbackFolder;
    QString statusText;
    QString viewPage = QStringLiteral("glb");
    QString rawStyle = QStringLiteral("sensor");
    QString handStyle = QStringLiteral("debug");
    QString bodyHandStyle = QStringLiteral("debug");
    QString light = QStringLiteral("lit");
    int capsuleThicknessPercent[5] = {0, 0, 0, 0, 0};  // thumb .. pinky
    bool showTrajectory = false;
    bool showTrackPoints = false;
    bool showCoilRootPose = false;
    bool timeSyncEnabled = false;
    bool showTotalProcessingTime = false;
    bool showStageTimings = false;
    QString trajectoryFilter = QStringLiteral("very_strong");
    bool enableZupt = true;
    bool enablePureMag = false;
    bool pinchEnabled = true;
    bool magDisturbEnabled = true;
    bool wristRotationEnabled = false;
    QString forearmFilter = QStringLiteral("medium");
    QString bodyFilter = QStringLiteral("medium");
    bool ahrsFollow = false;
    int ahrsRollOffsetDeg = 0;  // -180..180
    int ahrsPitchOffsetDeg = 0;
    int ahrsYawOffsetDeg = 0;
    bool liveFrameSeen = false;  // a frame reached the user interface since the start
    bool calibrationBusy = false;
};

}  // namespace zeq

Q_DECLARE_METATYPE(zeq::AppState)
