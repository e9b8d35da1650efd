/*
 * Feeds byte streams to the frame decoder and checks which frames come out, how many bytes are
 * dropped and how many are still held. Small helpers build good, broken and nested frames, and one
 * feeding helper checks the byte balance after each piece. The table covers streams given whole;
 * the two tests after it cover streams cut into pieces, where the decoder has to carry its state
 * from call to call.
 */
#include <tactile/frame_decoder.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

using tactile::FrameDecoder;
using tactile::kWireFrameBytes;
using Bytes = std::vector<std::uint8_t>;

// A frame whose values count up from `seed`, skipping 0xAA so that no
// header hides inside its body.
Bytes goodFrame(std::uint8_t seed = 1) {
    Bytes b{0xAA, 0x55};
    std::uint8_t v = seed;
    for (std::size_t i = 0; i < tactile::kPointCount; ++i) {
        // The byte wraps from 255 to 0, so with 0xAA left out the body repeats every 255 values.
        if (v == 0xAA) ++v;
        b.push_back(v++);
    }
    b.push_back(0x55);
    b.push_back(0xAA);
    return b;
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Expects a whole frame: it overwrites the last two bytes, at 1127 and 1128.
Bytes withTrailer(Bytes frame, std::uint8_t a, std::uint8_t b) {
    frame[kWireFrameBytes - 2] = a;
    frame[kWireFrameBytes - 1] = b;
    return frame;
}

struct Fed {
    std::vector<tactile::Frame> frames;
};

// The pieces go to the same decoder in order, so a frame may begin in one and end in another. The
// balance holds after each piece: 600 bytes of an unfinished frame give 0 frames, 0 dropped and
// 600 held.
Fed feedPieces(FrameDecoder& decoder, const std::vector<Bytes>& pieces) {
    Fed fed;
    std::uint64_t total = 0;
    for (const Bytes& piece : pieces) {
        decoder.feed(piece.data(), piece.size(),
                     [&](const tactile::Frame& f) { fed.frames.push_back(f); });
        total += piece.size();
        // Every byte is delivered in a frame, dropped, or held.
        EXPECT_EQ(decoder.frames * kWireFrameBytes + decoder.droppedBytes + decoder.fill, total);
        EXPECT_LT(decoder.fill, kWireFrameBytes);
    }
    return fed;
}

// Expected counters once the stream has been fed in one piece; dropped and fill are in bytes. The
// name becomes part of the test's name, so it must stay alphanumeric.
struct DecodeCase {
    const char* name;
    Bytes stream;
    std::uint64_t frames;
    std::uint64_t trailerErrors;
    std::uint64_t dropped;
    std::size_t fill;
};

class DecodeTable : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTable, CountsAndHolds) {
    const DecodeCase& c = GetParam();
    FrameDecoder decoder;
    const Fed fed = feedPieces(decoder, {c.stream});
    EXPECT_EQ(decoder.frames, c.frames);
    EXPECT_EQ(fed.frames.size(), c.frames);
    EXPECT_EQ(decoder.trailerErrors, c.trailerErrors);
    EXPECT_EQ(decoder.droppedBytes, c.dropped);
    EXPECT_EQ(decoder.fill, c.fill);
    // Without a glitch whatever was delivered is the well-formed frame's body.
    const Bytes good = goodFrame();
    // With a trailer error expected the loop runs over an empty list, because a frame found inside
    // a broken one has a different body.
    for (const tactile::Frame& f : c.trailerErrors == 0 ? fed.frames : std::vector<tactile::Frame>{}) {
        EXPECT_TRUE(std::equal(f.begin(), f.end(), good.begin() + 2));
    }
}

Bytes firstBytes(const Bytes& b, std::size_t n) {
    return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
}

Bytes headerInside(std::size_t at) {
    // A broken frame with 0xAA 0x55 at `at`: the real frame starts there.
    Bytes b = withTrailer(goodFrame(), 0x01, 0x02);
    // An offset of 1127 puts the pair over the trailer itself and is the largest that fits.
    b[at] = 0xAA;
    b[at + 1] = 0x55;
    return b;
}

