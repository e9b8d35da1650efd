/*
 * Compares the table-driven CRC with a bit-by-bit version and checks that feeding data in chunks
 * gives the one-shot result.
 */
#include <zelora_magsensor/crc32.h>

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Bitwise reference, independent of the table.
std::uint32_t slowCrc(const std::uint8_t* p, std::size_t n, std::uint32_t c) {
    for (std::size_t i = 0; i < n; ++i) {
        c ^= p[i];
        // Takes the lowest bit first; when a 1 is shifted out, the reversed polynomial is mixed
        // in. A value of 1 thus becomes 0xEDB88320 after one step.
        for (int b = 0; b < 8; ++b) c = (c & 1u) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    }
    return c;
}

TEST(Crc32, MatchesBitwiseReferenceAndStandardCheckValue) {
    const char* text = "123456789";
    const auto* p = reinterpret_cast<const std::uint8_t*>(text);
    // The standard CRC-32 check value arises from init 0xFFFFFFFF plus final inversion.
    EXPECT_EQ(~zelora_magsensor::crc32(p, 9, 0xFFFFFFFFu), 0xCBF43926u);
    // Without a third argument the CRC starts from 1 and gets no final inversion.
    EXPECT_EQ(zelora_magsensor::crc32(p, 9), slowCrc(p, 9, 1));
    EXPECT_NE(zelora_magsensor::crc32(p, 9), zelora_magsensor::crc32(p, 9, 0xFFFFFFFFu));
    // No bytes leave the start value untouched.
    EXPECT_EQ(zelora_magsensor::crc32(p, 0), 1u);
}

TEST(Crc32, ChunkedUpdateEqualsOneShot) {
    std::uint8_t buf[300];
    for (int i = 0; i < 300; ++i) buf[i] = static_cast<std::uint8_t>(i * 7 + 3);
    const std::uint32_t whole = zelora_magsensor::crc32(buf, sizeof buf);
    std::uint32_t c = zelora_magsensor::kCrcInitial;
    c = zelora_magsensor::crc32Update(c, buf, 17);
    // Passes the running value on, so the split at 17 must not show.
    c = zelora_magsensor::crc32Update(c, buf + 17, sizeof buf - 17);
    EXPECT_EQ(c, whole);
}

}  // namespace
