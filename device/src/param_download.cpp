/*
 * Gets a glove's calibration parameter files from the device and keeps them in a cache folder
 * named after the main board's serial. runParamStage drives the work: the TX file is required,
 * then every node's RX file is tried in turn, and at least one of these must be found. A cached
 * file is preferred to a download, and downloaded data has its length and CRC checked before it is
 * saved. The paths end up in a GloveSetup, from which buildParamPathList makes a list ordered by
 * channel.
 */
#include <zeq/param_download.h>

#include "glove_link_io.h"

#include <zelora_magsensor/crc32.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QIODevice>
#include <QSaveFile>
#include <QSet>

#include <algorithm>
#include <cstring>

namespace zeq {
namespace {

using fw::kFrameHeaderBytes;
using fw::kFrameOverheadBytes;

constexpr std::size_t kTxInfoMinFrame = 22;       // 12 payload bytes
constexpr std::size_t kTxInfoMaxFieldPayload = 16;
constexpr std::size_t kTxChunkHeaderBytes = 16;
// A chunk reply carries its 16-byte header and at least one byte.
constexpr std::size_t kTxChunkMinFrame = kFrameOverheadBytes + kTxChunkHeaderBytes + 1;
// An RX reply starts with this fixed header. The name takes its bytes 20 to 69, and the file's
// data follows directly after byte 71.
constexpr std::size_t kRxHeaderBytes = 72;
constexpr std::size_t kRxNameBytes = 50;
constexpr std::size_t kRxNameOffset = 20;
constexpr int kForearmChannel = 5;
constexpr int kLastFingerChannel = 4;

const QString kTxKind = QStringLiteral("TX");
const QString kRxKind = QStringLiteral("RX");
const QString kCancelled = QStringLiteral("已取消");

// Reads low byte first whatever the host's byte order: 0x34, 0x12 gives 0x1234. The caller must
// have checked that the bytes are there.
std::uint16_t u16At(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t u32At(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(u16At(p)) | (static_cast<std::uint32_t>(u16At(p + 2)) << 16);
}

// The vector must already reach four bytes past the offset; nothing is resized here.
void putU32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

bool sendParamFrame(QIODevice* port, std::uint16_t command, const std::vector<std::uint8_t>& payload) {
    const std::vector<std::uint8_t> frame = fw::buildParamFrame(command, payload);
    return fw::sendBytes(port, frame.data(), frame.size());
}

bool cancelled(const std::atomic<bool>* cancel) {
    return cancel && cancel->load();
}

// A name may come from a node, so one that is empty, a directory entry or contains a slash is
// refused before it is joined to the cache folder.
bool isPlainFileName(const QString& name) {
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
           !name.contains(QLatin1Char('/'));
}

}  // namespace

// First asks for the size and checksum, then requests pieces by offset until that many bytes are
// in, and compares the CRC last. The data reaches the blob only after that comparison. On failure
// blob->status holds the device's code if an info reply was read, and acquireTx words its error by
// it.
bool downloadTxParams(QIODevice* port, ParamBlob* blob, int infoTimeoutMs, int chunkTimeoutMs) {
    *blob = ParamBlob{};
    if (!port || !port->isOpen()) {
        return false;
    }
    // Bytes left over from earlier traffic would otherwise come ahead of the reply.
    fw::drainPort(port);
    if (!sendParamFrame(port, fw::kCmdTxParamInfo, {})) {
        return false;
    }
    const std::vector<std::uint8_t> info = fw::awaitReply(port, fw::kCmdTxParamInfo, infoTimeoutMs);
    if (info.size() < kTxInfoMinFrame) {
        return false;
    }
    const std::uint8_t* payload = info.data() + kFrameHeaderBytes;
    const std::size_t payloadSize = info.size() - kFrameOverheadBytes;
    // Only the low four bits count as status, so a first byte of 0x30 reads as 0.
    const std::uint16_t status = payload[0] & 0x0F;
    const std::uint32_t size = u32At(payload + 4);
    const std::uint32_t checksum = u32At(payload + 8);
    // The length check above covers the fields up to byte 11. The maximum lies beyond them and is
    // read only when the reply is long enough; if absent or zero, the default applies.
    std::uint32_t maximum = payloadSize >= kTxInfoMaxFieldPayload ? u32At(payload + 12) : 0;
    if (maximum == 0) {
        maximum = kDefaultTxParamMax;
    }
    blob->status = status;
    // The hard cap holds on top of the maximum the device states, so a large figure from the
    // device cannot push the reservation below past it.
    if (status != 0 || size == 0 || size > maximum || size > kTxParamHardCap) {
        return false;
    }

    std::vector<std::uint8_t> bytes;
    bytes.reserve(size);
    // The request holds the offset in bytes 0 to 3 and the length in bytes 4 and 5; the last two
    // stay zero.
    std::vector<std::uint8_t> request(8, 0);
    while (bytes.size() < size) {
        const auto missing = static_cast<std::uint32_t>(size - bytes.size());
        const std::uint32_t chunk = std::min(kTxChunkBytes, missing);
        // The offset is the count of bytes received so far, so a reply shorter than asked is
        // continued by the next request. The loop must end, since each accepted reply adds at
        // least one byte.
        putU32(request, 0, static_cast<std::uint32_t>(bytes.size()));
        // Low byte first: a length of 300 goes out as 0x2C, 0x01. Two bytes carry it, so
        // kTxChunkBytes has to stay below 65536.
        request[4] = static_cast<std::uint8_t>(chunk & 0xFF);
        request[5] = static_cast<std::uint8_t>(chunk >> 8);
        if (!sendParamFrame(port, fw::kCmdTxParamChunk, request)) {
            return false;
        }
        const std::vector<std::uint8_t> reply = fw::awaitReply(port, fw::kCmdTxParamChunk, chunkTimeoutMs);
        if (reply.size() < kTxChunkMinFrame) {
            return false;
        }
        const std::size_t carried = reply.size() - kFrameOverheadBytes - kTxChunkHeaderBytes;
        // More bytes than were still missing can never add up to the announced
        // size; refuse before the buffer grows past it.
        if (carried > missing) {
            return false;
        }
        const auto first = reply.begin() + static_cast<std::ptrdiff_t>(kFrameHeaderBytes + kTxChunkHeaderBytes);
        bytes.insert(bytes.end(), first, first + static_cast<std::ptrdiff_t>(carried));
    }
    if (zelora_magsensor::crc32(bytes.data(), bytes.size()) != checksum) {
        return false;
    }
    blob->status = 0;
    blob->length = size;
    blob->checksum = checksum;
    blob->data = std::move(bytes);
    return true;
}

// A true result can also mean that the device declined: a nonzero status returns true with empty
// data, so a caller must look at both, as acquireRx does. False stands for a malformed frame or a
// checksum mismatch, and the header fields may already be in the blob by then.
bool parseRxChannelReply(const std::uint8_t* frame, std::size_t size, ParamBlob* blob) {
    if (!frame || size < kFrameOverheadBytes + kRxHeaderBytes) {
        return false;
    }
    const std::size_t payloadSize = u16At(frame + 4);
    // The payload length stated in the frame must cover the RX header and must not exceed what was
    // received; extra bytes behind it are accepted.
    if (payloadSize < kRxHeaderBytes || size < payloadSize + kFrameOverheadBytes) {
        return false;
    }
    const std::uint8_t* payload = frame + kFrameHeaderBytes;
    blob->status = u16At(payload);
    blob->rxUnused16 = u16At(payload + 2);
    blob->rxUnused8 = payload[4];
    blob->length = u32At(payload + 8);
    blob->checksum = u32At(payload + 12);
    std::memcpy(blob->fileName, payload + kRxNameOffset, kRxNameBytes);
    // A name that fills all 50 bytes brings no terminator, so the field needs a 51st byte.
    blob->fileName[kRxNameBytes] = '\0';
    if (blob->status != 0) {
        blob->data.clear();
        return true;
    }
    // The data length comes from the RX header, so it needs its own check against the buffer: 100
    // data bytes need the frame header, 72 + 100 payload bytes and 4 more. The limit is tested
    // before the CRC reads that far.
    if (blob->length == 0 || blob->length > kRxParamMax ||
        size < std::size_t{blob->length} + kFrameHeaderBytes + kRxHeaderBytes + 4) {
        return false;
    }
    const std::uint8_t* bytes = payload + kRxHeaderBytes;
    if (zelora_magsensor::crc32(bytes, blob->length) != blob->checksum) {
        return false;
    }
    blob->data.assign(bytes, bytes + blob->length);
    return true;
}

bool downloadRxChannel(QIODevice* port, int channel, ParamBlob* blob, int timeoutMs) {
    *blob = ParamBlob{};
    if (channel < 0 || channel >= fw::kNodeCount) {
        return false;
    }
    // The channel is part of the command code, and the reply is awaited under that same code. One
    // reply carries the whole file, unlike the TX transfer in pieces.
    const auto command = static_cast<std::uint16_t>(fw::kCmdRxParamBase + channel);
    const std::vector<std::uint8_t> reply = fw::sendRequest(port, command, {}, command, timeoutMs);
    if (reply.empty()) {
        return false;
    }
    return parseRxChannelReply(reply.data(), reply.size(), blob);
}

// Padding each word to eight digits keeps the text at a fixed length, so that two serials cannot
// run together into the same text: 0x1A2B becomes 00001A2B.
QByteArray serialText(const fw::SerialNumber& serial) {
    QByteArray text;
    for (std::uint32_t word : serial) {
        text += QByteArray::number(word, 16).toUpper().rightJustified(8, '0');
    }
    return text;
}

// The stamp runs from year down to minute, so names of one board sort by age, which
// findCachedParam builds on. Two files made for the same board within one minute get the same
// name.
QString paramFileName(const QString& kind, const QString& serialText, const QDateTime& when) {
    return QStringLiteral("%1_%2_%3.param").arg(kind, serialText, when.toString(QStringLiteral("yyMMddHHmm")));
}

QString chooseParamFileName(const ParamBlob& blob, const QString& generatedName) {
    const std::size_t length = strnlen(blob.fileName, kRxNameBytes);
    QString name = QString::fromLocal8Bit(blob.fileName, static_cast<qsizetype>(length)).trimmed();
    // Keeps what follows the last slash, so "a/b.param" becomes "b.param". Without a slash the
    // index is -1 and the whole name stays.
    name = name.mid(name.lastIndexOf(QLatin1Char('/')) + 1);
    if (!isPlainFileName(name)) {
        return generatedName;
    }
    // The cache is looked up by "<kind>_<serial>_"; a node's name in another
    // board's form would shadow that board's file, so only this board's own
    // prefix may start that way.
    const QString ownPrefix = generatedName.left(generatedName.lastIndexOf(QLatin1Char('_')) + 1);
    const bool cacheForm = name.startsWith(kTxKind + QLatin1Char('_'), Qt::CaseInsensitive) ||
                           name.startsWith(kRxKind + QLatin1Char('_'), Qt::CaseInsensitive);
    // The kind is matched in any case but the own prefix exactly, so this board's own prefix in
    // lower case also gives way to the generated name.
    if (cacheForm && !name.startsWith(ownPrefix)) {
        return generatedName;
    }
    return name;
}

QString findCachedParam(const QString& gloveDir, const QString& kind, const QString& serialText) {
    // An empty serial would turn the pattern below into one that belongs to no board.
    if (serialText.isEmpty()) {
        return {};
    }
    const QDir dir(gloveDir);
    const QFileInfoList files =
        dir.entryInfoList({QStringLiteral("%1_%2_*.param").arg(kind, serialText)},
                          QDir::Files | QDir::CaseSensitive, QDir::Name);
    // Sorted by name and walked from the end, so among generated names the latest stamp is tried
    // first.
    for (auto it = files.crbegin(); it != files.crend(); ++it) {
        if (it->size() <= 0) {
            continue;
        }
        // A file the runtime could not read is as good as missing: fall back
        // to an older copy or a new download.
        QFile probe(it->absoluteFilePath());
        if (probe.open(QIODevice::ReadOnly)) {
            return it->absoluteFilePath();
        }
    }
    return {};
}

bool saveParamFile(const QString& gloveDir, const QString& fileName, const ParamBlob& blob,
                   QString* absolutePath) {
    if (!isPlainFileName(fileName)) {
        return false;
    }
    const QString path = QFileInfo(QDir(gloveDir), fileName).absoluteFilePath();
    // QSaveFile writes to a temporary file and puts it in place at commit, so an interrupted save
    // leaves no partial file for the cache lookup to find.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        return false;
    }
    if (!blob.data.empty()) {
        const auto size = static_cast<qint64>(blob.data.size());
        if (file.write(reinterpret_cast<const char*>(blob.data.data()), size) != size) {
            // After this, commit fails, so a short write also ends in the false return below.
            file.cancelWriting();
        }
    }
    if (!file.commit()) {
        return false;
    }
    if (absolutePath) {
        *absolutePath = path;
    }
    return true;
}

// A path's position is its channel plus one, with TX at 0, so gaps stay as empty strings and only
// unused places at the end are dropped. Fingers 0 and 2 alone give TX, 0, empty, 2; the forearm
// alone gives TX, five empty strings and the forearm at index 6.
QStringList buildParamPathList(const GloveSetup& setup) {
    QStringList paths{setup.txPath};
    int lastFinger = -1;
    for (int c = 0; c <= kLastFingerChannel; ++c) {
        if (!setup.rxPaths[static_cast<std::size_t>(c)].isEmpty()) {
            lastFinger = c;
        }
    }
    for (int c = 0; c <= lastFinger; ++c) {
        paths << setup.rxPaths[static_cast<std::size_t>(c)];
    }
    const QString& forearm = setup.rxPaths[kForearmChannel];
    if (!forearm.isEmpty()) {
        while (paths.size() < 1 + kForearmChannel) {
            paths << QString();
        }
        paths << forearm;
    }
    return paths;
}

QString prepareParamCacheRoot(const QString& cacheRoot, const ProgressFn& progress) {
    // Made absolute once, so that paths built on the result do not depend on the working directory
    // later.
    const QString absolute = QDir(cacheRoot).absolutePath();
    QDir().mkpath(absolute);
    if (progress) {
        progress(QStringLiteral("参数缓存: %1").arg(absolute));
    }
    return absolute;
}

namespace {

// One run for one glove. The device record and the progress callback are held by reference, and
// the port and cancel flag as plain pointers, so the object must not outlive the call that made
// it.
class ParamStage {
public:
    ParamStage(QIODevice* port, const fw::DeviceInfoRecord& info, const ProgressFn& progress,
               const std::atomic<bool>* cancel, const ParamTimeouts& timeouts)
        : port_(port), info_(info), progress_(progress), cancel_(cancel), timeouts_(timeouts) {}

