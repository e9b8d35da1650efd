/*
 * Tests how calibration profiles are saved, loaded, converted from older plain files and supplied
 * as defaults. Most tests run on a fake profile library whose file image is known byte by byte and
 * which can be told to lose a byte; one runs on a library with no functions, and the last on the
 * hand IK library. Error texts and outputs are preset before many calls, so a check can tell a
 * value left alone from one written. Files live in a temporary folder that also serves as the data
 * root where user paths are needed.
 */
#include "zeq/calibration_files.h"

#include "test_support.h"
#include "zeq/data_paths.h"
#include "zeq/hand_profile_library.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace zeq {
namespace {

using test::FakeHandProfileLibrary;
using test::ScopedEnv;

// Converted so that a failed comparison prints readable text.
std::string s(const QString& text) {
    return text.toStdString();
}

class CalibrationFilesTest : public ::testing::Test {
protected:
    QString path(const QString& relative) const { return scratch_.filePath(relative); }

    QTemporaryDir scratch_;
    // Sends the per-user paths into the scratch folder, so scratch_ has to be declared before it.
    ScopedEnv dataRoot_{"ZELORA_DATA_ROOT", scratch_.path()};
    FakeHandProfileLibrary library_;
};

TEST_F(CalibrationFilesTest, SavedProfileReadsBackIdentical) {
    // Besides the two seeds this covers CR LF breaks, non-ASCII text and a text of one character.
    // All go to the same target, so from the second on an existing profile is replaced.
    const QString texts[] = {
        test::testDataText(QStringLiteral("seed_left.toml")),
        test::testDataText(QStringLiteral("seed_right.toml")),
        QStringLiteral("[base_calibration]\r\nrot_rpy = [1, 2, 3]\r\n# 用户：张三\r\n"),
        QStringLiteral("x"),
    };
    // The folders do not exist yet; the save has to create them.
    const QString target = path(QStringLiteral("new/folders/hand_profile_left.bin"));
    for (const QString& text : texts) {
        SCOPED_TRACE(s(text.left(40)));
        QString error = QStringLiteral("untouched");
        ASSERT_TRUE(saveCalibrationArchive(target, text, &error));
        EXPECT_EQ(s(error), "untouched");
        EXPECT_EQ(test::readFile(target), FakeHandProfileLibrary::profileImage(text.toUtf8()));
        // The staging file must be gone once the save has succeeded.
        EXPECT_FALSE(QFileInfo::exists(target + QStringLiteral(".tmp")));
        QString loaded;
        ASSERT_TRUE(loadCalibrationArchive(target, &loaded, &error));
        EXPECT_EQ(s(loaded), s(text));
    }
}

struct LoadCase {
    const char* label;
    QByteArray content;  // written to the file first, unless absent
    // Needed as a flag of its own, because empty content is a case of an existing file.
    bool absent;
    bool ok;
    const char* text;     // expected text on success
    const char* message;  // expected message on failure, %1 being the path
};

TEST_F(CalibrationFilesTest, LoadTellsProfilesFromPlainText) {
    QByteArray tampered = FakeHandProfileLibrary::profileImage("dip_to_tip = 22.0\n");
    tampered[10] = 'X';
    // The last byte is removed while the magic stays, so the file is still taken for a profile and
    // must fail verification.
    const QByteArray truncated = FakeHandProfileLibrary::profileImage("a = 1\n").chopped(1);
    // The first four bytes decide: ZQP is returned as ordinary text, while ZQP1 alone counts as a
    // profile and fails because nothing follows it.
    const LoadCase cases[] = {
        {"plain TOML", "a = 1\n", false, true, "a = 1\n", nullptr},
        {"plain UTF-8 comment", "# 左手\n", false, true, "# 左手\n", nullptr},
        {"three bytes of the magic are plain text", "ZQP", false, true, "ZQP", nullptr},
        {"empty file is an empty text", "", false, true, "", nullptr},
        {"tag does not match", tampered, false, false, nullptr, "标定档案校验失败: %1"},
        {"profile cut short", truncated, false, false, nullptr, "标定档案校验失败: %1"},
        {"magic alone", "ZQP1", false, false, nullptr, "标定档案校验失败: %1"},
        {"missing file", {}, true, false, nullptr, "无法打开 %1"},
    };
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.label);
        const QString file = path(QStringLiteral("load.bin"));
        // Removes the file of the round before, or the missing-file case would find one.
        QFile::remove(file);
        if (!c.absent) {
            test::writeFile(file, c.content);
        }
        QString text = QStringLiteral("before");
        QString error = QStringLiteral("untouched");
        EXPECT_EQ(loadCalibrationArchive(file, &text, &error), c.ok);
        if (c.ok) {
            EXPECT_EQ(s(text), c.text);
            EXPECT_EQ(s(error), "untouched");
        } else {
            // A failed load must leave the caller's text as it was.
            EXPECT_EQ(s(text), "before");
            EXPECT_EQ(s(error), s(QString::fromUtf8(c.message).arg(file)));
        }
        // A null output fails in every case, even for a readable file, and a null error is
        // accepted.
        EXPECT_FALSE(loadCalibrationArchive(file, nullptr, nullptr));
    }
    QString error;
    EXPECT_FALSE(loadCalibrationArchive(path(QStringLiteral("x")), nullptr, &error));
    EXPECT_EQ(s(error), "toml 为空");
    // A folder exists but cannot be read as a file, so it gives the same message as a missing
    // file.
    const QString folder = path(QStringLiteral("a_folder"));
    ASSERT_TRUE(QDir().mkpath(folder));
    QString text;
    EXPECT_FALSE(loadCalibrationArchive(folder, &text, &error));
    EXPECT_EQ(s(error), s(QStringLiteral("无法打开 %1").arg(folder)));
}

