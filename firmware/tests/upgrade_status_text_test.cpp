/*
 * Runs a table of log lines through upgradeStatusText and compares each result with the status
 * expected for it. The rows cover recognised English lines, Chinese lines kept whole or in part,
 * and lines that must leave the status alone.
 */
#include <zeq/fw/upgrade_status_text.h>

#include <gtest/gtest.h>

namespace zeq::fw {
namespace {

TEST(UpgradeStatusText, MapsLinesToStatus) {
    struct Case {
        const char* line;
        const char* status;  // "" stands for "leave the status as it is"
    };
    // Near misses matter as much as matches: outer spaces are dropped, yet the lower-case "serial
    // upgrade completed" gives no status, nor does "Offset" without the rest of its line.
    const Case cases[] = {
        {"   \t ", ""},
        {"", ""},
        {"  Serial upgrade completed  ", "升级完成"},
        {"serial upgrade completed", ""},
        {"BootLoader sync failed: no bytes received from COM port. Check wiring.",
         "进入升级模式失败：设备无响应，请检查连接与供电后重试"},
        {"BootLoader sync failed", "进入升级模式失败"},
        {"Offset 1024 has no program ACK, resend current chunk", "正在重发数据..."},
        {"Offset", ""},
        {"CRC passed, committing 3008 bytes from RAM to APP flash", "校验通过，正在保存固件并重启设备..."},
        {"Firmware file does not exist", "固件文件不存在"},
        {"Firmware file must use .firmware suffix", "请选择 .firmware 固件文件"},
        {"Detected APP image size is invalid", "固件文件无效或已损坏"},
        {"BootLoader entry settings are missing", "升级模式参数未配置"},
        {"Firmware key setting is invalid", "固件密钥配置无效"},
        {"APP version detected:  7 ", "已读取版本：7"},
        {"停流提示：未收到AT+PC_STREAM=NO的OK，继续兼容旧固件停流流程", ""},
        {"串口已恢复，立即重新同步 BootLoader", "串口已恢复，立即重新同步 升级模式"},
        {"串口未连接，等待重新插拔 USB（插上后自动开始同步）", "串口未连接，等待重新插拔 USB（插上后自动开始同步）"},
        {"请选择 .firmware 固件文件", "请选择 .firmware 固件文件"},
        {"4A0 通道 0x1F HC32", "4A0 通道 0x1F HC32"},
        {"串口已重新打开：/dev/ttyUSB0（upgrade serial）", "串口已重新打开"},
        {"APP 校验", ""},
        {"Enable HC32 passthrough mode 2", ""},
        {"：only English after a leading colon", ""},
        {"Stream failed：原因", ""},
        {"串口升级完成", "串口升级完成"},
    };
    for (const Case& c : cases) {
        const QString got = upgradeStatusText(QString::fromUtf8(c.line));
        EXPECT_EQ(got, QString::fromUtf8(c.status)) << c.line;
        // QString compares null and empty as equal, so the check above accepts either. Rows
        // without a status must return null, which a caller can tell apart from an empty text.
        if (*c.status == '\0') {
            EXPECT_TRUE(got.isNull()) << c.line;
        }
    }
}

}  // namespace
}  // namespace zeq::fw
