#pragma once

// Having the glove's main board re-import the calibration records of its
// fingertip and forearm nodes into its own flash, then soft-rebooting it.
// Runs in the hand thread on a port lent by the hand worker.

#include <QByteArray>
#include <QString>

namespace zeq::fw {

class SerialIo;

struct NodeCalibImportResult {
    bool ok = false;
    bool alreadyInSync = false;
    quint8 importedMask = 0;
    quint8 noCalibMask = 0;
    QString message;
};

// Node names of bits 0-5 in bit order joined with "、"; empty for none.
QString nodeMaskText(quint8 mask);

// Blocks for the whole exchange: up to 45 s of replies plus the stream stop
// and the reboot waits.
NodeCalibImportResult reimportNodeCalibration(SerialIo& io, quint8 nodeMask);

// The pieces of the exchange, for tests and the fuzz target.
constexpr quint16 kCmdNodeCalibReimport = 30211;
constexpr quint16 kReplyNodeCalibReimport = 30204;
constexpr quint16 kCmdSoftReboot = 9;
constexpr int kReimportMaxPayload = 1200;

QByteArray buildReimportRequest(quint8 pendingMask);

struct ReimportReply {
    quint16 errorCode = 0;
    quint32 importedMask = 0;
    quint32 remainingMask = 0;
    quint32 statusWord = 0;
};

enum class ReimportFrame {
    NeedMore,  // no complete frame at the front of the buffer
    Other,     // a valid frame that is not the re-import reply (taken off)
    Reply,     // the re-import reply (taken off, `reply` filled)
};

// Takes the first valid frame off `buffer`, dropping bytes that cannot
// begin one. `reply` may be null.
ReimportFrame takeReimportFrame(QByteArray& buffer, ReimportReply* reply);

// What the exchange knows between requests.
struct ReimportState {
    quint8 pending = 0;
    quint8 imported = 0;
    quint8 noCalib = 0;
    bool inSync = false;
    quint16 lastError = 0;
    quint32 lastRemaining = 0;
    quint32 lastStatus = 0;
};

enum class ReimportStep {
    Finish,  // end the exchange
    Repeat,  // send another request (when any remain)
};

ReimportStep applyReimportReply(ReimportState& state, const ReimportReply& reply);

// The user's text of an exchange that ended with nodes still pending.
QString reimportFailureText(const ReimportState& state);

}  // namespace zeq::fw
