// NPY decoding and the NPZ archive reader on hand-built bytes: header forms,
// dtypes, conversions, ZIP layout, compression, CRC and size limits.

#include "npz_fixture.h"

#include <zq_calib/npy.h>

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

namespace {

using calibtest::Bytes;
using calibtest::Member;
using calibtest::npy;
using calibtest::npyHeader;
using calibtest::npyRaw;
using calibtest::zipOf;
using zq_calib::NpyArray;

// The kept data size must be the product of the shape times the item size, whatever follows it:
// (3, 5, 4) of 8-byte items is 480 bytes. An empty shape counts as one item, and a zero dimension
// gives no bytes at all. Fortran order is accepted for one dimension, where both orders lay the
// items out alike.
TEST(ParseNpy, AcceptedHeaders) {
    const struct {
        const char* what;
        Bytes bytes;
        std::string descr;
        std::vector<std::uint64_t> shape;
        // Bytes the array must hold after parsing, not bytes supplied: the case with extra bytes
        // supplies three and keeps one.
        std::size_t dataBytes;
    } cases[] = {
        {"scalar", npy<std::int64_t>("<i8", "()", {2}), "<i8", {}, 8},
        {"trailing comma and spaces", npyRaw("{'descr': '<f8', 'shape': (3, 5, 4 ,  ), }", Bytes(480)), "<f8", {3, 5, 4}, 480},
        {"space before the colon", npyRaw("{'descr' : '|u1', 'shape': (2,)}", Bytes{1, 0}), "|u1", {2}, 2},
        {"fortran order, one dimension", npyRaw(npyHeader("<i4", "(2,)", true), Bytes(8)), "<i4", {2}, 8},
        {"extra bytes after the data", npyRaw(npyHeader("|u1", "(1,)"), Bytes{7, 8, 9}), "|u1", {1}, 1},
        {"version 2", npyRaw(npyHeader("<i2", "(1,)"), Bytes{1, 2}, 2), "<i2", {1}, 2},
        {"zero-length dimension", npyRaw(npyHeader("<f8", "(0, 5)"), {}), "<f8", {0, 5}, 0},
    };
    for (const auto& c : cases) {
        NpyArray a;
        std::string error;
        ASSERT_TRUE(zq_calib::parse_npy(c.bytes, &a, &error)) << c.what << ": " << error;
        EXPECT_EQ(a.descr, c.descr) << c.what;
        EXPECT_EQ(a.shape, c.shape) << c.what;
        EXPECT_EQ(a.data.size(), c.dataBytes) << c.what;
    }
}

TEST(ParseNpy, RefusedHeaders) {
    Bytes v3 = npy<std::int64_t>("<i8", "()", {2});
    // Byte 6 of the image is the major version.
    v3[6] = 3;
    Bytes oneShort = npy<std::int64_t>("<i8", "(2,)", {1, 2});
    // Two 8-byte items need 16 bytes; this leaves 15.
    oneShort.pop_back();
    Bytes headerPastEnd = npyRaw("{'descr': '<i8', 'shape': ()}", {});
    // Byte 8 is the low byte of the version 1 header length. The header has 29 characters, so the
    // length now claims 255.
    headerPastEnd[8] = 0xff;
    // The two wrapping cases would pass a plain 64-bit product. 4294967296 squared is 2 to the
    // power 64, which wraps to 0, and 2305843009213693952 items of 8 bytes wrap to 0 as well, so
    // the 16 bytes present would seem enough. The version 2 case has ten bytes in all, which
    // leaves two of the four that its length field needs.
    const struct {
        const char* what;
        Bytes bytes;
        std::string message;
    } cases[] = {
        {"short", Bytes{0x93, 'N', 'U'}, "not an .npy"},
        {"wrong magic", Bytes{'P', 'K', 3, 4, 0, 0, 0, 0, 0, 0}, "not an .npy"},
        {"version 3", v3, "unsupported npy version"},
        {"header past the end", headerPastEnd, "npy header OOB"},
        {"version 2 without its length", Bytes{0x93, 'N', 'U', 'M', 'P', 'Y', 2, 0, 0, 0}, "npy header OOB"},
        {"no descr", npyRaw("{'shape': ()}", {}), "npy missing descr"},
        {"descr without quotes", npyRaw("{'descr': <i8, shape: ()}", {}), "npy bad descr"},
        {"no shape", npyRaw("{'descr': '<i8'}", Bytes(8)), "npy missing shape"},
        {"shape without parentheses", npyRaw("{'descr': '<i8', 'shape': [2]}", Bytes(16)), "npy bad shape"},
        {"shape not a number", npyRaw("{'descr': '<i8', 'shape': (x,)}", Bytes(16)), "npy bad shape"},
        {"shape beyond 64 bits", npyRaw("{'descr': '<i8', 'shape': (99999999999999999999,)}", {}), "npy bad shape"},
        {"descr too short", npyRaw("{'descr': '<', 'shape': ()}", {}), "npy bad descr len"},
        {"byte order", npyRaw("{'descr': 'f8', 'shape': ()}", Bytes(8)), "npy unsupported descr f8"},
        {"item size not a number", npyRaw("{'descr': '<fx', 'shape': ()}", Bytes(8)), "npy unsupported descr <fx"},
        {"item size beyond 32 bits", npyRaw("{'descr': '|S9999999999', 'shape': ()}", {}),
         "npy unsupported descr |S9999999999"},
        {"one byte short", oneShort, "npy data truncated"},
        {"element count wraps", npyRaw("{'descr': '<f8', 'shape': (4294967296, 4294967296, 2)}", Bytes(16)),
         "npy data truncated"},
        {"byte count wraps", npyRaw("{'descr': '<f8', 'shape': (2305843009213693952,)}", Bytes(16)),
         "npy data truncated"},
        {"fortran order, two dimensions", npyRaw(npyHeader("<i4", "(2, 2)", true), Bytes(16)),
         "npy fortran_order not supported for ndim>1"},
    };
    for (const auto& c : cases) {
        NpyArray a;
        std::string error;
        EXPECT_FALSE(zq_calib::parse_npy(c.bytes, &a, &error)) << c.what;
        EXPECT_EQ(error, c.message) << c.what;
        // The message pointer is optional, so each refusal is repeated with null and must still
        // return false without writing through it.
        EXPECT_FALSE(zq_calib::parse_npy(c.bytes, &a, nullptr)) << c.what;
    }
}

// A parse failure is recorded but not fatal, because a function that returns a value cannot use
// ASSERT. The caller then goes on with whatever the array holds.
NpyArray parsed(const Bytes& bytes) {
    NpyArray a;
    std::string error;
    EXPECT_TRUE(zq_calib::parse_npy(bytes, &a, &error)) << error;
    return a;
}

TEST(NpyConversions, FlagsByItemSizeAndKind) {
    // Negative zero equals 0.0f in a comparison but has its sign bit set. The table expects it to
    // be set as f4 and clear as f8, so the 4-byte path cannot be a floating-point test against
    // zero, while the 8-byte one must treat both zeros alike.
    const float negZeroF = -0.0f;
    const struct {
        const char* what;
        Bytes bytes;
        // Any nonzero item becomes exactly 1, not its own value: 255, 2 and -5 all give 1.
        std::vector<std::uint8_t> flags;
    } cases[] = {
        {"bool", npy<std::uint8_t>("|b1", "(3,)", {1, 0, 2}), {1, 0, 1}},
        {"u1", npy<std::uint8_t>("|u1", "(3,)", {0, 255, 1}), {0, 1, 1}},
        {"f4 -0.0 counts as set", npy<float>("<f4", "(2,)", {negZeroF, 0.0f}), {1, 0}},
        {"f8 -0.0 clear, NaN set", npy<double>("<f8", "(3,)", {-0.0, std::nan(""), 2.0}), {0, 1, 1}},
        {"i8", npy<std::int64_t>("<i8", "(2,)", {0, -5}), {0, 1}},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> out;
        std::string error;
        ASSERT_TRUE(parsed(c.bytes).to_flags(out, c.flags.size(), &error, "f")) << c.what << ": " << error;
        EXPECT_EQ(out, c.flags) << c.what;
    }
    std::vector<std::uint8_t> out;
    std::string error;
    // Item size alone does not decide: i8 is accepted above, while u8 of the same size is refused.
    // The last argument is the label that starts the message.
    EXPECT_FALSE(parsed(npy<std::uint64_t>("<u8", "(1,)", {1})).to_flags(out, 1, &error, "coil_valid"));
    EXPECT_EQ(error, "coil_valid: unsupported dtype <u8");
    // The caller states how many flags it expects; two items for three is refused, not padded.
    EXPECT_FALSE(parsed(npy<std::uint8_t>("|u1", "(2,)", {1, 1})).to_flags(out, 3, &error, "imu_valid"));
    EXPECT_EQ(error, "imu_valid: size mismatch");
    EXPECT_FALSE(parsed(npy<std::int16_t>("<i2", "(1,)", {1})).to_flags(out, 1, &error, "x"));
    EXPECT_EQ(error, "x: unsupported dtype <i2");
}

TEST(NpyConversions, NumericCopiesAndText) {
    std::vector<double> f64;
    std::vector<std::int64_t> i64;
    std::vector<std::int32_t> i32;
    std::string error;
    ASSERT_TRUE(parsed(npy<double>("<f8", "(2,)", {1.5, -2.0})).copy_f64(f64, &error, "a"));
    EXPECT_EQ(f64, (std::vector<double>{1.5, -2.0}));
    // The kind letter is not examined: integers are taken bit for bit.
    ASSERT_TRUE(parsed(npy<std::int64_t>("<i8", "(1,)", {0x3ff0000000000000})).copy_f64(f64, &error, "a"));
    // 0x3ff0000000000000 is the bit pattern of the double 1.0; a conversion by value would have
    // given about 4.6e18.
    EXPECT_EQ(f64, std::vector<double>{1.0});
    ASSERT_TRUE(parsed(npy<std::int64_t>("<i8", "(2,)", {-7, 9})).copy_i64(i64, &error, "seq"));
    EXPECT_EQ(i64, (std::vector<std::int64_t>{-7, 9}));
    ASSERT_TRUE(parsed(npy<std::int32_t>("<i4", "(1,)", {-3})).copy_i32(i32, &error));
    EXPECT_EQ(i32, std::vector<std::int32_t>{-3});

    // These copies check the item size, so 4-byte items are not widened to 8, nor 8-byte ones
    // narrowed to 4.
    EXPECT_FALSE(parsed(npy<std::int32_t>("<i4", "(1,)", {1})).copy_f64(f64, &error, "imu_acc_g"));
    EXPECT_EQ(error, "imu_acc_g: unexpected itemsize 4 want 8");
    EXPECT_FALSE(parsed(npy<std::int32_t>("<i4", "(1,)", {1})).copy_i64(i64, &error, "seq"));
    EXPECT_EQ(error, "seq: unexpected itemsize 4 want 8");
    EXPECT_FALSE(parsed(npy<std::int64_t>("<i8", "(1,)", {1})).copy_i32(i32, &error));
    // copy_i32 takes no label; its message names phase_id by itself.
    EXPECT_EQ(error, "phase_id: unexpected itemsize 8 want 4");

    // npyText pads the text with zeros to 32 bytes, and as_text must drop that padding.
    EXPECT_EQ(parsed(calibtest::npyText("left")).as_text(), "left");
    EXPECT_EQ(parsed(calibtest::npyText("")).as_text(), "");
    Bytes inner(32, 0);
    inner[0] = 'a';
    inner[2] = 'b';
    // Just the trailing zeros go; the one between the letters stays. The explicit length 3 is
    // needed because a string built from the bare literal would stop at that zero.
    EXPECT_EQ(parsed(npyRaw(npyHeader("|S32", "()"), inner)).as_text(), std::string("a\0b", 3));
}

Bytes oneArray() { return npy<std::int64_t>("<i8", "(2,)", {5, 6}); }

TEST(ReadNpz, ArchivesThatRead) {
    // An end record alone, 22 bytes with all counts zero, is a valid archive without entries.
    Bytes empty;
    calibtest::le32(empty, 0x06054b50);
    empty.resize(22, 0);
    zq_calib::NpzArchive map;
    // A leftover key shows whether the reader empties the map before filling it.
    map["stale"] = {};
    std::string error;
    ASSERT_TRUE(zq_calib::read_npz_bytes(empty, &map, &error)) << error;
    EXPECT_TRUE(map.empty());

    const Bytes later = npy<std::int64_t>("<i8", "(1,)", {42});
    // Covers the naming rules. A lower-case ".npy" ending is cut off, but a name that is nothing
    // else stays whole, and ".NPY" is not recognised as the ending. Folders inside a name are
    // kept, and the bare "folder/" entry gives no key. The comment has 65535 bytes, the most its
    // 16-bit length can state, so the end record lies as far from the end as the format allows.
    const Bytes zip = zipOf({{"coil_valid.npy", oneArray()},
                             {".npy", oneArray()},
                             {"upper.NPY", oneArray()},
                             {"folder/", {}},
                             {"sub/x.npy", oneArray()},
                             {"hand.npy", oneArray()},
                             {"hand.npy", later, 8}},
                            std::string(65535, 'c'));
    ASSERT_TRUE(zq_calib::read_npz_bytes(zip, &map, &error)) << error;
    std::vector<std::string> keys;
    for (const auto& [k, v] : map) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{".npy", "coil_valid", "hand", "sub/x", "upper.NPY"}));
    EXPECT_EQ(map["hand"].data.size(), 8u) << "the later entry wins";
    // 42 is the low byte of the later entry's little-endian value; the earlier entry has 16 bytes
    // and starts with 5.
    EXPECT_EQ(map["hand"].data[0], 42);
}

