#pragma once

// Silencing a streaming glove before maintenance and restarting its stream
// afterwards, on the port a job borrowed from the hand worker. Everything
// here blocks the hand thread with short sleeps and waits.

#include <zeq/serial_io.h>

#include <QByteArray>
#include <QString>

#include <functional>

namespace zeq::fw {

inline constexpr char kStopHintText[] =
    "停流提示：未收到AT+PC_STREAM=NO的OK，继续兼容旧固件停流流程";

// SerialIo::clear direction bits.
constexpr int kClearInput = 1;
constexpr int kClearBoth = 3;

// Stream-mode values of command 3.
constexpr float kStreamModeOff = 0.0f;
constexpr float kStreamModePause = 100.0f;
constexpr float kStreamModeResume = 10000.0f;

bool containsOk(const QByteArray& bytes);
// False without an open port or when a write or its wait fails.
bool writeFrame(SerialIo* io, const QByteArray& bytes, int timeoutMs);
// True when the line stayed silent for quietMs within totalMs.
bool drainUntilQuiet(SerialIo& io, int totalMs, int quietMs);
void drainFor(SerialIo* io, int ms);
// True when an OK came back: it must start within 120 ms and keep coming
// without a 120 ms gap.
bool sendAtCommand(SerialIo* io, const QByteArray& line, int waitMs, bool bytewise);
bool pausePcStream(SerialIo* io);
void resumePcStream(SerialIo* io);
bool sendPassthroughSelect(SerialIo* io, int channel, int repeats);
// Never gives up early: a board too old to answer the first line is still
// stopped by the later ones. `log` may be empty.
void stopGloveStream(SerialIo* io, const std::function<void(const QString&)>& log);
void stopGloveStreamQuick(SerialIo* io);
// Leaves passthrough and restarts the stream.
void resumeGloveStream(SerialIo* io);

}  // namespace zeq::fw
