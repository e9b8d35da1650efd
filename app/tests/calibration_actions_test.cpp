// The run page's calibration actions on the controller: heading trim saved
// once after a run of changes, bone lengths checked, written and applied to
// a live hand IK with the roll-back when it refuses, the default restored,
// failed baselines per hand, and a calibration saved meanwhile by another
// thread that must never be lost.

#include "live_controller_support.h"

#include <zeq/app_controller.h>
#include <zeq/calibration_files.h>
#include <zeq/calibration_text.h>
#include <zeq/data_paths.h>
#include <zeq/hand_profile_library.h>

#include <zq_ik/zq_ik.h>

#include <QElapsedTimer>
#include <QFile>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

namespace {

using apptest::LogCollector;
using apptest::ScopedAppEnvironment;
using zeq::AppController;
using zeq::BoneLengths;

// The hand IK's profile functions, counting saves; a text holding the
// marker is saved as plain text, which the hand IK will not build from.
struct CountingLibrary {
    // Static, as the three functions below are, because they are handed to the library by address
    // with no object behind them. The count therefore outlives a test, and SetUp has to zero it.
    static std::atomic<int> saves;
    static QByteArray refusedMarker;

    static const char* seed(int hand) { return zq_ik_default_calibration_toml(static_cast<std::uint8_t>(hand)); }
    // Counts each attempt, also one that fails. For a text with the marker it still returns 0, so
    // the caller sees a good save and the refusal comes only later, when the hand IK is built from
    // that file.
    static int save(const char* path, const char* text) {
        saves.fetch_add(1);
        // The empty check matters: a QByteArray contains the empty array, so without it each save
        // would be written as plain text while no marker is set.
        if (!refusedMarker.isEmpty() && QByteArray(text).contains(refusedMarker)) {
            QFile f(QFile::decodeName(path));
            return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(text) >= 0 ? 0 : -5;
        }
        return zq_ik_profile_save(path, text);
    }
    // Reads back both kinds of file that save() leaves: those beginning with ZQP1 go to the real
    // loader, others are returned as they stand. The return value is the text's length without its
    // terminator.
    static int load(const char* path, char* buffer, std::int32_t capacity) {
        QFile f(QFile::decodeName(path));
        if (!f.open(QIODevice::ReadOnly)) return -5;
        const QByteArray all = f.readAll();
        if (all.startsWith("ZQP1")) return zq_ik_profile_load(path, buffer, capacity);
        // The copy takes the terminating zero too, so a text of 100 bytes needs a capacity of at
        // least 101. With a null or smaller buffer nothing is copied, but the length is still
        // returned.
        if (buffer && capacity > all.size()) std::memcpy(buffer, all.constData(), all.size() + 1);
        return static_cast<int>(all.size());
    }
};
std::atomic<int> CountingLibrary::saves{0};
QByteArray CountingLibrary::refusedMarker;

class CalibrationActions : public ::testing::Test {
protected:
    void SetUp() override {
        CountingLibrary::saves = 0;
        CountingLibrary::refusedMarker.clear();
        library_.defaultCalibrationToml = &CountingLibrary::seed;
        library_.profileSave = &CountingLibrary::save;
        library_.profileLoad = &CountingLibrary::load;
        // Installed before the controller is made, so that whatever the controller loads or saves
        // from its construction on goes through the counting functions.
        zeq::setHandProfileLibrary(&library_);
        controller_ = std::make_unique<AppController>();
        log_ = std::make_unique<LogCollector>(*controller_);
    }
    void TearDown() override {
        // The controller goes first, while the library is still installed; the library is then
        // withdrawn because library_ is a member and ends with the fixture.
        controller_.reset();
        zeq::setHandProfileLibrary(nullptr);
    }
    AppController& c() { return *controller_; }
    void login() { ASSERT_TRUE(c().login(QStringLiteral("tester"), nullptr)); }
    QString profile(int hand) const { return zeq::userProfilePath(hand, QStringLiteral("tester")); }
    // A file that can't be opened gives an empty array, so a before-and-after comparison means
    // something only once the profile exists. The tests that compare bytes create it first.
    QByteArray bytes(int hand) const {
        QFile f(profile(hand));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    QString text(int hand) const {
        QString t;
        zeq::loadCalibrationArchive(profile(hand), &t, nullptr);
        return t;
    }
    BoneLengths baseline(int hand) {
        BoneLengths b;
        EXPECT_TRUE(c().boneLengthBaseline(hand, b.mm.data()));
        return b;
    }
    QString seedText(int hand) const {
        QString t;
        zeq::defaultCalibrationToml(hand, &t, nullptr);
        return t;
    }

    // Declared first, so it is set up before the other members and outlives them at the end.
    ScopedAppEnvironment env_;
    zeq::HandProfileLibrary library_;
    std::unique_ptr<AppController> controller_;
    std::unique_ptr<LogCollector> log_;
};

TEST_F(CalibrationActions, ARunOfTrimChangesIsSavedOnceAfterTheLast) {
    login();
    QElapsedTimer timer;
    timer.start();
    // The save waits on this thread's loop, which does not turn between the
    // calls however long they take.
    for (const double deg : {3.0, 4.0, 5.0}) c().setHeadingTrimDeg(1, deg);
    // Read after the third call has returned, so the measured gap can come out slightly shorter
    // than the real wait; the bound below is a minimum only.
    const qint64 lastCall = timer.elapsed();
    ASSERT_TRUE(
        apptest::pumpUntil([] { return CountingLibrary::saves.load() > 0; }, qttestutil::kHangMs));
    const qint64 savedAt = timer.elapsed();
    EXPECT_GE(savedAt - lastCall, 380);
    // Keeps the loop turning after the first save seen, so that a further delayed save would still
    // arrive and raise the count.
    apptest::pumpFor(600);
    // Creating from the default, then the edit: one write of the trim.
    EXPECT_EQ(CountingLibrary::saves.load(), 2);
    EXPECT_TRUE(text(1).contains(QStringLiteral("heading_trim_deg = 5.000")));
    EXPECT_EQ(c().headingTrimDeg(1), 5.0);
}

TEST_F(CalibrationActions, TheTrimIsClampedAndALoggedOutSaveIsRefused) {
    const struct {
        double in;
        double stored;
    } cases[] = {{40.0, 15.0}, {-40.0, -15.0}, {std::numeric_limits<double>::infinity(), 0.0},
                 {std::numeric_limits<double>::quiet_NaN(), 0.0}, {-7.5, -7.5}};
    // A finite value is held to 15 degrees either way, so 40 gives 15, while infinity and NaN give
    // 0 and not the nearest limit. The last case lies in range and stays as it is.
    for (const auto& tc : cases) {
        c().setHeadingTrimDeg(0, tc.in);
        EXPECT_EQ(c().headingTrimDeg(0), tc.stored) << tc.in;
    }
    // The refusal is logged by the delayed save, not by the setter, so the loop has to turn before
    // it can appear.
    ASSERT_TRUE(apptest::pumpUntil(
        [&] { return log_->contains(QStringLiteral("[朝向] 写入用户档案失败：请先登录用户")); },
        qttestutil::kHangMs));
    EXPECT_EQ(CountingLibrary::saves.load(), 0);
}

TEST_F(CalibrationActions, ADistalBelowItsLimitIsRefusedAndNothingWritten) {
    login();
    // Creates the profile, so that there are bytes to compare after the refusals.
    ASSERT_TRUE(c().writeHeadingTrimToProfile(0, nullptr));
    const QByteArray before = bytes(0);
    BoneLengths pending = baseline(0);
    pending.mm[2] = 1.0;  // thumb dip_to_tip
    c().setPendingBoneLengths(0, pending);
    QString error;
    EXPECT_FALSE(c().applyBoneLengths(0, &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_TRUE(log_->contains(QStringLiteral("[骨长] 应用已拦截: %1").arg(error)));
    EXPECT_EQ(bytes(0), before);
    // NaN needs its own case: it compares false with any limit, so a plain "less than" check would
    // let it through.
    for (const double bad : {std::nan(""), -3.0}) {
        pending.mm[2] = bad;
        c().setPendingBoneLengths(0, pending);
        EXPECT_FALSE(c().applyBoneLengths(0, nullptr));
    }
    EXPECT_EQ(bytes(0), before);
}

TEST_F(CalibrationActions, AHandThatIsNotRunningGetsItsProfileForTheNextStart) {
    QString error;
    EXPECT_FALSE(c().applyBoneLengths(1, &error));
    EXPECT_EQ(error, QStringLiteral("请先登录用户"));
    login();
    BoneLengths pending = baseline(1);
    pending.mm[4] += 0.5;
    c().setPendingBoneLengths(1, pending);
    ASSERT_TRUE(c().applyBoneLengths(1, &error)) << error.toStdString();
    EXPECT_TRUE(log_->contains(QStringLiteral("[骨长] 已写入 %1").arg(profile(1))));
    EXPECT_TRUE(log_->contains(QStringLiteral("[骨长] 该手未在跑，下次开流时会用新档案")));
    // The baseline in memory must equal the pending lengths exactly; the stored ones have been
    // through decimal text, hence the tolerance below.
    EXPECT_EQ(baseline(1).mm, pending.mm);
    BoneLengths stored;
    ASSERT_TRUE(zeq::readBoneLengthsFromToml(text(1), &stored, nullptr, nullptr));
    EXPECT_NEAR(stored.mm[4], pending.mm[4], 1e-3);
}

TEST_F(CalibrationActions, RestoringKeepsTheBaseCalibrationAndTrimAndReplacesTheFingers) {
    login();
    // Without a profile: the default as a whole.
    ASSERT_TRUE(c().restoreDefaultCalibration(0, nullptr));
    EXPECT_EQ(text(0), seedText(0));
    EXPECT_TRUE(log_->contains(QStringLiteral("[标定] 已恢复默认骨长和线圈 %1").arg(profile(0))));

    // With one: its trim stays, the lengths go back.
    BoneLengths pending = baseline(0);
    pending.mm[7] += 1.0;
    c().setPendingBoneLengths(0, pending);
    // The test doesn't turn the loop after this, so it doesn't wait for the delayed save: the trim
    // must reach the profile through the apply or the restore.
    c().setHeadingTrimDeg(0, 9.0);
    ASSERT_TRUE(c().applyBoneLengths(0, nullptr));
    ASSERT_TRUE(c().restoreDefaultCalibration(0, nullptr));
    double trim = 0.0;
    ASSERT_TRUE(zeq::readHeadingTrimFromToml(text(0), &trim, nullptr));
    EXPECT_EQ(trim, 9.0);
    BoneLengths stored;
    BoneLengths seed;
    ASSERT_TRUE(zeq::readBoneLengthsFromToml(text(0), &stored, nullptr, nullptr));
    ASSERT_TRUE(zeq::readBoneLengthsFromToml(seedText(0), &seed, nullptr, nullptr));
    EXPECT_EQ(stored.mm, seed.mm);
    EXPECT_EQ(baseline(0).mm, seed.mm);
    // The restore replaces the pending lengths as well; otherwise the next apply would bring back
    // the edit just undone.
    EXPECT_EQ(c().pendingBoneLengths(0), seed.mm);
}

TEST_F(CalibrationActions, APinchStartCreatesTheProfileFirst) {
    login();
    ASSERT_FALSE(QFile::exists(profile(1)));
    // The result is left unchecked because no glove is streaming here; what counts is that the
    // profile exists afterwards.
    c().startPinchCalibration(1, nullptr);
    EXPECT_TRUE(QFile::exists(profile(1)));
}

TEST_F(CalibrationActions, AFailedReloadOfOneHandLeavesTheOtherWorking) {
    QString broken = seedText(0);
    int start = 0;
    int end = 0;
    ASSERT_TRUE(zeq::findTomlSection(broken, QStringLiteral("pad_geometry.ring"), &start, &end));
    // The text without this section can still be saved as an archive, but no baseline can be
    // loaded from it.
    broken.remove(start, end - start);
    ASSERT_TRUE(QDir().mkpath(QFileInfo(profile(0)).absolutePath()));
    ASSERT_TRUE(zeq::saveCalibrationArchive(profile(0), broken, nullptr));
    const QByteArray before = bytes(0);
    // Only now, with the broken archive in place, because logging in is what loads the baselines.
    login();
    EXPECT_TRUE(std::any_of(log_->lines().begin(), log_->lines().end(), [](const QString& l) {
        return l.startsWith(QStringLiteral("[骨长] 启动基准加载失败 (左): "));
    }));
    double out[15];
    EXPECT_FALSE(c().boneLengthBaseline(0, out));
    QString error;
    EXPECT_FALSE(c().applyBoneLengths(0, &error));
    EXPECT_EQ(error, QStringLiteral("启动时未加载到骨长基准，无法应用"));
    EXPECT_EQ(bytes(0), before);
    // The right hand has a baseline of its own, so its apply goes through although the left hand's
    // was just refused.
    EXPECT_TRUE(c().applyBoneLengths(1, &error)) << error.toStdString();

    // Logged out: both from the built-in default again.
    c().logout();
    EXPECT_TRUE(c().boneLengthBaseline(0, out));
}

TEST_F(CalibrationActions, ACalibrationSavedMeanwhileIsNeverLost) {
    login();
    ASSERT_TRUE(c().writeHeadingTrimToProfile(0, nullptr));
    const QString base = text(0);
    constexpr int kSaves = 60;
    std::atomic<bool> done{false};
    std::thread workflow([&] {
        for (int rev = 0; rev < kSaves; ++rev) {
            // Each revision is the same text with a new last line. A trim write that read revision
            // 58 and landed after revision 59 would wipe out the newer line, which the check after
            // the join would show.
            zeq::saveCalibrationArchive(profile(0), base + QStringLiteral("# rev %1\n").arg(rev), nullptr);
        }
        done = true;
    });
    int trims = 0;
    while (!done.load()) {
        // Runs from -10 to 9 and round again, within the limits, so that successive writes carry
        // different trims and none is clamped.
        c().setHeadingTrimDeg(0, (trims++ % 20) - 10);
        ASSERT_TRUE(c().writeHeadingTrimToProfile(0, nullptr));
    }
    workflow.join();
    EXPECT_TRUE(text(0).contains(QStringLiteral("# rev %1\n").arg(kSaves - 1)));
    // Guards against a run in which the other thread finished before a single trim was written,
    // which would prove nothing.
    EXPECT_GT(trims, 0);
}

TEST_F(CalibrationActions, ARefusedRebuildRollsTheProfileBackAndKeepsTheBaseline) {
    auto glove = apptest::makePtyGlove(1, 71);
    login();
    ASSERT_TRUE(c().writeHeadingTrimToProfile(1, nullptr));
    const QByteArray before = bytes(1);
    ASSERT_TRUE(apptest::startOneGlove(c(), *glove, zeq::RightHand)) << log_->lines().join('\n').toStdString();

    const BoneLengths old = baseline(1);
    BoneLengths pending = old;
    // An unusual value whose digits can be found again in the saved text, where the marker below
    // looks for them.
    pending.mm[0] = 41.234;
    c().setPendingBoneLengths(1, pending);
    // Set after the start, so it affects only the apply. The old profile's text lacks these
    // digits, so writing it back goes through the real save.
    CountingLibrary::refusedMarker = "41.234";
    QString error;
    EXPECT_FALSE(c().applyBoneLengths(1, &error));
    const QString refused =
        QStringLiteral("zq_ik_create 失败，已回滚标定档案并保留旧 IK（远节过短/骨长不被模型接受等）");
    EXPECT_EQ(error, refused);
    EXPECT_TRUE(log_->contains(QStringLiteral("[骨长] %1").arg(refused)));
    EXPECT_EQ(bytes(1), before);
    EXPECT_EQ(baseline(1).mm, old.mm);
    // The refused lengths stay pending, and the second apply below uses them without setting them
    // again.
    EXPECT_EQ(c().pendingBoneLengths(1), pending.mm);

    // Accepted lengths rebuild the live IK.
    CountingLibrary::refusedMarker.clear();
    EXPECT_TRUE(c().applyBoneLengths(1, &error)) << error.toStdString();
    EXPECT_TRUE(log_->contains(QStringLiteral("[骨长] recreate IK 成功（右手）")));
    EXPECT_EQ(baseline(1).mm, pending.mm);
    // Stopped here because the glove is a local object and is destroyed before TearDown ends the
    // controller.
    c().stopSession();
}

}  // namespace
