// The locked load-edit-save of a hand profile: created from a seed when
// missing, saved only when changed, left alone when the edit fails, and a
// save of another thread never lost between the load and the save.

#include "zeq/calibration_files.h"

#include "test_support.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace zeq {
namespace {

class CalibrationEdit : public ::testing::Test {
protected:
    // Uses EXPECT because ASSERT can't stand in a function that returns a value.
    QString load() const {
        QString text;
        EXPECT_TRUE(loadCalibrationArchive(path_, &text, nullptr));
        return text;
    }
    // Must stay above path_, whose initialiser uses it; members are initialised in declaration
    // order.
    QTemporaryDir scratch_;
    QString path_ = scratch_.filePath(QStringLiteral("hand_profile_left.bin"));
    test::FakeHandProfileLibrary library_;
};

TEST_F(CalibrationEdit, AMissingProfileStartsFromTheSeed) {
    const QString seed = QStringLiteral("a = 1\n");
    QString error;
    // No file, no seed and an empty edit function: there is nothing to start from.
    EXPECT_FALSE(editCalibrationArchive(path_, nullptr, {}, nullptr, &error));
    EXPECT_FALSE(error.isEmpty());

    bool created = false;
    QString seen;
    ASSERT_TRUE(editCalibrationArchive(
        path_, &seed,
        [&](QString* text, QString*) {
            // Shows that the edit receives the seed itself, before anything is appended.
            seen = *text;
            text->append(QStringLiteral("b = 2\n"));
            return true;
        },
        &created, &error));
    EXPECT_TRUE(created);
    EXPECT_EQ(seen, seed);
    EXPECT_EQ(load(), QStringLiteral("a = 1\nb = 2\n"));

    // Existing now: the seed is not used again.
    const QString other = QStringLiteral("z = 9\n");
    // created is still true from the call before, so the next check also proves that the call
    // resets it.
    ASSERT_TRUE(editCalibrationArchive(path_, &other, {}, &created, nullptr));
    EXPECT_FALSE(created);
    EXPECT_EQ(load(), QStringLiteral("a = 1\nb = 2\n"));
}

TEST_F(CalibrationEdit, AFailedEditLeavesTheFileAndAnUnchangedTextIsNotSaved) {
    ASSERT_TRUE(saveCalibrationArchive(path_, QStringLiteral("a = 1\n"), nullptr));
    const QByteArray before = test::readFile(path_);
    QString error;
    EXPECT_FALSE(editCalibrationArchive(
        path_, nullptr,
        [](QString* text, QString* e) {
            // The text is changed before the edit refuses, so the unchanged file shows that the
            // changes were dropped.
            text->clear();
            *e = QStringLiteral("bad edit");
            return false;
        },
        nullptr, &error));
    EXPECT_EQ(error, QStringLiteral("bad edit"));
    EXPECT_EQ(test::readFile(path_), before);

    // A failing save would show: the writer loses bytes, yet nothing is saved.
    library_.setLoseLastByteOnSave(true);
    EXPECT_TRUE(editCalibrationArchive(path_, nullptr, [](QString*, QString*) { return true; }, nullptr, nullptr));
    EXPECT_EQ(test::readFile(path_), before);
}

TEST_F(CalibrationEdit, SavesOfAnotherThreadAreNeverOverwrittenWithAnOlderText) {
    ASSERT_TRUE(saveCalibrationArchive(path_, QStringLiteral("rev = 0\n"), nullptr));
    constexpr int kRevisions = 200;
    std::atomic<bool> done{false};
    std::thread saver([&] {
        for (int rev = 1; rev <= kRevisions; ++rev) {
            saveCalibrationArchive(path_, QStringLiteral("rev = %1\n").arg(rev), nullptr);
        }
        // Set after the last save, so the loop below keeps editing for as long as revisions are
        // being written.
        done = true;
    });
    int edits = 0;
    while (!done.load()) {
        ASSERT_TRUE(editCalibrationArchive(
            path_, nullptr,
            [](QString* text, QString*) {
                // Cuts an earlier trim line but keeps the break before it: "rev = 5\ntrim = 1\n"
                // becomes "rev = 5\n". Without this the text would grow with each edit.
                const int at = text->indexOf(QStringLiteral("\ntrim"));
                if (at >= 0) text->truncate(at + 1);
                text->append(QStringLiteral("trim = 1\n"));
                return true;
            },
            nullptr, nullptr));
        ++edits;
    }
    saver.join();
    // An edit that loaded an older revision and saved it after revision 200 would leave that older
    // number in the first line.
    EXPECT_TRUE(load().startsWith(QStringLiteral("rev = %1\n").arg(kRevisions)));
    // If the saver finished before the first edit, the test would have proved nothing.
    EXPECT_GT(edits, 0);
}

}  // namespace
}  // namespace zeq
