/*
 * Checks the calls that stop, pause and resume the glove's data stream, along with the AT command
 * and passthrough helpers beneath them. Most tests configure a simulated board, put a SimBoardIo
 * in front of it, make one call, and then look at the board's state, its recorded AT lines and the
 * log. Replies the board would not give by itself are scheduled as timed bytes. A separate port
 * that only counts calls covers the null and closed cases.
 */
#include <zeq/fw/boot_codec.h>
#include <zeq/fw/stream_control.h>

#include "sim_board_io.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QStringList>

#include <algorithm>

namespace zeq::fw {
namespace {

using testsupport::SimBoardIo;

// The defaults describe a glove that streams, answers the stop line and obeys it. Tests name only
// the fields that differ, as in config({.streaming = false}).
struct Glove {
    bool answersStopLine = true;
    bool streaming = true;
    bool alwaysStreaming = false;
};

glovesim::FirmwareBoardConfig config(Glove g) {
    glovesim::FirmwareBoardConfig c;
    c.answersStopLine = g.answersStopLine;
    c.streaming = g.streaming;
    c.alwaysStreaming = g.alwaysStreaming;
    return c;
}

// Matches a whole recorded line, which is held without its line end, so a mere prefix does not
// count.
bool sawLine(const glovesim::FirmwareBoard& board, const std::string& line) {
    const auto& lines = board.atLines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(ContainsOk, Markers) {
    EXPECT_TRUE(containsOk("\r\nOK\r\n"));
    EXPECT_TRUE(containsOk("junk OK\r\nmore"));
    // The marker is OK followed by both CR and LF; a bare LF is not enough.
    EXPECT_FALSE(containsOk("OK\n"));
    EXPECT_FALSE(containsOk("O K\r\n"));
}

TEST(SendAtCommand, OkSplitOverReadsIsRecognised) {
    // The board is set not to answer the stop line, so the only OK is the scheduled one. Its
    // halves arrive at 20 and 60 ms, and neither contains the full marker, so the reads have to be
    // joined before searching.
    glovesim::FirmwareBoard board(config({.answersStopLine = false, .streaming = false}));
    SimBoardIo io(board);
    io.schedule(20, "\r\nO");
    io.schedule(60, "K\r\n");
    EXPECT_TRUE(sendAtCommand(&io, "AT+PC_STREAM=NO\r\n", 450, false));
}

TEST(SendAtCommand, OkAfterLongSilenceIsMissed) {
    glovesim::FirmwareBoard board(config({.answersStopLine = false, .streaming = false}));
    SimBoardIo io(board);
    // Far beyond the reply gap yet inside the overall wait: only the gap ends
    // the wait before the OK, however late the loop gets to run.
    io.schedule(3000, "OK\r\n");
    QElapsedTimer t;
    t.start();
    EXPECT_FALSE(sendAtCommand(&io, "AT+PC_STREAM=NO\r\n", 6000, false));
    // Only a lower bound is checked, so a slow machine cannot fail the test; the missed OK already
    // shows that the wait ended before 3000 ms.
    EXPECT_GE(t.elapsed(), 120);
}

TEST(StopGloveStream, AnsweringGloveStopsAndTheLineIsQuiet) {
    glovesim::FirmwareBoard board(config({}));
    ASSERT_TRUE(board.streaming());
    SimBoardIo io(board);
    QStringList logs;
    stopGloveStream(&io, [&](const QString& l) { logs << l; });
    EXPECT_FALSE(board.streaming());
    EXPECT_TRUE(logs.isEmpty());
    EXPECT_EQ(board.commandCount(kCmdStreamMode), 4u);
    EXPECT_TRUE(sawLine(board, "AT+UART4=NO"));
    // Asking for the available bytes also collects any stream frame that is due, so zero means the
    // input was drained and the board has added nothing since.
    EXPECT_EQ(io.bytesAvailable(), 0);
}

TEST(StopGloveStream, OlderFirmwareThatFallsSilentNeedsNoHint) {
    // Silent to the stop line, but the stream ends: the first attempt ends on a
    // quiet line.
    glovesim::FirmwareBoard board(config({.answersStopLine = false}));
    SimBoardIo io(board);
    QStringList logs;
    stopGloveStream(&io, [&](const QString& l) { logs << l; });
    EXPECT_TRUE(logs.isEmpty());
    EXPECT_FALSE(board.streaming());
    EXPECT_EQ(std::count(board.atLines().begin(), board.atLines().end(), "AT+PC_STREAM=NO"), 1);
}

TEST(StopGloveStream, AlwaysStreamingGloveGetsThreeAttemptsAndOneHint) {
    glovesim::FirmwareBoard board(config({.alwaysStreaming = true}));
    SimBoardIo io(board);
    QStringList logs;
    QElapsedTimer t;
    t.start();
    stopGloveStream(&io, [&](const QString& l) { logs << l; });
    // Each of the three attempts has to listen for at least 900 ms before it gives up, 2700 ms in
    // all.
    EXPECT_GE(t.elapsed(), 3 * 900);
    EXPECT_EQ(logs, QStringList{QString::fromUtf8(kStopHintText)});
    EXPECT_EQ(std::count(board.atLines().begin(), board.atLines().end(), "AT+PC_STREAM=NO"), 3);
    // The rest of the sequence still goes out.
    EXPECT_TRUE(sawLine(board, "AT+SETNO"));
    EXPECT_TRUE(sawLine(board, "AT+STREAM_MODE=0"));
    EXPECT_EQ(board.commandCount(kCmdStreamMode), 4u);
}

TEST(ResumeGloveStream, LeavesPassthroughAndStreamsAgain) {
    // The board starts out silent, so streaming at the end can only be the work of the resume
    // call.
    glovesim::FirmwareBoard board(config({.streaming = false}));
    SimBoardIo io(board);
    ASSERT_TRUE(sendPassthroughSelect(&io, 2, 3));
    EXPECT_EQ(board.passthroughChannel(), 2);
    resumeGloveStream(&io);
    EXPECT_EQ(board.passthroughChannel(), 0);
    EXPECT_TRUE(board.streaming());
    EXPECT_TRUE(sawLine(board, "AT+PC_STREAM=YES"));
    EXPECT_TRUE(sawLine(board, "AT+STREAM_MODE=10000"));
}

TEST(PausePcStream, PausesAndDrains) {
    glovesim::FirmwareBoard board(config({}));
    SimBoardIo io(board);
    EXPECT_TRUE(pausePcStream(&io));
    EXPECT_FALSE(board.streaming());
    resumePcStream(&io);
    EXPECT_TRUE(board.streaming());
}

TEST(SendPassthroughSelect, WriteFailureOnSecondRepeatSkipsTheSettle) {
    glovesim::FirmwareBoard board(config({.streaming = false}));
    SimBoardIo io(board);
    int frames = 0;
    // Accepts the first frame and fails from the second on. Five repeats are requested, so a final
    // count of 2 shows that the sending stops at the first failure.
    io.onWrite = [&](const QByteArray&) { return ++frames < 2; };
    // The settle ends by draining the input: bytes waiting there show it was skipped.
    io.schedule(0, "unread");
    EXPECT_FALSE(sendPassthroughSelect(&io, 1, 5));
    EXPECT_EQ(frames, 2);
    EXPECT_EQ(io.readAll(), QByteArray("unread"));
}

// A port that is closed and counts every other call made on it.
class ClosedIo final : public SerialIo {
public:
    // Asking isOpen is not counted, since that is the one question a call may put to a closed
    // port.
    int calls = 0;
    bool isOpen() override { return false; }
    qint64 write(const char*, qint64) override { return touched<qint64>(-1); }
    bool waitForBytesWritten(int) override { return touched(false); }
    bool waitForReadyRead(int) override { return touched(false); }
    qint64 bytesAvailable() override { return touched<qint64>(0); }
    QByteArray readAll() override { return touched(QByteArray()); }
    bool clear(int) override { return touched(false); }
    bool flush() override { return touched(false); }
    QString errorString() override { return touched(QString()); }
    QString portName() override { return touched(QString()); }
    bool isPortPresent() override { return touched(false); }
    bool isDisconnected() override { return touched(true); }
    bool reopen(int) override { return touched(false); }
    bool isCancelled() override { return touched(false); }

private:
    // Counts the call and returns the value given, so each override can report failure in its own
    // return type.
    template <typename T>
    T touched(T value) {
        ++calls;
        return value;
    }
};

// Nothing waits, sleeps or polls on a port that is not there: every call
// asks whether it is open and goes no further.
TEST(StreamControl, NullOrClosedPortReturnsAtOnce) {
    ClosedIo closed;
    // The same calls run on a null port and on a closed one. Those that return a result must
    // report failure, and the final count of zero shows that the closed port was never asked to
    // wait, read or write.
    for (SerialIo* io : {static_cast<SerialIo*>(nullptr), static_cast<SerialIo*>(&closed)}) {
        EXPECT_FALSE(writeFrame(io, "x", 10));
        EXPECT_FALSE(sendAtCommand(io, "AT+SETNO\r\n", 300, true));
        EXPECT_FALSE(pausePcStream(io));
        EXPECT_FALSE(sendPassthroughSelect(io, 0, 5));
        resumePcStream(io);
        drainFor(io, 100);
        stopGloveStream(io, {});
        stopGloveStreamQuick(io);
        resumeGloveStream(io);
    }
    EXPECT_EQ(closed.calls, 0);
}

TEST(StopGloveStreamQuick, StopsAnAnsweringGlove) {
    glovesim::FirmwareBoard board(config({}));
    SimBoardIo io(board);
    stopGloveStreamQuick(&io);
    EXPECT_FALSE(board.streaming());
    // The stop leaves stream frames unread, so the line is drained here, and it must then fall
    // quiet.
    EXPECT_TRUE(drainUntilQuiet(io, 200, 50));
}

}  // namespace
}  // namespace zeq::fw
