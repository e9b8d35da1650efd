// The raw serial dump's cost: the tee on the frame loop for one read (goal:
// under 2 µs beyond copying the bytes), and the writer's throughput into a
// temporary folder (goal: above 100 MB/s).

#include "raw_dump.h"

#include <QByteArray>
#include <QFileInfo>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

namespace {

using zeq::RawDump;

// Tee of one read while a writer drains into a file.
void BM_RawDumpTee(benchmark::State& state) {
    QTemporaryDir dir;
    RawDump dump([](const QString&) {});
    if (dump.start(dir.filePath(QStringLiteral("tee.bin"))).isEmpty()) {
        state.SkipWithError("dump did not start");
        return;
    }
    const QByteArray read(static_cast<qsizetype>(state.range(0)), 'g');
    for (auto _ : state) {
        dump.tee(read.constData(), read.size());
        // Keep the queue short so the bound is not what is measured.
        if (dump.queuedBytes() > 8u * 1024 * 1024) {
            state.PauseTiming();
            while (dump.queuedBytes() > 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
            state.ResumeTiming();
        }
    }
    state.SetBytesProcessed(state.iterations() * read.size());
    dump.stopAndJoin();
}
BENCHMARK(BM_RawDumpTee)->Arg(1024)->Arg(64 * 1024);

// Bytes from the first tee until the writer has the file closed.
void BM_RawDumpWriterThroughput(benchmark::State& state) {
    constexpr qsizetype kChunk = 64 * 1024;
    constexpr int kChunks = 512;  // 32 MiB
    const QByteArray chunk(kChunk, 'w');
    for (auto _ : state) {
        QTemporaryDir dir;
        RawDump dump([](const QString&) {});
        const QString path = dump.start(dir.filePath(QStringLiteral("throughput.bin")));
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kChunks; ++i) dump.tee(chunk.constData(), chunk.size());
        dump.stopAndJoin();
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(s);
        if (QFileInfo(path).size() != kChunk * kChunks) state.SkipWithError("file incomplete");
    }
    state.SetBytesProcessed(state.iterations() * kChunk * kChunks);
}
BENCHMARK(BM_RawDumpWriterThroughput)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
