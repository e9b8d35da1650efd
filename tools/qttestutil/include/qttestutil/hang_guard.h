#pragma once

// A test waits for what it needs, however loaded the machine; what it must
// not do is wait for ever. These bound a wait only to catch a call that
// never comes back.

#include <chrono>
#include <functional>
#include <future>
#include <thread>

namespace qttestutil {

// Long enough that only a wait without end misses it.
inline constexpr int kHangMs = 30000;

// Runs `call` and says whether it came back within `limitMs`. A call that did
// not is released with `unstick`, run on a watchdog thread, so a fault fails
// the test instead of hanging it.
inline bool returnsWithin(const std::function<void()>& call,
                          const std::function<void()>& unstick = {}, int limitMs = kHangMs) {
    std::promise<void> returned;
    std::future<void> back = returned.get_future();
    bool late = false;
    std::thread watchdog([&] {
        if (back.wait_for(std::chrono::milliseconds(limitMs)) == std::future_status::ready) return;
        late = true;
        if (unstick) unstick();
    });
    call();
    returned.set_value();
    watchdog.join();
    return !late;
}

}  // namespace qttestutil
