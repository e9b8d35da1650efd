/*
 * Builds NPY images and ZIP archives in memory, byte by byte, for tests that need exact control
 * over them. Values become raw bytes, get an NPY header in front, and are then packed as archive
 * members with local headers, a central directory and an end record. Lengths and checksums are
 * computed from the real content, so a test breaks an archive through a member's deltas or by
 * patching the finished bytes. A ready-made capture supplies a full set of arrays, which a test
 * can alter by key before zipping.
 */
#pragma once

// Hand-built NPY images and ZIP archives for the reader and loader tests:
// every byte is chosen by the test, so broken headers, odd dtypes and bad
// CRCs are one argument away.

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace calibtest {

using Bytes = std::vector<std::uint8_t>;

// Low byte first; bits above the sixteenth are dropped, so larger values are cut without notice.
inline void le16(Bytes& b, std::uint32_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void le32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// An .npy image with the header text given whole (version 1 unless told).
inline Bytes npyRaw(const std::string& header, const Bytes& data, std::uint8_t major = 1) {
    // The last two bytes are the major and minor version. The header text is neither checked nor
    // padded for alignment.
    Bytes b = {0x93, 'N', 'U', 'M', 'P', 'Y', major, 0};
    // Version 2 has a 4-byte header length, where version 1 has 2 bytes. Any other number gets the
    // short form.
    if (major == 2) {
        le32(b, static_cast<std::uint32_t>(header.size()));
    } else {
        le16(b, static_cast<std::uint32_t>(header.size()));
    }
    b.insert(b.end(), header.begin(), header.end());
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

inline std::string npyHeader(const std::string& descr, const std::string& shape, bool fortran = false) {
    return "{'descr': '" + descr + "', 'fortran_order': " + (fortran ? "True" : "False") + ", 'shape': " + shape +
           ", }\n";
}

// Copies the values as they lie in memory, so the "<" in a descr is true on a little-endian host.
// The empty case skips memcpy, because an empty vector's data pointer may be null.
template <typename T>
Bytes bytesOf(const std::vector<T>& values) {
    Bytes b(values.size() * sizeof(T));
    if (!b.empty()) std::memcpy(b.data(), values.data(), b.size());
    return b;
}

// Nothing checks that descr, shape and values agree; that is left to the caller, who may want a
// mismatch.
template <typename T>
Bytes npy(const std::string& descr, const std::string& shape, const std::vector<T>& values) {
    return npyRaw(npyHeader(descr, shape), bytesOf(values));
}

inline Bytes npyText(const std::string& text, std::size_t width = 32) {
    Bytes data(width, 0);
    // Text longer than the width is cut, and shorter text keeps the zeros after it.
    std::memcpy(data.data(), text.data(), std::min(width, text.size()));
    return npyRaw(npyHeader("|S" + std::to_string(width), "()"), data);
}

inline Bytes rawDeflate(const Bytes& in) {
    z_stream z{};
    // The negative window size asks zlib for a bare deflate stream, without its own header and
    // checksum, which is the form ZIP entries hold.
    deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    // deflateBound gives the worst-case size, so the single call with Z_FINISH has room to finish;
    // the buffer is then trimmed to what was written.
    Bytes out(deflateBound(&z, in.size()) + 16);
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

inline std::uint32_t crcOf(const Bytes& b) {
    // The inner call with a null buffer returns the starting value for the checksum.
    return static_cast<std::uint32_t>(crc32(crc32(0L, Z_NULL, 0), b.data(), static_cast<uInt>(b.size())));
}

struct Member {
    std::string name;
    Bytes content;              // uncompressed
    std::uint16_t method = 0;   // 0 stored, 8 deflated, anything else as written
    std::int64_t crcDelta = 0;  // added to the true CRC
    std::int64_t sizeDelta = 0; // added to the declared uncompressed size
};

inline Bytes zipOf(const std::vector<Member>& members, const std::string& comment = {}) {
    Bytes zip, central;
    for (const Member& m : members) {
        // Just method 8 compresses. A method such as 12 is written in the headers over plain
        // content, which is enough to test its refusal.
        const Bytes stored = m.method == 8 ? rawDeflate(m.content) : m.content;
        // The sum is made in 64 bits and then cut to 32, so a delta of -1 on a CRC of 0 wraps to
        // 0xffffffff.
        const std::uint32_t crc = static_cast<std::uint32_t>(crcOf(m.content) + m.crcDelta);
        const std::uint32_t size = static_cast<std::uint32_t>(static_cast<std::int64_t>(m.content.size()) + m.sizeDelta);
        // Taken before this member's local header is appended, because the central entry must
        // point at that header's first byte.
        const std::uint32_t offset = static_cast<std::uint32_t>(zip.size());
        // One pass writes the fields both headers share, so they cannot disagree; the central one
        // has extra fields, added where isCentral is true. The fixed part comes to 30 bytes in the
        // local header and 46 in the central one.
        for (Bytes* b : {&zip, &central}) {
            const bool isCentral = b == &central;
            le32(*b, isCentral ? 0x02014b50 : 0x04034b50);
            if (isCentral) le16(*b, 20);
            le16(*b, 20);
            le16(*b, 0);
            le16(*b, m.method);
            le16(*b, 0);
            le16(*b, 0);
            le32(*b, crc);
            le32(*b, static_cast<std::uint32_t>(stored.size()));
            le32(*b, size);
            le16(*b, static_cast<std::uint32_t>(m.name.size()));
            le16(*b, 0);
            if (isCentral) {
                le16(*b, 0);
                le16(*b, 0);
                le16(*b, 0);
                le32(*b, 0);
                le32(*b, offset);
            }
            b->insert(b->end(), m.name.begin(), m.name.end());
        }
        // The data goes right after the local header and its name, and must not enter the central
        // directory.
        zip.insert(zip.end(), stored.begin(), stored.end());
    }
    // Must be read before the directory is appended, or it would point past it.
    const std::uint32_t centralOffset = static_cast<std::uint32_t>(zip.size());
    zip.insert(zip.end(), central.begin(), central.end());
    le32(zip, 0x06054b50);
    le16(zip, 0);
    le16(zip, 0);
    // The entry count is written twice: entries on this disk and entries in total.
    le16(zip, static_cast<std::uint32_t>(members.size()));
    le16(zip, static_cast<std::uint32_t>(members.size()));
    le32(zip, static_cast<std::uint32_t>(central.size()));
    le32(zip, centralOffset);
    le16(zip, static_cast<std::uint32_t>(comment.size()));
    zip.insert(zip.end(), comment.begin(), comment.end());
    return zip;
}

// A valid capture of `n` frames as named .npy images (keys without ".npy"):
// identity coil quaternions, 1 g accelerations, every flag set.
inline std::map<std::string, Bytes> captureMembers(std::size_t n) {
    const std::string s1 = "(" + std::to_string(n) + ",)";
    const std::string s5 = "(" + std::to_string(n) + ", 5)";
    const std::string s53 = "(" + std::to_string(n) + ", 5, 3)";
    std::vector<std::int64_t> seq(n), mono(n);
    std::vector<std::int32_t> phase(n, 4);
    // Flat arrays: 15 is 5 sensors by 3 axes, 20 is 5 by 4 quaternion parts.
    std::vector<double> pos(n * 15), quat(n * 20, 0.0), acc(n * 15, 0.0), gyro(n * 15, 0.5), tx(n * 4, 0.0);
    for (std::size_t f = 0; f < n; ++f) {
        seq[f] = static_cast<std::int64_t>(f + 1);
        // Steps of 8,333,333 ns are about 120 frames a second; frame 1 is at 1,008,333,333.
        mono[f] = 1'000'000'000 + static_cast<std::int64_t>(f) * 8'333'333;
        for (int c = 0; c < 5; ++c) {
            // Each coil and axis gets its own value, the same in all frames: coil 2, axis 1 is 10
            // * 2 + 2 = 22.
            for (int k = 0; k < 3; ++k) pos[f * 15 + c * 3 + k] = 10.0 * (k + 1) + c;
            // Index 3 is w in xyzw order, so the rest staying zero makes the identity rotation.
            quat[f * 20 + c * 4 + 3] = 1.0;
            acc[f * 15 + c * 3 + 2] = 1.0;
        }
        tx[f * 4 + 3] = 1.0;
    }
    const std::vector<std::uint8_t> ones5(n * 5, 1), ones1(n, 1);
    return {
        {"schema_version", npy<std::int64_t>("<i8", "()", {2})},
        {"hand", npyText("right")},
        {"obs_frame", npyText("runtime_rfu_mm_xyzw")},
        {"gesture", npyText("open_static")},
        {"mvqt_json", npyText("mvqt_default.json", 256)},
        {"seq", npy("<i8", s1, seq)},
        {"monotonic_ns", npy("<i8", s1, mono)},
        {"phase_id", npy("<i4", s1, phase)},
        {"coil_pos_mm", npy("<f8", s53, pos)},
        {"coil_quat_xyzw", npy("<f8", "(" + std::to_string(n) + ", 5, 4)", quat)},
        {"coil_valid", npy("|u1", s5, ones5)},
        {"imu_acc_g", npy("<f8", s53, acc)},
        {"imu_gyro_dps", npy("<f8", s53, gyro)},
        {"imu_valid", npy("|u1", s5, ones5)},
        {"tx_ahrs_quat_xyzw", npy("<f8", "(" + std::to_string(n) + ", 4)", tx)},
        {"tx_ahrs_valid", npy("|u1", s1, ones1)},
    };
}

inline Bytes zipOfMembers(const std::map<std::string, Bytes>& members, std::uint16_t method = 0) {
    std::vector<Member> list;
    // Adds the ".npy" ending that the captured keys lack. Members follow the map's sorted key
    // order, not the order in which they were listed.
    for (const auto& [key, content] : members) list.push_back({key + ".npy", content, method});
    return zipOf(list);
}

}  // namespace calibtest
