/*
 * Runs NodeLink against a simulated main board with a second simulated board attached on
 * passthrough channel 12, and checks what reaches the board, what comes back and what is logged.
 * Each link writes through a SimBoardIo, which hands the bytes straight to the board and queues
 * its answers for reading. A target has to be selected before a node's version can be read, and
 * stopping the stream drops that selection again. Cancellation can come from the flag given to a
 * call or from the port's own stop flag.
 */
#include <zeq/fw/node_link.h>

#include <zeq/fw/boot_codec.h>

#include "sim_board_io.h"

#include <glovesim/firmware_board.h>

#include <gtest/gtest.h>

#include <QStringList>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>

namespace zeq::fw {
namespace {

using testsupport::SimBoardIo;

constexpr std::uint32_t kNodeVersion = 4607;

glovesim::FirmwareBoardConfig quietNode() {
    glovesim::FirmwareBoardConfig c;
    c.appVersion = kNodeVersion;
    // The node sends no frames of its own, so what comes back through the passthrough is an answer
    // to a request.
    c.streaming = false;
    return c;
}

// A main board streaming at 120 Hz with a node on the middle finger's channel.
class NodeLinkTest : public ::testing::Test {
protected:
    NodeLinkTest() : board(glovesim::FirmwareBoardConfig{}), io(board, &workerStop) {
        board.attachNode(12, std::make_unique<glovesim::FirmwareBoard>(quietNode()));
    }

    // The returned link keeps a pointer to io and a callback into this fixture, so it must not
    // outlive the test.
    NodeLink link() {
        return NodeLink(&io, [this](const QString& line) { logs << line; });
    }

    // Puts the version in the first four info bytes, low byte first: 4607 is 0x11FF, so they are
    // FF 11 00 00. For a damaged reply the last byte is inverted, which is certain to change it.
    QByteArray nodeReply(bool goodCrc) const {
        glovesim::FirmwareBytes info(252, 0);
        for (int i = 0; i < 4; ++i) info[std::size_t(i)] = std::uint8_t(kNodeVersion >> (8 * i));
        auto frame = glovesim::FirmwareBoard::reply(255, info);
        if (!goodCrc) frame.back() ^= 0xFF;
        return QByteArray(reinterpret_cast<const char*>(frame.data()), qsizetype(frame.size()));
    }

