// The solve worker on synthetic captures: waiting for announced captures,
// cancellation at each point, the per-run cancel reservation, the texts of
// missing and broken inputs, and the profile left as it was after failures.

#include "solve_worker_fixture.h"

#include <sys/stat.h>

#include <functional>
#include <ostream>
#include <string>

// The program is linked with every call of zq_calib_finalize sent here
// (--wrap): a test can act on the worker's thread the moment the library's
// finalize has returned and before the worker has looked at its answer.
namespace {
std::function<void()> afterLibraryFinalize;
}  // namespace

extern "C" int __real_zq_calib_finalize(zq_calib_ctx* ctx, const char* report_json_path);
extern "C" int __wrap_zq_calib_finalize(zq_calib_ctx* ctx, const char* report_json_path) {
    const int code = __real_zq_calib_finalize(ctx, report_json_path);
    if (afterLibraryFinalize) afterLibraryFinalize();
    return code;
}

namespace {

using namespace solvetest;
using zeq::CalibSolveWorker;

TEST_F(SolveWorker, MissingAndBrokenInputsGiveTheirTexts) {
    const CaptureSet& c = captures();
    const QString missing = folder + QStringLiteral("/missing.npz");
    const QString fewPinch[4] = {c.pinch[0], c.pinch[1], missing, c.pinch[3]};
    const QString garbageProfile = folder + QStringLiteral("/garbage_profile.bin");
    ASSERT_TRUE(writeAll(garbageProfile, QByteArray("ZQP1\x05\x00\x00\x00xx", 10)));

    struct Case {
        const char* name;
        std::function<void()> start;
        QString text;
    };
    const Case cases[] = {
        {"run without a base capture", [&] { invokeRun(c.open, missing, c.repeated, c.thumb); },
         QStringLiteral("缺少标定所需文件，请先完成基础标定或检查安装包")},
        {"pinch without a profile", [&] { invokeRunPinch(missing, c.pinch); },
         QStringLiteral("请先完成该手「左手/右手标定」，再做对指标定")},
        {"pinch with a capture missing", [&] { invokeRunPinch(c.open, fewPinch); },
         QStringLiteral("对指数据不完整，请重新采集四段对指")},
        {"pinch on an unverifiable profile", [&] { invokeRunPinch(garbageProfile, c.pinch); },
         QStringLiteral("标定档案校验失败: %1").arg(garbageProfile)},
        {"run on a capture that does not load", [&] { invokeRun(c.garbage, c.fist, c.repeated, c.thumb); },
         QString()},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        finished->clear();
        k.start();
        ASSERT_TRUE(waitFinished());
        if (k.text.isEmpty()) {
            ASSERT_EQ(finished->count(), 1);
            EXPECT_FALSE(finished->at(0).at(0).toBool());
            EXPECT_TRUE(message().startsWith(QStringLiteral("手掌/握拳标定失败："))) << message().toStdString();
            EXPECT_GT(message().size(), QStringLiteral("手掌/握拳标定失败：").size());
        } else {
            expectFailed(k.text);
        }
        EXPECT_FALSE(QFile::exists(profile));
    }
}

TEST_F(SolveWorker, CancelWhileWaitingKeepsTheProfileByteIdentical) {
    const QByteArray before("earlier profile bytes");
    ASSERT_TRUE(writeAll(profile, before));
    invokeRunLive();
    ASSERT_TRUE(waitProgress(QStringLiteral("等待平放、握拳采集完成…")));
    worker->notifyTake(QStringLiteral("open_static"), captures().open);
    // Not a base key: wakes the waiter, which goes back to waiting.
    worker->notifyTake(QStringLiteral("pinch_thumb_index"), captures().pinch[0]);
    worker->notifyTake(QStringLiteral("Fist_static"), captures().fist);
    EXPECT_FALSE(waitFinished(300));
    worker->requestCancel();
    ASSERT_TRUE(waitFinished());
    expectFailed(QStringLiteral("已取消"));
    EXPECT_EQ(readAll(profile), before);
}

// A cancel from before a run never stops it; a cancel after the run was
// reserved stops it even when the slot has not started yet.
TEST_F(SolveWorker, CancelBelongsToTheRunItWasIssuedFor) {
    struct Case {
        const char* name;
        bool reserve;
        bool cancelAfterReserve;
        bool stops;
    };
    const Case cases[] = {
        {"cancel before an unreserved run", false, false, false},
        {"cancel before the reservation", true, false, false},
        {"cancel after the reservation", true, true, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        finished->clear();
        // Keep the worker thread busy so the run is still queued when the
        // cancel arrives.
        std::atomic<bool> release{false};
        QMetaObject::invokeMethod(worker, [&] { while (!release.load()) QThread::msleep(1); }, Qt::QueuedConnection);
        if (!k.cancelAfterReserve) worker->requestCancel();
        if (k.reserve) worker->prepareQueuedRun();
        if (k.cancelAfterReserve) worker->requestCancel();
        invokeRunLive();
        release = true;
        if (k.stops) {
            ASSERT_TRUE(waitFinished());
            expectFailed(QStringLiteral("已取消"));
        } else {
            ASSERT_TRUE(waitProgress(QStringLiteral("等待平放、握拳采集完成…")));
            EXPECT_FALSE(waitFinished(200));
            worker->requestCancel();
            ASSERT_TRUE(waitFinished());
        }
        progress->clear();
    }
}

// A cancel racing the end of a run never touches a destroyed context
// (the sanitizer build watches this).
TEST(SolveWorkerRace, CancelRacingContextTeardown) {
    qttestutil::coreApp();
    const CaptureSet& c = captures();
    QTemporaryDir tmp;
    const QString profile = tmp.filePath(QStringLiteral("seed.toml"));
    ASSERT_TRUE(writeAll(profile, QByteArray(zq_calib_default_seed_toml("right"))));
    const QString broken[4] = {c.garbage, c.garbage, c.garbage, c.garbage};
    CalibSolveWorker worker;
    int ends = 0;
    QObject::connect(&worker, &CalibSolveWorker::finished, [&] { ++ends; });
    std::atomic<bool> stop{false};
    std::thread canceller([&] {
        while (!stop.load()) worker.requestCancel();
    });
    for (int i = 0; i < 1000; ++i) {
        worker.runPinch(1, profile, broken[0], broken[1], broken[2], broken[3], 0.0);
    }
    stop = true;
    canceller.join();
    EXPECT_EQ(ends, 1000);
    EXPECT_EQ(readAll(profile), QByteArray(zq_calib_default_seed_toml("right")));
}

// Whatever goes wrong after finalize, the profile ends with the bytes it had
// before the run; a file that still has them is left alone rather than
// rewritten.
enum class CancelAt {
    Never,
    BeforeFinalize,  // at the last progress line
    // Past finalize's own cancel checks: the library answers with its
    // result, but the run was called off while it worked.
    AsFinalizeRan,
};

struct AfterFinalizeCase {
    const char* name;
    CancelAt cancel;
    bool profileChangedMeanwhile;
    bool saveBlocked;  // the archive's temporary file cannot be written
    const char* message;  // empty: starts with the archive's "无法写入标定档案"
    bool fileReplaced;
};

// Test names in the listing stay the same from run to run.
void PrintTo(const AfterFinalizeCase& c, std::ostream* os) { *os << c.name; }

class SolveWorkerAfterFinalize : public SolveWorker, public ::testing::WithParamInterface<AfterFinalizeCase> {};

TEST_P(SolveWorkerAfterFinalize, ProfileKeepsItsEarlierBytes) {
    const AfterFinalizeCase& k = GetParam();
    const CaptureSet& c = captures();
    // A finished profile to run the pinch stage on.
    ASSERT_TRUE(zeq::saveCalibrationArchive(profile, QString::fromUtf8(zq_calib_default_seed_toml("right")), nullptr));
    const QByteArray before = readAll(profile);
    ASSERT_FALSE(before.isEmpty());
    struct stat original {};
    ASSERT_EQ(::stat(QFile::encodeName(profile).constData(), &original), 0);
    if (k.saveBlocked) {
        ASSERT_TRUE(QDir().mkpath(profile + QStringLiteral(".tmp")));
    }

    QObject::connect(worker, &CalibSolveWorker::progress, worker, [&](const QString& line) {
        if (line != QStringLiteral("正在保存对指参数…")) return;
        // Runs on the worker's thread, before it calls finalize.
        if (k.profileChangedMeanwhile) writeAll(profile, QByteArray("half-written profile"));
        if (k.cancel == CancelAt::BeforeFinalize) worker->requestCancel();
    }, Qt::DirectConnection);
    if (k.cancel == CancelAt::AsFinalizeRan) afterLibraryFinalize = [this] { worker->requestCancel(); };
    invokeRunPinch(profile, c.shortPinch);
    const bool ended = waitFinished();
    afterLibraryFinalize = nullptr;
    ASSERT_TRUE(ended);
    ASSERT_EQ(finished->count(), 1);
    EXPECT_FALSE(finished->at(0).at(0).toBool());
    EXPECT_FALSE(finished->at(0).at(2).toBool());
    if (*k.message) {
        EXPECT_EQ(message(), QString::fromUtf8(k.message));
    } else {
        EXPECT_TRUE(message().startsWith(QStringLiteral("无法写入标定档案"))) << message().toStdString();
    }
    EXPECT_EQ(readAll(profile), before);
    struct stat after {};
    ASSERT_EQ(::stat(QFile::encodeName(profile).constData(), &after), 0);
    EXPECT_EQ(after.st_ino != original.st_ino, k.fileReplaced);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, SolveWorkerAfterFinalize,
    ::testing::Values(
        AfterFinalizeCase{"finalize_cancelled", CancelAt::BeforeFinalize, false, false, "已取消", false},
        AfterFinalizeCase{"finalize_cancelled_profile_changed", CancelAt::BeforeFinalize, true, false, "已取消",
                          true},
        AfterFinalizeCase{"cancelled_as_finalize_ran", CancelAt::AsFinalizeRan, false, false, "已取消", false},
        AfterFinalizeCase{"cancelled_as_finalize_ran_profile_changed", CancelAt::AsFinalizeRan, true, false,
                          "已取消", true},
        AfterFinalizeCase{"save_refused", CancelAt::Never, false, true, "", false}),
    [](const ::testing::TestParamInfo<AfterFinalizeCase>& info) { return std::string(info.param.name); });

}  // namespace
