#pragma once

// What the user configures for streaming and recording: filled by the
// settings dialog, kept by the application controller, applied to the
// output coordinator.

#include <QString>

namespace zeq {

// Packet layout of the UDP stream; the value is stored as "output/udp_mode".
enum UdpOutputMode : int {
    UdpMvqtV2CoilPoses = 0,
    UdpQtvxV4WristJoints = 1,
    UdpQ8WholeBody = 2,
    UdpQtvxV4ForearmJoints = 3,
    UdpMvqtV3CoilPosesImu = 4,
};

struct OutputSettings {
    bool udpEnabled = false;
    int udpMode = UdpMvqtV2CoilPoses;
    int coordFrame = 1;  // 0 the IK frame, any other value inertial
    QString udpTargetIp = QStringLiteral("127.0.0.1");
    int udpTargetPort = 15001;
    int sendHz = 120;
    bool recordEnabled = false;
    QString storageDirectory;  // empty: not set
    int recordFileFormat = 0;  // 0 CSV, 1 BVH
};

}  // namespace zeq
