/*
 * Checks the upgrade log as a bounded list of time-stamped lines: how entries are joined, cleared
 * and dropped from the old end.
 */
#include <zeq/fw/upgrade_log.h>

#include <QRegularExpression>
#include <QStringList>

#include <gtest/gtest.h>

namespace zeq::fw {
namespace {

TEST(UpgradeLog, LinesAreStampedAndJoinedWithoutATrailingFeed) {
    UpgradeLog log;
    // clear() tells whether there was anything to remove: false on a fresh log, true after the two
    // appends.
    EXPECT_FALSE(log.clear());
    log.append(QStringLiteral("一"));
    log.append(QStringLiteral("two"));
    const QStringList lines = log.text().split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 2);
    const QRegularExpression stamped(QStringLiteral("^\\[\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d\\] (.*)$"));
    EXPECT_EQ(stamped.match(lines[0]).captured(1), QStringLiteral("一"));
    EXPECT_EQ(stamped.match(lines[1]).captured(1), QStringLiteral("two"));
    EXPECT_TRUE(log.clear());
    EXPECT_TRUE(log.text().isEmpty());
}

TEST(UpgradeLog, KeepsTheNewestTwoThousandLinesInOrder) {
    UpgradeLog log;
    for (int i = 0; i < 3000; ++i) log.append(QString::number(i));
    const QStringList lines = log.text().split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), UpgradeLog::kMaxLines);
    EXPECT_EQ(log.lineCount(), UpgradeLog::kMaxLines);
    for (int i = 0; i < lines.size(); ++i) {
        ASSERT_TRUE(lines[i].endsWith(QStringLiteral("] ") + QString::number(1000 + i))) << lines[i].toStdString();
    }
}

}  // namespace
}  // namespace zeq::fw
