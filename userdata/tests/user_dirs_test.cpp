/*
 * Checks that creating and removing user folders works below a data root that does not exist at
 * first, and that refused requests leave the disk as it was. The fixture points the data root into
 * a scratch folder, and tree() lists everything in that folder so that a test can compare the
 * state before and after. Both operations are expected to succeed when there is nothing left to
 * do.
 */
#include "zeq/user_dirs.h"

#include "zeq/data_paths.h"

#include "test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace zeq {
namespace {

using test::ScopedEnv;

// A data root that does not exist yet, inside a scratch folder that also
// holds a folder outside the users folder.
class UserDirsTest : public ::testing::Test {
protected:
    QString root() const { return scratch_.filePath(QStringLiteral("data/root")); }
    QString users() const { return usersDir(); }
    QString outside() const { return scratch_.filePath(QStringLiteral("outside")); }

    // Everything below the scratch folder, to show that a refusal changed nothing.
    QStringList tree() const {
        // Holds relative paths sorted by name within each folder, so two snapshots compare
        // directly. Links are listed but not entered. File contents are not captured, which is why
        // the refusal test reads keep.txt separately.
        QStringList entries;
        QDir dir(scratch_.path());
        const auto filters = QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System;
        std::function<void(const QString&)> walk = [&](const QString& path) {
            for (const QFileInfo& info : QDir(path).entryInfoList(filters, QDir::Name)) {
                entries << dir.relativeFilePath(info.filePath());
                if (info.isDir() && !info.isSymLink()) walk(info.filePath());
            }
        };
        walk(scratch_.path());
        return entries;
    }

    // Must be declared before dataRoot_, whose initializer calls root() and so reads this member.
    QTemporaryDir scratch_;
    ScopedEnv dataRoot_{"ZELORA_DATA_ROOT", root()};
};

TEST_F(UserDirsTest, CreateMakesTheWholeChainAndAcceptsAnExistingFolder) {
    QString error;
    ASSERT_TRUE(createUserDir(QStringLiteral("alice"), &error)) << error.toStdString();
    EXPECT_TRUE(QFileInfo(QDir(users()).filePath(QStringLiteral("alice"))).isDir());
    EXPECT_TRUE(createUserDir(QStringLiteral("alice"), &error));
    EXPECT_TRUE(error.isEmpty());
    EXPECT_EQ(listUsers(), QStringList{QStringLiteral("alice")});
}

TEST_F(UserDirsTest, RemoveTakesTheFolderWithItsContentsAndAcceptsAMissingOne) {
    ASSERT_TRUE(createUserDir(QStringLiteral("bob"), nullptr));
    const QString dir = QDir(users()).filePath(QStringLiteral("bob"));
    ASSERT_TRUE(QDir().mkpath(dir + QStringLiteral("/calib_slot/left")));
    test::writeFile(dir + QStringLiteral("/hand_profile_left.bin"), "x");
    // A second user shows that the removal takes only the named folder.
    ASSERT_TRUE(createUserDir(QStringLiteral("carol"), nullptr));

    QString error;
    EXPECT_TRUE(removeUserDir(QStringLiteral("bob"), &error)) << error.toStdString();
    EXPECT_FALSE(QFileInfo::exists(dir));
    EXPECT_TRUE(QFileInfo(QDir(users()).filePath(QStringLiteral("carol"))).isDir());
    EXPECT_TRUE(removeUserDir(QStringLiteral("bob"), &error));
    EXPECT_TRUE(removeUserDir(QStringLiteral("nobody"), &error));
    EXPECT_TRUE(error.isEmpty());
}

TEST_F(UserDirsTest, RefusedNamesAndLinksChangeNothing) {
    ASSERT_TRUE(QDir().mkpath(outside()));
    test::writeFile(outside() + QStringLiteral("/keep.txt"), "keep");
    ASSERT_TRUE(QDir().mkpath(users()));
    // The name linked passes the name rules, but the entry leads outside the users folder. It must
    // be refused for its path, hence the different message in the last row.
    ASSERT_TRUE(QFile::link(outside(), QDir(users()).filePath(QStringLiteral("linked"))));

    struct Case {
        QString name;
        const char* message;
    };
    const Case cases[] = {
        {QString(), "用户名为空"},
        {QString(65, QLatin1Char('a')), "用户名过长"},
        {QStringLiteral(".."), "非法用户名"},
        {QStringLiteral("a/b"), "非法用户名"},
        {QStringLiteral("../outside"), "非法用户名"},
        {QStringLiteral("a b"), "非法用户名"},
        {QStringLiteral("linked"), "非法用户路径"},
    };
    const QStringList before = tree();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        QString error;
        EXPECT_FALSE(createUserDir(c.name, &error));
        EXPECT_EQ(error, QString::fromUtf8(c.message));
        // Cleared so that the message left by createUserDir cannot pass for the one from
        // removeUserDir.
        error.clear();
        EXPECT_FALSE(removeUserDir(c.name, &error));
        EXPECT_EQ(error, QString::fromUtf8(c.message));
        EXPECT_FALSE(removeUserDir(c.name, nullptr));
        EXPECT_EQ(tree(), before);
    }
    EXPECT_EQ(test::readFile(outside() + QStringLiteral("/keep.txt")), QByteArray("keep"));
}

// An existing folder counts as success, but an existing file does not, and the message names the
// full path that was in the way.
TEST_F(UserDirsTest, AFileInTheUsersPlaceCannotBecomeAFolder) {
    ASSERT_TRUE(QDir().mkpath(users()));
    const QString path = QDir(users()).filePath(QStringLiteral("dave"));
    test::writeFile(path, "not a folder");
    QString error;
    EXPECT_FALSE(createUserDir(QStringLiteral("dave"), &error));
    EXPECT_EQ(error, QStringLiteral("无法创建用户目录: %1").arg(path));
}

}  // namespace
}  // namespace zeq
