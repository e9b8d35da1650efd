#pragma once

#include <cstddef>
#include <cstdint>

class QIODevice;

namespace zeq::fw {

// Reads and discards whatever the port holds, so that the next reply is not
// mistaken for an answer to something earlier.
void drainPort(QIODevice* port);

// Drains, writes all bytes (repeating partial writes) and flushes. False when
// a write fails; a write that takes nothing ends the send early.
bool sendBytes(QIODevice* port, const std::uint8_t* data, std::size_t size);

}  // namespace zeq::fw