    // Declaration order matters: io takes the address of workerStop and a reference to board, so
    // both have to be constructed before it and destroyed after it.
    std::atomic<bool> workerStop{false};
    glovesim::FirmwareBoard board;
    SimBoardIo io;
    QStringList logs;
};

TEST(NodePassthroughMode, NodesMapToTenToFifteenAndAnythingElseToZero) {
    // Each pair is a node index and its expected mode, which is 10 plus the index for 0 to 5. The
    // values 6 and -1 sit just outside that range.
    const int cases[][2] = {{0, 10}, {2, 12}, {5, 15}, {6, 0}, {-1, 0}, {7, 0}, {1000, 0}};
    for (const auto& c : cases) EXPECT_EQ(nodePassthroughMode(c[0]), c[1]) << c[0];
    EXPECT_EQ(nodeTargetName(5), QStringLiteral("小臂"));
    EXPECT_EQ(nodeTargetName(6), QStringLiteral("未知"));
}

TEST_F(NodeLinkTest, SelectingLeavesPassthroughFiveTimesThenEntersThreeTimes) {
    NodeLink l = link();
    EXPECT_FALSE(l.selectTarget(7));
    EXPECT_EQ(io.writes(), 0);
    EXPECT_TRUE(logs.isEmpty());

    ASSERT_TRUE(l.selectTarget(2));
    // Node 2 maps to mode 12. The whole sequence is compared, so a change to either repeat count
    // or to the order fails here.
    EXPECT_EQ(board.passthroughSelects(), (std::vector<int>{0, 0, 0, 0, 0, 12, 12, 12}));
    EXPECT_EQ(l.currentTarget, 2);
    EXPECT_EQ(logs, QStringList{QStringLiteral("切换透传目标：中指（模式 12）")});
}

TEST_F(NodeLinkTest, SelectOnAClosedPortSaysItCouldNotLeave) {
    io.setOpen(false);
    NodeLink l = link();
    // Target 0 is valid, so the refusal can only come from the closed port.
    EXPECT_FALSE(l.selectTarget(0));
    EXPECT_EQ(logs.last(), QStringLiteral("退出透传模式失败"));
    EXPECT_FALSE(l.exitPassthrough());
    EXPECT_FALSE(l.readNodeVersion(nullptr, 1, 10));
    EXPECT_FALSE(l.stopStreamUntilQuiet(nullptr));
}

TEST_F(NodeLinkTest, VersionComesThroughThePassthrough) {
    NodeLink l = link();
    ASSERT_TRUE(l.selectTarget(2));
    QString version = QStringLiteral("old");
    // Zero attempts still send one request.
    ASSERT_TRUE(l.readNodeVersion(&version, 0, 200));
    EXPECT_EQ(version, QString::number(kNodeVersion));
    EXPECT_EQ(board.node(12)->commandCount(1), 1u);

    // A zero window sends every request back to back and listens afterwards.
    ASSERT_TRUE(l.readNodeVersion(&version, 3, 0));
    // The count is cumulative: one request from the first read plus three from this one.
    EXPECT_EQ(board.node(12)->commandCount(1), 4u);
}

TEST_F(NodeLinkTest, SplitReplyIsFoundAndADamagedOneIgnored) {
    NodeLink l = link();
    ASSERT_TRUE(l.selectTarget(4));  // no node there: only the scheduled bytes answer
    const QByteArray good = nodeReply(true);
    // The damaged frame arrives whole at 20 ms, then the good one in two parts at 40 and 70 ms.
    // The reader has to get past the bad frame and keep the first 100 bytes until the rest
    // arrives, all inside the 300 ms window.
    io.schedule(20, nodeReply(false));
    io.schedule(40, good.left(100));
    io.schedule(70, good.mid(100));
    QString version;
    ASSERT_TRUE(l.readNodeVersion(&version, 1, 300));
    EXPECT_EQ(version, QString::number(kNodeVersion));

    // Nothing at all: the attempts and the grace window pass, empty result.
    version = QStringLiteral("stale");
    // A failed read must clear the caller's string, or an earlier version would pass for a fresh
    // one.
    EXPECT_FALSE(l.readNodeVersion(&version, 2, 20));
    EXPECT_TRUE(version.isEmpty());
}

TEST_F(NodeLinkTest, StreamStopIsConfirmedByASilentLine) {
    NodeLink l = link();
    ASSERT_TRUE(l.selectTarget(2));
    ASSERT_TRUE(l.stopStreamUntilQuiet(nullptr));
    // With the target back at -1 and the board on channel 0, a node must be selected again before
    // it can be reached.
    EXPECT_EQ(l.currentTarget, -1);
    EXPECT_EQ(board.passthroughChannel(), 0);
    EXPECT_FALSE(board.streaming());
    EXPECT_TRUE(logs.contains(QStringLiteral("正在停止 4A0 数据流（第 1 轮）...")));
    EXPECT_EQ(logs.last(), QStringLiteral("数据流已停止（800ms 无数据确认）"));
}

TEST_F(NodeLinkTest, BoardThatKeepsStreamingFailsAfterThreeAttempts) {
    glovesim::FirmwareBoardConfig c;
    c.alwaysStreaming = true;
    glovesim::FirmwareBoard streaming(c);
    // No cancel flag is passed, so this port never reports cancellation and the failure comes from
    // the attempts running out.
    SimBoardIo busy(streaming);
    NodeLink l(&busy, [this](const QString& line) { logs << line; });
    EXPECT_FALSE(l.stopStreamUntilQuiet(nullptr));
    EXPECT_EQ(logs.count(QStringLiteral("仍有数据上报，重试停止...")), 3);
    EXPECT_EQ(std::count(streaming.atLines().begin(), streaming.atLines().end(), std::string("AT+SETNO")), 3);
}

TEST_F(NodeLinkTest, CancellationEndsTheStopWhicheverSideAsks) {
    std::atomic<bool> cancel{true};
    NodeLink l = link();
    EXPECT_FALSE(l.stopStreamUntilQuiet(&cancel));
    EXPECT_EQ(io.writes(), 0);
    EXPECT_TRUE(logs.isEmpty());

    // A worker that is stopping fails every wait at once; that silence does
    // not count as a quiet line.
    workerStop = true;
    EXPECT_FALSE(l.stopStreamUntilQuiet(nullptr));
    EXPECT_FALSE(logs.contains(QStringLiteral("数据流已停止（800ms 无数据确认）")));
}

}  // namespace
}  // namespace zeq::fw
