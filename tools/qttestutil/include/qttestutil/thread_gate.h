#pragma once

// A point that a worker thread passes on its way (a recorder's pass hook,
// a posted task). Closed, it holds the thread there until it is opened:
// tests stand it for a slow disk or a stuck peer, and know for certain that
// the thread has not gone past it.

#include <qttestutil/hang_guard.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qttestutil {

class ThreadGate {
public:
    ThreadGate() = default;
    // A thread still held would wait for ever: it is let go, and has left
    // before the gate goes.
    ~ThreadGate() {
        open();
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !held_; });
    }
    ThreadGate(const ThreadGate&) = delete;
    ThreadGate& operator=(const ThreadGate&) = delete;

    // The next thread to pass is held.
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    // Lets a held thread go on; later passes go through.
    void open() {
        {
            std::lock_guard lock(mutex_);
            closed_ = false;
        }
        changed_.notify_all();
    }

    // The worker thread.
    void pass() {
        std::unique_lock lock(mutex_);
        if (!closed_) return;
        held_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return !closed_; });
        held_ = false;
        changed_.notify_all();
    }

    // Blocks the caller without turning its event loop, so that nothing
    // queued to it (a start report, say) is delivered meanwhile.
    bool waitUntilHeld(int timeoutMs = kHangMs) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return held_; });
    }
    bool isHeld() const {
        std::lock_guard lock(mutex_);
        return held_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool closed_ = false;
    bool held_ = false;
};

}  // namespace qttestutil