TEST_F(CalibrationFilesTest, FailedSaveIsReportedAndKeepsThePreviousProfile) {
    const QString target = path(QStringLiteral("hand_profile_right.bin"));
    ASSERT_TRUE(saveCalibrationArchive(target, QStringLiteral("old = 1\n"), nullptr));
    // Taken before the obstacles are set up; each failing save below is compared with these bytes.
    const QByteArray before = test::readFile(target);

    struct SaveCase {
        const char* label;
        QString target;
        QString text;
    };
    // A folder in the way of the staging file makes the writer fail.
    ASSERT_TRUE(QDir().mkpath(target + QStringLiteral(".tmp")));
    // A file where the target needs a folder, so the parent cannot be created.
    test::writeFile(path(QStringLiteral("a_file")), "x");
    const SaveCase cases[] = {
        {"staging file cannot be written", target, QStringLiteral("new = 2\n")},
        {"empty text", target, QString()},
        {"text that a C string would cut short", target,
         QStringLiteral("new = 2\n").append(QChar(0)).append("tail")},
        {"parent is a file", path(QStringLiteral("a_file/hand_profile_left.bin")),
         QStringLiteral("new = 2\n")},
        {"empty path", QString(), QStringLiteral("new = 2\n")},
        {"path with a NUL", target + QChar(0) + QStringLiteral("x"), QStringLiteral("new = 2\n")},
    };
    for (const SaveCase& c : cases) {
        SCOPED_TRACE(c.label);
        QString error;
        EXPECT_FALSE(saveCalibrationArchive(c.target, c.text, &error));
        // All causes share one message, which names the target as the caller gave it.
        EXPECT_EQ(s(error), s(QStringLiteral("无法写入标定档案: %1").arg(c.target)));
        // Checked for the real target even when the case aimed elsewhere, so no failing save may
        // disturb the old profile.
        EXPECT_EQ(test::readFile(target), before);
    }
}

TEST_F(CalibrationFilesTest, SaveThatDoesNotReadBackIsAFailure) {
    const QString target = path(QStringLiteral("hand_profile_left.bin"));
    // The writer itself reports nothing here; the loss comes to light when the saved file is read
    // back and checked.
    library_.setLoseLastByteOnSave(true);
    QString error;
    EXPECT_FALSE(saveCalibrationArchive(target, QStringLiteral("a = 1\n"), &error));
    EXPECT_EQ(s(error), s(QStringLiteral("无法写入标定档案: %1").arg(target)));
}