TEST(ReadNpz, EndRecordSearch) {
    zq_calib::NpzArchive map;
    std::string error;
    // A signature inside the comment: the one nearest the end is taken, and
    // this fake one says zero entries.
    Bytes fake;
    calibtest::le32(fake, 0x06054b50);
    fake.resize(22, 0);
    // The whole fake record becomes the comment, so a search backwards from the end meets it
    // before the real one. The empty map proves that the fake was used.
    Bytes zip = zipOf({{"a.npy", oneArray()}}, std::string(fake.begin(), fake.end()));
    ASSERT_TRUE(zq_calib::read_npz_bytes(zip, &map, &error)) << error;
    EXPECT_TRUE(map.empty());

    Bytes far = zipOf({{"a.npy", oneArray()}});
    // One byte more than the longest possible comment puts the end record out of reach of the
    // search.
    far.insert(far.end(), 65536, 'x');
    EXPECT_FALSE(zq_calib::read_npz_bytes(far, &map, &error));
    EXPECT_EQ(error, "zip EOCD not found");
}

TEST(ReadNpz, RefusedArchives) {
    const Bytes good = zipOf({{"a.npy", oneArray()}});
    // Counted from the back: 22 bytes of end record, 46 of fixed central header and 5 for the name
    // "a.npy". The patches below use offsets within that header, so a longer name or an archive
    // comment would shift them.
    const std::size_t central = good.size() - 22 - 46 - 5;
    Bytes badCentral = good;
    badCentral[central] = 0;
    Bytes nameOob = good;
    // Bytes 28 and 29 are the name length, which becomes 65535.
    nameOob[central + 28] = 0xff;
    nameOob[central + 29] = 0xff;
    Bytes badLocal = good;
    badLocal[0] = 0;
    Bytes localPastEnd = good;
    // The low byte of the local header's offset. The archive has 192 bytes, so an offset of 240
    // lies beyond it.
    localPastEnd[central + 42] = 0xf0;
    Bytes dataOob = good;
    // The entry is really 84 bytes; this makes it claim 255, more than the whole archive.
    dataOob[central + 20] = 0xff;  // compressed size
    Bytes storedOob = good;
    storedOob[central + 24] = 0xff;  // uncompressed size of a stored entry
    Bytes hugeEntry = zipOf({{"big.npy", oneArray(), 8}});
    // As above, but the name "big.npy" has 7 characters.
    const std::size_t c2 = hugeEntry.size() - 22 - 46 - 7;
    // All four bytes of the uncompressed size are set, giving 4294967295. The limit must be
    // applied to this declared figure, since the real content is small.
    for (int i = 0; i < 4; ++i) hugeEntry[c2 + 24 + i] = 0xff;

    // The numbers after a member's content are its method, CRC change and size change. The entry
    // unpacks to 84 bytes, so a change of 4 declares 88 and the stream ends early, while -4
    // declares 80 and the output does not fit. A changed CRC leaves the data itself intact, so
    // just the checksum comparison can refuse it.
    const struct {
        const char* what;
        Bytes bytes;
        std::string message;
    } cases[] = {
        {"too small", Bytes(21, 0), "zip too small"},
        {"no end record", Bytes(100, 0), "zip EOCD not found"},
        {"central signature", badCentral, "bad zip central directory"},
        {"central name past the end", nameOob, "zip name OOB"},
        {"local signature", badLocal, "bad local header: a.npy"},
        {"local header past the end", localPastEnd, "bad local header: a.npy"},
        {"compressed data past the end", dataOob, "zip data OOB: a.npy"},
        {"stored data past the end", storedOob, "zip data OOB: a.npy"},
        {"method 12", zipOf({{"a.npy", oneArray(), 12}}), "unsupported zip method 12 for a.npy"},
        {"stored CRC", zipOf({{"a.npy", oneArray(), 0, 1}}), "zip crc mismatch: a.npy"},
        {"deflated CRC", zipOf({{"a.npy", oneArray(), 8, -1}}), "zip crc mismatch: a.npy"},
        {"deflate ends short of the size", zipOf({{"a.npy", oneArray(), 8, 0, 4}}), "inflate failed"},
        {"deflate needs more than the size", zipOf({{"a.npy", oneArray(), 8, 0, -4}}), "inflate failed"},
        {"declared size above the limit", hugeEntry,
         "zip entry too large: big.npy (4294967295 bytes, limit 67108864)"},
        {"not an array", zipOf({{"b.npy", Bytes{1, 2, 3}}}), "key b: not an .npy"},
    };
    for (const auto& c : cases) {
        zq_calib::NpzArchive map;
        std::string error;
        EXPECT_FALSE(zq_calib::read_npz_bytes(c.bytes, &map, &error)) << c.what;
        // Exact text is compared, so a case that is refused by a different check than the intended
        // one fails here.
        EXPECT_EQ(error, c.message) << c.what;
        EXPECT_FALSE(zq_calib::read_npz_bytes(c.bytes, &map, nullptr)) << c.what;
    }
}

TEST(ReadNpz, FileErrors) {
    zq_calib::NpzArchive map;
    std::string error;
    EXPECT_FALSE(zq_calib::read_npz("/nonexistent/dir/x.npz", &map, &error));
    EXPECT_EQ(error, "cannot open: /nonexistent/dir/x.npz");
    // A folder opens but cannot be read as a stream of bytes.
    EXPECT_FALSE(zq_calib::read_npz("/", &map, &error));
    // The wording is left open; it is enough that a failed read gives some message.
    EXPECT_FALSE(error.empty());
}

}  // namespace
