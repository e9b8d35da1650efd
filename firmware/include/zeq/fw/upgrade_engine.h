#pragma once

// One firmware upgrade of one board (the glove's main board directly, or a
// node through the main board's passthrough) over a port borrowed from the
// hand worker. A job builds an engine on its stack, calls run() once and
// drops it; everything runs in the hand thread.

#include <zeq/fw/boot_codec.h>
#include <zeq/serial_io.h>

#include <QByteArray>
#include <QString>

#include <atomic>
#include <functional>

class QFile;

namespace zeq::fw {

struct UpgradeConfig {
    QString portName;
    int baudRate = 921600;  // for the log only: the port keeps its rate
    QString firmwarePath;
    QString firmwareName;
    quint32 imageCrc = 0;
    qint64 imageSize = 0;
    qint64 imageOffset = 0;
    int passthroughMode = 0;  // 0: the main board; above 0: a node's channel
    bool useProgramFrames = false;
};

struct UpgradeCallbacks {
    std::function<void(int)> progress;
    std::function<void(const QString&)> log;
    std::function<void(const QString&)> version;
};

// The version of a device information reply among the bytes seen so far,
// with either magic order; `scan` keeps only the tail a later frame may
// still start in.
bool scanForVersion(QByteArray& scan, const QByteArray& chunk, DeviceVersionInfo* out);

class SerialUpgradeEngine {
public:
    SerialUpgradeEngine(const UpgradeConfig& config, SerialIo* io, UpgradeCallbacks callbacks,
                        const std::atomic<bool>* cancelFlag);

    // True only when the new firmware reported its version.
    bool run();
    void abort() { abort_ = true; }

    bool isCancelled() const;
    bool sleepWithCancel(int ms, int stepMs);
    bool waitForPort();

    // Keeps a healthy open port.
    bool reopenPort(const QString& reason);
    // Closes and opens the port whatever state it claims: after the device
    // was gone, the old handle is stale even when the port looks open again.
    bool reopenAfterLoss(const QString& reason);
    bool sendFrame(const QByteArray& frame);
    bool sendBytewise(const QByteArray& bytes, int gapMs);
    bool sendCommand(quint16 cmd);

    void feedReplyBytes(const QByteArray& chunk);
    bool waitForCondition(const std::function<bool()>& done, int timeoutMs);
    bool waitForOkAck(int timeoutMs);
    bool waitForProgramAck(quint32 offset, int timeoutMs);
    bool waitForCrcAck(int timeoutMs);

    bool getSync();
    bool eraseApp();
    bool verifyCrc();
    bool commitFirmwareAndReboot();

    bool selectPassthrough(int mode);
    bool enablePassthrough();
    bool reselectPassthrough();
    bool exitPassthrough();
    bool stopF4a0DataStream();

    bool waitForAppVersionAfterReboot();
    bool queryAppVersion(int timeoutMs, int* progressCounter);

private:
    enum class SyncResult { Synced, Failed, LinkFailed };

    bool portPresent() const;
    bool portDisconnected() const;
    void log(const QString& line);
    void setProgress(int percent);
    void reportVersion(const QString& text);
    void resetLink();

    SyncResult syncRounds(const BootloaderEntry& entry);
    // One erase, upload, check and commit; 1: done, 0: next attempt, -1:
    // end the run (version not read after the reboot).
    int upgradeAttempt(QFile& file, bool* versionRead);
    bool uploadChunks(QFile& file);

    UpgradeConfig config_;
    SerialIo* io_;
    UpgradeCallbacks callbacks_;
    const std::atomic<bool>* cancelFlag_;
    BootReplyParser parser_;
    QByteArray versionBuffer_;
    quint32 status_ = 0;
    quint32 ackOffset_ = 0xFFFFFFFFu;
    quint32 reportedCrc_ = 0;
    QByteArray syncSample_;
    bool sampling_ = false;
    bool replugWait_ = false;
    bool abort_ = false;
};

}  // namespace zeq::fw
