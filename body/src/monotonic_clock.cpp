#include <zeq/monotonic_clock.h>

#include <QElapsedTimer>

namespace zeq {

MonotonicClock steadyClock() {
    return [] {
        // QElapsedTimer's monotonic reference, shared by every caller.
        static const QElapsedTimer origin = [] {
            QElapsedTimer t;
            t.start();
            return t;
        }();
        return origin.elapsed();
    };
}

}  // namespace zeq
