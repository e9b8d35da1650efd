/*
 * Supplies the default ArmfuseClock from std::chrono: steady_clock, which never runs backwards,
 * for intervals, and system_clock, which can be adjusted, for wall time.
 */
#include "armfuse_clock.h"

#include <chrono>

namespace qvx::mocap {
namespace {

class SystemClock final : public ArmfuseClock {
public:
    std::int64_t monotonicNs() const override {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    std::int64_t wallUs() const override {
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
};

}  // namespace

const ArmfuseClock& systemClock() {
    // Built on the first call and kept until static destruction, so an Impl can hold its address.
    static const SystemClock clock;
    return clock;
}

}  // namespace qvx::mocap
