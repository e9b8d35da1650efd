#pragma once

// The UDP sender's running totals since it was made; they only grow. Read
// on the GUI thread while the send thread and the hand threads add to them.

#include <cstdint>

namespace zeq {

struct OutputCounters {
    std::uint64_t packetsSent = 0;   // datagrams written completely
    std::uint64_t sendsFailed = 0;   // datagrams whose write failed or was short
    std::uint64_t framesQueued = 0;  // hand frames queued on the direct path
    std::uint64_t backlogDrops = 0;  // frames dropped from a full send queue
};

}  // namespace zeq
