/*
 * Keeps a time-stamped log as one text with a queue of line lengths beside it, so that the oldest
 * lines can be cut from the front without searching once there are more than kMaxLines.
 */
#include <zeq/fw/upgrade_log.h>

#include <QTime>

namespace zeq::fw {

QString UpgradeLog::stampedLine(const QString& message) {
    return QStringLiteral("[%1] %2").arg(QTime::currentTime().toString(QStringLiteral("HH:mm:ss.zzz")), message);
}

void UpgradeLog::append(const QString& message) {
    const QString line = stampedLine(message);
    if (!text_.isEmpty()) text_.append(QLatin1Char('\n'));
    text_.append(line);
    // Counted without the line feed, which is why the removal below takes one character more.
    lengths_.push_back(line.size());
    while (int(lengths_.size()) > kMaxLines) {
        // The oldest line and the line feed behind it.
        text_.remove(0, lengths_.front() + 1);
        lengths_.pop_front();
    }
}

bool UpgradeLog::clear() {
    if (text_.isEmpty()) return false;
    text_.clear();
    lengths_.clear();
    return true;
}

}  // namespace zeq::fw
