#pragma once

// The newest frame of one hand, published without a lock. One thread writes
// a buffer at a time (the hand thread of that hand, or the GUI thread during
// playback while the hand threads hold back); any number of threads read.
//
// The writer fills the slot readers are not pointed at, then points them at
// it and counts the frame. A reader copies the front slot between two loads
// of the count and keeps the copy only when the count did not move: a writer
// that got round to the slot being copied has counted at least once more.
// The slot copy itself is plain memory; only the count and the index are
// atomic.

#include <zeq/hand_frame_snapshot.h>

#include <atomic>
#include <cstdint>
#include <cstring>

namespace zeq {

struct HandFrameDoubleBuffer {
    static constexpr int kMaxReadAttempts = 3;

    // Named frames, not "slots": that word is a Qt macro.
    HandFrameSnapshot frames[2];
    std::atomic<std::uint64_t> sequence{0};  // frames published; 0 = none yet
    std::atomic<std::uint8_t> front{0};      // slot holding the newest frame

    struct ReadResult {
        bool ok = false;             // a consistent copy was taken
        std::uint64_t sequence = 0;  // the count the copy belongs to (when ok)
        int attempts = 0;            // copies tried; > 1 means the writer raced us
    };

    // Writer side.
    void write(const HandFrameSnapshot& snap) {
        const std::uint8_t back = front.load(std::memory_order_relaxed) ^ 1u;
        std::memcpy(static_cast<void*>(&frames[back]), &snap, sizeof snap);
        front.store(back, std::memory_order_release);
        sequence.fetch_add(1, std::memory_order_acq_rel);
    }

    // Forget what was published (the slot contents stay). Only while no
    // writer runs.
    void reset() {
        sequence.store(0, std::memory_order_release);
        front.store(0, std::memory_order_release);
    }

    // Reader side: copy(const HandFrameSnapshot&) takes what the reader
    // needs from the front slot, the whole frame or a few fields. Stops
    // without a copy when nothing was published or the count still equals
    // `lastTaken`.
    template <typename Copy>
    ReadResult readWith(Copy&& copy, std::uint64_t lastTaken = 0) const {
        ReadResult result;
        for (int attempt = 1; attempt <= kMaxReadAttempts; ++attempt) {
            const std::uint64_t before = sequence.load(std::memory_order_acquire);
            if (before == 0 || before == lastTaken) return result;
            const std::uint8_t index = front.load(std::memory_order_acquire);
            result.attempts = attempt;
            copy(frames[index & 1u]);
            std::atomic_thread_fence(std::memory_order_acquire);
            if (sequence.load(std::memory_order_relaxed) == before) {
                result.ok = true;
                result.sequence = before;
                return result;
            }
        }
        return result;
    }

    ReadResult read(HandFrameSnapshot* out, std::uint64_t lastTaken = 0) const {
        return readWith(
            [out](const HandFrameSnapshot& slot) {
                std::memcpy(static_cast<void*>(out), &slot, sizeof slot);
            },
            lastTaken);
    }
};

}  // namespace zeq
