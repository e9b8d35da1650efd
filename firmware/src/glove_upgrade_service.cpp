/*
 * Runs the glove firmware upgrade and the version query over a serial port that is already open,
 * and publishes state, log and progress as Qt signals. startUpgrade and queryVersion each give
 * runner_ a job that works on the port and a completion that settles the state afterwards. The
 * jobs do not touch the service directly: the upgrade job posts its reports through the runner,
 * and results travel to the completion in shared objects. running_ and querying_ keep the two
 * operations from overlapping and stay set until the completion arrives or the start is refused.
 */
#include <zeq/glove_upgrade_service.h>

#include <zeq/fw/boot_codec.h>
#include <zeq/fw/firmware_image.h>
#include <zeq/fw/stream_control.h>
#include <zeq/fw/upgrade_engine.h>
#include <zeq/fw/upgrade_status_text.h>
#include <zeq/serial_io.h>

#include <QElapsedTimer>
#include <QPointer>

#include <algorithm>

namespace zeq {

namespace {

constexpr int kUpgradeBaud = 921600;
constexpr int kQueryBudgetMs = 3000;
constexpr int kQueryResendMs = 500;
constexpr int kQueryWaitMs = 50;
// The engine reaches 100 before the job has resumed the stream; only the
// completion may show it.
constexpr int kMaxReportedProgress = 99;

QString hexUpper(quint64 value) {
    return QString::number(value, 16).toUpper();
}

QString entryMissingText() {
    return QStringLiteral("升级模式参数未配置");
}

}  // namespace

GloveUpgradeService::GloveUpgradeService(QObject* parent)
    : QObject(parent), runner_(this), cancel_(std::make_shared<std::atomic<bool>>(false)),
      statusText_(QStringLiteral("待命")) {}

// A running job holds its own reference to the flag, so it can still read the cancellation after
// the service is gone. Reports that arrive later find a null QPointer and do nothing.
GloveUpgradeService::~GloveUpgradeService() {
    cancel_->exchange(true);
}

void GloveUpgradeService::setSessionHooks(const fw::HandSessionHooks& hooks) {
    runner_.setHooks(hooks);
}

bool GloveUpgradeService::isHandReady(HandId hand) const {
    return runner_.isHandReady(hand);
}

bool GloveUpgradeService::anyHandReady() const {
    return runner_.anyHandReady();
}

void GloveUpgradeService::setFirmwarePath(const QString& path) {
    const QString trimmed = path.trimmed();
    if (trimmed == firmwarePath_) return;
    firmwarePath_ = trimmed;
    emit firmwarePathChanged();
}

void GloveUpgradeService::clearLog() {
    if (log_.clear()) emit logTextChanged();
}

void GloveUpgradeService::setRunning(bool running) {
    if (running_ == running) return;
    running_ = running;
    emit runningChanged();
}

// While an upgrade runs the value can only rise: at 60, a report of 40 leaves it at 60.
void GloveUpgradeService::setProgress(int value) {
    int v = std::clamp(value, 0, 100);
    if (running_) v = std::max(v, progress_);
    if (v == progress_) return;
    progress_ = v;
    emit progressChanged();
}

void GloveUpgradeService::setVersionText(const QString& text) {
    if (versionText_ == text) return;
    versionText_ = text;
    emit versionTextChanged();
}

// Text goes through upgradeStatusText first, and a line that maps to nothing keeps the current
// status. This lets engine log lines be passed in without sorting them beforehand.
void GloveUpgradeService::setStatusText(const QString& text) {
    const QString mapped = fw::upgradeStatusText(text);
    if (mapped.isEmpty() || mapped == statusText_) return;
    statusText_ = mapped;
    emit statusTextChanged();
}

void GloveUpgradeService::appendLog(const QString& text) {
    log_.append(text);
    emit logTextChanged();
}

// Each refusal up to the entry check changes just the status text, so the log, progress and
// version of the last run stay visible. The file is decrypted and checked here, on the caller's
// thread. True means the job was accepted; the outcome comes later with upgradeFinished.
bool GloveUpgradeService::startUpgrade(HandId hand, const QString& firmwarePath) {
    if (running_ || querying_) {
        setStatusText(QStringLiteral("升级任务已在运行中"));
        return false;
    }
    if (!runner_.isHandReady(hand)) {
        setStatusText(fw::HandSessionRunner::notReadyText());
        return false;
    }
    fw::FirmwareImage image;
    QString error;
    if (!fw::prepareFirmwareImage(firmwarePath.trimmed(), &image, &error)) {
        setStatusText(error);
        return false;
    }
    // Without the glove firmware's entry values the engine could never reach
    // the bootloader; refuse before anything is queued.
    if (!fw::loadBootloaderEntry(nullptr, nullptr)) {
        setStatusText(entryMissingText());
        return false;
    }

    setFirmwarePath(image.path);
    clearLog();
    setVersionText(QString());
    // Must happen before setRunning(true): a finished run leaves 100 here, and setProgress cannot
    // lower the value while running_ is set.
    progress_ = 0;
    emit progressChanged();
    finishing_ = false;
    // Each run gets a new flag. Clearing the old one instead could revoke a cancellation that an
    // earlier job still has to see.
    cancel_ = std::make_shared<std::atomic<bool>>(false);
    setRunning(true);
    setStatusText(QStringLiteral("串口升级已开始"));

    appendLog(QStringLiteral("目标：%1 主控").arg(fw::HandSessionRunner::handName(hand)));
    appendLog(QStringLiteral("固件包：%1").arg(image.fileName));
    if (image.offset > 0) {
        appendLog(QStringLiteral("检测到固件前缀 0x%1 字节，已从 APP 向量表处开始升级").arg(hexUpper(quint64(image.offset))));
    }
    appendLog(QStringLiteral("复用已打开串口，升级全程固定使用当前波特率"));
    appendLog(QStringLiteral("本地计算的预期 CRC = 0x%1").arg(hexUpper(image.crc)));

    const QPointer<GloveUpgradeService> self(this);
    const auto cancel = cancel_;
    // The job carries a copy of the runner, because it may still be posting reports when the
    // service has been destroyed.
    const fw::HandSessionRunner runner = runner_;
    // Carries the engine's verdict from the job to the completion. It starts false, so a job that
    // did not get its turn counts as failed.
    const auto result = std::make_shared<bool>(false);

    auto job = [self, cancel, runner, image, result](fw::SerialIo& io) {
        fw::UpgradeConfig config;
        config.portName = io.portName();
        config.baudRate = kUpgradeBaud;
        config.firmwarePath = image.path;
        config.firmwareName = image.fileName;
        config.imageCrc = image.crc;
        config.imageSize = image.size;
        config.imageOffset = image.offset;
        config.passthroughMode = 0;
        config.useProgramFrames = false;

        fw::UpgradeCallbacks callbacks;
        callbacks.progress = [self, runner](int value) {
            runner.post([self, value] {
                // A report of 100 is dropped, not lowered to 99, so the bar stays at its last
                // value until the completion sets 100.
                if (self && self->running_ && value <= kMaxReportedProgress) self->setProgress(value);
            });
        };
        callbacks.log = [self, runner](const QString& line) {
            runner.post([self, line] {
                if (!self) return;
                self->appendLog(line);
                if (self->running_ && !self->finishing_) self->setStatusText(line);
            });
        };
        callbacks.version = [self, runner](const QString& version) {
            runner.post([self, version] {
                if (!self) return;
                self->setVersionText(version);
                if (self->running_) {
                    // From here on, log lines are still appended but no longer replace the status,
                    // so the finishing text stays until the completion.
                    self->finishing_ = true;
                    self->setStatusText(QStringLiteral("正在完成升级"));
                }
            });
        };
        // The engine gets a raw pointer to the flag; the job's captured shared pointer keeps it
        // alive while the engine runs.
        fw::SerialUpgradeEngine engine(config, &io, std::move(callbacks), cancel.get());
        *result = engine.run();
        // Runs after a failed upgrade too, so that the glove can stream again; a closed or
        // cancelled port is left alone.
        if (io.isOpen() && !io.isCancelled()) fw::resumeGloveStream(&io);
    };

    auto done = [self, cancel, result](bool ok, const QString& message) {
        if (!self) return;
        // ok reports how the runner fared with the job, *result what the engine returned. An
        // upgrade counts as successful only when both are true.
        const bool success = *result && ok;
        if (success) {
            self->finishing_ = false;
            self->setProgress(100);
            self->setStatusText(QStringLiteral("串口升级完成"));
            self->appendLog(QStringLiteral("建议在主界面点击“停止”后重新“开始”，以重新加载设备参数"));
        } else {
            if (!ok && !message.isEmpty()) self->appendLog(message);
            self->finishing_ = false;
            self->setStatusText(cancel->load() ? QStringLiteral("串口升级已取消") : QStringLiteral("串口升级失败"));
        }
        // Comes before upgradeFinished, so a handler of that signal finds the service free to
        // start another upgrade.
        self->setRunning(false);
        emit self->upgradeFinished(success);
    };

    QString startError;
    const bool started = runner_.start(hand, true, std::move(job), std::move(done), &startError);
    // When start refuses, it does not call the completion, so the running state has to be undone
    // here.
    if (!started) {
        setRunning(false);
        setStatusText(startError);
    }
    return started;
}

void GloveUpgradeService::stopUpgrade() {
    if (!running_) return;
    // Only raises the flag. running_ stays true until the completion arrives, so a new upgrade is
    // refused until the job has really ended.
    cancel_->exchange(true);
    appendLog(QStringLiteral("用户请求停止升级"));
    setStatusText(QStringLiteral("正在停止串口升级"));
}

// Readiness is not checked here but in runner_.start, whose refusal text becomes the status.
bool GloveUpgradeService::queryVersion(HandId hand) {
    if (running_ || querying_) {
        setStatusText(QStringLiteral("升级任务运行中，请先停止升级"));
        return false;
    }
    querying_ = true;
    const auto version = std::make_shared<QString>();
    setStatusText(QStringLiteral("正在查询版本号..."));

    auto job = [version](fw::SerialIo& io) {
        const bool paused = fw::pausePcStream(&io);
        QByteArray buffer;
        io.clear(fw::kClearInput);
        const QByteArray request = fw::buildVersionRequestFrame();
        QElapsedTimer overall;
        QElapsedTimer resend;
        overall.start();
        while (overall.elapsed() < kQueryBudgetMs && !io.isCancelled() && io.isOpen()) {
            // A timer that was not started is invalid, so the first pass sends at once. Repeats
            // follow every 500 ms, about six requests within the 3000 ms budget, while the 50 ms
            // waits let a cancelled or closed port end the loop quickly.
            if (!resend.isValid() || resend.elapsed() >= kQueryResendMs) {
                io.write(request.constData(), request.size());
                resend.start();
            }
            if (!io.waitForReadyRead(kQueryWaitMs)) continue;
            fw::DeviceVersionInfo info;
            if (fw::takeDeviceInfoReply(buffer, io.readAll(), &info)) {
                *version = fw::versionText(info);
                break;
            }
        }
        // Reached from each way out of the loop, so a timeout or cancellation also restores a
        // stream that was paused.
        if (paused) fw::resumePcStream(&io);
    };
    auto done = [self = QPointer<GloveUpgradeService>(this), version](bool ok, const QString& message) {
        if (!self) return;
        self->querying_ = false;
        // The job can end normally without a reply, which leaves the text empty. That case clears
        // the displayed version and, with no message from the runner, is reported as a timeout.
        if (ok && !version->isEmpty()) {
            self->setVersionText(*version);
            self->setStatusText(QStringLiteral("查询版本号成功"));
        } else {
            self->setVersionText(QString());
            self->setStatusText(message.isEmpty() ? QStringLiteral("查询版本号超时") : message);
        }
    };
    QString startError;
    const bool started = runner_.start(hand, false, std::move(job), std::move(done), &startError);
    if (!started) {
        querying_ = false;
        setStatusText(startError);
    }
    return started;
}

}  // namespace zeq
