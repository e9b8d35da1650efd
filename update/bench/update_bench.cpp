// Installer verification and download throughput, with the GUI thread's
// longest stall while the hash runs on its worker.

#include <updatesim/test_http_server.h>

#include <zeq/update_service.h>

#include <benchmark/benchmark.h>

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <qttestutil/event_loop.h>

#include <algorithm>
#include <functional>

namespace {

// Times hashing a 200 MiB installer, an update check that finds it cached, and its loopback
// download. The benchmarks share one Release, built on first use, whose temporary folders hold the
// fake installer with its manifest and replace the user's data and config homes. The two service
// benchmarks serve that folder over a local HTTP server, name it in ZEQ_UPDATE_BASE_URL before
// constructing the service, and wait for state or progress signals through runUntil.
constexpr qint64 kInstallerBytes = 200LL * 1024 * 1024;

struct Release {
    QTemporaryDir home;
    QTemporaryDir served;
    QByteArray sha256;

    Release() {
        // Set before the application object exists, so that paths derived from these variables
        // land in the temporary folder and not in the user's home.
        qputenv("XDG_DATA_HOME", QFile::encodeName(home.path()));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.path()));
        qttestutil::coreApp();
        QCoreApplication::setApplicationVersion(QStringLiteral("1.6.1"));
        QByteArray chunk(1 << 20, Qt::Uninitialized);
        for (int i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>((i * 131) >> 3);
        // Just enough for hasAppImageHeader to accept the file: the magic bytes at 0 to 5 and 8 to
        // 10, and machine 62 in bytes 18 and 19, low byte first.
        const unsigned char header[20] = {0x7f, 'E', 'L', 'F', 2, 1, 1, 0, 0x41, 0x49, 0x02,
                                          0,    0,   0,   0,   0, 3, 0, 62,  0};
        QFile file(served.filePath(QStringLiteral("Zelora-9.9.9.AppImage")));
        file.open(QIODevice::WriteOnly);
        QCryptographicHash hash(QCryptographicHash::Sha256);
        // 200 MiB is a whole number of 1 MiB pieces, so 200 rounds give exactly the size the
        // manifest announces.
        for (qint64 written = 0; written < kInstallerBytes; written += chunk.size()) {
            // Writing through begin() detaches this copy, so the header goes into the first piece
            // and the shared pattern stays unchanged.
            QByteArray piece = chunk;
            if (written == 0) std::copy(std::begin(header), std::end(header), piece.begin());
            file.write(piece);
            hash.addData(piece);
        }
        file.close();
        sha256 = hash.result().toHex();
        QFile manifest(served.filePath(QStringLiteral("latest.json")));
        manifest.open(QIODevice::WriteOnly);
        manifest.write("{\"version\":\"9.9.9\",\"platform\":\"linux-x86_64\",\"installer\":\"Zelora-9.9.9.AppImage\","
                       "\"sha256\":\"" + sha256 + "\",\"size\":" + QByteArray::number(kInstallerBytes) + "}");
    }
    QString installer() const { return served.filePath(QStringLiteral("Zelora-9.9.9.AppImage")); }
};

// Runs the event loop until `done` holds after one of `signal`'s emissions
// (or the time is up): no polling sleeps between network deliveries.
template <typename Signal>
bool runUntil(const zeq::UpdateService* service, Signal signal, const std::function<bool()>& done, int timeoutMs) {
    // Tested before waiting: if the state is already reached, no further signal need come and the
    // loop would sit until the timeout.
    if (done()) return true;
    QEventLoop loop;
    // The loop is the timer's context, so a timeout still pending when the wait ends is dropped
    // with it.
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    const QMetaObject::Connection connection = QObject::connect(service, signal, &loop, [&] {
        if (done()) loop.quit();
    });
    loop.exec();
    QObject::disconnect(connection);
    return done();
}

Release& release() {
    static Release r;
    return r;
}

// Longest gap between turns of the event loop while `running` holds.
struct StallMeter {
    QElapsedTimer clock;
    qint64 last = 0;
    qint64 worstMs = 0;
    QTimer timer;
    StallMeter() {
        // A blocked event loop delays the next 1 ms timeout, and the delay shows as the gap.
        // Timeouts at 1, 2 and 42 ms leave worstMs at 40.
        QObject::connect(&timer, &QTimer::timeout, [this] {
            const qint64 now = clock.elapsed();
            worstMs = std::max(worstMs, now - last);
            last = now;
        });
        timer.start(1);
        clock.start();
    }
};

