// Pico datagrams from anywhere: the receiver must take or drop them without
// reading outside, whatever their length and contents. Inputs of one of the
// two valid lengths get their CRC repaired half of the time, so that the
// float paths (rows, Euler angles, controller bits, connection bytes) run.

#include <zeq/pico_tracker_receiver.h>

#include <zelora_magsensor/crc32.h>

#include <QByteArray>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static zeq::PicoTrackerReceiver receiver;
    QByteArray d(reinterpret_cast<const char*>(data), qsizetype(size));
    const bool validLength =
        d.size() == zeq::PicoTrackerReceiver::kShortLength || d.size() == zeq::PicoTrackerReceiver::kLongLength;
    if (validLength && (data[2] & 1)) {
        d[0] = char(0xAA);
        d[1] = char(0x55);
        const auto n = std::size_t(d.size() - 4);
        const std::uint32_t crc = zelora_magsensor::crc32(reinterpret_cast<const std::uint8_t*>(d.constData()), n);
        for (int b = 0; b < 4; ++b) d[qsizetype(n) + b] = char((crc >> (8 * b)) & 0xFF);
    }
    const bool accepted = receiver.parseDatagram(d);
    zeq::PicoTrackerFrame frame;
    if (accepted != receiver.trackerFrame(&frame) && accepted) __builtin_trap();
    zeq::PicoControllerState controller;
    receiver.controllerState(&controller);
    quint64 flags = 0;
    receiver.connectionFlags(&flags);
    if (d.size() == zeq::PicoTrackerReceiver::kShortLength && accepted &&
        (controller.leftButtons != 0 || controller.rightButtons != 0 || (flags >> 48) != 0))
        __builtin_trap();
    return 0;
}
