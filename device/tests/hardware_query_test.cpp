// The hardware query of a hand worker against simulated gloves on
// pseudo-terminals: the record it fills, the stream paused around it and
// resumed after, a glove that never answers, and the refusals; the record's
// derived views and its queued-signal registration.

#include "live_worker_fixture.h"

#include <zeq/hand_worker.h>
#include <zeq/hardware_device_info.h>
#include <zeq/worker_call.h>

#include <glovesim/simulated_hand.h>

#include <QMetaType>
#include <QVariant>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>

namespace hardware_query_test {
namespace {

using zeq::HandWorker;
using zeq::HardwareDeviceInfo;

constexpr int kStartMs = devtest::kLiveStartMs;
constexpr std::uint16_t kDeviceInfoCommand = 0x0001;

class HardwareQuery : public devtest::LiveWorker {
protected:
    void SetUp() override {
        LiveWorker::SetUp();
        zeq::registerHardwareDeviceInfoType();
    }

    // A right glove with the simulator's motion; `shape` may change what its
    // main board reports.
    void makeGlove(const std::function<void(glovesim::SimDeviceInfo&)>& shape = {}) {
        constexpr std::uint32_t kSeed = 31;
        glove_ = LiveWorker::makeGlove(1, kSeed, [&](glovesim::SimGloveParams& p) {
            if (shape) shape(p.device);
            device_ = p.device;
        });
    }

    // The worker in its own thread, logging in that thread; `onStatus` also
    // runs there, on every status line.
    void startWorker(std::function<void(const QString&)> onStatus = {}) {
        LiveWorker::startWorker(QString::fromStdString(glove_->portPath()), zeq::RightHand, std::move(onStatus));
    }

    void startStreaming() { LiveWorker::startStreaming(*glove_); }

    // Runs the query in the hand thread; the status lines it emitted come
    // back in `lines`.
    bool query(HardwareDeviceInfo* out, QString* error, QStringList* lines) {
        const int before = log_.snapshot().size();
        bool ok = false;
        EXPECT_TRUE(zeq::callInWorker(worker_, [&] { ok = worker_->queryHardwareInfo(out, error); }));
        *lines = log_.snapshot().mid(before);
        return ok;
    }

    // Frames keep coming after the query: the stream is on again.
    void expectStreamResumed() {
        const int frames = log_.frameCount();
        EXPECT_TRUE(
            devtest::pumpUntil([&] { return log_.frameCount() >= frames + 5; }, devtest::kHangMs))
            << "no frames after the query";
        EXPECT_TRUE(glove_->streaming());
    }

    bool ended() const { return log_.finishedCount() > 0; }

