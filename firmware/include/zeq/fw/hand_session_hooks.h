#pragma once

// How an upgrade page or service asks whether a hand's capture session runs
// and which worker serves it, without knowing the application controller.
// Copied by value; an empty hook counts as "not ready".

#include <zeq/hand_id.h>

#include <functional>

namespace zeq {
class HandWorker;
}

namespace zeq::fw {

struct HandSessionHooks {
    std::function<bool(HandId)> isStreaming;
    std::function<HandWorker*(HandId)> workerFor;
};

}  // namespace zeq::fw
