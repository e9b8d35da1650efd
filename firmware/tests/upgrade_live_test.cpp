// Both upgrade services and the node calibration re-import on a real hand
// worker streaming from the simulated glove: the jobs take the worker's port,
// talk to the main board, its bootloader and the nodes behind its
// passthrough, and hand the port back streaming.

#include <zeq/fingertip_upgrade_service.h>
#include <zeq/fw/hand_session_runner.h>
#include <zeq/fw/node_calib_import.h>
#include <zeq/glove_upgrade_service.h>

#include "live_glove.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <memory>

namespace zeq::fw {
namespace upgrade_live_test {
namespace {

using qttestutil::pumpFor;
using qttestutil::pumpUntil;
using testsupport::kNewVersion;
using testsupport::LiveGlove;

// A generous bound for one upgrade run under the sanitizers.
constexpr int kRunMs = 50000;

// Reduces the log to its message texts, so tests can compare lines without their varying time
// stamps. The cut falls just after the first "] ": "[12:00:00.000] abc" becomes "abc". Callers
// rely on each line carrying that marker.
QStringList messages(const QString& log) {
    QStringList out;
    // Empty pieces are skipped, so an empty log yields an empty list instead of one blank entry.
    for (const QString& line : log.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const qsizetype at = line.indexOf(QStringLiteral("] "));
        out << line.mid(at + 2);
    }
    return out;
}

class GloveUpgradeLive : public LiveGlove {};

TEST_F(GloveUpgradeLive, UpgradesTheMainBoardAndTheWorkerStreamsAgain) {
    startStreaming();
    GloveUpgradeService service;
    service.setSessionHooks(hooks());
    QStringList statuses;
    // Collects the status texts in the order they were set; the checks below need the sequence,
    // which the final statusText() alone can't show.
    QObject::connect(&service, &GloveUpgradeService::statusTextChanged, &service,
                     [&] { statuses << service.statusText(); });
    QSignalSpy finished(&service, &GloveUpgradeService::upgradeFinished);

    // The last argument puts 1024 bytes in front of the application image. The same number comes
    // back in the log as the 0x400-byte prefix that the service detects and skips.
    ASSERT_TRUE(service.startUpgrade(RightHand, firmwareFile(QStringLiteral("glove.firmware"), 3008, 1024)));
    // Taken before the test pumps any events, so these five lines are the preamble logged by the
    // time startUpgrade() returns. The size is asserted first because the indexed reads below need
    // all five.
    const QStringList first = messages(service.logText());
    ASSERT_EQ(first.size(), 5);
    EXPECT_EQ(first[0], QStringLiteral("目标：右手 主控"));
    EXPECT_EQ(first[1], QStringLiteral("固件包：glove.firmware"));
    EXPECT_EQ(first[2], QStringLiteral("检测到固件前缀 0x400 字节，已从 APP 向量表处开始升级"));
    EXPECT_EQ(first[3], QStringLiteral("复用已打开串口，升级全程固定使用当前波特率"));
    EXPECT_TRUE(first[4].startsWith(QStringLiteral("本地计算的预期 CRC = 0x")));

    // Completion is delivered through this thread's event loop, so the test has to pump rather
    // than sleep. The log is attached to the failure text because it is the only trace of where a
    // run stuck.
    ASSERT_TRUE(pumpUntil([&] { return finished.count() == 1; }, kRunMs)) << service.logText().toStdString();
    EXPECT_TRUE(finished.at(0).at(0).toBool()) << service.logText().toStdString();
    EXPECT_EQ(service.statusText(), QStringLiteral("串口升级完成"));
    EXPECT_EQ(service.progress(), 100);
    EXPECT_EQ(service.versionText(), QString::number(kNewVersion));
    EXPECT_FALSE(service.isRunning());
    EXPECT_EQ(messages(service.logText()).last(), QStringLiteral("建议在主界面点击“停止”后重新“开始”，以重新加载设备参数"));
    EXPECT_TRUE(statuses.contains(QStringLiteral("正在擦除...")));
    // The last two entries are compared as a pair, which also pins that no further status change
    // follows the completion text.
    EXPECT_EQ(statuses.mid(statuses.size() - 2),
              (QStringList{QStringLiteral("正在完成升级"), QStringLiteral("串口升级完成")}));
    EXPECT_TRUE(framesFlow());

    // The rebooted board answers a query with its new version.
    ASSERT_TRUE(service.queryVersion(RightHand));
    // Checked before pumping, while the query is still open. The same text then serves as the
    // pending marker: the wait below ends as soon as the status becomes anything else.
    EXPECT_EQ(service.statusText(), QStringLiteral("正在查询版本号..."));
    ASSERT_TRUE(pumpUntil([&] { return service.statusText() != QStringLiteral("正在查询版本号..."); }, 20000));
    EXPECT_EQ(service.statusText(), QStringLiteral("查询版本号成功"));
    EXPECT_EQ(service.versionText(), QString::number(kNewVersion));
    EXPECT_TRUE(framesFlow());
}

TEST_F(GloveUpgradeLive, StopDuringTheEraseCancelsTheRun) {
    startStreaming();
    GloveUpgradeService service;
    service.setSessionHooks(hooks());
    QSignalSpy finished(&service, &GloveUpgradeService::upgradeFinished);
    // The stop is triggered from the log itself, so it lands at the erase step however fast the
    // run gets there. stopUpgrade() writes its own log line and so re-enters this handler; the
    // second condition ends that recursion.
    QObject::connect(&service, &GloveUpgradeService::logTextChanged, &service, [&] {
        if (service.logText().contains(QStringLiteral("Preparing 240K")) &&
            !service.logText().contains(QStringLiteral("用户请求停止升级")))
            service.stopUpgrade();
    });
    ASSERT_TRUE(service.startUpgrade(RightHand, firmwareFile(QStringLiteral("glove.firmware"))));
    ASSERT_TRUE(pumpUntil([&] { return finished.count() == 1; }, kRunMs)) << service.logText().toStdString();
    EXPECT_FALSE(finished.at(0).at(0).toBool());
    const QStringList log = messages(service.logText());
    const qsizetype stop = log.indexOf(QStringLiteral("用户请求停止升级"));
    // indexOf() gives -1 for a missing line. Without this assertion the order check below would
    // pass against -1 even if the stop had never been logged.
    ASSERT_GE(stop, 0);
    EXPECT_GT(log.indexOf(QStringLiteral("Serial upgrade cancelled")), stop);
    EXPECT_EQ(service.statusText(), QStringLiteral("串口升级已取消"));
    EXPECT_FALSE(service.isRunning());
}

TEST_F(GloveUpgradeLive, ServiceDestroyedMidRunEmitsNothingAndTheGloveStreamsAgain) {
    startStreaming();
    // Held by a raw pointer because the handler below has the service delete itself through
    // deleteLater() in the middle of its run.
    auto* service = new GloveUpgradeService;
    service->setSessionHooks(hooks());
    int emitted = 0;
    QObject counter;
    // The braced list deduces one pointer type for its elements, so a signal with a different
    // signature can't join it and would need its own connect().
    for (auto changed : {&GloveUpgradeService::runningChanged, &GloveUpgradeService::statusTextChanged,
                        &GloveUpgradeService::logTextChanged, &GloveUpgradeService::progressChanged}) {
        QObject::connect(service, changed, &counter, [&] { ++emitted; });
    }
    bool destroyed = false;
    // The flag is tested first, so the service is not read again once its deletion has been
    // requested. deleteLater() is needed because this handler runs inside one of the service's own
    // signals; a direct delete would destroy the sender during its emission.
    QObject::connect(service, &GloveUpgradeService::logTextChanged, &counter, [&] {
        if (!destroyed && service->logText().contains(QStringLiteral("Stop F4A0 data stream"))) {
            destroyed = true;
            service->deleteLater();
        }
    });
    ASSERT_TRUE(service->startUpgrade(RightHand, firmwareFile(QStringLiteral("glove.firmware"))));
    ASSERT_TRUE(pumpUntil([&] { return destroyed; }, kRunMs));
    // The flag only says that deletion was requested. This short pump gives the deferred deletion
    // time to happen, and signals sent up to that point are not held against the service.
    pumpFor(10);
    const int before = emitted;
    // The job stops at the engine's next cancel check and resumes the stream.
    EXPECT_TRUE(framesFlow(5, kRunMs));
    // A callback still queued for the destroyed service would get its turn here and push the
    // counter past the sampled value.
    pumpFor(200);
    EXPECT_EQ(emitted, before);
    // Streaming alone does not tell where the run ended, so the simulated board is asked directly
    // that it was not left in its bootloader.
    glove_->withBoard([](glovesim::FirmwareBoard& board) { EXPECT_FALSE(board.inBootloader()); });
}

TEST_F(GloveUpgradeLive, QueryWithoutReplyTimesOut) {
    startStreaming();
    GloveUpgradeService service;
    service.setSessionHooks(hooks());
    // Injected after streaming is up, so the start of the stream is not disturbed, and before the
    // query that has to go unanswered.
    glove_->injectFault(1, glovesim::Fault::Silence, 1000);
    ASSERT_TRUE(service.queryVersion(RightHand));
    // The 20 s here only bound the test. The timeout being tested is the one the service reports
    // itself, with its own status text.
    ASSERT_TRUE(pumpUntil([&] { return service.statusText() != QStringLiteral("正在查询版本号..."); }, 20000));
    EXPECT_EQ(service.statusText(), QStringLiteral("查询版本号超时"));
    EXPECT_TRUE(service.versionText().isEmpty());
    EXPECT_TRUE(framesFlow());
}

class FingertipUpgradeLive : public LiveGlove {
protected:
    // The name must stay free of the main-board mark, since the fingertip service refuses names
    // containing 4A0 before it starts a job.
    QString nodeFile() { return firmwareFile(QStringLiteral("finger_f460.firmware"), 1040); }

