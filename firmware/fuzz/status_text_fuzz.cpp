// Any line (as UTF-8) through the status mapping: it must neither crash nor
// hand back a text longer than the line or its table text.
#include <zeq/fw/upgrade_status_text.h>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QString line = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    const QString status = zeq::fw::upgradeStatusText(line);
    if (status.size() > line.size() + 64) __builtin_trap();
    return 0;
}
