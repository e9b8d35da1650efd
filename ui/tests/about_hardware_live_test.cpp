// The about dialog's hardware page filled by the main window's query round:
// "获取信息" on two streaming simulated gloves.

#include "upgrade_test_support.h"

#include <zeq/about_dialog.h>

#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTest>

namespace {

using zeq::AboutDialog;

class HardwarePageLive : public uitest::UpgradeLiveTest {};

// "获取信息" on two streaming gloves: the main window's query round asks
// each glove through its worker and fills both panels.
TEST_F(HardwarePageLive, QueryFillsBothPanels) {
    // The simulated gloves report all six nodes with their serial numbers.
    addGlove(0, {}, [](glovesim::SimDeviceInfo& device) {
        device.nodeFaultCode[3] = 0xC01;
        device.nodeSoftwareVersion[3] = 460;
    });
    addGlove(1, {}, [](glovesim::SimDeviceInfo& device) { device.mainFaultCode = 1u << 5; });
    ASSERT_NO_FATAL_FAILURE(startSession());
    AboutDialog* about = aboutDialog();
    ASSERT_NE(about, nullptr);
    about->findChild<QListWidget*>(QStringLiteral("aboutPageList"))->setCurrentRow(1);
    about->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(about));
    auto* button = about->findChild<QPushButton*>(QStringLiteral("aboutHardwareQueryButton"));
    auto* status = about->findChild<QLabel*>(QStringLiteral("aboutHardwareStatus"));
    button->click();
    EXPECT_FALSE(button->isEnabled());
    EXPECT_EQ(button->text(), QStringLiteral("获取中..."));
    ASSERT_TRUE(uitest::pumpUntil([&] { return button->isEnabled(); }, 30000))
        << status->text().toStdString();
    EXPECT_EQ(status->text(), QStringLiteral("硬件信息已更新。"));

    const auto value = [&](int hand, const QString& name) {
        auto* panel = about->findChild<QGroupBox*>(QStringLiteral("hardwarePanel%1").arg(hand));
        auto* label = panel->findChild<QLabel*>(name);
        return label != nullptr ? label->text() : QString();
    };
    for (int hand = 0; hand < 2; ++hand) {
        EXPECT_EQ(value(hand, QStringLiteral("handStatus")),
                  QStringLiteral("查询完成：已连接 6/6 个节点"));
        // The firmware personality reports its application version.
        EXPECT_EQ(value(hand, QStringLiteral("mainSoftwareVersion")),
                  QString::number(uitest::kOldVersion));
    }
    EXPECT_EQ(value(0, QStringLiteral("mainHand")), QStringLiteral("左手"));
    EXPECT_EQ(value(1, QStringLiteral("mainHand")), QStringLiteral("右手"));
    EXPECT_EQ(value(0, QStringLiteral("node3SoftwareVersion")), QStringLiteral("460"));
    EXPECT_TRUE(value(0, QStringLiteral("node3Fault")).contains(QStringLiteral("0x00000C01")));
    EXPECT_TRUE(value(1, QStringLiteral("node3Fault")).contains(QStringLiteral("0x00000000")));
    EXPECT_EQ(value(1, QStringLiteral("node5Badge")), QStringLiteral("在线"));
    EXPECT_NE(value(0, QStringLiteral("mainSerial")), value(1, QStringLiteral("mainSerial")));
    EXPECT_TRUE(value(1, QStringLiteral("mainFault")).contains(QStringLiteral("0x00000020")));
    uitest::saveScreenshot(about, QStringLiteral("about_hardware_live"));
}

}  // namespace
