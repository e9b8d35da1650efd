/*
 * Upgrades the firmware of fingertip nodes, one or all in turn, and reads their versions over a
 * hand's serial port that is already open. Each public operation checks its preconditions, then
 * gives HandSessionRunner a job that does the port work and a done closure that settles the
 * outcome. While it runs, the job reaches the service only through Poster, and it leaves its
 * result in shared objects that done reads. The running and querying flags keep operations from
 * overlapping, and a shared atomic flag carries a stop request into the job.
 */
#include <zeq/fingertip_upgrade_service.h>

#include <zeq/fw/boot_codec.h>
#include <zeq/fw/node_link.h>
#include <zeq/fw/stream_control.h>
#include <zeq/fw/upgrade_engine.h>
#include <zeq/fw/upgrade_status_text.h>
#include <zeq/serial_io.h>

#include <QPointer>

#include <algorithm>
#include <vector>

namespace zeq {

namespace {

constexpr int kUpgradeBaud = 921600;
constexpr int kQueryAttempts = 8;
constexpr int kQueryWindowMs = 10;
constexpr int kProbeAttempts = 2;
constexpr int kProbeWindowMs = 80;

QString hexUpper(quint64 value) {
    return QString::number(value, 16).toUpper();
}

// Shared by the single and the full upgrade; between nodes of one run only the passthrough mode
// differs, since the image fields stay the same.
fw::UpgradeConfig nodeConfig(fw::SerialIo& io, const fw::FirmwareImage& image, int target) {
    fw::UpgradeConfig config;
    config.portName = io.portName();
    config.baudRate = kUpgradeBaud;
    config.firmwarePath = image.path;
    config.firmwareName = image.fileName;
    config.imageCrc = image.crc;
    config.imageSize = image.size;
    config.imageOffset = image.offset;
    config.passthroughMode = fw::nodePassthroughMode(target);
    config.useProgramFrames = true;
    return config;
}

}  // namespace

// The closures a job posts to the GUI thread, each guarded by the service's
// pointer, through the job's copy of the runner.
struct FingertipUpgradeService::Poster {
    QPointer<FingertipUpgradeService> self;
    fw::HandSessionRunner runner;

