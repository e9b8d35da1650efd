/*
 * Tests the stream decoder by encoding known frames, damaging or cutting up the byte stream, and
 * comparing what comes out. sampleFrame makes the frames, glovesim encodes them, and decodeAll
 * feeds the bytes in chosen pieces and pops the results; tests about the decoder's own state call
 * feed, pop and reset directly. The sequence number identifies a frame throughout, so a list of
 * sequence numbers tells which frames survived and in what order. A frame on the wire is the sync
 * pair AA 55, a two-byte identifier, a two-byte length, the payload and a four-byte CRC.
 */
#include <zelora_magsensor/decoder.h>

#include <glovesim/stream.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

namespace zm = zelora_magsensor;
using Bytes = std::vector<std::uint8_t>;

// A frame whose every field differs, so a misplaced byte shows.
glovesim::StreamFrame sampleFrame(std::uint16_t identifier, std::uint16_t sequence) {
    glovesim::StreamFrame f;
    f.identifier = identifier;
    // Time stamp, battery and values follow from the sequence number, so the content can be worked
    // out by hand: sequence 1234 gives a stamp of 109872 and a battery of 3834 mV.
    f.stampMs = 100000u + 8u * sequence;
    f.sequence = sequence;
    f.batteryMv = static_cast<std::uint16_t>(3600 + sequence % 500);
    // Fills the channels and modules for every identifier, including those a smaller frame does
    // not carry, so that a test can ask for zeros there on the receiving side. For sequence 1234,
    // channel 2, value 4, the raw number is 3000 + 148 - 4000 + 70 = -782.
    for (int c = 0; c < zm::kChannelCount; ++c) {
        for (int k = 0; k < zm::kCoilValuesPerChannel; ++k) {
            // Multiples of the raw unit survive the i16 encoding exactly.
            f.coil[c][k] = zm::kCoilRawScale * (1000 * (c + 1) + 37 * k - 4000 + sequence % 97);
        }
    }
    for (int m = 0; m < zm::kImuModuleCount; ++m) {
        for (int v = 0; v < zm::kImuValuesPerModule; ++v) {
            f.imu[m][v] = static_cast<std::int16_t>(-3000 + 211 * m + 17 * v + sequence % 13);
        }
    }
    return f;
}

void append(Bytes& to, const Bytes& from) { to.insert(to.end(), from.begin(), from.end()); }

// Feeds the stream in pieces of the given sizes (cycled) and pops everything.
std::vector<zm::GloveFrame> decodeAll(const Bytes& stream, const std::vector<std::size_t>& pieces) {
    zm::StreamDecoder decoder;
    std::vector<zm::GloveFrame> frames;
    zm::GloveFrame f;
    std::size_t at = 0;
    for (std::size_t i = 0; at < stream.size(); ++i) {
        // Sizes are reused in turn and the last read is cut to what is left. The list must not be
        // empty, and at least one size must be above zero, or the loop makes no progress.
        const std::size_t n = std::min(pieces[i % pieces.size()], stream.size() - at);
        // Frames are popped after each read, so a long stream does not pile up in the decoder's
        // bounded queue.
        decoder.feed(stream.data() + at, static_cast<std::int32_t>(n));
        at += n;
        while (decoder.pop(f)) frames.push_back(f);
    }
    return frames;
}

std::vector<zm::GloveFrame> decodeAll(const Bytes& stream) {
    // One piece larger than the stream, which the other overload trims to the full length, so
    // everything arrives in a single read.
    return decodeAll(stream, {stream.size() + 1});
}

std::vector<std::uint16_t> sequences(const std::vector<zm::GloveFrame>& frames) {
    std::vector<std::uint16_t> s;
    for (const auto& f : frames) s.push_back(f.sequence);
    return s;
}

