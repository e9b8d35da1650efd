#pragma once

#include <zeq/glove_protocol.h>

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

class QIODevice;

namespace zeq {

// One downloaded parameter set; zero-filled before each download.
struct ParamBlob {
    std::uint16_t status = 0;  // the board's status; 0 success
    std::uint16_t rxUnused16 = 0;
    std::uint8_t rxUnused8 = 0;
    std::uint32_t length = 0;
    std::uint32_t checksum = 0;  // glove CRC of the bytes, as the board announced it
    char fileName[51] = {};      // node-supplied name; empty for the transmitter
    std::vector<std::uint8_t> data;
};

// What the start sequence learnt about a glove before it streams.
struct GloveSetup {
    fw::DeviceInfoRecord deviceInfo{};
    QString txPath;
    std::array<QString, fw::kNodeCount> rxPaths;  // empty where no file is available
    int rxCount = 0;
    bool leftHand = false;
};

// A transmitter blob is at most this large unless the board names a larger
// maximum.
constexpr std::uint32_t kDefaultTxParamMax = 32504;
// Whatever maximum a board names, nothing larger is ever allocated: real
// transmitter calibrations are a few kilobytes.
constexpr std::uint32_t kTxParamHardCap = 1u << 20;
constexpr std::uint32_t kTxChunkBytes = 1024;
constexpr std::uint32_t kRxParamMax = 16384;

constexpr int kTxInfoTimeoutMs = 8000;
constexpr int kTxChunkTimeoutMs = 5000;
constexpr int kRxChannelTimeoutMs = 12000;

bool downloadTxParams(QIODevice* port, ParamBlob* blob, int infoTimeoutMs,
                      int chunkTimeoutMs = kTxChunkTimeoutMs);
bool downloadRxChannel(QIODevice* port, int channel, ParamBlob* blob, int timeoutMs);
bool parseRxChannelReply(const std::uint8_t* frame, std::size_t size, ParamBlob* blob);

// 24 upper-case hex digits, 8 per word, in record order.
QByteArray serialText(const fw::SerialNumber& serial);
// "<kind>_<serial text>_<yyMMddHHmm>.param"
QString paramFileName(const QString& kind, const QString& serialText,
                      const QDateTime& when = QDateTime::currentDateTime());
// The node's own name when usable (a plain file name that cannot shadow
// another board's cache entry), else the generated one.
QString chooseParamFileName(const ParamBlob& blob, const QString& generatedName);
// Newest readable, non-empty "<kind>_<serial text>_*.param" in the folder.
QString findCachedParam(const QString& gloveDir, const QString& kind, const QString& serialText);
// Writes through a temporary file renamed into place, so a failed or short
// write never leaves a partial file under the final name.
bool saveParamFile(const QString& gloveDir, const QString& fileName, const ParamBlob& blob,
                   QString* absolutePath);
// Transmitter first, then position 1 + c for receiver channel c.
QStringList buildParamPathList(const GloveSetup& setup);

using ProgressFn = std::function<void(const QString&)>;

struct ParamTimeouts {
    int txInfoMs = kTxInfoTimeoutMs;
    int txChunkMs = kTxChunkTimeoutMs;
    int rxChannelMs = kRxChannelTimeoutMs;
};

// Creates the cache root with its parents and reports it; returns its
// absolute path.
QString prepareParamCacheRoot(const QString& cacheRoot, const ProgressFn& progress);

// Finds each board's parameters in the glove's cache folder, downloads what is
// missing and fills `setup`. On failure `error` holds the user text ("已取消"
// when `cancel` was set).
bool runParamStage(QIODevice* port, const fw::DeviceInfoRecord& deviceInfo,
                   const QString& cacheRoot, GloveSetup* setup, QString* error,
                   const ProgressFn& progress, const std::atomic<bool>* cancel,
                   const ParamTimeouts& timeouts = {});

}  // namespace zeq
