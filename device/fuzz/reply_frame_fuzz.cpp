// Feeds arbitrary glove output, cut into arbitrary reads, through the reply
// scanner and hands every frame it accepts to the payload parsers.
#include "reply_scanner.h"

#include <zeq/glove_protocol.h>
#include <zeq/param_download.h>

#include <cstddef>
#include <cstdint>
#include <iterator>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) {
        return 0;
    }
    // First byte picks the reply being waited for, second the read size.
    static constexpr std::uint16_t kIds[] = {zeq::fw::kReplyDeviceInfo, zeq::fw::kCmdTxParamInfo,
                                             zeq::fw::kCmdTxParamChunk, zeq::fw::kCmdRxParamBase,
                                             zeq::fw::kCmdRxParamBase + 5};
    const std::uint16_t id = kIds[data[0] % std::size(kIds)];
    const std::size_t step = 1 + data[1];
    data += 2;
    size -= 2;

    zeq::fw::ReplyScanner scanner(id);
    for (std::size_t at = 0; at < size; at += step) {
        const std::size_t n = step < size - at ? step : size - at;
        const std::vector<std::uint8_t> frame = scanner.feed(data + at, n);
        if (frame.empty()) {
            continue;
        }
        const std::size_t payload = frame.size() - zeq::fw::kFrameOverheadBytes;
        zeq::fw::DeviceInfoRecord info{};
        zeq::fw::parseDeviceInfo(frame.data() + zeq::fw::kFrameHeaderBytes, payload, &info);
        zeq::ParamBlob blob;
        zeq::parseRxChannelReply(frame.data(), frame.size(), &blob);
        if (!blob.data.empty() && blob.data.size() != blob.length) {
            __builtin_trap();
        }
        break;
    }
    return 0;
}