    glovesim::SimDeviceInfo device_;
    std::unique_ptr<glovesim::PtyGlove> glove_;
};

void expectRecordMatches(const HardwareDeviceInfo& r, const glovesim::SimDeviceInfo& d, const char* baseText) {
    EXPECT_EQ(r.mainSoftwareVersion, d.mainSoftwareVersion);
    EXPECT_EQ(r.mainHardwareVersion, d.mainHardwareVersion);
    EXPECT_STREQ(r.mainBaseBoardVersion, baseText);
    for (int n = 0; n < HardwareDeviceInfo::kNodeCount; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(r.nodeSoftwareVersion[n], d.nodeSoftwareVersion[n]);
        EXPECT_EQ(r.nodeHardwareVersion[n], d.nodeHardwareVersion[n]);
        EXPECT_EQ(r.nodeBaseBoardVersion[n], d.nodeBaseBoardVersion[n]);
        for (int w = 0; w < 3; ++w) EXPECT_EQ(r.nodeSerial[n][w], d.nodeSerial[n][w]);
        EXPECT_EQ(r.nodeFaultCode[n], d.nodeFaultCode[n]);
        EXPECT_EQ(r.nodeCalibrationFlags[n], d.nodeCalibFlags[n]);
    }
    for (int w = 0; w < 3; ++w) EXPECT_EQ(r.mainSerial[w], d.mainSerial[w]);
    EXPECT_EQ(r.mainFaultCode, d.mainFaultCode);
    EXPECT_EQ(r.mainCalibrationFlags, d.mainCalibFlag);
    EXPECT_EQ(r.reservedFlags, 0);
    EXPECT_EQ(r.hand, d.hand);
}

// Both payload layouts of the device information.
struct LayoutCase {
    const char* name;
    std::size_t payloadBytes;
    std::uint16_t baseBoardNumber;  // old layout
    const char* baseBoardText;      // new layout: sent; old: expected
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class HardwareQueryLayouts : public HardwareQuery, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(HardwareQueryLayouts, AStreamingGloveAnswersAndStreamsOn) {
    const LayoutCase& c = GetParam();
    makeGlove([&](glovesim::SimDeviceInfo& d) {
        d.payloadBytes = c.payloadBytes;
        d.baseBoardNumber = c.baseBoardNumber;
        if (c.payloadBytes >= 252) std::memcpy(d.baseBoardText.data(), c.baseBoardText, 4);
        d.mainSoftwareVersion = 0x00030201;
        d.mainHardwareVersion = 0x0402;
        for (int n = 0; n < glovesim::kSimNodes; ++n) {
            const auto k = static_cast<std::uint32_t>(n);
            d.nodeSoftwareVersion[n] = 0x0100 + k;
            d.nodeHardwareVersion[n] = 0x0200 + k;
            d.nodeBaseBoardVersion[n] = static_cast<std::uint16_t>(0x0300 + k);
            d.nodeFaultCode[n] = 0x10u << k;
        }
        d.mainFaultCode = 0x00050003;
    });
    startStreaming();
    const std::size_t requestsBefore = glove_->requestCount(kDeviceInfoCommand);

    HardwareDeviceInfo info;
    QString error = QStringLiteral("left over");
    QStringList lines;
    ASSERT_TRUE(query(&info, &error, &lines)) << lines.join('\n').toStdString();
    EXPECT_TRUE(error.isEmpty());
    EXPECT_EQ(lines.count(QStringLiteral("[R] 硬件信息查询开始")), 1);
    EXPECT_EQ(lines.count(QStringLiteral("[R] 硬件信息查询成功")), 1);
    EXPECT_FALSE(lines.join('\n').contains(QStringLiteral("重试"))) << lines.join('\n').toStdString();
    EXPECT_EQ(glove_->requestCount(kDeviceInfoCommand), requestsBefore + 1);
    expectRecordMatches(info, device_, c.baseBoardText);
    expectStreamResumed();
}

INSTANTIATE_TEST_SUITE_P(Layouts, HardwareQueryLayouts,
                         ::testing::Values(LayoutCase{"NewLayoutText", 252, 0, "B7x2"},
                                           LayoutCase{"OldLayoutZeroIsEmpty", 250, 0, ""},
                                           LayoutCase{"OldLayoutNumber", 251, 4321, "4321"}),
                         [](const ::testing::TestParamInfo<LayoutCase>& info) { return info.param.name; });

TEST_F(HardwareQuery, ASilentGloveFailsAfterThreeAttemptsAndStreamsOn) {
    makeGlove();
    startStreaming();
    glove_->injectFault(kDeviceInfoCommand, glovesim::Fault::Silence, 3);

    HardwareDeviceInfo info;
    info.mainSoftwareVersion = 77;  // the caller's record stays as passed
    QString error;
    QStringList lines;
    EXPECT_FALSE(query(&info, &error, &lines));
    EXPECT_EQ(error, QStringLiteral("设备无响应：版本查询超时"));
    EXPECT_EQ(info.mainSoftwareVersion, 77u);
    const QStringList expected = {
        QStringLiteral("[R] 硬件信息查询开始"),     QStringLiteral("[R] 版本查询无回复，重试 1/3"),
        QStringLiteral("[R] 版本查询无回复，重试 2/3"), QStringLiteral("[R] 版本查询无回复，重试 3/3"),
        QStringLiteral("[R] 硬件信息查询失败"),
    };
    QStringList queryLines;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(queryLines),
                 [](const QString& l) { return l.contains(QStringLiteral("查询")); });
    EXPECT_EQ(queryLines, expected) << lines.join('\n').toStdString();
    expectStreamResumed();
}

// A query while the worker holds its port open without streaming (here:
// from inside the start sequence, before the stream is switched on) leaves
// the glove paused; the start then goes on to stream.
TEST_F(HardwareQuery, AWorkerThatIsNotStreamingStaysSo) {
    makeGlove();
    std::atomic<bool> asked{false};
    bool ok = false;
    bool gloveStreamingAfter = true;
    bool streamOnSent = true;
    HardwareDeviceInfo info;
    QString error;
    startWorker([&](const QString& line) {
        if (asked.load() || !line.startsWith(QStringLiteral("步骤2"))) return;
        asked.store(true);
        ok = worker_->queryHardwareInfo(&info, &error);
        // The glove answers lines at its own pace: give a stray stream start
        // time to show.
        QThread::msleep(150);
        gloveStreamingAfter = glove_->streaming();
        const auto lines = glove_->atLines();
        streamOnSent = std::any_of(lines.begin(), lines.end(),
                                   [](const std::string& l) { return l.find("AT+STREAM_MODE=10000") == 0; });
    });
    ASSERT_TRUE(devtest::pumpUntil([&] { return log_.frameCount() >= 3 || ended(); }, kStartMs))
        << log_.snapshot().join('\n').toStdString();
    ASSERT_TRUE(asked.load());
    EXPECT_TRUE(ok) << error.toStdString();
    EXPECT_EQ(info.hand, 1);
    EXPECT_FALSE(gloveStreamingAfter);
    EXPECT_FALSE(streamOnSent);
    EXPECT_FALSE(ended());
}

TEST_F(HardwareQuery, RefusesWithoutARecordOrAnOpenPort) {
    // Both refusals come before any port work, so a worker that never
    // started shows them.
    HandWorker worker(zeq::LeftHand);
    QStringList lines;
    QObject::connect(&worker, &HandWorker::statusMessage, [&](const QString& s) { lines << s; });
    HardwareDeviceInfo info;
    struct Case {
        HardwareDeviceInfo* out;
        const char* error;
    };
    for (const Case& c : {Case{nullptr, "设备信息输出参数为空"}, Case{&info, "串口尚未打开"}}) {
        SCOPED_TRACE(c.error);
        QString error;
        EXPECT_FALSE(worker.queryHardwareInfo(c.out, &error));
        EXPECT_EQ(error, QString::fromUtf8(c.error));
        EXPECT_FALSE(worker.queryHardwareInfo(c.out, nullptr));
    }
    EXPECT_TRUE(lines.isEmpty()) << lines.join('\n').toStdString();
}

TEST(HardwareDeviceInfoRecord, DerivedViewsReadTheFields) {
    const HardwareDeviceInfo zero;
    for (int n = 0; n < HardwareDeviceInfo::kNodeCount; ++n) {
        EXPECT_FALSE(zero.nodePresent(n));
        EXPECT_FALSE(zero.nodeNeedsCalibrationReimport(n));
    }
    EXPECT_EQ(zero.hand, 0);
    EXPECT_STREQ(zero.mainBaseBoardVersion, "");

    HardwareDeviceInfo r;
    r.nodeSoftwareVersion[0] = 5;  // version only
    r.nodeSerial[1][2] = 9;        // serial only
    r.mainFaultCode = (1u << 16) | (1u << 18) | (1u << 21);
    r.nodeCalibrationFlags[0] = 1;  // bit 16 and a calibration: re-import
    r.nodeCalibrationFlags[3] = 1;  // calibration but no bit 19
    // Node 2 has bit 18 and no calibration; node 5 has bit 21 and none.
    EXPECT_TRUE(r.nodePresent(0));
    EXPECT_TRUE(r.nodePresent(1));
    EXPECT_FALSE(r.nodePresent(2));
    const bool reimport[] = {true, false, false, false, false, false};
    for (int n = 0; n < HardwareDeviceInfo::kNodeCount; ++n) {
        EXPECT_EQ(r.nodeNeedsCalibrationReimport(n), reimport[n]) << n;
    }
}

TEST(HardwareDeviceInfoRecord, TravelsThroughQueuedSignalsUnderItsFullName) {
    zeq::registerHardwareDeviceInfoType();
    const QMetaType byName = QMetaType::fromName("zeq::HardwareDeviceInfo");
    ASSERT_TRUE(byName.isValid());
    EXPECT_EQ(byName.id(), qMetaTypeId<HardwareDeviceInfo>());
    HardwareDeviceInfo r;
    r.nodeSerial[5][1] = 0xABCD;
    std::memcpy(r.mainBaseBoardVersion, "V1.0", 5);
    const QVariant carried = QVariant::fromValue(r);
    const auto back = carried.value<HardwareDeviceInfo>();
    EXPECT_EQ(back.nodeSerial[5][1], 0xABCDu);
    EXPECT_STREQ(back.mainBaseBoardVersion, "V1.0");
}

}  // namespace
}  // namespace hardware_query_test