    // The setup is filled only at the end, so a failed run leaves it unchanged. Cancelling is
    // looked at before the TX step and before each channel; the download functions do not see the
    // flag, so a transfer under way first runs to its own end or timeout.
    bool run(const QString& cacheRoot, GloveSetup* setup, QString* error) {
        const QString txText = QString::fromLatin1(serialText(info_.mainSerial));
        if (txText.isEmpty() || fw::isZeroSerial(info_.mainSerial)) {
            return fail(error, QStringLiteral("主板序列号为空"));
        }
        const bool left = info_.hand == 0;
        report(QStringLiteral("TX SN: %1 | 手型: %2").arg(txText, left ? QStringLiteral("左") : QStringLiteral("右")));
        gloveDir_ = QDir(cacheRoot).filePath(txText + QStringLiteral("/calib_param_dec"));
        QDir().mkpath(gloveDir_);
        if (cancelled(cancel_)) {
            return fail(error, kCancelled);
        }
        QString txPath;
        if (!acquireTx(txText, &txPath, error)) {
            return false;
        }
        std::array<QString, fw::kNodeCount> rxPaths;
        int rxCount = 0;
        for (int c = 0; c < fw::kNodeCount; ++c) {
            if (cancelled(cancel_)) {
                return fail(error, kCancelled);
            }
            rxPaths[static_cast<std::size_t>(c)] = acquireRx(c);
            // An empty path marks a channel without a file. One such channel does not stop the
            // stage; having no file at all does.
            rxCount += rxPaths[static_cast<std::size_t>(c)].isEmpty() ? 0 : 1;
        }
        if (rxCount == 0) {
            return fail(error, QStringLiteral("无可用 RX 标定参数"));
        }
        setup->deviceInfo = info_;
        setup->txPath = txPath;
        setup->rxPaths = rxPaths;
        setup->rxCount = rxCount;
        setup->leftHand = left;
        report(QStringLiteral("解耦参数就绪，活动通道 %1/%2").arg(rxCount).arg(fw::kNodeCount));
        return true;
    }

private:
    void report(const QString& text) const {
        if (progress_) {
            progress_(text);
        }
    }

