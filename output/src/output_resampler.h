#pragma once

// The resampled output path: keeps the last three frames of each hand, as
// picked up from the controller's double buffers, and makes one frame per
// hand for a common target time. Owned by the send thread; no locks, no
// allocation. Timing decisions use the pickup times, not the frames' own
// stamps, because all frames of one serial read carry the same stamp.

#include <zeq/hand_frame_double_buffer.h>
#include <zeq/hand_frame_snapshot.h>

#include <cstdint>

namespace zeq {

struct TimedSnapshot {
    HandFrameSnapshot snap;
    std::int64_t pickupNs = 0;  // steady clock
};

struct SnapshotHistory {
    static constexpr int kCapacity = 3;
    TimedSnapshot entries[kCapacity];
    int writeIndex = 0;
    int count = 0;

    // i = 0 is the oldest entry.
    const TimedSnapshot& fromOldest(int i) const {
        return entries[(writeIndex - count + i + 2 * kCapacity) % kCapacity];
    }
    const TimedSnapshot& newest() const { return fromOldest(count - 1); }
    void push(const HandFrameSnapshot& snap, std::int64_t pickupNs);
    void clear() { writeIndex = count = 0; }
};

inline constexpr std::int64_t kResampleDelayNs = 5'000'000;
inline constexpr std::int64_t kExtrapolateLimitNs = 5'000'000;
inline constexpr std::int64_t kInterpolateGapLimitNs = 40'000'000;
inline constexpr std::int64_t kHandSilenceNs = 100'000'000;
inline constexpr float kMaxExtrapolationSpeedMps = 2.0f;
inline constexpr float kMaxExtrapolationParameter = 1.5f;

// The frame for targetNs from a non-empty history, its stamp set to targetNs.
void resampleHistory(const SnapshotHistory& history, std::int64_t targetNs, HandFrameSnapshot& out);

// a and b bracket the target; f in [0, 1] from a to b.
void interpolateSnapshots(const HandFrameSnapshot& a, const HandFrameSnapshot& b, float f,
                          HandFrameSnapshot& out);
// p precedes n; continues the motion from n to targetNs.
void extrapolateSnapshots(const TimedSnapshot& p, const TimedSnapshot& n, std::int64_t targetNs,
                          HandFrameSnapshot& out);

class OutputResampler {
public:
    // Takes new frames from both buffers (left, right) and calls
    // send(const HandFrameSnapshot&) for each hand that has something to say.
    template <typename Send>
    void step(const HandFrameDoubleBuffer* buffers, std::int64_t nowNs, Send&& send) {
        const std::int64_t targetNs = nowNs - kResampleDelayNs;
        for (int hand = 0; hand < 2; ++hand) intake(buffers[hand], hand, nowNs);
        for (int hand = 0; hand < 2; ++hand) {
            if (!due(hand, nowNs)) continue;
            resampleHistory(history_[hand], targetNs, out_);
            send(static_cast<const HandFrameSnapshot&>(out_));
        }
    }

    void reset();
    const SnapshotHistory& history(int hand) const { return history_[hand]; }

private:
    void intake(const HandFrameDoubleBuffer& buffer, int hand, std::int64_t nowNs);
    bool due(int hand, std::int64_t nowNs);

    std::uint64_t lastSeq_[2] = {0, 0};
    SnapshotHistory history_[2];
    std::int64_t lastSeenNs_[2] = {0, 0};
    HandFrameSnapshot scratch_;
    HandFrameSnapshot out_;
};

}  // namespace zeq