TEST_F(CalibrationFilesTest, DefaultCalibrationComesFromTheLibrary) {
    struct DefaultCase {
        int hand;
        const char* seedFile;
    };
    // Hand 0 is the left one; 5 and -1 get the right-hand seed just as 1 does.
    const DefaultCase cases[] = {{0, "seed_left.toml"},
                                 {1, "seed_right.toml"},
                                 {5, "seed_right.toml"},
                                 {-1, "seed_right.toml"}};
    for (const DefaultCase& c : cases) {
        SCOPED_TRACE(c.hand);
        QString text;
        ASSERT_TRUE(defaultCalibrationToml(c.hand, &text, nullptr));
        EXPECT_EQ(s(text), s(test::testDataText(QString::fromUtf8(c.seedFile))));
    }
    QString error;
    EXPECT_FALSE(defaultCalibrationToml(0, nullptr, &error));
    EXPECT_EQ(s(error), "toml 为空");
}

// Uses no fixture, so the empty table set here is the one in force.
TEST(CalibrationFilesWithFailingLibrary, EveryCallFailsWithItsMessage) {
    // Value-initialised, so none of its functions is set, and every call must report failure
    // instead of calling through it. It must live until the reset at the end, because its address
    // is what gets installed.
    const HandProfileLibrary unavailable{};
    setHandProfileLibrary(&unavailable);
    QTemporaryDir scratch;
    const QString file = scratch.filePath(QStringLiteral("p.bin"));
    QString error;
    QString text;
    EXPECT_FALSE(defaultCalibrationToml(0, &text, &error));
    EXPECT_EQ(s(error), "无法加载默认标定");
    EXPECT_FALSE(saveCalibrationArchive(file, QStringLiteral("a = 1\n"), &error));
    EXPECT_EQ(s(error), s(QStringLiteral("无法写入标定档案: %1").arg(file)));
    EXPECT_FALSE(QFileInfo::exists(file));
    // A well-formed profile, so the failure comes from the missing load function and not from the
    // content.
    test::writeFile(file, FakeHandProfileLibrary::profileImage("a = 1\n"));
    EXPECT_FALSE(loadCalibrationArchive(file, &text, &error));
    EXPECT_EQ(s(error), s(QStringLiteral("标定档案校验失败: %1").arg(file)));
    // Puts the built-in table back before the local one goes out of scope, since later tests run
    // in the same process.
    setHandProfileLibrary(nullptr);
}

// The first two flags say which files exist before the call, the last two which must exist after
// it.
struct EnsureCase {
    const char* label;
    bool profile;
    bool legacy;
    QByteArray legacyContent;
    bool ok;
    bool profileAfter;
    bool legacyAfter;
};

TEST_F(CalibrationFilesTest, EnsureUserProfileConvertsLegacyFiles) {
    const QByteArray legacyText = "[base_calibration]\nrot_rpy = [0, 0, 0]  # 旧版\n";
    // Conversion happens when the older file stands alone; if a profile is already there, both
    // files stay. An empty older file cannot be converted, because saving an empty text fails, and
    // it must then be kept.
    const EnsureCase cases[] = {
        {"nothing there", false, false, {}, true, false, false},
        {"legacy only is converted", false, true, legacyText, true, true, false},
        {"both present are left alone", true, true, legacyText, true, true, true},
        {"profile only", true, false, {}, true, true, false},
        {"empty legacy cannot become a profile", false, true, "", false, false, true},
    };
    const QByteArray existingProfile = FakeHandProfileLibrary::profileImage("kept = 1\n");
    int round = 0;
    for (const EnsureCase& c : cases) {
        SCOPED_TRACE(c.label);
        // A user of its own for each case (user0, user1 and so on), so files from one case do not
        // reach the next.
        const QString user = QStringLiteral("user%1").arg(round++);
        const QString profile = userProfilePath(0, user);
        const QString legacy = legacyCalibrationTomlPath(0, user);
        if (c.profile) {
            test::writeFile(profile, existingProfile);
        }
        if (c.legacy) {
            test::writeFile(legacy, c.legacyContent);
        }
        QString error;
        EXPECT_EQ(ensureUserProfile(0, user, &error), c.ok);
        EXPECT_EQ(QFileInfo::exists(profile), c.profileAfter);
        EXPECT_EQ(QFileInfo::exists(legacy), c.legacyAfter);
        // Work for hand 0 must not create anything for hand 1.
        EXPECT_FALSE(QFileInfo::exists(userProfilePath(1, user)));
        if (c.profile) {
            EXPECT_EQ(test::readFile(profile), existingProfile);
        } else if (c.profileAfter) {
            QString text;
            ASSERT_TRUE(loadCalibrationArchive(profile, &text, nullptr));
            // The conversion keeps the text byte for byte, its non-ASCII comment included.
            EXPECT_EQ(text.toUtf8(), c.legacyContent);
        }
        if (!c.ok) {
            // The message names the profile that could not be written, not the older file.
            EXPECT_EQ(s(error), s(QStringLiteral("无法写入标定档案: %1").arg(profile)));
        }
    }
    // A refused or empty name has no paths, so there is nothing to convert and the call succeeds.
    EXPECT_TRUE(ensureUserProfile(1, QStringLiteral("../escape"), nullptr));
    EXPECT_TRUE(ensureUserProfile(1, QString(), nullptr));
}

