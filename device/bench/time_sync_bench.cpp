// The once-a-second time sync of two gloves: the acting hand thread writes
// "AT+PR\r" onto both ports back to back under the table's mutex. Measured:
// the gap from the end of the first write to the end of the second, with
// both gloves streaming and each port read by a thread of its own, as the
// two hand threads do. Goal: p99 below 0.2 ms.

#include "hand_worker_steps.h"

#include <qttestutil/event_loop.h>

#include <zeq/glove_protocol.h>
#include <zeq/hand_worker_shared.h>
#include <zeq/qextserialport.h>

#include <glovesim/pty_glove.h>
#include <glovesim/simulated_hand.h>

#include <QThread>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

std::unique_ptr<QextSerialPort> openAsTheWorkerDoes(const glovesim::PtyGlove& glove) {
    auto port = std::make_unique<QextSerialPort>(QString::fromStdString(glove.portPath()),
                                                 QextSerialPort::EventDriven);
    port->setBaudRate(static_cast<BaudRateType>(921600));
    port->setDataBits(Data8);
    port->setParity(ParityNone);
    port->setStopBits(OneStopBit);
    port->setFlowControl(FlowOff);
    port->setTimeout(-1);
    if (!port->open(QIODevice::ReadWrite)) return nullptr;
    zeq::fw::sendAtLine(port.get(), QByteArray(zeq::fw::kStreamModeLine));
    zeq::fw::sendAtLine(port.get(), QByteArray(zeq::fw::kPcStreamLine));
    return port;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

void BM_TimeSyncDualWriteGap(benchmark::State& state) {
    qttestutil::coreApp();
    std::array<std::unique_ptr<glovesim::PtyGlove>, 2> gloves;
    std::array<std::unique_ptr<QextSerialPort>, 2> ports;
    for (int h = 0; h < 2; ++h) {
        const glovesim::HandParams params = glovesim::inventHandParams(60 + h);
        gloves[h] = std::make_unique<glovesim::PtyGlove>(
            glovesim::simulatedGloveParams(params, static_cast<std::uint8_t>(h), 60 + h));
        gloves[h]->setStreamSource(glovesim::handMotionSource(params));
        if (!gloves[h]->start() || !(ports[h] = openAsTheWorkerDoes(*gloves[h]))) {
            state.SkipWithError("no pseudo-terminal");
            return;
        }
    }

    // Each port read as its hand thread reads it, up to 64 KiB at a time.
    std::atomic<bool> reading{true};
    std::vector<std::thread> readers;
    for (auto& port : ports) {
        readers.emplace_back([&reading, p = port.get()] {
            std::vector<char> buffer(65536);
            while (reading.load()) {
                if (p->read(buffer.data(), static_cast<qint64>(buffer.size())) <= 0) {
                    std::this_thread::sleep_for(std::chrono::microseconds(500));
                }
            }
        });
    }

    zeq::TimeSyncTable table;
    table.registerPort(ports[0].get());
    table.registerPort(ports[1].get());
    table.setEnabled(true);
    std::int64_t fakeNow = 0;
    std::vector<double> gapsUs;
    gapsUs.reserve(static_cast<std::size_t>(state.max_iterations));
    int failedWrites = 0;
    for (auto _ : state) {
        std::array<std::int64_t, 2> endNs{};
        int written = 0;
        fakeNow += zeq::TimeSyncTable::kIntervalNs;
        table.tick(
            ports[0].get(), [&] { return fakeNow; },
            [&](QextSerialPort* port) {
                zeq::writeTimeSyncLine(port);
                endNs[static_cast<std::size_t>(std::min(written, 1))] = zeq::steadyNowNs();
                ++written;
            });
        if (written != 2) ++failedWrites;
        gapsUs.push_back(static_cast<double>(endNs[1] - endNs[0]) / 1e3);
        // Once a second in the program; here often enough for a figure,
        // with room for the gloves to take the lines in.
        state.PauseTiming();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        state.ResumeTiming();
    }
    reading.store(false);
    for (std::thread& t : readers) t.join();

    std::array<std::size_t, 2> received{};
    for (int h = 0; h < 2; ++h) {
        const auto lines = gloves[h]->atLines();
        received[static_cast<std::size_t>(h)] =
            static_cast<std::size_t>(std::count(lines.begin(), lines.end(), std::string("AT+PR")));
    }
    state.counters["gap_p50_us"] = percentile(gapsUs, 0.50);
    state.counters["gap_p99_us"] = percentile(gapsUs, 0.99);
    state.counters["gap_max_us"] = gapsUs.empty() ? 0.0 : *std::max_element(gapsUs.begin(), gapsUs.end());
    state.counters["failed_sends"] = failedWrites;
    state.counters["lines_glove_1"] = static_cast<double>(received[0]);
    state.counters["lines_glove_2"] = static_cast<double>(received[1]);
}
BENCHMARK(BM_TimeSyncDualWriteGap)->Iterations(3000)->Unit(benchmark::kMicrosecond);

}  // namespace
