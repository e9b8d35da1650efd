// The console stand-in for the main window: log and status lines as they
// come, and per hand each second the frames that arrived and the glove
// counter values that never became a frame.

#include "console_status_window.h"
#include "controller_test_support.h"

#include <zeq/hand_worker_shared.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <initializer_list>

namespace {

using namespace apptest;

// Fixture whose printer writes to a temporary file. The controller is declared after the
// environment and the fakes, so it is built after them and destroyed before them.
class ConsoleStatus : public ::testing::Test {
protected:
    // tmpfile() returns null on failure. The fatal assertion then skips the test body, but
    // TearDown still runs and so checks the pointer itself.
    void SetUp() override { ASSERT_NE(out_, nullptr); }
    void TearDown() override {
        if (out_) std::fclose(out_);
    }

    // Writes one snapshot per listed counter, so the list length is the number of frames and a
    // jump between values stands for lost ones.
    void publish(int hand, std::initializer_list<int> counters) {
        zeq::HandFrameSnapshot snap;
        snap.hand = hand;
        for (int c : counters) {
            snap.frameCounter = c;
            controller_.frameBuffers()[hand].write(snap);
        }
    }
    // What was printed since the last call.
    QStringList newLines() {
        // The stream is used for both writing and reading, and C requires a flush or seek between
        // the two.
        std::fflush(out_);
        const long end = std::ftell(out_);
        QByteArray text(static_cast<int>(end - readAt_), '\0');
        std::fseek(out_, readAt_, SEEK_SET);
        const std::size_t n = std::fread(text.data(), 1, static_cast<std::size_t>(text.size()), out_);
        // Back to the end, so that the printer's next line is appended and the stream may be
        // written again after the read.
        std::fseek(out_, end, SEEK_SET);
        readAt_ = end;
        return QString::fromLocal8Bit(text.left(static_cast<int>(n))).split('\n', Qt::SkipEmptyParts);
    }

    ScopedAppEnvironment env_;
    Fakes fakes_;
    zeq::AppController controller_{fakes_.services()};
    std::FILE* out_ = std::tmpfile();
    long readAt_ = 0;
};

TEST_F(ConsoleStatus, PrintsLogLinesAndStatusChanges) {
    zeq::ConsoleStatusPrinter printer(controller_, out_);
    // Drops whatever construction printed, so the next call returns only what the test causes.
    newLines();
    emit controller_.logMessage(QStringLiteral("[L] 已打开 /dev/pts/9 @921600"));
    QString error;
    controller_.initShell(&error);
    EXPECT_EQ(newLines(), (QStringList{"[L] 已打开 /dev/pts/9 @921600", "status: 壳已就绪"}));
    controller_.emitStateChanged();
    EXPECT_TRUE(newLines().isEmpty()) << "an unchanged status is not repeated";
}

TEST_F(ConsoleStatus, RatesCountFramesAndCounterGapsFromTheSecondLookOn) {
    zeq::ConsoleStatusPrinter printer(controller_, out_);
    newLines();
    publish(0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    printer.printHandRates();
    EXPECT_TRUE(newLines().isEmpty()) << "the first look only takes the starting point";

    // Counters 13..15 never arrived: ten counter steps, seven frames.
    publish(0, {10, 11, 12, 16, 17, 18, 19});
    // These are the right hand's first frames, so they only set its starting point and the left
    // hand alone gets a line.
    publish(1, {0, 1});
    zeq::HandPerfCounters& left = zeq::PerfCounters::instance().left;
    // The averages come from these sums: 3000 us over 2 batches is 1.50 ms, and 800 us over 2
    // solves is 0.40 ms.
    left.totalUs += 3000;
    left.batches += 2;
    left.ikUs += 800;
    left.ikSolves += 2;
    printer.printHandRates();
    QStringList lines = newLines();
    ASSERT_EQ(lines.size(), 1) << lines.join('\n').toStdString();
    EXPECT_TRUE(lines[0].startsWith("left: ")) << lines[0].toStdString();
    // The rate depends on the time that really passed, so only the text around it is compared.
    EXPECT_TRUE(lines[0].endsWith(" frames/s, dropped 3, read→frame 1.50 ms, IK solve 0.40 ms"))
        << lines[0].toStdString();
    EXPECT_EQ(left.batches.load(), 0u) << "sums are taken and zeroed";

    publish(1, {2, 3, 4});
    printer.printHandRates();
    lines = newLines();
    ASSERT_EQ(lines.size(), 1) << "a hand that stood still outside a session is quiet";
    EXPECT_TRUE(lines[0].startsWith("right: ")) << lines[0].toStdString();
    // No timings were added for this hand, so a dash stands where an average would divide by zero.
    EXPECT_TRUE(lines[0].endsWith(" frames/s, dropped 0, read→frame - ms, IK solve - ms")) << lines[0].toStdString();

    // A restarted stream (count and counter from zero) is a new start, not
    // a negative gap.
    controller_.frameBuffers()[1].reset();
    // Counter 0 lies below the last one seen, 4. This look prints nothing, and the next counts
    // from 0: two steps, two frames, none dropped.
    publish(1, {0});
    printer.printHandRates();
    EXPECT_TRUE(newLines().isEmpty());
    publish(1, {1, 2});
    printer.printHandRates();
    lines = newLines();
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].contains("dropped 0")) << lines[0].toStdString();
}

TEST_F(ConsoleStatus, AsksTheHandThreadsForTimingsWhileItLives) {
    zeq::PerfCounters& perf = zeq::PerfCounters::instance();
    // The counters are one object for the whole process, so the flags are cleared first to show
    // that the printer sets them.
    perf.flags.store(0);
    {
        zeq::ConsoleStatusPrinter printer(controller_, out_);
        EXPECT_EQ(perf.flags.load(), zeq::PerfCounters::kMeasureTotal | zeq::PerfCounters::kMeasureStages);
    }
    EXPECT_EQ(perf.flags.load(), 0);
}

}  // namespace