    static bool fail(QString* error, const QString& text) {
        if (error) {
            *error = text;
        }
        return false;
    }

    // Saves under the chosen name unless another board of this glove already
    // took that name in this stage; then the generated name keeps both files.
    bool save(const ParamBlob& blob, const QString& generatedName, QString* path) {
        QString name = chooseParamFileName(blob, generatedName);
        if (savedNames_.contains(name)) {
            name = generatedName;
        }
        if (!saveParamFile(gloveDir_, name, blob, path)) {
            return false;
        }
        savedNames_.insert(name);
        return true;
    }

    // The cache comes before the calibration flag, so a board whose flag is clear can still use a
    // file saved earlier. A download needs the flag's lowest bit.
    bool acquireTx(const QString& txText, QString* txPath, QString* error) {
        const QString cached = findCachedParam(gloveDir_, kTxKind, txText);
        if (!cached.isEmpty()) {
            report(QStringLiteral("步骤3: TX 命中缓存"));
            *txPath = cached;
            return true;
        }
        if ((info_.mainCalibFlag & 0x1) == 0) {
            return fail(error, QStringLiteral("主板无生产磁标定"));
        }
        report(QStringLiteral("步骤3: 下载 TX..."));
        ParamBlob blob;
        if (!downloadTxParams(port_, &blob, timeouts_.txInfoMs, timeouts_.txChunkMs)) {
            if (cancelled(cancel_)) {
                return fail(error, kCancelled);
            }
            // The status is nonzero only if the device itself gave a code; a timeout or a checksum
            // mismatch leaves it 0 and gives the plain text.
            return fail(error, blob.status != 0 ? QStringLiteral("TX 下载失败 (status=%1)").arg(blob.status)
                                                : QStringLiteral("TX 下载失败"));
        }
        if (!save(blob, paramFileName(kTxKind, txText), txPath)) {
            return fail(error, QStringLiteral("TX 保存失败"));
        }
        report(QStringLiteral("TX 已保存 (%1 bytes)").arg(blob.length));
        return true;
    }

