#pragma once

// What a glove reports about its boards when asked while it streams: the
// main board and its six nodes (0 thumb, 1 index, 2 middle, 3 ring, 4 pinky,
// 5 forearm). Plain data, copied whole through queued signals; the about
// dialog reads it.

#include <QMetaType>

#include <cstdint>

namespace zeq {

struct HardwareDeviceInfo {
    static constexpr int kNodeCount = 6;
    // Bit 16 + n of mainFaultCode: node n's serial number is not the one the
    // main board has stored.
    static constexpr int kNodeSerialMismatchBit0 = 16;

    std::uint32_t mainSoftwareVersion = 0;  // 0: not obtained
    std::uint32_t mainHardwareVersion = 0;
    char mainBaseBoardVersion[5] = {};  // four characters and a NUL; empty when the glove says 0
    std::uint32_t nodeSoftwareVersion[kNodeCount] = {};  // 0: not reported
    std::uint32_t nodeHardwareVersion[kNodeCount] = {};
    std::uint16_t nodeBaseBoardVersion[kNodeCount] = {};
    std::uint32_t nodeSerial[kNodeCount][3] = {};  // all zero: node not connected
    std::uint32_t mainSerial[3] = {};              // the transmitter's
    std::uint32_t nodeFaultCode[kNodeCount] = {};
    std::uint32_t mainFaultCode = 0;
    std::uint8_t nodeCalibrationFlags[kNodeCount] = {};  // bit 0: the node carries its own calibration
    std::uint8_t mainCalibrationFlags = 0;  // bit 0: production magnetic calibration on board
    std::uint8_t reservedFlags = 0;
    std::uint8_t hand = 0;  // as reported: 0 left, 1 right; a record never filled reads left

    bool nodePresent(int node) const {
        const std::uint32_t* s = nodeSerial[node];
        return nodeSoftwareVersion[node] != 0 || s[0] != 0 || s[1] != 0 || s[2] != 0;
    }
    // The main board no longer holds this node's calibration, and the node
    // has one to give back.
    bool nodeNeedsCalibrationReimport(int node) const {
        return (mainFaultCode & (1u << (kNodeSerialMismatchBit0 + node))) != 0 && nodeCalibrationFlags[node] != 0;
    }
};

// Makes the record usable in queued signals under its full name; call once
// before the first queued connection that carries it.
void registerHardwareDeviceInfoType();

}  // namespace zeq

Q_DECLARE_METATYPE(zeq::HardwareDeviceInfo)
