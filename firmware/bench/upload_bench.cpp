// The chunk upload of an upgrade through a pseudo-terminal, with the glove's
// acknowledgements held back by the wire time at 921600 baud (the ratio to
// the pure wire time shows what the host adds) and unpaced (host time per
// chunk).
#include <zeq/fw/boot_codec.h>
#include <zeq/fw/firmware_image.h>
#include <zeq/fw/upgrade_engine.h>
#include <zeq/qextserialport.h>

#include <glovesim/firmware_file.h>
#include <glovesim/pty_firmware_glove.h>

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QTemporaryDir>

#include <chrono>
#include <memory>

namespace {

constexpr int kBaud = 921600;
// Ten bits on the wire per byte: a start bit, eight data bits and a stop bit.
constexpr int kBitsPerByte = 10;
// Goes both into the simulated glove's configuration and into the frame sent to it, so the two
// must stay the same value.
constexpr std::uint16_t kEnterCommand = 0x7A01;
constexpr std::size_t kAckBytes = 18;

// QCoreApplication keeps references to argc and argv, so they are static like the application
// itself. The early return lets both benchmarks share one instance.
void ensureApp() {
    if (QCoreApplication::instance() != nullptr) return;
    static int argc = 1;
    static char name[] = "firmware_bench";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
}

// Setup stays outside the timed loop. Locals are destroyed in reverse, so the engine and port go
// before the glove, and the glove before the folder holding its link.
void uploadImage(benchmark::State& state, int wireBaud) {
    ensureApp();
    QTemporaryDir dir;
    glovesim::FirmwareBoardConfig config;
    config.enterCommand = kEnterCommand;
    config.keyHex = zeq::fw::kDefaultAesKeyHex;
    glovesim::PtyFirmwareGlove glove(config, dir.filePath(QStringLiteral("glove-link")).toStdString());
    glove.setWireBaud(wireBaud);
    if (!glove.start()) {
        state.SkipWithError("no pseudo-terminal");
        return;
    }
    QextSerialPort port(QString::fromStdString(glove.linkPath()), QextSerialPort::EventDriven);
    port.setBaudRate(static_cast<BaudRateType>(kBaud));
    port.setFlowControl(FlowOff);
    if (!port.open(QIODevice::ReadWrite)) {
        state.SkipWithError("cannot open the glove's link");
        return;
    }
    zeq::fw::QextSerialIo io(&port, nullptr);
    zeq::fw::SerialUpgradeEngine engine({}, &io, {}, nullptr);
    zeq::fw::BootloaderEntry entry;
    entry.command = kEnterCommand;
    engine.sendFrame(zeq::fw::enterBootloaderFrame(entry));
    // The condition never holds, so this is a plain 50 ms wait after the enter command, before the
    // first chunk.
    engine.waitForCondition([] { return false; }, 50);

    const auto image = glovesim::aesEcb(glovesim::makeAppImage(zeq::fw::kImageLimitBytes, 1),
                                        zeq::fw::kDefaultAesKeyHex, true);
    // A full image of 245760 bytes gives 240 chunks of 1024; the division would drop a partial
    // last chunk.
    const int chunks = int(image.size()) / zeq::fw::kChunkBytes;
    std::int64_t lost = 0;
    const auto begin = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (int c = 0; c < chunks; ++c) {
            const quint32 offset = quint32(c * zeq::fw::kChunkBytes);
            const QByteArray frame = zeq::fw::buildDataFrame(
                zeq::fw::kCmdProgram, 0, offset, zeq::fw::kChunkBytes,
                reinterpret_cast<const char*>(image.data()) + offset);
            engine.sendFrame(frame);
            engine.sleepWithCancel(1, 20);
            // A missed acknowledgement is counted, not resent, and its wait of up to 2000 ms stays
            // in the measured time, so timings mean little unless lost_acks is 0.
            if (!engine.waitForProgramAck(offset, 2000)) ++lost;
        }
    }
    // One pass over the image: 240 * (1041 + 18) * 10 / 921600 is about 2.76 s.
    const double wireSeconds =
        double(chunks) * double(zeq::fw::kDataFrameBytes + kAckBytes) * kBitsPerByte / kBaud;
    state.counters["chunks"] = chunks;
    state.counters["lost_acks"] = double(lost);
    state.counters["wire_s"] = wireSeconds;
    const double elapsedMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
    // The clock spans all iterations, hence the division by both counts.
    state.counters["per_chunk_ms"] = elapsedMs / (double(chunks) * double(state.iterations()));
}

// Compare the reported time per iteration with wire_s: the goal is within 15 %.
void BM_UploadPacedAt921600(benchmark::State& state) {
    uploadImage(state, kBaud);
}
// Real time is needed because waiting for acknowledgements uses little CPU time.
BENCHMARK(BM_UploadPacedAt921600)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_UploadUnpaced(benchmark::State& state) {
    // wire_s is still computed from kBaud here.
    uploadImage(state, 0);
}
BENCHMARK(BM_UploadUnpaced)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