    // Copies the list inside withBoard(), so the comparison works on a snapshot and not on the
    // simulated board while the worker is talking to it.
    std::vector<int> selects() {
        std::vector<int> out;
        glove_->withBoard([&](glovesim::FirmwareBoard& board) { out = board.passthroughSelects(); });
        return out;
    }
};

TEST_F(FingertipUpgradeLive, QueriesAndUpgradesOneNode) {
    // Only node 2 is present. The braces list target indexes, the same numbers that
    // queryVersion(), startUpgrade() and targetStates() take.
    startStreaming({2});
    FingertipUpgradeService service;
    service.setSessionHooks(hooks());

    ASSERT_TRUE(service.queryVersion(RightHand, 2));
    EXPECT_EQ(service.statusText(), QStringLiteral("正在查询 中指 版本..."));
    ASSERT_TRUE(pumpUntil([&] { return service.statusText() != QStringLiteral("正在查询 中指 版本..."); }, 20000));
    EXPECT_EQ(service.statusText(), QStringLiteral("版本获取成功"));
    EXPECT_EQ(service.versionText(), QStringLiteral("460"));
    EXPECT_EQ(service.targetStates().at(2).state, FingertipUpgradeService::Online);
    // The full order of passthrough selects for one query. Target 2 is reached through mode 12,
    // and the runs of 0 on both sides show that the passthrough is left again, so the main board
    // is not stuck on a node when streaming resumes.
    EXPECT_EQ(selects(), (std::vector<int>{0, 0, 0, 0, 0, 12, 12, 12, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(framesFlow());

    QSignalSpy finished(&service, &FingertipUpgradeService::upgradeFinished);
    ASSERT_TRUE(service.startUpgrade(RightHand, nodeFile(), 2));
    ASSERT_TRUE(pumpUntil([&] { return finished.count() == 1; }, kRunMs)) << service.logText().toStdString();
    EXPECT_TRUE(finished.at(0).at(0).toBool()) << service.logText().toStdString();
    // The second signal argument carries the version read from the node, as decimal text; the stop
    // test below expects it empty when the run fails.
    EXPECT_EQ(finished.at(0).at(1).toString(), QString::number(kNewVersion));
    EXPECT_EQ(service.statusText(), QStringLiteral("指尖升级完成"));
    EXPECT_EQ(service.progress(), 100);
    EXPECT_EQ(service.targetStates().at(2).state, FingertipUpgradeService::Succeeded);
    EXPECT_EQ(service.targetStates().at(2).version, QString::number(kNewVersion));
    // A single-node run touches only its own row, so target 0 is still Pending although the node
    // was never probed.
    EXPECT_EQ(service.targetStates().at(0).state, FingertipUpgradeService::Pending);
    const QStringList log = messages(service.logText());
    EXPECT_TRUE(log.contains(QStringLiteral("目标：中指，4A0 透传模式：12")));
    EXPECT_TRUE(log.contains(QStringLiteral("数据流已停止（800ms 无数据确认）")));
    EXPECT_TRUE(framesFlow());

    // A query after the upgrade reads the new version and marks the row online.
    ASSERT_TRUE(service.queryVersion(RightHand, 2));
    // This wait works only because queryVersion() sets the querying text before it returns.
    // Otherwise the completion text of the upgrade would end it at once.
    ASSERT_TRUE(pumpUntil([&] { return service.statusText() != QStringLiteral("正在查询 中指 版本..."); }, 20000));
    EXPECT_EQ(service.statusText(), QStringLiteral("版本获取成功"));
    EXPECT_EQ(service.targetStates().at(2).state, FingertipUpgradeService::Online);
    EXPECT_EQ(service.targetStates().at(2).version, QString::number(kNewVersion));
}

TEST_F(FingertipUpgradeLive, UpgradesEveryOnlineNodeInTurn) {
    startStreaming({1, 5});
    FingertipUpgradeService service;
    service.setSessionHooks(hooks());
    QStringList statuses;
    QObject::connect(&service, &FingertipUpgradeService::statusTextChanged, &service,
                     [&] { statuses << service.statusText(); });
    QSignalSpy all(&service, &FingertipUpgradeService::allFinished);
    QSignalSpy single(&service, &FingertipUpgradeService::upgradeFinished);

    ASSERT_TRUE(service.startUpgradeAll(RightHand, nodeFile()));
    EXPECT_EQ(service.statusText(), QStringLiteral("全部升级：正在停止数据流..."));
    // Two nodes are upgraded one after the other in a single job, so the bound is doubled.
    ASSERT_TRUE(pumpUntil([&] { return all.count() == 1; }, 2 * kRunMs)) << service.logText().toStdString();
    EXPECT_TRUE(all.at(0).at(0).toBool()) << service.logText().toStdString();
    EXPECT_EQ(all.at(0).at(1).toString(), QStringLiteral("全部升级完成：成功 2/2"));
    // A run over all nodes reports once through allFinished; the per-node success must not leak
    // out as upgradeFinished.
    EXPECT_EQ(single.count(), 0);
    // The counter in the text is the position among the online nodes, not the target index:
    // targets 1 and 5 appear as 1/2 and 2/2.
    const qsizetype index = statuses.indexOf(QStringLiteral("全部升级：正在升级 食指（1/2）"));
    // Asserted before the order check, which would otherwise accept a missing first status because
    // its index is -1.
    ASSERT_GE(index, 0);
    EXPECT_GT(statuses.indexOf(QStringLiteral("全部升级：正在升级 小臂（2/2）")), index);
    EXPECT_EQ(service.statusText(), QStringLiteral("全部升级完成：成功 2/2"));
    EXPECT_EQ(service.progress(), 100);
    // With several nodes there is no single version to show, so the versions are found only in the
    // rows.
    EXPECT_TRUE(service.versionText().isEmpty());
    const auto rows = service.targetStates();
    // Walks all six targets: the two present nodes must succeed with the new version, the four
    // absent ones end Offline with no version.
    for (int t = 0; t < 6; ++t) {
        const bool online = t == 1 || t == 5;
        EXPECT_EQ(rows[t].state, online ? FingertipUpgradeService::Succeeded : FingertipUpgradeService::Offline) << t;
        EXPECT_EQ(rows[t].version, online ? QString::number(kNewVersion) : QString()) << t;
    }
    EXPECT_TRUE(messages(service.logText()).contains(QStringLiteral("食指 最终版本：%1").arg(kNewVersion)));
    EXPECT_TRUE(framesFlow());
}

TEST_F(FingertipUpgradeLive, NoOnlineNodeEndsTheRunWithAllRowsOffline) {
    startStreaming();
    FingertipUpgradeService service;
    service.setSessionHooks(hooks());
    QSignalSpy all(&service, &FingertipUpgradeService::allFinished);
    ASSERT_TRUE(service.startUpgradeAll(RightHand, nodeFile()));
    ASSERT_TRUE(pumpUntil([&] { return all.count() == 1; }, kRunMs)) << service.logText().toStdString();
    // Finding nobody to upgrade counts as a failed run, with progress left at 0 and a summary that
    // differs from the cancel text.
    EXPECT_FALSE(all.at(0).at(0).toBool());
    EXPECT_EQ(all.at(0).at(1).toString(), QStringLiteral("全部升级：无在线指尖模块"));
    EXPECT_EQ(service.progress(), 0);
    for (const auto& row : service.targetStates()) EXPECT_EQ(row.state, FingertipUpgradeService::Offline);
    EXPECT_TRUE(framesFlow());
}

TEST_F(FingertipUpgradeLive, StopDuringTheProbeLeavesTheRestPending) {
    startStreaming({3});
    FingertipUpgradeService service;
    service.setSessionHooks(hooks());
    QSignalSpy all(&service, &FingertipUpgradeService::allFinished);
    // Target 0 is absent, so its skip message marks a point where the probe loop has begun but
    // node 3 has not been reached. The second condition keeps the stop's own log line from calling
    // stopUpgrade() again.
    QObject::connect(&service, &FingertipUpgradeService::logTextChanged, &service, [&] {
        if (service.logText().contains(QStringLiteral("大拇指 离线，跳过")) &&
            !service.logText().contains(QStringLiteral("用户请求停止升级")))
            service.stopUpgrade();
    });
    ASSERT_TRUE(service.startUpgradeAll(RightHand, nodeFile()));
    ASSERT_TRUE(pumpUntil([&] { return all.count() == 1; }, kRunMs)) << service.logText().toStdString();
    EXPECT_FALSE(all.at(0).at(0).toBool());
    EXPECT_EQ(all.at(0).at(1).toString(), QStringLiteral("全部升级已取消"));
    const auto rows = service.targetStates();
    EXPECT_EQ(rows[0].state, FingertipUpgradeService::Offline);
    // The probe in flight when the stop came may finish; nothing after it runs.
    for (int t = 2; t < 6; ++t) EXPECT_EQ(rows[t].state, FingertipUpgradeService::Pending) << t;
    EXPECT_FALSE(messages(service.logText()).contains(QStringLiteral("全部升级：读回版本确认...")));
    // Target 3 sits at select 13, just as target 2 uses 12. Its erase count proves that the one
    // present node kept its firmware.
    glove_->withBoard([](glovesim::FirmwareBoard& board) { EXPECT_EQ(board.node(13)->eraseCount(), 0); });
    EXPECT_TRUE(framesFlow());
}

TEST_F(FingertipUpgradeLive, StopWhileTheStreamStopsFailsTheNode) {
    startStreaming({2});
    FingertipUpgradeService service;
    service.setSessionHooks(hooks());
    QSignalSpy finished(&service, &FingertipUpgradeService::upgradeFinished);
    ASSERT_TRUE(service.startUpgrade(RightHand, nodeFile(), 2));
    // Called with no pumping in between, so the stop request is in place before any result of the
    // job can be delivered to this thread.
    service.stopUpgrade();
    EXPECT_EQ(service.statusText(), QStringLiteral("正在取消升级..."));
    ASSERT_TRUE(pumpUntil([&] { return finished.count() == 1; }, kRunMs)) << service.logText().toStdString();
    EXPECT_FALSE(finished.at(0).at(0).toBool());
    EXPECT_TRUE(finished.at(0).at(1).toString().isEmpty());
    // A stop during this phase is reported as a stream that did not stop, not with the general
    // cancel text, and the row becomes Failed instead of returning to Pending.
    EXPECT_EQ(service.statusText(), QStringLiteral("数据流未停止，已取消升级，请检查连接或固件状态"));
    EXPECT_EQ(service.targetStates().at(2).state, FingertipUpgradeService::Failed);
    EXPECT_TRUE(framesFlow());
}

class ReimportLive : public LiveGlove {};

// What the main window does: the re-import as a worker job that resumes the
// stream afterwards.
TEST_F(ReimportLive, MainBoardImportsTheRecordsAndIsRebooted) {
    startStreaming();
    QObject context;
    HandSessionRunner runner(&context);
    runner.setHooks(hooks());
    // The job writes this from the worker side. Capturing the shared pointer by value keeps the
    // result alive even if an assertion makes the test return early; it is read only after the
    // completion has arrived.
    auto result = std::make_shared<NodeCalibImportResult>();
    bool done = false;
    bool outcome = false;
    // 0x05 is binary 101 and selects records 0 and 2, which is why the message below speaks of 2
    // imported records.
    ASSERT_TRUE(runner.start(RightHand, true, [result](SerialIo& io) { *result = reimportNodeCalibration(io, 0x05); },
                             [&](bool ok, const QString&) {
                                 // The outcome is stored before done, because done is what
                                 // releases the wait below.
                                 outcome = ok;
                                 done = true;
                             },
                             nullptr));
    ASSERT_TRUE(pumpUntil([&] { return done; }, kRunMs));
    EXPECT_TRUE(outcome);
    EXPECT_TRUE(result->ok);
    EXPECT_EQ(result->importedMask, 0x05);
    EXPECT_EQ(result->message, QStringLiteral("参数导入成功，已发送软重启，共导入2条"));
    // Exact counts, so a repeated reboot or import request fails the test even if the result looks
    // right.
    EXPECT_EQ(glove_->requestCount(kCmdSoftReboot), 1u);
    EXPECT_EQ(glove_->requestCount(kCmdNodeCalibReimport), 1u);
    EXPECT_TRUE(framesFlow());
}

}  // namespace
}  // namespace upgrade_live_test
}  // namespace zeq::fw
