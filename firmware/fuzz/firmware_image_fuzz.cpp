// Any plaintext through the APP vector search and the staged-image CRC: a
// found image always lies inside the plaintext and fits the staging area.
#include <zeq/fw/firmware_image.h>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray plain(reinterpret_cast<const char*>(data), qsizetype(size));
    qint64 offset = -1;
    quint32 crc = 0;
    if (zeq::fw::locateAppImage(plain, &offset, &crc, nullptr)) {
        if (offset < 0 || offset % zeq::fw::kAesBlockBytes != 0 || offset + 8 > plain.size() ||
            plain.size() - offset > zeq::fw::kImageLimitBytes)
            __builtin_trap();
    }
    return 0;
}
