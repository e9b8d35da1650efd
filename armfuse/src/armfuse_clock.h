#pragma once

#include <cstdint>

namespace qvx::mocap {

// The two clocks the library reads: monotonic time for frame intervals and
// glove freshness, wall-clock time for the packet's time stamp, which
// leaves the library. Tests substitute their own.
class ArmfuseClock {
public:
    virtual ~ArmfuseClock() = default;
    virtual std::int64_t monotonicNs() const = 0;
    virtual std::int64_t wallUs() const = 0;  // since the Unix epoch
};

const ArmfuseClock& systemClock();

}  // namespace qvx::mocap