TEST_F(CalibrationFilesTest, NativePathBytesAreAbsolute) {
    const test::ScopedWorkingDir cwd(scratch_.path());
    // Compared with the current path and not with scratch_.path(), as the two can differ when the
    // temporary folder is reached through a symbolic link.
    EXPECT_EQ(nativePathBytes(QStringLiteral("用户/p.bin")),
              QFile::encodeName(QDir::currentPath() + QStringLiteral("/用户/p.bin")));
    EXPECT_EQ(nativePathBytes(QStringLiteral("/a/./b/../c")), QByteArray("/a/c"));
    // An empty path stays empty instead of turning into the working directory.
    EXPECT_TRUE(nativePathBytes(QString()).isEmpty());
}

// Two threads save 50 times each to one target. No save may fail because the other thread is busy
// with the same profile.
TEST_F(CalibrationFilesTest, ConcurrentSavesOfOneProfileAllSucceed) {
    const QString target = path(QStringLiteral("shared.bin"));
    const QString texts[2] = {QStringLiteral("writer = 0\n"), QStringLiteral("writer = 1\n")};
    constexpr int kSavesPerWriter = 50;
    std::atomic<int> failures{0};
    std::vector<std::thread> writers;
    for (const QString& text : texts) {
        // The text is captured by value, so each thread works on its own copy; target and failures
        // are shared and outlive the threads, which are joined below.
        writers.emplace_back([&, text] {
            for (int i = 0; i < kSavesPerWriter; ++i) {
                if (!saveCalibrationArchive(target, text, nullptr)) {
                    ++failures;
                }
            }
        });
    }
    for (std::thread& writer : writers) {
        writer.join();
    }
    EXPECT_EQ(failures.load(), 0);
    QString loaded;
    ASSERT_TRUE(loadCalibrationArchive(target, &loaded, nullptr));
    // Either writer may come last, but the content must be one whole text; a mixture would match
    // neither.
    EXPECT_TRUE(loaded == texts[0] || loaded == texts[1]) << s(loaded);
}

}  // namespace
}  // namespace zeq

namespace zeq {
namespace {

// Without a stand-in the calibration files go through the hand IK library:
// its seed texts, and profiles it writes and verifies.
TEST(CalibrationFilesWithHandIk, SeedTextsAndProfileRoundTrip) {
    QTemporaryDir scratch;
    test::ScopedEnv dataRoot{"ZELORA_DATA_ROOT", scratch.path()};
    test::ScopedEnv profileKey{"ZQ_IK_PROFILE_KEY", QStringLiteral("round-trip-test-key")};
    // Both hands are tried, as each has a default text of its own.
    for (int hand : {0, 1}) {
        QString seed;
        QString error;
        ASSERT_TRUE(defaultCalibrationToml(hand, &seed, &error)) << error.toStdString();
        ASSERT_FALSE(seed.isEmpty());
        const QString target = scratch.filePath(QStringLiteral("hand_profile_%1.bin").arg(hand));
        ASSERT_TRUE(saveCalibrationArchive(target, seed, &error)) << error.toStdString();
        // Without the magic the load would take the file for plain text, and the comparison below
        // would pass with no profile check at all.
        EXPECT_TRUE(test::readFile(target).startsWith("ZQP1"));
        QString loaded;
        ASSERT_TRUE(loadCalibrationArchive(target, &loaded, &error)) << error.toStdString();
        EXPECT_EQ(loaded, seed);
    }
}

}  // namespace
}  // namespace zeq