    // Follows the order of acquireTx, but a failure is only reported and returned as an empty
    // path, so that run can go on with the other channels.
    QString acquireRx(int channel) {
        const fw::SerialNumber& serial = info_.nodeSerial[channel];
        if (fw::isZeroSerial(serial)) {
            report(QStringLiteral("通道%1 未连接").arg(channel));
            return {};
        }
        const QString text = QString::fromLatin1(serialText(serial));
        const QString cached = findCachedParam(gloveDir_, kRxKind, text);
        if (!cached.isEmpty()) {
            report(QStringLiteral("通道%1 RX 命中缓存").arg(channel));
            return cached;
        }
        if ((info_.nodeCalibFlags[channel] & 0x1) == 0) {
            report(QStringLiteral("通道%1 无标定标记").arg(channel));
            return {};
        }
        report(QStringLiteral("通道%1 下载 RX...").arg(channel));
        ParamBlob blob;
        // The status and the data are tested as well, because parseRxChannelReply returns true
        // when the device declines.
        if (!downloadRxChannel(port_, channel, &blob, timeouts_.rxChannelMs) || blob.status != 0 ||
            blob.data.empty()) {
            report(QStringLiteral("通道%1 下载失败").arg(channel));
            return {};
        }
        QString path;
        if (!save(blob, paramFileName(kRxKind, text), &path)) {
            report(QStringLiteral("通道%1 保存失败").arg(channel));
            return {};
        }
        report(QStringLiteral("通道%1 已保存 (%2 bytes)").arg(channel).arg(blob.length));
        return path;
    }

    QIODevice* port_;
    const fw::DeviceInfoRecord& info_;
    const ProgressFn& progress_;
    const std::atomic<bool>* cancel_;
    ParamTimeouts timeouts_;
    QString gloveDir_;
    QSet<QString> savedNames_;
};

}  // namespace

// The error pointer and the cancel flag may be null and the callback empty. A null setup returns
// false without setting an error text.
bool runParamStage(QIODevice* port, const fw::DeviceInfoRecord& deviceInfo,
                   const QString& cacheRoot, GloveSetup* setup, QString* error,
                   const ProgressFn& progress, const std::atomic<bool>* cancel,
                   const ParamTimeouts& timeouts) {
    if (!setup) {
        return false;
    }
    ParamStage stage(port, deviceInfo, progress, cancel, timeouts);
    return stage.run(cacheRoot, setup, error);
}

}  // namespace zeq
