// The re-import's receive buffer over arbitrary bytes, fed in pieces, and the
// reply step over every reply it finds: no crash, the buffer always shrinks
// or waits, and the pending mask only ever loses nodes.

#include <zeq/fw/node_calib_import.h>

#include <QByteArray>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    zeq::fw::ReimportState state;
    state.pending = data[0];
    const std::size_t piece = 1 + data[1] % 64;
    QByteArray buffer;
    for (std::size_t at = 2; at < size; at += piece) {
        const std::size_t n = std::min(piece, size - at);
        buffer.append(reinterpret_cast<const char*>(data + at), qsizetype(n));
        for (;;) {
            const qsizetype before = buffer.size();
            zeq::fw::ReimportReply reply;
            const zeq::fw::ReimportFrame frame = zeq::fw::takeReimportFrame(buffer, &reply);
            if (frame == zeq::fw::ReimportFrame::NeedMore) break;
            if (buffer.size() >= before) std::abort();
            if (frame == zeq::fw::ReimportFrame::Reply) {
                const quint8 pending = state.pending;
                zeq::fw::applyReimportReply(state, reply);
                if ((state.pending & ~pending) != 0) std::abort();
                (void)zeq::fw::reimportFailureText(state);
            }
        }
    }
    (void)zeq::fw::nodeMaskText(state.imported);
    return 0;
}
