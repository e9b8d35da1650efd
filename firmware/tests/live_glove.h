#pragma once

// A real hand worker in its own thread, streaming from one simulated glove
// that also carries the firmware personality (main board, bootloader, nodes
// behind the passthrough, node calibration re-import), with the entry
// settings filled in a settings folder of the test's own and the serial port
// list pointed at the glove's pseudo-terminal (udev never lists one). The
// session hooks are what the main window would build: streaming from
// `streamingStarted`, the worker pointer.

#include "temp_settings.h"

#include <zeq/fw/boot_codec.h>
#include <zeq/fw/firmware_image.h>
#include <zeq/fw/hand_session_hooks.h>
#include <zeq/hand_profile_library.h>
#include <zeq/hand_worker.h>
#include <zeq/serial_io.h>

#include <glovesim/firmware_file.h>
#include <glovesim/simulated_hand.h>
#include <qttestutil/event_loop.h>
#include <qttestutil/live_hand_worker.h>

#include <zq_ik/zq_ik.h>

#include <QStringList>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace zeq::fw::testsupport {

inline constexpr quint16 kEnterCommand = 0x7A01;
inline const std::array<quint32, 6> kEnterWords = {0x5A5A0001, 2, 3, 4, 5, 0xFFFFFFFF};
inline constexpr char kHandshake[] = "ZQ-BOOT-HANDSHK!";
inline constexpr std::uint32_t kOldVersion = 20250101;
inline constexpr std::uint32_t kNewVersion = 20261217;
// A sanitizer build starts a glove in several seconds.
inline constexpr int kStartMs = 30000;

inline glovesim::FirmwareBoardConfig boardConfig(std::uint32_t version = kOldVersion) {
    glovesim::FirmwareBoardConfig c;
    c.appVersion = version;
    c.enterCommand = kEnterCommand;
    c.enterWords = kEnterWords;
    c.keyHex = kDefaultAesKeyHex;
    return c;
}

inline glovesim::FirmwareBoardConfig nodeConfig() {
    glovesim::FirmwareBoardConfig c = boardConfig(460);
    c.handshake = kHandshake;
    c.streaming = false;
    return c;
}

// Fills the bootloader entry settings that the upgrade needs.
inline void fillEntrySettings(TempSettings& settings) {
    QStringList words;
    for (quint32 w : kEnterWords) words << QString::number(w);
    settings.set(QStringLiteral("firmware/enterBootloaderCommand"), kEnterCommand);
    settings.set(QStringLiteral("firmware/enterBootloaderWords"), words);
    settings.set(QStringLiteral("firmware/nodeHandshakeText"), QString::fromLatin1(kHandshake));
}

inline int profileLoad(const char* path, char* buffer, std::int32_t capacity) {
    return zq_ik_profile_load(path, buffer, capacity);
}
inline const char* seedText(int hand) {
    return zq_ik_default_calibration_toml(static_cast<std::uint8_t>(hand));
}

class LiveGlove : public ::testing::Test {
protected:
    void SetUp() override {
        qttestutil::coreApp();
        fillEntrySettings(settings_);
        ASSERT_TRUE(dataRoot_.isValid());
        qputenv("ZELORA_DATA_ROOT", dataRoot_.path().toUtf8());
        library_.defaultCalibrationToml = &seedText;
        library_.profileSave = &zq_ik_profile_save;
        library_.profileLoad = &profileLoad;
        setHandProfileLibrary(&library_);
    }

    void TearDown() override {
        stopWorker();
        setSerialPortLister({});
        glove_.reset();
        setHandProfileLibrary(nullptr);
        qunsetenv("ZELORA_DATA_ROOT");
    }

    // A right glove with nodes on the given targets, a worker streaming from it.
    void startStreaming(std::initializer_list<int> nodeTargets = {}) {
        const glovesim::HandParams params = glovesim::inventHandParams(7);
        glove_ = std::make_unique<glovesim::PtyGlove>(glovesim::simulatedGloveParams(params, 1, 7));
        glove_->setStreamSource(glovesim::handMotionSource(params));
        glove_->enableFirmware(boardConfig());
        glove_->withBoard([&](glovesim::FirmwareBoard& board) {
            for (int t : nodeTargets) board.attachNode(10 + t, std::make_unique<glovesim::FirmwareBoard>(nodeConfig()));
        });
        ASSERT_TRUE(glove_->start());
        const QString path = QString::fromStdString(glove_->portPath());
        setSerialPortLister([path] {
            QextPortInfo info;
            info.portName = path;
            return QList<QextPortInfo>{info};
        });

        worker_ = new HandWorker(RightHand);
        worker_->moveToThread(&thread_);
        QObject::connect(&thread_, &QThread::finished, worker_,
                         [w = worker_] { w->moveToThread(QCoreApplication::instance()->thread()); },
                         Qt::DirectConnection);
        QObject::connect(worker_, &HandWorker::streamingStarted, worker_, [this] { streaming_ = true; },
                         Qt::DirectConnection);
        QObject::connect(worker_, &HandWorker::finished, worker_, [this] { streaming_ = false; },
                         Qt::DirectConnection);
        QObject::connect(worker_, &HandWorker::frameReady, worker_, [this] { ++frames_; }, Qt::DirectConnection);
        QObject::connect(&thread_, &QThread::started, worker_, [w = worker_, path] { w->start(path, 921600); },
                         Qt::QueuedConnection);
        thread_.start();
        ASSERT_TRUE(qttestutil::pumpUntil([&] { return frames_.load() >= 5; }, kStartMs)) << "no frames";
    }

    HandSessionHooks hooks() {
        HandSessionHooks h;
        h.isStreaming = [this](HandId hand) { return hand == RightHand && streaming_.load(); };
        h.workerFor = [this](HandId hand) { return hand == RightHand ? worker_ : nullptr; };
        return h;
    }

    // The worker decodes frames again.
    bool framesFlow(int more = 5, int timeoutMs = 20000) {
        const int start = frames_.load();
        return qttestutil::pumpUntil([&] { return frames_.load() >= start + more; }, timeoutMs);
    }

    // A firmware file of this test, image of `bytes` behind `prefix`.
    QString firmwareFile(const QString& name, std::size_t bytes = 2048, std::size_t prefix = 0) {
        const QString path = files_.filePath(name);
        EXPECT_TRUE(glovesim::writeFirmwareFile(path.toStdString(), glovesim::makeAppImage(bytes, kNewVersion),
                                                prefix, kDefaultAesKeyHex));
        return path;
    }

    void stopWorker() { EXPECT_TRUE(qttestutil::stopHandWorker(thread_, worker_)) << "the hand thread did not end"; }

    TempSettings settings_;
    QTemporaryDir dataRoot_;
    QTemporaryDir files_;
    HandProfileLibrary library_;
    std::unique_ptr<glovesim::PtyGlove> glove_;
    QThread thread_;
    HandWorker* worker_ = nullptr;
    std::atomic<bool> streaming_{false};
    std::atomic<int> frames_{0};
};

}  // namespace zeq::fw::testsupport
