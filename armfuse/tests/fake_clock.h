/*
 * Provides a clock that stands still until a test moves it; advanceMs shifts the monotonic
 * nanoseconds and the wall microseconds by the same span.
 */
#pragma once

#include "armfuse_clock.h"

#include <cstdint>

namespace armfuse_test {

// Both clocks set by the test.
class FakeClock final : public qvx::mocap::ArmfuseClock {
public:
    std::int64_t monotonic_ns = 5'000'000'000;
    std::int64_t wall_us = 1'700'000'000'000'000;

    std::int64_t monotonicNs() const override { return monotonic_ns; }
    std::int64_t wallUs() const override { return wall_us; }
    void advanceMs(std::int64_t ms) {
        monotonic_ns += ms * 1'000'000;
        wall_us += ms * 1000;
    }
};

}  // namespace armfuse_test
