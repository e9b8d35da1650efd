// The solve worker through the real stages on synthetic captures: minutes
// of solving, hence a program of its own with the "slow" label.

#include "../solve_worker_fixture.h"

#include <QElapsedTimer>

#include <cstdio>

#include <ostream>
#include <string>

namespace {

using namespace solvetest;

// The thumb capture announced first is remembered; the run then goes
// through every stage the library can do today and reports exactly once.
TEST_F(SolveWorker, LiveRunFedByAnnouncementsWithTheThumbFirst) {
    const CaptureSet& c = captures();
    invokeRunLive();
    ASSERT_TRUE(waitProgress(QStringLiteral("等待平放、握拳采集完成…")));
    worker->notifyTake(QStringLiteral("thumb_motion"), c.thumb);
    worker->notifyTake(QStringLiteral("open_static"), c.open);
    worker->notifyTake(QStringLiteral("fist_static"), c.fist);
    ASSERT_TRUE(waitProgress(QStringLiteral("手掌参数完成，等待重复握拳采集…")));
    worker->notifyTake(QStringLiteral("repeated_fist"), c.repeated);
    ASSERT_TRUE(waitFinished());
    ASSERT_EQ(finished->count(), 1);
    if (finished->at(0).at(0).toBool()) {
        EXPECT_EQ(message(), QStringLiteral("标定完成，参数已更新"));
        EXPECT_TRUE(finished->at(0).at(2).toBool());
        QString text;
        ASSERT_TRUE(zeq::loadCalibrationArchive(profile, &text, nullptr));
        EXPECT_TRUE(readAll(profile).startsWith("ZQP1"));
        zq_ik_context* ik = zq_ik_create(text.toUtf8().constData(), 1);
        EXPECT_NE(ik, nullptr);
        zq_ik_destroy(ik);
    } else {
        EXPECT_TRUE(message().startsWith(QStringLiteral("四指标定失败：")) ||
                    message().startsWith(QStringLiteral("拇指标定失败：")))
            << message().toStdString();
        EXPECT_FALSE(QFile::exists(profile));
    }
    EXPECT_TRUE(waitProgress(QStringLiteral("正在计算四指长度…")));
}

// Stage 3 and Stage 4 failing side by side: the report is Stage 3's, with
// the text Stage 3 itself left on its thread.
TEST_F(SolveWorker, FingersFailureWinsWithItsOwnText) {
    const CaptureSet& c = captures();
    // Stage 4 on a capture that does not load fails with a load text.
    invokeRun(c.open, c.fist, c.repeated, c.garbage);
    ASSERT_TRUE(waitFinished());
    ASSERT_EQ(finished->count(), 1);
    EXPECT_FALSE(finished->at(0).at(0).toBool());

    // What the library says about the thumb stage alone.
    zq_calib_ctx* ctx = zq_calib_create("right", zq_calib_default_seed_toml("right"),
                                        zq_calib_default_axis_map_json(), "");
    ASSERT_NE(ctx, nullptr);
    const QByteArray open = zeq::nativePathBytes(c.open), fist = zeq::nativePathBytes(c.fist),
                     repeated = zeq::nativePathBytes(c.repeated), garbage = zeq::nativePathBytes(c.garbage);
    ASSERT_EQ(zq_calib_feed_stage12(ctx, open.constData(), fist.constData(), 0, 0), 0);
    ASSERT_EQ(zq_calib_feed_coil_rot(ctx, repeated.constData(), 0), 0);
    ASSERT_NE(zq_calib_feed_stage4(ctx, garbage.constData(), 0), 0);
    const QString thumbText = QString::fromUtf8(zq_calib_last_error(ctx));
    zq_calib_destroy(ctx);
    ASSERT_FALSE(thumbText.isEmpty());

    const QString fingersPrefix = QStringLiteral("四指标定失败：");
    if (message().startsWith(fingersPrefix)) {
        // Stage 3's own text, never the one Stage 4 left on its thread.
        EXPECT_GT(message().size(), fingersPrefix.size());
        EXPECT_NE(message().mid(fingersPrefix.size()), thumbText);
    } else {
        EXPECT_EQ(message(), QStringLiteral("拇指标定失败：%1").arg(thumbText));
    }
}

// A full solve from files, then pinch runs on its profile: the user's
// heading trim survives a pinch run, and a profile without one gives 0.
TEST_F(SolveWorker, PinchRunCarriesTheHeadingTrimOver) {
    const CaptureSet& c = captures();
    invokeRun(c.open, c.fist, c.repeated, c.thumb);
    ASSERT_TRUE(waitFinished());
    ASSERT_TRUE(finished->at(0).at(0).toBool()) << message().toStdString();
    EXPECT_EQ(message(), QStringLiteral("标定完成，参数已更新"));
    QString base;
    ASSERT_TRUE(zeq::loadCalibrationArchive(profile, &base, nullptr));

    for (const double trim : {3.5, -1.0}) {
        SCOPED_TRACE(trim);
        QString text = base;
        if (trim >= 0) {
            ASSERT_TRUE(zeq::setHeadingTrimInToml(&text, nullptr, trim));
        }
        ASSERT_TRUE(zeq::saveCalibrationArchive(profile, text, nullptr));
        finished->clear();
        invokeRunPinch(profile, c.shortPinch);
        ASSERT_TRUE(waitFinished());
        ASSERT_EQ(finished->count(), 1);
        ASSERT_TRUE(finished->at(0).at(0).toBool()) << message().toStdString();
        EXPECT_EQ(message(), QStringLiteral("对指标定完成，参数已更新"));
        QString after;
        double carried = -99;
        ASSERT_TRUE(zeq::loadCalibrationArchive(profile, &after, nullptr));
        ASSERT_TRUE(zeq::readHeadingTrimFromToml(after, &carried, nullptr));
        EXPECT_EQ(carried, trim >= 0 ? trim : 0.0);
    }
    EXPECT_FALSE(QFile::exists(profile + QStringLiteral(".tmp")));
}

// `run` with every pinch capture goes on to the pinch stage; with one of
// them missing the stage is skipped and the base result stands.
struct PinchSetCase {
    const char* name;
    int pinchesGiven;
    const char* message;
    bool pinchStageRan;
};

// Test names in the listing stay the same from run to run.
void PrintTo(const PinchSetCase& c, std::ostream* os) { *os << c.name; }

class SolveWorkerPinchSet : public SolveWorker, public ::testing::WithParamInterface<PinchSetCase> {};

TEST_P(SolveWorkerPinchSet, RunEndsAsThePinchFilesAllow) {
    const PinchSetCase& k = GetParam();
    const CaptureSet& c = captures();
    QString pinch[4];
    for (int i = 0; i < k.pinchesGiven; ++i) pinch[i] = c.shortPinch[i];
    invokeRun(c.open, c.fist, c.repeated, c.thumb, pinch);
    ASSERT_TRUE(waitFinished());
    ASSERT_EQ(finished->count(), 1);
    EXPECT_TRUE(finished->at(0).at(0).toBool()) << message().toStdString();
    EXPECT_EQ(message(), QString::fromUtf8(k.message));
    EXPECT_TRUE(finished->at(0).at(2).toBool());
    bool pinchStage = false;
    for (const auto& args : *progress) {
        pinchStage = pinchStage || args.at(0).toString() == QStringLiteral("正在计算对指微调…");
    }
    EXPECT_EQ(pinchStage, k.pinchStageRan);
    QString text;
    ASSERT_TRUE(zeq::loadCalibrationArchive(profile, &text, nullptr));
    zq_ik_context* ik = zq_ik_create(text.toUtf8().constData(), 1);
    EXPECT_NE(ik, nullptr);
    zq_ik_destroy(ik);
}

INSTANTIATE_TEST_SUITE_P(
    Pinches, SolveWorkerPinchSet,
    ::testing::Values(PinchSetCase{"all_four", 4, "对指标定完成，参数已更新", true},
                      PinchSetCase{"little_missing", 3, "标定完成，参数已更新", false}),
    [](const ::testing::TestParamInfo<PinchSetCase>& info) { return std::string(info.param.name); });

// A cancel that lands while a stage is solving ends the run in that stage,
// with the cancellation, without a result and with the profile as it was;
// no later stage begins. The time from the cancel to the end is printed.
TEST_F(SolveWorker, CancelDuringEachStageEndsTheRunWithoutAResult) {
    const CaptureSet& c = captures();
    const QByteArray before("earlier profile bytes");
    const struct {
        const char* name;
        QString line;  // the stage's progress line
        // Runs for far longer than the wait before the cancel, so the cancel
        // surely lands inside it; the pinch stage on these takes may be
        // through by then.
        bool outlastsTheWait;
    } cases[] = {
        {"fingers and thumb", QStringLiteral("正在计算手指长度与拇指…"), true},
        {"pinch", QStringLiteral("正在计算对指微调…"), false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_TRUE(writeAll(profile, before));
        finished->clear();
        progress->clear();
        invokeRun(c.open, c.fist, c.repeated, c.thumb, c.pinch);
        ASSERT_TRUE(waitProgress(k.line));
        // Some way into the stage's solving.
        EXPECT_FALSE(waitFinished(300));
        QElapsedTimer sinceCancel;
        sinceCancel.start();
        worker->requestCancel();
        ASSERT_TRUE(waitFinished());
        std::printf("  %s: the run ended %lld ms after the cancel\n", k.name,
                    static_cast<long long>(sinceCancel.elapsed()));
        expectFailed(QStringLiteral("已取消"));
        EXPECT_EQ(readAll(profile), before);
        if (k.outlastsTheWait) EXPECT_EQ(progress->last().at(0).toString(), k.line);
    }
}

}  // namespace
