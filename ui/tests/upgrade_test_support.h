#pragma once

// Simulated gloves with their firmware personality (main board, bootloader,
// nodes behind the passthrough) streaming into a real controller session
// that a real main window started, for the tests of the about dialog's
// upgrade and hardware pages. The bootloader entry values sit in the test's
// own settings folder and the serial port list names the gloves' terminals,
// which udev never lists.

#include "ui_test_support.h"

#include <zeq/about_dialog.h>
#include <zeq/app_controller.h>
#include <zeq/fw/firmware_image.h>
#include <zeq/main_window.h>
#include <zeq/serial_io.h>

#include <glovesim/firmware_file.h>
#include <glovesim/pty_glove.h>
#include <glovesim/simulated_hand.h>

#include <QApplication>
#include <QSettings>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <array>
#include <functional>
#include <initializer_list>
#include <memory>
#include <vector>

namespace uitest {

inline constexpr quint16 kEnterCommand = 0x7A01;
inline const std::array<quint32, 6> kEnterWords = {0x5A5A0001, 2, 3, 4, 5, 0xFFFFFFFF};
inline constexpr char kNodeHandshake[] = "ZQ-BOOT-HANDSHK!";
inline constexpr std::uint32_t kOldVersion = 20250101;
inline constexpr std::uint32_t kNewVersion = 20261217;
// One upgrade run under the sanitizers.
inline constexpr int kUpgradeRunMs = 60000;

inline glovesim::FirmwareBoardConfig firmwareBoard(std::uint32_t version) {
    glovesim::FirmwareBoardConfig c;
    c.appVersion = version;
    c.enterCommand = kEnterCommand;
    c.enterWords = kEnterWords;
    c.keyHex = zeq::fw::kDefaultAesKeyHex;
    return c;
}

inline glovesim::FirmwareBoardConfig firmwareNode() {
    glovesim::FirmwareBoardConfig c = firmwareBoard(460);
    c.handshake = kNodeHandshake;
    c.streaming = false;
    return c;
}

class UpgradeLiveTest : public UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        QSettings settings;
        QStringList words;
        for (quint32 w : kEnterWords) words << QString::number(w);
        settings.setValue(QStringLiteral("firmware/enterBootloaderCommand"), kEnterCommand);
        settings.setValue(QStringLiteral("firmware/enterBootloaderWords"), words);
        settings.setValue(QStringLiteral("firmware/nodeHandshakeText"),
                          QString::fromLatin1(kNodeHandshake));
        ASSERT_TRUE(files_.isValid());
        window_ = std::make_unique<zeq::MainWindow>(&controller());
    }

    void TearDown() override {
        controller().stopSession();
        window_.reset();
        gloves_.clear();
        zeq::fw::setSerialPortLister({});
        UiTest::TearDown();
    }

    // A glove of `hand` (0 left, 1 right) with nodes on the given targets;
    // `device` may fill in what it reports about its boards.
    glovesim::PtyGlove& addGlove(int hand, std::initializer_list<int> nodeTargets = {},
                                 const std::function<void(glovesim::SimDeviceInfo&)>& device = {}) {
        const glovesim::HandParams params = glovesim::inventHandParams(40 + hand);
        glovesim::SimGloveParams gloveParams =
            glovesim::simulatedGloveParams(params, hand, 40 + hand);
        if (device) device(gloveParams.device);
        auto glove = std::make_unique<glovesim::PtyGlove>(gloveParams);
        glove->setStreamSource(glovesim::handMotionSource(params));
        glove->enableFirmware(firmwareBoard(kOldVersion));
        glove->withBoard([&](glovesim::FirmwareBoard& board) {
            for (int t : nodeTargets)
                board.attachNode(10 + t, std::make_unique<glovesim::FirmwareBoard>(firmwareNode()));
        });
        EXPECT_TRUE(glove->start());
        gloves_.push_back(std::move(glove));
        gloveHands_.push_back(static_cast<zeq::HandId>(hand));
        return *gloves_.back();
    }

    // Logs in and starts the session on the added gloves (one: one-hand mode
    // on the left port; two: both hands), then waits for frames of each.
    void startSession() {
        QStringList paths;
        for (const auto& glove : gloves_) paths << QString::fromStdString(glove->portPath());
        zeq::fw::setSerialPortLister([paths] {
            QList<QextPortInfo> ports;
            for (const QString& path : paths) {
                QextPortInfo info;
                info.portName = path;
                ports << info;
            }
            return ports;
        });
        ASSERT_TRUE(streamGloves(paths, QList<zeq::HandId>(gloveHands_.begin(), gloveHands_.end())));
    }

    // The main window's about dialog, which has the window's session hooks.
    zeq::AboutDialog* aboutDialog() {
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (auto* dialog = qobject_cast<zeq::AboutDialog*>(top)) return dialog;
        }
        return nullptr;
    }

    // A firmware file of this test: an image of `bytes` behind `prefix` bytes.
    QString firmwareFile(const QString& name, std::size_t bytes = 2048, std::size_t prefix = 0) {
        const QString path = files_.filePath(name);
        EXPECT_TRUE(glovesim::writeFirmwareFile(path.toStdString(),
                                                glovesim::makeAppImage(bytes, kNewVersion), prefix,
                                                zeq::fw::kDefaultAesKeyHex));
        return path;
    }

    // The hand each added glove reports, in the order they were added.
    std::vector<zeq::HandId> gloveHands_;

    QTemporaryDir files_;
    std::unique_ptr<zeq::MainWindow> window_;
    std::vector<std::unique_ptr<glovesim::PtyGlove>> gloves_;
};

}  // namespace uitest