TEST(StreamDecoder, DecodesEveryIdentifierFieldByField) {
    struct Case {
        std::uint16_t identifier;
        int kind;
        int channels;
        bool carriesSequenceAndBattery;
    };
    const Case cases[] = {
        {zm::kFrameIdFloat5, 1, 5, false},
        {zm::kFrameIdShort5, 1, 5, true},
        {zm::kFrameIdShort6, 2, 6, true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.identifier);
        const auto sent = sampleFrame(tc.identifier, 1234);
        const auto frames = decodeAll(glovesim::encodeFrame(sent));
        ASSERT_EQ(frames.size(), 1u);
        const auto& got = frames[0];
        EXPECT_EQ(got.kind, tc.kind);
        EXPECT_EQ(got.stampMs, sent.stampMs);
        // kFrameIdFloat5 has no sequence or battery on the wire, so both must read 0 although the
        // sent frame had them set.
        EXPECT_EQ(got.sequence, tc.carriesSequenceAndBattery ? sent.sequence : 0);
        EXPECT_EQ(got.batteryMv, tc.carriesSequenceAndBattery ? sent.batteryMv : 0);
        EXPECT_EQ(got.counter, 0u);
        for (int c = 0; c < zm::kChannelCount; ++c) {
            for (int k = 0; k < zm::kCoilValuesPerChannel; ++k) {
                // float32 frames carry the nearest float, the others exact raw multiples.
                const double sentValue = tc.identifier == zm::kFrameIdFloat5
                                             ? static_cast<float>(sent.coil[c][k])
                                             : sent.coil[c][k];
                // Channels beyond the frame's own count must be zero, not stale or taken from
                // neighbouring bytes.
                const double want = c < tc.channels ? sentValue : 0.0;
                EXPECT_NEAR(got.coil[c][k], want, 1e-9) << "channel " << c << " value " << k;
            }
        }
        const bool block = tc.kind == 2;
        EXPECT_EQ(got.hasImuBlock, block ? 1 : 0);
        for (int m = 0; m < zm::kImuModuleCount; ++m) {
            for (int v = 0; v < zm::kImuValuesPerModule; ++v) {
                EXPECT_EQ(got.imuBlock[m][v], block ? sent.imu[m][v] : 0);
            }
        }
        // The head starts at the frame's first IMU sample.
        zm::ImuRaw head{};
        // Reads the first twelve bytes as six 16-bit samples in the byte order of the host.
        std::memcpy(head.data(), got.rawImuHead.data(), 12);
        for (int v = 0; v < 6; ++v) EXPECT_EQ(head[v], sent.imu[0][v]);
        if (tc.identifier == zm::kFrameIdShort5) {
            for (int i = 14; i < 20; ++i) EXPECT_EQ(got.rawImuHead[i], 0) << i;
        }
    }
}

TEST(StreamDecoder, SplitReadsGiveTheSameFramesAsOneRead) {
    // The trailing AA stands directly before the first frame's own AA 55, so the decoder must
    // treat the second AA as a possible start and not give up on the pair.
    Bytes stream = {0x00, 0xAA, 0x13, 0xAA};
    for (std::uint16_t s = 0; s < 3; ++s) {
        append(stream, glovesim::encodeFrame(sampleFrame(zm::kFrameIdShort6, s)));
        // A false start between frames. The next frame's first bytes AA 55 12 then fall into the
        // header: the identifier reads 01 AA and the length 55 12, which is 4693. The decoder must
        // go back to just behind the false sync, or it loses the real frame.
        append(stream, {0xAA, 0x55, 0x01});
    }
    append(stream, glovesim::encodeFrame(sampleFrame(zm::kFrameIdShort5, 3)));
    const auto whole = sequences(decodeAll(stream));
    ASSERT_EQ(whole, (std::vector<std::uint16_t>{0, 1, 2, 3}));

    EXPECT_EQ(sequences(decodeAll(stream, {1})), whole) << "one byte per read";
    // Tries each possible boundary, including those inside the sync pair, the header and the CRC,
    // so state must carry over between reads at any point.
    for (std::size_t cut = 1; cut < stream.size(); ++cut) {
        EXPECT_EQ(sequences(decodeAll(stream, {cut, stream.size()})), whole) << "cut at " << cut;
    }
}