// After a bad trailer the decoder drops bytes up to the next possible header and keeps the rest.
// With a header at 500 it drops 500 and holds 1129 - 500 = 629. With one at 1000 it holds 129, and
// 998 + 2 more bytes complete that frame. A final 0xAA is held too, since 0x55 may follow.
INSTANTIATE_TEST_SUITE_P(
    FrameDecoder, DecodeTable,
    ::testing::Values(
        DecodeCase{"OneFrame", goodFrame(), 1, 0, 0, 0},
        DecodeCase{"TwoFrames", goodFrame() + goodFrame(), 2, 0, 0, 0},
        DecodeCase{"BytesBeforeTheHeaderCountOneEach", Bytes{1, 2, 0x55, 4} + goodFrame(), 1, 0, 4, 0},
        DecodeCase{"DoubledHeaderByteDropsOne", Bytes{0xAA} + goodFrame(), 1, 0, 1, 0},
        DecodeCase{"HeaderByteThenOtherDropsTwo", Bytes{0xAA, 0x07} + goodFrame(), 1, 0, 2, 0},
        DecodeCase{"BrokenTrailerWithoutHeaderDropsAll", withTrailer(goodFrame(), 0x55, 0x00), 0, 1,
                   1129, 0},
        DecodeCase{"BrokenTrailerEndingInHeaderByteKeepsIt", withTrailer(goodFrame(), 0x00, 0xAA), 0,
                   1, 1128, 1},
        DecodeCase{"BrokenTrailerRestartsAtInnerHeader", headerInside(500), 0, 1, 500, 629},
        DecodeCase{"InnerHeaderAtTheLastPair", headerInside(1127), 0, 1, 1127, 2},
        DecodeCase{"InnerHeaderThenItsFrameCompletes",
                   headerInside(1000) + Bytes(998, 0x10) + Bytes{0x55, 0xAA}, 1, 1, 1000, 0},
        DecodeCase{"PartialFrameIsHeld", firstBytes(goodFrame(), 600), 0, 0, 0, 600}),
    [](const ::testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

TEST(FrameDecoder, AFrameSplitAtAnyByteDecodesOnce) {
    const Bytes frame = goodFrame(7);
    // Runs from 1 to 1128, so neither piece is empty and the cuts inside the header and the
    // trailer are included.
    for (std::size_t cut = 1; cut < frame.size(); ++cut) {
        FrameDecoder decoder;
        const Fed fed = feedPieces(decoder, {Bytes(frame.begin(), frame.begin() + cut),
                                             Bytes(frame.begin() + cut, frame.end())});
        // Stops the test here on failure, as the next line reads the first frame.
        ASSERT_EQ(fed.frames.size(), 1u) << "cut at " << cut;
        EXPECT_TRUE(std::equal(fed.frames[0].begin(), fed.frames[0].end(), frame.begin() + 2));
        EXPECT_EQ(decoder.droppedBytes, 0u);
    }
}

TEST(FrameDecoder, ByteByByteAfterNoiseAndAGlitch) {
    const Bytes stream = Bytes{9, 9, 0xAA, 3} + withTrailer(goodFrame(), 0, 0) + goodFrame() + goodFrame();
    FrameDecoder decoder;
    std::vector<Bytes> pieces;
    for (std::uint8_t b : stream) pieces.push_back({b});
    const Fed fed = feedPieces(decoder, pieces);
    EXPECT_EQ(fed.frames.size(), 2u);
    EXPECT_EQ(decoder.trailerErrors, 1u);
    // The four noise bytes, then the whole broken frame: its body holds no 0xAA and it ends in 0,
    // so no part can begin a header.
    EXPECT_EQ(decoder.droppedBytes, 4u + 1129u);
}

}  // namespace
