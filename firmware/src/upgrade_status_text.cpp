/*
 * Turns upgrade log lines into short Chinese status texts. upgradeStatusText tries a table of
 * fixed prefixes first and the version line next. Other lines pass only if no run of three or more
 * Latin letters is left once a few known words are taken out; failing that, the part before the
 * first full-width colon gets the same test. An empty result means that the line has no status to
 * show.
 */
#include <zeq/fw/upgrade_status_text.h>

#include <QRegularExpression>

#include <iterator>

namespace zeq::fw {

namespace {

struct PrefixRow {
    const char* prefix;
    const char* status;
};

// First match wins: a longer prefix stays ahead of the shorter one it
// extends.
constexpr PrefixRow kPrefixRows[] = {
    {"Serial upgrade cancelled", "升级已取消"},
    {"Serial upgrade completed", "升级完成"},
    {"BootLoader sync failed: no bytes", "进入升级模式失败：设备无响应，请检查连接与供电后重试"},
    {"BootLoader sync failed", "进入升级模式失败"},
    {"BootLoader sync succeeded", "已进入升级模式"},
    {"BootLoader sync not ready", "设备未就绪，正在重试..."},
    {"BootLoader sync round", "正在进入升级模式..."},
    {"GetSync has no OK ACK", "正在等待设备响应..."},
    {"Open firmware file failed", "打开固件文件失败"},
    {"Preparing 240K", "正在擦除..."},
    {"Erase failed", "擦除失败，正在重试..."},
    {"Uploading firmware", "正在写入固件..."},
    {"Firmware file ended early", "固件文件不完整"},
    {"Firmware chunk size", "固件格式错误"},
    {"Program ACK timeout", "写入超时，升级失败"},
    {"Offset ", "正在重发数据..."},
    {"Resend chunk", "正在重发数据..."},
    {"Verifying firmware CRC", "正在校验固件..."},
    {"CRC verify failed", "固件校验失败"},
    {"CRC passed", "校验通过，正在保存固件并重启设备..."},
    {"APP flash commit failed", "固件保存失败"},
    {"Reopen serial port for APP version query failed", "设备重启后重新连接失败"},
    {"APP version query failed after reboot", "设备重启后读取版本失败"},
    {"Waiting for APP version", "设备重启中，正在读取版本..."},
    {"Retry APP version query", "正在重新读取版本..."},
    {"Stop F4A0 data stream", "正在停止数据流..."},
    {"Firmware file does not exist", "固件文件不存在"},
    {"Firmware file must use .firmware suffix", "请选择 .firmware 固件文件"},
    {"Encrypted firmware size", "固件文件无效或已损坏"},
    {"Firmware APP vector was not found", "固件文件无效或已损坏"},
    {"Detected APP image", "固件文件无效或已损坏"},
    {"Cannot open firmware file", "无法读取固件文件"},
    {"Read firmware file failed", "无法读取固件文件"},
    {"Firmware file is empty", "固件文件为空"},
    // Our own refusals before an upgrade starts; without a row they would be
    // filtered as English lines.
    {"BootLoader entry settings are missing", "升级模式参数未配置"},
    {"Firmware key setting is invalid", "固件密钥配置无效"},
};

const QRegularExpression& letterRun() {
    // Compiled once, on first use. Two letters such as OK pass as part of a Chinese line, while
    // CRC already counts as an English word.
    static const QRegularExpression pattern(QStringLiteral("[A-Za-z]{3,}"));
    return pattern;
}

// Works on a copy, so the words are missing only for the test and stay in the text that is
// returned.
QString withoutWords(QString text, bool dropFirmwareSuffix) {
    text.remove(QStringLiteral("USB"));
    if (dropFirmwareSuffix) text.remove(QStringLiteral(".firmware"));
    return text;
}

}  // namespace

QString upgradeStatusText(const QString& line) {
    const QString trimmed = line.trimmed();
    if (trimmed.isEmpty()) return {};
    for (const PrefixRow& row : kPrefixRows) {
        // The comparison is case-sensitive and the table holds UTF-8. A changed log text in the
        // upgrade engine needs its row changed too, or the line falls through to the letter test.
        if (trimmed.startsWith(QString::fromUtf8(row.prefix))) return QString::fromUtf8(row.status);
    }
    const QString versionPrefix = QStringLiteral("APP version detected:");
    if (trimmed.startsWith(versionPrefix))
        return QStringLiteral("已读取版本：%1").arg(trimmed.mid(versionPrefix.size()).trimmed());
    // Has to come before the letter test, which a purely Chinese line would pass.
    if (trimmed.startsWith(QStringLiteral("停流提示"))) return {};

    QString candidate = trimmed;
    // Replaced before the test, so a Chinese line that merely names the BootLoader is shown whole
    // instead of being dropped as English.
    candidate.replace(QStringLiteral("BootLoader"), QStringLiteral("升级模式"));
    if (!letterRun().match(withoutWords(candidate, true)).hasMatch()) return candidate;

    const qsizetype colon = candidate.indexOf(QChar(0xFF1A));
    // Covers both a missing colon (-1) and one at the very start, which would leave an empty head.
    if (colon <= 0) return {};
    const QString head = candidate.left(colon);
    if (letterRun().match(withoutWords(head, false)).hasMatch()) return {};
    // Drops an English detail behind a Chinese message: "串口打开失败：Access denied" becomes "串口打开失败".
    return head;
}

}  // namespace zeq::fw
