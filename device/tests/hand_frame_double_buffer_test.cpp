// The lock-free hand frame buffer: what a reader gets, and that racing
// readers never keep a copy the writer was halfway through.

#include <zeq/hand_frame_double_buffer.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using zeq::HandFrameDoubleBuffer;
using zeq::HandFrameSnapshot;

constexpr std::size_t kWords = sizeof(HandFrameSnapshot) / sizeof(std::uint32_t);

// Every 4-byte word of the frame holds n: any mix of two frames shows.
HandFrameSnapshot stamped(std::uint32_t n) {
    HandFrameSnapshot snap;
    std::uint32_t words[kWords];
    for (auto& w : words) w = n;
    std::memcpy(static_cast<void*>(&snap), words, sizeof words);
    return snap;
}

bool wholeStamp(const HandFrameSnapshot& snap, std::uint32_t* n) {
    std::uint32_t words[kWords];
    std::memcpy(words, &snap, sizeof words);
    for (std::uint32_t w : words) {
        if (w != words[0]) return false;
    }
    *n = words[0];
    return true;
}

TEST(HandFrameDoubleBuffer, ReadsWhatWasPublished) {
    HandFrameDoubleBuffer buffer;
    HandFrameSnapshot out;
    EXPECT_FALSE(buffer.read(&out).ok) << "nothing published yet";

    for (int counter = 1; counter <= 3; ++counter) {
        HandFrameSnapshot snap;
        snap.frameCounter = counter;
        buffer.write(snap);
        const auto read = buffer.read(&out);
        ASSERT_TRUE(read.ok);
        EXPECT_EQ(read.sequence, static_cast<std::uint64_t>(counter));
        EXPECT_EQ(read.attempts, 1);
        EXPECT_EQ(out.frameCounter, counter);
        EXPECT_EQ(buffer.front.load(), counter % 2) << "the writer alternates slots";
    }

    const auto unchanged = buffer.read(&out, /*lastTaken=*/3);
    EXPECT_FALSE(unchanged.ok);
    EXPECT_EQ(unchanged.attempts, 0) << "an unchanged sequence needs no copy";

    buffer.reset();
    EXPECT_FALSE(buffer.read(&out).ok);
    EXPECT_EQ(buffer.front.load(), 0);
    EXPECT_EQ(buffer.frames[1].frameCounter, 3) << "a reset keeps the slot contents";
}

TEST(HandFrameDoubleBuffer, AFewFieldsCanBeReadUnderTheSameCheck) {
    HandFrameDoubleBuffer buffer;
    HandFrameSnapshot snap;
    snap.ikValid = 1;
    snap.forearmValid = 0;
    buffer.write(snap);
    bool ik = false;
    bool forearm = true;
    const auto read = buffer.readWith([&](const HandFrameSnapshot& s) {
        ik = s.ikValid != 0;
        forearm = s.forearmValid != 0;
    });
    ASSERT_TRUE(read.ok);
    EXPECT_TRUE(ik);
    EXPECT_FALSE(forearm);
}

// One writer publishing as fast as it can against three readers: every
// accepted copy is one whole frame, and the frames a reader accepts never
// go back in time.
TEST(HandFrameDoubleBuffer, RacingReadersNeverKeepATornCopy) {
    HandFrameDoubleBuffer buffer;
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> accepted{0};
    std::atomic<std::uint64_t> torn{0};
    std::atomic<std::uint64_t> backwards{0};

    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            HandFrameSnapshot out;
            std::uint32_t last = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                if (!buffer.read(&out).ok) continue;
                std::uint32_t n = 0;
                if (!wholeStamp(out, &n)) {
                    torn.fetch_add(1);
                    continue;
                }
                if (n < last) backwards.fetch_add(1);
                last = n;
                accepted.fetch_add(1);
            }
        });
    }

    // Enough writes to race the readers many times, and on until the readers
    // have had their share however the machine schedules them.
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::uint32_t n = 0;
    while ((n < 100000 || accepted.load() < 1000) && std::chrono::steady_clock::now() < guard) {
        buffer.write(stamped(++n));
    }
    stop.store(true);
    for (auto& t : readers) t.join();

    EXPECT_EQ(torn.load(), 0u);
    EXPECT_EQ(backwards.load(), 0u);
    EXPECT_GT(accepted.load(), 0u);
    EXPECT_EQ(buffer.sequence.load(), n);
}

}  // namespace