// Each case is some bytes placed before a good frame; only the good frame
// (plus any listed frame inside the prefix) may come out.
TEST(StreamDecoder, RejectsBadFramesAndFindsTheNextGoodOne) {
    const Bytes good = glovesim::encodeFrame(sampleFrame(zm::kFrameIdShort6, 7));
    // Uses sequence 5 while the good frame has 7, so a bad frame accepted by mistake shows up in
    // the output as a 5.
    const Bytes goodPayload = glovesim::encodePayload(sampleFrame(zm::kFrameIdShort6, 5));
    auto flipped = [&](std::size_t at) {
        Bytes b = glovesim::wrapFrame(zm::kFrameIdShort6, goodPayload);
        b[at] ^= 0x01;
        return b;
    };
    // Inverts the last four bytes, the CRC, as the usual CRC-32 does at its end. This stream does
    // not use that step, so the frame must be refused.
    Bytes inverted = glovesim::wrapFrame(zm::kFrameIdShort6, goodPayload);
    for (std::size_t i = inverted.size() - 4; i < inverted.size(); ++i) inverted[i] ^= 0xFF;
    // The header still promises a full payload, so the decoder counts the start of the following
    // good frame as part of this one. When the CRC fails, it must search again within the bytes it
    // has already taken.
    const Bytes truncated(good.begin(), good.begin() + 100);

    struct Case {
        std::string name;
        Bytes prefix;
    };
    // Header numbers are little-endian: 12 27 is identifier 10002, 01 02 is length 513 and E0 00
    // is length 224. Some rows fail on the header alone, others only once a whole payload has
    // arrived and the CRC is wrong.
    const Case cases[] = {
        {"crc from 0xFFFFFFFF", glovesim::wrapFrame(zm::kFrameIdShort6, goodPayload, 0xFFFFFFFFu)},
        {"crc with final inversion", inverted},
        {"flipped payload bit", flipped(50)},
        {"flipped crc bit", flipped(good.size() - 2)},
        {"flipped identifier bit", flipped(2)},
        {"length 0", {0xAA, 0x55, 0x12, 0x27, 0x00, 0x00}},
        {"length 513", {0xAA, 0x55, 0x12, 0x27, 0x01, 0x02}},
        {"10001 with the length of 10000",
         glovesim::wrapFrame(zm::kFrameIdShort5, Bytes(zm::kPayloadLenFloat5, 0x11))},
        {"unknown identifier", glovesim::wrapFrame(4242, Bytes(64, 0x22))},
        {"lone sync bytes", {0xAA, 0x01, 0xAA, 0xAA, 0x02}},
        {"garbage ending in sync 1", {0x10, 0x20, 0xAA}},
        {"sync 1 twice before the frame", {0xAA}},
        {"truncated frame", truncated},
        {"header claiming a whole frame", {0xAA, 0x55, 0x12, 0x27, 0xE0, 0x00, 0x01, 0x02}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Bytes stream = tc.prefix;
        append(stream, good);
        // Single bytes, groups of seven and one read for everything, since refusal and renewed
        // search must not depend on how the bytes arrive.
        for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, stream.size()}) {
            EXPECT_EQ(sequences(decodeAll(stream, {piece})), std::vector<std::uint16_t>{7})
                << "read size " << piece;
        }
    }
}

