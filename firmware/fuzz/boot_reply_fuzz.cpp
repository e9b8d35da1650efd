// Arbitrary device output through the byte-wise reply parser, the device
// information decoder (cut into arbitrary reads) and the version scan that
// also takes 55 AA frames.
#include <zeq/fw/boot_codec.h>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t step = 1 + data[0];
    ++data;
    --size;

    zeq::fw::BootReplyParser parser;
    parser.reset();
    zeq::fw::BootReply reply;
    for (std::size_t i = 0; i < size; ++i) {
        if (parser.feed(data[i], &reply) && reply.payload.size() > 1023) __builtin_trap();
    }

    QByteArray buffer;
    zeq::fw::DeviceVersionInfo info;
    for (std::size_t at = 0; at < size; at += step) {
        const std::size_t n = step < size - at ? step : size - at;
        const QByteArray chunk(reinterpret_cast<const char*>(data + at), qsizetype(n));
        if (zeq::fw::takeDeviceInfoReply(buffer, chunk, &info)) {
            // A caller stops reading once the version is found.
            buffer.clear();
            continue;
        }
        // Waiting for more, the buffer holds at most one unfinished frame.
        if (buffer.size() > 1024 + 10 - 1) __builtin_trap();
    }
    zeq::fw::scanVersionReply(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)), &info);
    return 0;
}
