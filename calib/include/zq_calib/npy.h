#pragma once

// NPY arrays and NPZ archives as the calibration captures store them: the
// subset of the NumPy formats the capture writer produces (version 1 and 2
// headers, little-endian numbers, byte strings), read without exceptions.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace zq_calib {

struct NpyArray {
    std::string descr;  // dtype text without quotes, e.g. "<f8", "|S32"
    bool fortran_order = false;
    std::vector<std::uint64_t> shape;  // empty for a scalar
    std::vector<std::uint8_t> data;    // itemsize * element count bytes, file order
    std::int64_t itemsize = 0;

    // Product of the dimensions (1 for a scalar). Only meaningful on an array
    // parse_npy accepted, which checked the product for overflow.
    std::uint64_t element_count() const;

    bool to_flags(std::vector<std::uint8_t>& out, std::size_t expected, std::string* error,
                  const std::string& name) const;
    bool copy_f64(std::vector<double>& out, std::string* error, const std::string& name) const;
    bool copy_i64(std::vector<std::int64_t>& out, std::string* error, const std::string& name) const;
    bool copy_i32(std::vector<std::int32_t>& out, std::string* error) const;
    // The data bytes as text without trailing zero bytes.
    std::string as_text() const;
};

bool parse_npy(const std::vector<std::uint8_t>& bytes, NpyArray* out, std::string* error);

// Entry key (the name without a final ".npy") to array, byte-wise ordered.
using NpzArchive = std::map<std::string, NpyArray>;

// Largest archive file, and largest inflated entry, the reader accepts: far
// above any capture (a ten-minute take at 120 Hz is about 40 MiB), and low
// enough that a hostile size field cannot make the reader allocate gigabytes.
inline constexpr std::uint64_t kMaxNpzBytes = 64ull << 20;

bool read_npz(const std::string& path, NpzArchive* out, std::string* error);
// The same on an archive already in memory.
bool read_npz_bytes(const std::vector<std::uint8_t>& bytes, NpzArchive* out, std::string* error);

}  // namespace zq_calib
