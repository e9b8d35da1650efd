// Arbitrary bytes as two hand frames, a mode, an export frame and pickup
// times, through the export conversion, every datagram builder and the
// resampler's choice, interpolation and extrapolation. Sizes must never
// change, whatever the floats hold.

#include "output_resampler.h"

#include <zeq/output_frame.h>
#include <zeq/udp_packets.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Cuts the fuzzer's input into typed values from the front, then runs them through conversion,
// resampling and packet building. The cursor and the remaining size are passed by reference, so
// each read starts where the last one stopped, and an input that runs out yields zero bytes rather
// than a read past its end. A wrong packet size calls abort, which the fuzzer reports as a crash.
template <typename T>
T take(const std::uint8_t*& data, std::size_t& size) {
    T value{};
    const std::size_t n = size < sizeof value ? size : sizeof value;
    std::memcpy(&value, data, n);
    data += n;
    size -= n;
    return value;
}

// Overwrites as much of the snapshot as the input still covers; the rest keeps its constructed
// values. The bytes go in raw, so counters, flags and floats can hold any pattern.
void fill(zeq::HandFrameSnapshot& snap, const std::uint8_t*& data, std::size_t& size) {
    const std::size_t n = size < sizeof snap ? size : sizeof snap;
    std::memcpy(static_cast<void*>(&snap), data, n);
    data += n;
    size -= n;
}

void buildAll(const zeq::HandFrameSnapshot& snap, int exportFrame, bool resampled) {
    zeq::OutputFrame frame = zeq::buildOutputFrame(snap, exportFrame);
    zeq::buildForearmRecords(snap, exportFrame, frame);
    if (zeq::buildMvqtV2Packet(frame).size() != zeq::kMvqtV2Size) std::abort();
    if (zeq::buildMvqtV3Packet(frame).size() != zeq::kMvqtV3Size) std::abort();
    if (zeq::buildQtvxPacket(frame, false, resampled).size != zeq::kQtvxWristSize) std::abort();
    if (zeq::buildQtvxPacket(frame, true, resampled).size != zeq::kQtvxForearmSize) std::abort();
    const zeq::OutputFrame tipsOnly = zeq::buildOutputFrame(snap, exportFrame, zeq::OutputJoints::Skip);
    // A frame built without joints must not claim a valid IK result, even when the snapshot's own
    // flag is set.
    if (tipsOnly.ikValid != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Read as a signed byte, so it spans -128 to 127; the same goes for exportFrame, which thus
    // goes far beyond 0 and 1.
    const int mode = take<std::int8_t>(data, size);
    const int exportFrame = take<std::int8_t>(data, size);
    const std::int64_t pickupA = take<std::int64_t>(data, size);
    const std::int64_t pickupB = take<std::int64_t>(data, size);
    const std::int64_t target = take<std::int64_t>(data, size);
    zeq::HandFrameSnapshot a;
    zeq::HandFrameSnapshot b;
    fill(a, data, size);
    fill(b, data, size);

    buildAll(a, exportFrame, mode & 1);

    // Pickup times far apart would overflow the differences the resampler
    // takes; the send thread's clock never produces them.
    constexpr std::int64_t kSpan = std::int64_t{1} << 40;
    zeq::SnapshotHistory history;
    // The remainder keeps its sign and stays below 2^40 in size, so two such times differ by less
    // than 2^41.
    history.push(a, pickupA % kSpan);
    history.push(b, pickupB % kSpan);
    zeq::HandFrameSnapshot out;
    zeq::resampleHistory(history, target % kSpan, out);
    buildAll(out, exportFrame, true);
    // The weight runs from -2.0 to about 1.98, so values outside 0 to 1 are tried too.
    zeq::interpolateSnapshots(a, b, static_cast<float>(mode) / 64.0f, out);
    buildAll(out, exportFrame, true);
    zeq::TimedSnapshot p{a, pickupA % kSpan};
    zeq::TimedSnapshot n{b, pickupB % kSpan};
    zeq::extrapolateSnapshots(p, n, target % kSpan, out);
    buildAll(out, exportFrame, true);

    zeq::BodyOutputFrame body;
    // The smaller of the two sizes bounds the copy, so it neither overruns positions nor reads
    // past the snapshot.
    std::memcpy(body.positions, &a, sizeof body.positions < sizeof a ? sizeof body.positions : sizeof a);
    body.valid = true;
    if (zeq::buildBodyPacket(body).size() != zeq::kBodyPacketSize) std::abort();
    return 0;
}
