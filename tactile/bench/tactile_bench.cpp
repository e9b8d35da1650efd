// Tactile paths that run per byte, per tick and per repaint.

#include "tactile_canvas.h"
#include "tactile_module_impl.h"

#include <tactile/frame_decoder.h>

#include <benchutil/alloc_counter.h>
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QPainter>

#include <vector>

namespace {

// Painting needs no screen: the offscreen platform unless one is chosen.
QApplication* app() {
    // Qt reads this variable when the application object is built, so it has to be set before the
    // constructor below runs.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // QApplication keeps references to argc and argv for as long as it lives, so all three are
    // static.
    static int argc = 1;
    static char name[] = "tactile_bench";
    static char* argv[] = {name, nullptr};
    static QApplication* instance = new QApplication(argc, argv);
    return instance;
}

// A stream of frames with a little noise between some of them, in the
// reader thread's chunk size.
std::vector<std::uint8_t> wireStream(std::size_t frames) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t f = 0; f < frames; ++f) {
        // Frames 5, 21, 37 and so on get the noise: 256 frames carry 16 runs, 48 bytes. None is
        // 0xAA, so the decoder drops them while hunting for a header.
        if (f % 16 == 5) bytes.insert(bytes.end(), {0x01, 0x02, 0x03});
        bytes.push_back(0xAA);
        bytes.push_back(0x55);
        for (std::size_t i = 0; i < tactile::kPointCount; ++i) {
            // Values stay in 0..159, below 0xAA (170), so no point value can look like the start
            // of a header.
            bytes.push_back(static_cast<std::uint8_t>((i * 7 + f) % 160));
        }
        bytes.push_back(0x55);
        bytes.push_back(0xAA);
    }
    return bytes;
}

void BM_FrameDecoderFeed(benchmark::State& state) {
    const std::vector<std::uint8_t> stream = wireStream(256);
    // 8192 is no multiple of the 1129-byte frame, so frames straddle chunk borders and the
    // partial-frame path is timed too.
    constexpr std::size_t kChunk = 8192;
    tactile::FrameDecoder decoder;
    std::uint64_t seen = 0;
    const std::function<void(const tactile::Frame&)> onFrame = [&seen](const tactile::Frame& f) {
        seen += f[0];
    };
    // Read after the stream and callback exist, so their setup is not counted. The result is a
    // total over the whole run, not per iteration.
    const long allocationsBefore = benchutil::allocationCount();
    for (auto _ : state) {
        for (std::size_t at = 0; at < stream.size(); at += kChunk) {
            decoder.feed(stream.data() + at, std::min(kChunk, stream.size() - at), onFrame);
        }
        benchmark::DoNotOptimize(seen);
    }
    state.counters["allocations"] =
        static_cast<double>(benchutil::allocationCount() - allocationsBefore);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_FrameDecoderFeed);

void BM_DemoTick(benchmark::State& state) {
    // Must come before the first QWidget, which needs a live application object.
    app();
    tactile::TactileModule module;
    QWidget host;
    module.createDisplayPage(&host);
    module.setDemoMode(true);
    auto& impl = tactile::TactileModuleAccess::impl(module);
    for (auto _ : state) {
        impl.tick();
    }
    // Demo mode ends while host still exists; host is declared after module and so is destroyed
    // first.
    module.setDemoMode(false);
}
BENCHMARK(BM_DemoTick)->Unit(benchmark::kMicrosecond);

void BM_PaintBothHands(benchmark::State& state) {
    app();
    tactile::TactileCanvas canvas;
    canvas.resize(1280, 800);
    canvas.zoned = state.range(0) == 1;
    for (int hand = 0; hand < 2; ++hand) {
        tactile::HandDisplay& d = canvas.displays[static_cast<std::size_t>(hand)];
        d.live = true;
        d.status = QStringLiteral("实时数据");
        for (std::size_t i = 0; i < tactile::kPointCount; ++i) {
            // 37 is odd, so the 1125 points run through all 256 values and the paint meets the
            // full colour range.
            d.values[i] = static_cast<std::uint8_t>((i * 37 + hand * 11) % 256);
        }
    }
    QImage target(1280, 800, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        canvas.render(&target);
    }
    state.SetLabel(canvas.zoned ? "zoned view" : "hand view");
}
BENCHMARK(BM_PaintBothHands)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