    // The pointer is tested inside the posted closure, not when the job posts it, because the
    // service may be destroyed in between. Posting goes through the copied runner, so the job
    // never touches the service's own member.
    void call(std::function<void(FingertipUpgradeService&)> fn) const {
        runner.post([self = self, fn = std::move(fn)] {
            if (self) fn(*self);
        });
    }
    void progress(int value) const {
        call([value](FingertipUpgradeService& s) { s.setProgress(value); });
    }
    void log(const QString& line) const {
        call([line](FingertipUpgradeService& s) { s.appendLog(line); });
    }
    // Offers the line to both places in one closure. setStatusText drops lines that have no user
    // text, so technical lines end up in the log alone.
    void statusLine(const QString& line) const {
        call([line](FingertipUpgradeService& s) {
            s.setStatusText(line);
            s.appendLog(line);
        });
    }
    void status(const QString& line) const {
        call([line](FingertipUpgradeService& s) { s.setStatusText(line); });
    }
    void row(int target, TargetState state, const QString& version) const {
        call([target, state, version](FingertipUpgradeService& s) { s.setTargetState(target, state, version); });
    }
};

// The cancel flag exists from the start, so the destructor can set it even if no upgrade ever ran.
// The state list gets one default entry for each node, which setTargetState relies on for its
// range check.
FingertipUpgradeService::FingertipUpgradeService(QObject* parent)
    : QObject(parent), runner_(this), cancelFlag_(std::make_shared<std::atomic<bool>>(false)),
      statusText_(QStringLiteral("待命")), targetStates_(fw::kNodeTargets) {}

FingertipUpgradeService::~FingertipUpgradeService() {
    // A running job holds its own reference to this flag, so it can still see the request after
    // the service is gone.
    cancelFlag_->exchange(true);
}

void FingertipUpgradeService::setSessionHooks(const fw::HandSessionHooks& hooks) {
    runner_.setHooks(hooks);
}

bool FingertipUpgradeService::isHandReady(HandId hand) const {
    return runner_.isHandReady(hand);
}

bool FingertipUpgradeService::anyHandReady() const {
    return runner_.anyHandReady();
}

QString FingertipUpgradeService::targetName(int target) {
    return fw::nodeTargetName(target);
}

// Maps the percent of the k-th of count nodes onto one bar. With count 3, k 1 and percent 50 it
// gives 33 * 50 / 100 + 100 / 3 = 16 + 33 = 49. Integer division can leave the last node at 99,
// which the job corrects once the node is finished.
int FingertipUpgradeService::overallProgress(int k, int count, int percent) {
    if (count <= 0) return 0;
    return std::max(1, 100 / count) * percent / 100 + k * 100 / count;
}

void FingertipUpgradeService::setFirmwarePath(const QString& path) {
    const QString trimmed = path.trimmed();
    if (trimmed == firmwarePath_) return;
    firmwarePath_ = trimmed;
    emit firmwarePathChanged();
}

void FingertipUpgradeService::clearLog() {
    if (log_.clear()) emit logTextChanged();
}

void FingertipUpgradeService::setRunning(bool running) {
    if (running_ == running) return;
    running_ = running;
    emit runningChanged();
}

void FingertipUpgradeService::setProgress(int value) {
    const int v = std::clamp(value, 0, 100);
    if (v == progress_) return;
    progress_ = v;
    emit progressChanged();
}

// Takes raw engine or error lines as well as ready texts. A line that upgradeStatusText maps to
// nothing leaves the present status standing.
void FingertipUpgradeService::setStatusText(const QString& text) {
    const QString mapped = fw::upgradeStatusText(text);
    if (mapped.isEmpty() || mapped == statusText_) return;
    statusText_ = mapped;
    emit statusTextChanged();
}

void FingertipUpgradeService::appendLog(const QString& text) {
    log_.append(text);
    emit logTextChanged();
}

void FingertipUpgradeService::setVersionText(const QString& text) {
    if (versionText_ == text) return;
    versionText_ = text;
    emit versionTextChanged();
}

// Replaces the whole entry, so passing an empty version also erases the one shown before. An index
// outside the list is ignored.
void FingertipUpgradeService::setTargetState(int target, TargetState state, const QString& version) {
    if (target < 0 || target >= targetStates_.size()) return;
    targetStates_[target] = TargetStatus{state, version};
    emit targetStatesChanged();
}

void FingertipUpgradeService::resetTargetStates() {
    targetStates_ = QList<TargetStatus>(fw::kNodeTargets);
    emit targetStatesChanged();
}

// The common gate of both upgrades. Each refusal comes before the old log, version and rows are
// cleared, so a refused start changes only the status text. On success running_ is already true,
// and the caller must reset it if the job cannot be started.
bool FingertipUpgradeService::prepareUpgrade(HandId hand, const QString& firmwarePath, bool allNodes,
                                             fw::FirmwareImage* image) {
    if (running_ || querying_) {
        setStatusText(QStringLiteral("升级任务正在运行"));
        return false;
    }
    if (!runner_.isHandReady(hand)) {
        setStatusText(fw::HandSessionRunner::notReadyText());
        return false;
    }
    QString error;
    if (!fw::prepareFirmwareImage(firmwarePath.trimmed(), image, &error)) {
        setStatusText(error);
        return false;
    }
    // Nothing in an image tells a node image from a main-board one; the
    // vendor names main-board files after their chip.
    if (image->fileName.toLower().contains(QStringLiteral("4a0"))) {
        setStatusText(QStringLiteral("指尖升级必须选择 HC32F460 固件"));
        return false;
    }
    // A node's bootloader answers only after the entry frame and the
    // handshake text from the settings.
    if (!fw::loadBootloaderEntry(nullptr, nullptr)) {
        setStatusText(QStringLiteral("升级模式参数未配置"));
        return false;
    }
    clearLog();
    setFirmwarePath(image->path);
    setVersionText(QString());
    // Set directly, not through setProgress, so that progressChanged is sent even when the value
    // was already 0.
    progress_ = 0;
    emit progressChanged();
    resetTargetStates();
    // Each run gets a new flag instead of clearing the old one; a job still holding the old flag
    // keeps seeing its stop request.
    cancelFlag_ = std::make_shared<std::atomic<bool>>(false);
    setRunning(true);
    setStatusText(allNodes ? QStringLiteral("全部升级：正在停止数据流...") : QStringLiteral("单个升级：正在停止数据流..."));
    appendLog(QStringLiteral("%1，复用已打开串口").arg(fw::HandSessionRunner::handName(hand)));
    appendLog(QStringLiteral("固件：%1，APP 数据 %2 字节").arg(image->fileName).arg(image->size));
    appendLog(QStringLiteral("预期 240K CRC：0x%1").arg(hexUpper(image->crc)));
    return true;
}

bool FingertipUpgradeService::startUpgrade(HandId hand, const QString& firmwarePath, int target) {
    const int mode = fw::nodePassthroughMode(target);
    if (mode < 1) {
        setStatusText(QStringLiteral("目标选择无效"));
        return false;
    }
    fw::FirmwareImage image;
    if (!prepareUpgrade(hand, firmwarePath, false, &image)) return false;
    appendLog(QStringLiteral("目标：%1，4A0 透传模式：%2").arg(targetName(target)).arg(mode));
    setTargetState(target, Upgrading, QString());

    // 1 means the engine succeeded, -1 that it failed, -2 that the data stream did not stop; 0
    // stays if the job never got that far. It is shared because the job and done both outlive this
    // call.
    const auto resultCode = std::make_shared<int>(0);
    const auto version = std::make_shared<QString>();
    const auto cancel = cancelFlag_;
    const Poster poster{QPointer<FingertipUpgradeService>(this), runner_};

    auto job = [poster, cancel, image, target, resultCode, version](fw::SerialIo& io) {
        fw::NodeLink link(&io, [poster](const QString& line) { poster.log(line); });
        // The engine starts only once the stream is quiet, as stream data would otherwise mix with
        // the replies on the same port.
        if (!link.stopStreamUntilQuiet(cancel.get())) {
            *resultCode = -2;
        } else {
            poster.status(QStringLiteral("指尖升级已开始"));
            fw::UpgradeCallbacks callbacks;
            callbacks.progress = [poster](int p) { poster.progress(p); };
            // Here engine lines may also change the status; the full upgrade sends them to the log
            // only, to keep its "node k of n" status visible.
            callbacks.log = [poster](const QString& line) { poster.statusLine(line); };
            callbacks.version = [version](const QString& v) { *version = v; };
            fw::SerialUpgradeEngine engine(nodeConfig(io, image, target), &io, std::move(callbacks), cancel.get());
            *resultCode = engine.run() ? 1 : -1;
        }
        // Runs after success, failure and a user's stop alike, so the glove gets its stream back;
        // it is skipped only if the port is closed or the session itself was cancelled.
        if (io.isOpen() && !io.isCancelled()) fw::resumeGloveStream(&io);
    };
    auto done = [self = poster.self, cancel, target, resultCode, version](bool ok, const QString& message) {
        if (!self) return;
        // Both are needed: the runner must report the job as completed and the engine must have
        // succeeded.
        const bool success = ok && *resultCode == 1;
        if (!ok && !message.isEmpty()) self->appendLog(message);
        self->setVersionText(*version);
        if (*resultCode == -2) {
            self->appendLog(QStringLiteral("数据流未停止，已取消升级"));
            self->setStatusText(QStringLiteral("数据流未停止，已取消升级，请检查连接或固件状态"));
            self->setTargetState(target, Failed, QString());
        } else if (success) {
            self->setProgress(100);
            self->setTargetState(target, Succeeded, *version);
            self->setStatusText(QStringLiteral("指尖升级完成"));
        } else {
            self->setTargetState(target, Failed, QString());
            self->setStatusText(cancel->load() ? QStringLiteral("指尖升级已取消") : QStringLiteral("指尖升级失败"));
        }
        // Cleared before the signal, so a slot on upgradeFinished can start the next upgrade
        // without being refused as still running.
        self->setRunning(false);
        emit self->upgradeFinished(success, *version);
    };
    QString error;
    if (!runner_.start(hand, true, std::move(job), std::move(done), &error)) {
        setRunning(false);
        setStatusText(error);
        return false;
    }
    return true;
}

// One job does everything: stop the stream, probe each node, upgrade those that answered, read
// their versions back and resume the stream. A node that fails does not end the run; the next one
// is still tried.
bool FingertipUpgradeService::startUpgradeAll(HandId hand, const QString& firmwarePath) {
    fw::FirmwareImage image;
    if (!prepareUpgrade(hand, firmwarePath, true, &image)) return false;
    appendLog(QStringLiteral("全部升级开始"));

    // Filled by the job and read by done. streamStopped stays false if the job never got past the
    // first step, which done reports differently from a run that found no nodes.
    struct Outcome {
        bool streamStopped = false;
        int onlineCount = 0;
        int succeeded = 0;
        int failed = 0;
    };
    const auto outcome = std::make_shared<Outcome>();
    const auto cancel = cancelFlag_;
    const Poster poster{QPointer<FingertipUpgradeService>(this), runner_};

    auto job = [poster, cancel, image, outcome](fw::SerialIo& io) {
        fw::NodeLink link(&io, [poster](const QString& line) { poster.log(line); });
        // Tested between nodes, for a user's stop as well as a cancelled session. Within a node
        // the engine watches the cancel flag it is given.
        const auto stopped = [&] { return cancel->load() || io.isCancelled(); };
        if (!link.stopStreamUntilQuiet(cancel.get())) {
            fw::resumeGloveStream(&io);
            return;
        }
        outcome->streamStopped = true;
        poster.statusLine(QStringLiteral("全部升级：探测在线指尖模块..."));

        // Reads the node's version through the passthrough and leaves it.
        const auto probe = [&link](int node, QString* version) {
            if (!link.selectTarget(node)) return false;
            const bool read = link.readNodeVersion(version, kProbeAttempts, kProbeWindowMs);
            link.exitPassthrough();
            link.currentTarget = -1;
            return read;
        };

        // Node indexes that answered, in ascending order. After a stop during probing, the nodes
        // not reached keep their default state instead of being marked offline.
        std::vector<int> online;
        for (int node = 0; node < fw::kNodeTargets; ++node) {
            if (stopped()) break;
            QString version;
            if (probe(node, &version)) {
                online.push_back(node);
                poster.row(node, Online, version);
                poster.log(QStringLiteral("%1 在线，当前版本：%2").arg(targetName(node), version));
            } else {
                poster.row(node, Offline, QString());
                poster.log(QStringLiteral("%1 离线，跳过").arg(targetName(node)));
            }
        }
        const int count = int(online.size());
        outcome->onlineCount = count;
        if (count > 0) {
            if (!cancel->load())
                poster.statusLine(QStringLiteral("全部升级：开始依次升级 %1 个在线模块").arg(count));
            // k counts online nodes and is not the node index. With nodes 0, 2 and 4 online, node
            // 2 has k = 1, shows as 2/3 and moves the bar from 33 to 66.
            for (int k = 0; k < count; ++k) {
                if (stopped()) break;
                const int node = online[std::size_t(k)];
                poster.row(node, Upgrading, QString());
                poster.statusLine(QStringLiteral("全部升级：正在升级 %1（%2/%3）").arg(targetName(node)).arg(k + 1).arg(count));
                QString version;
                fw::UpgradeCallbacks callbacks;
                callbacks.progress = [poster, k, count](int p) { poster.progress(overallProgress(k, count, p)); };
                callbacks.log = [poster](const QString& line) { poster.log(line); };
                // Capturing the local by reference works because run() is called within this pass,
                // and the engine, declared later, is destroyed before version.
                callbacks.version = [&version](const QString& v) { version = v; };
                fw::SerialUpgradeEngine engine(nodeConfig(io, image, node), &io, std::move(callbacks), cancel.get());
                if (engine.run()) {
                    ++outcome->succeeded;
                    poster.row(node, Succeeded, version);
                    poster.log(QStringLiteral("%1升级成功，版本：%2").arg(targetName(node), version));
                } else {
                    ++outcome->failed;
                    poster.row(node, Failed, QString());
                    poster.log((cancel->load() ? QStringLiteral("%1升级已取消") : QStringLiteral("%1升级失败"))
                                   .arg(targetName(node)));
                }
                // Moves the bar to the end of this node's share even if it failed: 33, 66 and 100
                // for three nodes.
                poster.progress((k + 1) * 100 / count);
            }
            if (!stopped()) {
                poster.statusLine(QStringLiteral("全部升级：读回版本确认..."));
                for (const int node : online) {
                    QString version;
                    // A failed read-back is only logged; it neither changes the row nor lowers the
                    // success count.
                    if (!probe(node, &version)) {
                        poster.log(QStringLiteral("%1 最终版本读回失败").arg(targetName(node)));
                        continue;
                    }
                    poster.log(QStringLiteral("%1 最终版本：%2").arg(targetName(node), version));
                    poster.call([node, version](FingertipUpgradeService& s) {
                        // Tested in the posted closure because targetStates_ belongs to the GUI
                        // thread. A node whose upgrade failed may still answer with a version, and
                        // must not turn into Succeeded for that.
                        if (s.targetStates_.value(node).state != Failed) s.setTargetState(node, Succeeded, version);
                    });
                }
            }
        }
        link.exitPassthrough();
        link.currentTarget = -1;
        if (io.isOpen() && !io.isCancelled()) fw::resumeGloveStream(&io);
    };

    auto done = [self = poster.self, cancel, outcome](bool ok, const QString& message) {
        if (!self) return;
        if (!ok && !message.isEmpty()) self->appendLog(message);
        QString summary;
        bool success = false;
        // The order matters: a stop during probing can leave onlineCount at 0, so cancellation is
        // tested before the "no modules online" case.
        if (!outcome->streamStopped) {
            summary = QStringLiteral("数据流未停止，已取消全部升级，请检查连接或固件状态");
        } else if (cancel->load()) {
            summary = QStringLiteral("全部升级已取消");
        } else if (outcome->onlineCount == 0) {
            summary = QStringLiteral("全部升级：无在线指尖模块");
        } else {
            summary = QStringLiteral("全部升级完成：成功 %1/%2").arg(outcome->succeeded).arg(outcome->onlineCount);
            // A single failed node makes the whole run unsuccessful, although the summary still
            // gives the count, such as 2/3.
            success = ok && outcome->failed == 0;
            if (success) self->setProgress(100);
        }
        self->setStatusText(summary);
        self->appendLog(summary);
        self->setRunning(false);
        emit self->allFinished(success, summary);
    };
    QString error;
    // If the job is refused, running_ has to be reset here, or every later upgrade or query would
    // be turned away as busy.
    if (!runner_.start(hand, true, std::move(job), std::move(done), &error)) {
        setRunning(false);
        setStatusText(error);
        return false;
    }
    return true;
}

// Guarded by querying_ instead of running_, so no runningChanged is sent and stopUpgrade has no
// effect on a query. Unlike the upgrade jobs, this one neither stops nor resumes the data stream
// itself.
bool FingertipUpgradeService::queryVersion(HandId hand, int target) {
    if (running_ || querying_) {
        setStatusText(QStringLiteral("升级运行中，请先停止"));
        return false;
    }
    if (fw::nodePassthroughMode(target) < 1) {
        setStatusText(QStringLiteral("目标选择无效"));
        return false;
    }
    const auto version = std::make_shared<QString>();
    const auto found = std::make_shared<bool>(false);
    querying_ = true;
    setStatusText(QStringLiteral("正在查询 %1 版本...").arg(targetName(target)));
    const Poster poster{QPointer<FingertipUpgradeService>(this), runner_};

    auto job = [poster, target, version, found](fw::SerialIo& io) {
        fw::NodeLink link(&io, [poster](const QString& line) { poster.log(line); });
        // Returning early leaves *found false, so done takes the failure branch even if the runner
        // reports the job as completed.
        if (!link.selectTarget(target)) return;
        *found = link.readNodeVersion(version.get(), kQueryAttempts, kQueryWindowMs);
        link.exitPassthrough();
        link.currentTarget = -1;
    };
    auto done = [self = poster.self, target, version, found](bool ok, const QString& message) {
        if (!self) return;
        self->querying_ = false;
        if (ok && *found) {
            self->setVersionText(*version);
            self->setTargetState(target, Online, *version);
            self->setStatusText(QStringLiteral("版本获取成功"));
            self->appendLog(QStringLiteral("%1 APP 版本：%2").arg(targetName(target), *version));
        } else {
            // Clears the version text so an older reading is not taken for this node's; the node's
            // row keeps its last state.
            self->setVersionText(QString());
            self->setStatusText(message.isEmpty() ? QStringLiteral("版本获取超时") : message);
            self->appendLog(QStringLiteral("版本获取超时"));
        }
    };
    QString error;
    if (!runner_.start(hand, false, std::move(job), std::move(done), &error)) {
        querying_ = false;
        setStatusText(error);
        return false;
    }
    return true;
}

// Only raises the flag and returns. running_ stays true until the job has ended and done has run,
// so a new upgrade is refused until then.
void FingertipUpgradeService::stopUpgrade() {
    if (!running_) return;
    cancelFlag_->exchange(true);
    appendLog(QStringLiteral("用户请求停止升级"));
    setStatusText(QStringLiteral("正在取消升级..."));
}

}  // namespace zeq
