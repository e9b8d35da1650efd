#pragma once

// One calibration step's frames as a capture file: an uncompressed ZIP of
// NumPy .npy arrays (NumPy's .npz layout), one array per quantity.

#include <zeq/calib_capture_buffer.h>

#include <QString>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zeq {

struct NpzEntry {
    std::string name;                // e.g. "seq.npy"
    std::vector<std::uint8_t> data;  // the whole .npy image
    std::uint32_t localOffset = 0;   // set while the archive is assembled
    std::uint32_t crc = 0;
};

// A version 1.0 .npy image whose data start 16-byte aligned.
std::vector<std::uint8_t> writeNpyArray(const std::string& dtype, const std::vector<std::size_t>& shape,
                                        const void* data, std::size_t bytes);

NpzEntry makeNpzEntry(const std::string& name, const std::string& dtype, const std::vector<std::size_t>& shape,
                      const std::vector<std::int64_t>& values);
NpzEntry makeNpzEntry(const std::string& name, const std::string& dtype, const std::vector<std::size_t>& shape,
                      const std::vector<double>& values);
NpzEntry makeNpzEntry(const std::string& name, const std::string& dtype, const std::vector<std::size_t>& shape,
                      const std::vector<std::int32_t>& values);
NpzEntry makeNpzEntry(const std::string& name, const std::string& dtype, const std::vector<std::size_t>& shape,
                      const std::vector<std::int16_t>& values);
NpzEntry makeNpzEntry(const std::string& name, const std::string& dtype, const std::vector<std::size_t>& shape,
                      const std::vector<std::uint8_t>& values);

void appendLe16Zero(std::vector<std::uint8_t>& out);
void appendLe32(std::vector<std::uint8_t>& out, std::uint32_t value);

// The archive bytes of a capture (what writeCaptureNpz stores).
std::vector<std::uint8_t> buildCaptureNpz(const QString& hand, const QString& gesture,
                                          const std::vector<CalibCaptureRecord>& records);

// Replaces `path` atomically; on failure an existing file stays as it was.
bool writeCaptureNpz(const QString& path, const QString& hand, const QString& gesture,
                     const std::vector<CalibCaptureRecord>& records, QString* error);

}  // namespace zeq
