// Recording and playback costs: CSV rows formatted and written per second
// and the close with its sync, BVH frames per second with the stop time and
// the memory of ten minutes of two hands, the hand thread's hand-off to the
// recorders, and the reader's open and seek deep into a long session.

#include <qttestutil/event_loop.h>

#include <zeq/bvh_session.h>
#include <zeq/csv_session.h>
#include <zeq/csv_session_reader.h>
#include <zeq/output_coordinator.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <cmath>

namespace {

using qttestutil::coreApp;

zeq::HandFrameSnapshot posedHand(int hand, int n) {
    zeq::HandFrameSnapshot s;
    s.hand = hand;
    s.frameCounter = n;
    s.timestampNs = 8'333'333LL * n;
    s.ikValid = 1;
    for (int k = 0; k < zeq::kKeypointCount; ++k) {
        const float a = 0.01f * k + 0.001f * n;
        s.jointPos[k][0] = 0.01f * k * std::cos(a);
        s.jointPos[k][1] = 0.01f * k * std::sin(a);
        s.jointQuat[k][0] = std::cos(a / 2);
        s.jointQuat[k][3] = std::sin(a / 2);
    }
    for (int j = 0; j < zeq::kTipSlotCount; ++j) {
        s.tipPos[j][0] = 0.01f * j;
        s.tipQuat[j][0] = 1.0f;
        s.tipValid[j] = 1;
    }
    return s;
}

long maxRssKb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// Goal: at least 24,000 rows a second (100 times two hands at 120 Hz).
void BM_CsvRowsFormattedAndWritten(benchmark::State& state) {
    QTemporaryDir tmp;
    zeq::CsvSessionWriter writer;
    writer.begin(tmp.path());
    zeq::CsvRowPairer pairer;
    const zeq::CsvRowRecord left = zeq::csvRowFromSnapshot(posedHand(0, 1), 1);
    const zeq::CsvRowRecord right = zeq::csvRowFromSnapshot(posedHand(1, 1), 1);
    const zeq::CsvRowRecord row = zeq::CsvRowPairer::merge(left, right);
    for (auto _ : state) {
        writer.appendRow(row);
        if (writer.largestBuffer() >= zeq::CsvSessionWriter::kBufferReserve) writer.flushBuffers();
    }
    writer.close();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CsvRowsFormattedAndWritten);

// The stop of a session of one minute of rows: flush, description, sync.
void BM_CsvCloseWithSync(benchmark::State& state) {
    QTemporaryDir tmp;
    const zeq::CsvRowRecord row = zeq::csvRowFromSnapshot(posedHand(0, 1), 1);
    for (auto _ : state) {
        state.PauseTiming();
        zeq::CsvSessionWriter writer;
        writer.begin(tmp.path());
        for (int i = 0; i < 7200; ++i) writer.appendRow(row);
        state.ResumeTiming();
        writer.close();
    }
}
BENCHMARK(BM_CsvCloseWithSync)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_BvhFramesAdded(benchmark::State& state) {
    QTemporaryDir tmp;
    zeq::BvhSessionWriter writer;
    writer.open(tmp.path());
    int n = 0;
    for (auto _ : state) writer.addSnapshot(posedHand(n & 1, n >> 1), 1), ++n;
    writer.finish();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BvhFramesAdded);

// Ten minutes of two hands at 120 Hz; goal: memory flat (no growth with the
// session's length), the stop a plain file copy.
void BM_BvhTenMinutesTwoHands(benchmark::State& state) {
    constexpr int kFrames = 10 * 60 * 120 * 2;
    for (auto _ : state) {
        QTemporaryDir tmp;
        zeq::BvhSessionWriter writer;
        writer.open(tmp.path());
        const long before = maxRssKb();
        for (int n = 0; n < kFrames; ++n) writer.addSnapshot(posedHand(n & 1, n >> 1), 1);
        const auto stopStart = std::chrono::steady_clock::now();
        writer.finish();
        state.counters["stop_ms"] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - stopStart).count();
        state.counters["peak_rss_growth_kb"] = static_cast<double>(maxRssKb() - before);
    }
}
BENCHMARK(BM_BvhTenMinutesTwoHands)->Unit(benchmark::kSecond)->Iterations(1);

// The hand thread's cost while a CSV session records. Goal: under 1 µs.
void BM_FeedRecorders(benchmark::State& state) {
    coreApp();
    QTemporaryDir tmp;
    zeq::OutputCoordinator c;
    c.setStorageDirectory(tmp.path());
    c.setRecording(true);
    qttestutil::pumpUntil([&] { return c.isRecording(); });
    const zeq::HandFrameSnapshot frame = posedHand(0, 1);
    for (auto _ : state) c.feedRecorders(frame);
    c.setRecording(false);
    qttestutil::pumpFor(100);
}
BENCHMARK(BM_FeedRecorders);

// Open (counting every row) and a seek to row 432,000 (one hour at 120 Hz).
void BM_ReaderOpenAndSeek(benchmark::State& state) {
    constexpr int kRows = 432'001;
    QTemporaryDir tmp;
    {
        QFile f(QDir(tmp.path()).filePath(QStringLiteral("joints_position.csv")));
        f.open(QIODevice::WriteOnly);
        QByteArray cells;
        for (int i = 0; i < 120; ++i) cells += ",0.012345";
        f.write("header\n");
        for (int r = 0; r < kRows; ++r) f.write(QByteArray::number(8'333'333LL * r) + "," + QByteArray::number(r + 1) + ",0,3" + cells + "\n");
    }
    for (auto _ : state) {
        zeq::CsvSessionReader reader;
        const auto t0 = std::chrono::steady_clock::now();
        reader.open(tmp.path());
        const auto t1 = std::chrono::steady_clock::now();
        zeq::CsvSessionRow row;
        reader.readFrameAt(432'000, row);
        state.counters["open_ms"] = std::chrono::duration<double, std::milli>(t1 - t0).count();
        state.counters["seek_ms"] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t1).count();
    }
}
BENCHMARK(BM_ReaderOpenAndSeek)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
