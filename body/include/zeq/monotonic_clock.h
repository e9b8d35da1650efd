#pragma once

// Milliseconds on a clock that never jumps: freshness, throttles and retry
// delays must not follow a wall-clock change. Tests inject their own.

#include <QtGlobal>

#include <functional>

namespace zeq {

using MonotonicClock = std::function<qint64()>;

// The process's steady clock in milliseconds.
MonotonicClock steadyClock();

}  // namespace zeq