void BM_VerifyFile(benchmark::State& state) {
    Release& r = release();
    for (auto _ : state) {
        const bool ok = zeq::verifyInstallerFile(r.installer(), kInstallerBytes, QString::fromLatin1(r.sha256));
        if (!ok) state.SkipWithError("verification failed");
    }
    // The library multiplies this by the iterations and divides by the elapsed time: 209.7 MB per
    // pass at 200 ms each reads as about 1049 MB/s.
    state.counters["MB/s"] = benchmark::Counter(static_cast<double>(kInstallerBytes) / 1e6,
                                                benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_VerifyFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The update check finding the 200 MiB installer in the cache: the hash
// runs on its worker while the GUI thread turns.
void BM_CheckVerifiesCachedInstaller(benchmark::State& state) {
    Release& r = release();
    updatetest::TestHttpServer server(r.served.path());
    qputenv("ZEQ_UPDATE_BASE_URL", server.baseUrl().toUtf8());
    zeq::UpdateService service;
    const QString cached = zeq::UpdateService::cacheDirectory() + QStringLiteral("/Zelora-9.9.9.AppImage");
    // QFile::copy does not overwrite, so an existing file has to go first.
    QFile::remove(cached);
    QFile::copy(r.installer(), cached);
    qint64 worstStallMs = 0;
    for (auto _ : state) {
        StallMeter meter;
        service.checkForUpdates();
        // Waits for any state but Checking, so a failed check ends the wait at once; the test
        // below then accepts Ready alone.
        runUntil(&service, &zeq::UpdateService::stateChanged,
                 [&] { return service.state() != zeq::UpdateService::Checking; }, 60000);
        if (service.state() != zeq::UpdateService::Ready) state.SkipWithError("not ready");
        worstStallMs = std::max(worstStallMs, meter.worstMs);
    }
    state.counters["MB/s"] = benchmark::Counter(static_cast<double>(kInstallerBytes) / 1e6,
                                                benchmark::Counter::kIsIterationInvariantRate);
    state.counters["worst_gui_stall_ms"] = static_cast<double>(worstStallMs);
}
// Wall time, because the hash runs on a worker whose CPU time the benchmark thread's own clock
// would miss.
BENCHMARK(BM_CheckVerifiesCachedInstaller)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Loopback download of the 200 MiB installer into the partial file, up to
// its last byte on disk (the verification after it is measured above).
void BM_DownloadToDisk(benchmark::State& state) {
    Release& r = release();
    updatetest::TestHttpServer server(r.served.path());
    qputenv("ZEQ_UPDATE_BASE_URL", server.baseUrl().toUtf8());
    zeq::UpdateService service;
    const QString cached = zeq::UpdateService::cacheDirectory() + QStringLiteral("/Zelora-9.9.9.AppImage");
    for (auto _ : state) {
        state.PauseTiming();
        // Both files go before every pass: a finished copy could be taken as ready by the check,
        // and a partial one resumed, so fewer bytes would be downloaded.
        QFile::remove(cached);
        QFile::remove(cached + QStringLiteral(".part"));
        service.checkForUpdates();
        runUntil(&service, &zeq::UpdateService::stateChanged,
                 [&] { return service.state() == zeq::UpdateService::Available; }, 10000);
        const auto complete = [&] { return service.bytesReceived() == kInstallerBytes; };
        state.ResumeTiming();
        service.startDownload();
        runUntil(&service, &zeq::UpdateService::downloadProgress,
                 [&] { return complete() || service.state() == zeq::UpdateService::Failed; }, 60000);
        state.PauseTiming();
        if (!complete()) state.SkipWithError("download incomplete");
        // With the clock stopped, lets the service leave Downloading before the next pass deletes
        // the files it works on.
        runUntil(&service, &zeq::UpdateService::stateChanged,
                 [&] { return service.state() != zeq::UpdateService::Downloading; }, 60000);
        state.ResumeTiming();
    }
    state.counters["MB/s"] = benchmark::Counter(static_cast<double>(kInstallerBytes) / 1e6,
                                                benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_DownloadToDisk)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