TEST(StreamDecoder, FalseSyncInsidePayloadDoesNotSplitTheFrame) {
    auto frame = sampleFrame(zm::kFrameIdShort6, 9);
    // Coil raw value 0x55AA, little-endian on the wire: "AA 55".
    frame.coil[0][0] = 0x55AA * zm::kCoilRawScale;
    // A second false sync further in, so that skipping only one would not be enough. Reads of
    // three bytes also bring the real header in over several calls.
    frame.coil[2][4] = 0x55AA * zm::kCoilRawScale;
    Bytes stream = glovesim::encodeFrame(frame);
    append(stream, glovesim::encodeFrame(sampleFrame(zm::kFrameIdShort6, 10)));
    EXPECT_EQ(sequences(decodeAll(stream, {3})), (std::vector<std::uint16_t>{9, 10}));
}

TEST(StreamDecoder, CounterUnwrapsTheSequence) {
    struct Case {
        std::string name;
        std::uint16_t identifier;
        std::vector<std::uint16_t> sent;
        std::vector<std::uint32_t> counters;
    };
    // The counter adds the sequence difference modulo 65536. From 65535 to 2 that is 3, so the
    // counters run 0, 1, 4; from 11 to 15 it is 4, which counts the three lost frames too.
    const Case cases[] = {
        {"first frame is zero", zm::kFrameIdShort6, {500}, {0}},
        {"wrap counts as a small step", zm::kFrameIdShort6, {65534, 65535, 2}, {0, 1, 4}},
        {"gaps advance by the frames lost", zm::kFrameIdShort5, {10, 11, 15, 16}, {0, 1, 5, 6}},
        {"no sequence: one per frame", zm::kFrameIdFloat5, {3, 90, 4}, {0, 1, 2}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Bytes stream;
        for (auto s : tc.sent) append(stream, glovesim::encodeFrame(sampleFrame(tc.identifier, s)));
        const auto frames = decodeAll(stream);
        ASSERT_EQ(frames.size(), tc.counters.size());
        for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i].counter, tc.counters[i]);
    }
}

TEST(StreamDecoder, FullQueueKeepsTheNewestFrames) {
    zm::StreamDecoder decoder;
    // Nothing is popped while the 600 frames go in, so the queue must overflow and drop from its
    // old end. Frame 599 is therefore last, and the first one left is 600 minus the capacity.
    for (std::uint16_t s = 0; s < 600; ++s) {
        const Bytes b = glovesim::encodeFrame(sampleFrame(zm::kFrameIdShort6, s));
        decoder.feed(b.data(), static_cast<std::int32_t>(b.size()));
    }
    zm::GloveFrame f;
    std::vector<std::uint16_t> got;
    while (decoder.pop(f)) got.push_back(f.sequence);
    ASSERT_EQ(got.size(), zm::StreamDecoder::kQueueCapacity);
    EXPECT_EQ(got.front(), 600 - zm::StreamDecoder::kQueueCapacity);
    EXPECT_EQ(got.back(), 599);
}

TEST(StreamDecoder, ResetDecodesLikeANewDecoder) {
    zm::StreamDecoder decoder;
    // Leaves queued frames, a sequence history and half a frame pending.
    Bytes before;
    for (std::uint16_t s : {7, 8}) append(before, glovesim::encodeFrame(sampleFrame(zm::kFrameIdShort6, s)));
    const Bytes half = glovesim::encodeFrame(sampleFrame(zm::kFrameIdShort6, 9));
    before.insert(before.end(), half.begin(), half.begin() + static_cast<std::ptrdiff_t>(half.size() / 2));
    decoder.feed(before.data(), static_cast<std::int32_t>(before.size()));
    decoder.reset();

    zm::GloveFrame f;
    // The two complete frames were already queued, so an empty queue shows that reset drops them
    // as well.
    EXPECT_FALSE(decoder.pop(f));
    // The rest of the pending frame is noise now; the next frame is a first one.
    Bytes after(half.begin() + static_cast<std::ptrdiff_t>(half.size() / 2), half.end());
    // Had reset kept the first half, the second half would complete frame 9 and it would come out
    // before frame 30. Had it kept the sequence history, the counter would be 23 and not 0: frame
    // 8 stood at 1, and 30 is 22 further on.
    append(after, glovesim::encodeFrame(sampleFrame(zm::kFrameIdShort6, 30)));
    decoder.feed(after.data(), static_cast<std::int32_t>(after.size()));
    ASSERT_TRUE(decoder.pop(f));
    EXPECT_EQ(f.sequence, 30);
    EXPECT_EQ(f.counter, 0u);
    EXPECT_FALSE(decoder.pop(f));
}

