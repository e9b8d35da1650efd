#pragma once

// The glove's end of a pseudo-terminal: the code under test opens path()
// like a real serial device. Raw (no echo, no translation) from the start,
// non-blocking on our side. One writer at a time.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace glovesim {

class PtyLink {
public:
    PtyLink() = default;
    ~PtyLink();
    PtyLink(const PtyLink&) = delete;
    PtyLink& operator=(const PtyLink&) = delete;

    // False when no pseudo-terminal can be had.
    bool open();
    void close();
    bool isOpen() const { return master_ >= 0; }
    const std::string& path() const { return path_; }

    // Waits up to pollMs for input; bytes read, 0 for none, -1 once closed.
    long read(std::uint8_t* buffer, std::size_t size, int pollMs);
    // Waits up to pollMs for input without taking it.
    bool inputReady(int pollMs) const;
    // All bytes, retrying while the host does not read, for up to a second
    // (then the rest is dropped, as nobody listens).
    void writeAll(const std::uint8_t* data, std::size_t size);
    void writeAll(const std::vector<std::uint8_t>& bytes) { writeAll(bytes.data(), bytes.size()); }
    // What fits now; a real UART drops what the host does not take.
    void writeNow(const std::vector<std::uint8_t>& bytes);

private:
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
    std::mutex writeMutex_;
};

}  // namespace glovesim