TEST(StreamDecoder, IgnoresEmptyFeeds) {
    zm::StreamDecoder decoder;
    const Bytes b = glovesim::encodeFrame(sampleFrame(zm::kFrameIdShort6, 1));
    // A null pointer with a positive length, a zero length and a negative length must all leave
    // the decoder as it was. The one real frame afterwards then comes out exactly once.
    decoder.feed(nullptr, 10);
    decoder.feed(b.data(), 0);
    decoder.feed(b.data(), -3);
    zm::GloveFrame f;
    EXPECT_FALSE(decoder.pop(f));
    decoder.feed(b.data(), static_cast<std::int32_t>(b.size()));
    EXPECT_TRUE(decoder.pop(f));
    EXPECT_FALSE(decoder.pop(f));
}

// A long stream with every kind of damage, cut into random reads: exactly the
// undamaged frames come out, in order.
TEST(StreamDecoder, DamagedStreamYieldsExactlyTheGoodFrames) {
    // A fixed seed repeats the same damage on each run with a given standard library; the mapping
    // used by uniform_int_distribution may differ between libraries.
    std::mt19937 rng(20240611);
    auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    Bytes stream;
    std::vector<std::uint16_t> expected;
    for (std::uint16_t s = 0; s < 1200; ++s) {
        Bytes frame = glovesim::encodeFrame(sampleFrame(zm::kFrameIdShort6, s));
        // Values 0 to 2 spoil the frame, so about three in ten are lost. Value 3 only puts junk in
        // front, and 4 to 9 leave the stream alone; in both of those the sequence is expected
        // back.
        switch (uniform(0, 9)) {
            case 0:  // bit flip anywhere past the sync bytes
                frame[uniform(2, static_cast<int>(frame.size()) - 1)] ^=
                    static_cast<std::uint8_t>(1 << uniform(0, 7));
                break;
            case 1:  // truncated
                // Keeps at least one byte and removes at least one, so the frame is neither absent
                // nor whole.
                frame.resize(uniform(1, static_cast<int>(frame.size()) - 1));
                break;
            case 2:  // bad length field
                frame[4] = static_cast<std::uint8_t>(uniform(0, 255));
                frame[5] = static_cast<std::uint8_t>(uniform(0, 3));
                // The random length can hit the true value of 224, bytes E0 00, which would leave
                // the frame undamaged. Changing the high byte makes it 480, so the frame is still
                // wrong and rightly missing from the expected list.
                if (frame[4] == 0xE0 && frame[5] == 0x00) frame[5] = 0x01;
                break;
            case 3: {  // garbage rich in sync bytes before the frame
                Bytes junk(uniform(1, 40));
                // About a third of the bytes are AA and two ninths 55, which makes false sync
                // pairs likely.
                for (auto& b : junk) b = uniform(0, 2) == 0 ? 0xAA : uniform(0, 2) == 0 ? 0x55 : uniform(0, 255);
                append(stream, junk);
                expected.push_back(s);
                break;
            }
            default:
                expected.push_back(s);
                break;
        }
        append(stream, frame);
    }
    std::vector<std::size_t> pieces(500);
    // Read sizes from 1 to 700 bytes range from a sliver of a frame to several frames at once.
    for (auto& p : pieces) p = static_cast<std::size_t>(uniform(1, 700));
    EXPECT_EQ(sequences(decodeAll(stream, pieces)), expected);
}

}  // namespace
