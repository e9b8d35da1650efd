/*
 * Turns a list of equally sized pictures into one looping GIF in memory and can save it. encodeGif
 * checks the sizes, has choosePalette count the colours of all frames, writes the header and
 * colour table, then passes each frame through toIndices and lzwImageData. The palette and the
 * nearest-colour cache are shared by the frames of one call, so the palette must be final before
 * the first pixel is mapped.
 */
#include <guidemedia/gif_writer.h>

#include <QSaveFile>

#include <algorithm>
#include <limits>
#include <numeric>

namespace guidemedia {

namespace {

constexpr int kMinCodeSize = 8;  // 256 palette entries
// Palette indices take codes 0 to 255, so clear is 256, end is 257 and the first new string gets
// 258.
constexpr int kClearCode = 1 << kMinCodeSize;
constexpr int kEndCode = kClearCode + 1;
constexpr int kFirstFreeCode = kClearCode + 2;
constexpr int kMaxCodeBits = 12;
// The table is restarted one code before it is full: some readers treat a
// table that reaches 4096 entries as broken.
constexpr int kRestartAtCode = (1 << kMaxCodeBits) - 1;
constexpr int kBinBits = 5;
constexpr int kBinCount = 1 << (3 * kBinBits);
constexpr std::size_t kMaxPalette = 256;
constexpr int kMaxSubBlock = 255;

// Keeps the top five bits of each channel, red highest. For (32, 36, 41) the parts are 4, 4 and 5,
// giving 4 * 1024 + 4 * 32 + 5 = 4229.
int binOf(QRgb c) {
    const int shift = 8 - kBinBits;
    return ((qRed(c) >> shift) << (2 * kBinBits)) | ((qGreen(c) >> shift) << kBinBits) | (qBlue(c) >> shift);
}

int squaredDistance(QRgb a, QRgb b) {
    const int dr = qRed(a) - qRed(b);
    const int dg = qGreen(a) - qGreen(b);
    const int db = qBlue(a) - qBlue(b);
    return dr * dr + dg * dg + db * db;
}

// Packs variable-width codes least significant bit first, the GIF order.
class CodeWriter {
public:
    // The code must fit in width bits, as nothing masks it. Fewer than 8 bits stay behind between
    // calls, so at most 7 + 12 are pending here. Code 256 at width 9 emits 0x00 and leaves a
    // single 1 bit; code 5 after it makes 5 * 2 + 1 = 11 and emits 0x0b.
    void put(int code, int width) {
        bits_ |= static_cast<std::uint32_t>(code) << count_;
        count_ += width;
        while (count_ >= 8) {
            bytes_.push_back(static_cast<std::uint8_t>(bits_ & 0xffu));
            bits_ >>= 8;
            count_ -= 8;
        }
    }
    // The last partial byte goes out with zeros in its unused high bits. Without the explicit
    // move, returning a member would copy it.
    std::vector<std::uint8_t> finish() {
        if (count_ > 0) bytes_.push_back(static_cast<std::uint8_t>(bits_ & 0xffu));
        bits_ = 0;
        count_ = 0;
        return std::move(bytes_);
    }

private:
    std::vector<std::uint8_t> bytes_;
    std::uint32_t bits_ = 0;
    int count_ = 0;
};

void appendLe16(QByteArray& out, int value) {
    out.append(static_cast<char>(value & 0xff));
    out.append(static_cast<char>((value >> 8) & 0xff));
}

// nearestByBin needs kBinCount entries, -1 for a bin not met yet, and belongs to one palette. The
// first pixel met in a bin settles the index for the whole bin, in later frames too, so the
// palette is searched once per bin instead of once per pixel.
std::vector<std::uint8_t> toIndices(const QImage& frame, const std::vector<QRgb>& palette,
                                    std::vector<int>& nearestByBin) {
    const QImage rgb = frame.convertToFormat(QImage::Format_RGB32);
    std::vector<std::uint8_t> indices;
    indices.reserve(static_cast<std::size_t>(rgb.width()) * static_cast<std::size_t>(rgb.height()));
    for (int y = 0; y < rgb.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(rgb.constScanLine(y));
        for (int x = 0; x < rgb.width(); ++x) {
            const int bin = binOf(line[x]);
            int& nearest = nearestByBin[static_cast<std::size_t>(bin)];
            if (nearest < 0) {
                int best = std::numeric_limits<int>::max();
                for (std::size_t i = 0; i < palette.size(); ++i) {
                    const int d = squaredDistance(line[x], palette[i]);
                    if (d < best) {
                        best = d;
                        nearest = static_cast<int>(i);
                    }
                }
            }
            indices.push_back(static_cast<std::uint8_t>(nearest));
        }
    }
    return indices;
}

}  // namespace

std::vector<QRgb> choosePalette(const QList<QImage>& frames) {
    struct Bin {
        std::uint64_t count = 0, r = 0, g = 0, b = 0;
    };
    std::vector<Bin> bins(kBinCount);
    for (const QImage& frame : frames) {
        const QImage rgb = frame.convertToFormat(QImage::Format_RGB32);
        for (int y = 0; y < rgb.height(); ++y) {
            const auto* line = reinterpret_cast<const QRgb*>(rgb.constScanLine(y));
            for (int x = 0; x < rgb.width(); ++x) {
                Bin& bin = bins[static_cast<std::size_t>(binOf(line[x]))];
                ++bin.count;
                bin.r += static_cast<std::uint64_t>(qRed(line[x]));
                bin.g += static_cast<std::uint64_t>(qGreen(line[x]));
                bin.b += static_cast<std::uint64_t>(qBlue(line[x]));
            }
        }
    }
    std::vector<int> order(kBinCount);
    std::iota(order.begin(), order.end(), 0);
    // Stable, so equally frequent bins stay in bin order and the same frames give the same
    // palette.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        return bins[static_cast<std::size_t>(a)].count > bins[static_cast<std::size_t>(b)].count;
    });
    std::vector<QRgb> palette;
    for (int index : order) {
        const Bin& bin = bins[static_cast<std::size_t>(index)];
        // Counts fall along the order, so after the first empty bin the rest are empty too.
        if (bin.count == 0 || palette.size() == kMaxPalette) break;
        palette.push_back(qRgb(static_cast<int>(bin.r / bin.count), static_cast<int>(bin.g / bin.count),
                               static_cast<int>(bin.b / bin.count)));
    }
    return palette;
}

std::vector<std::uint8_t> lzwImageData(const std::vector<std::uint8_t>& indices) {
    // The string table as (prefix code, next byte) -> code; -1 for none.
    std::vector<std::int16_t> table(static_cast<std::size_t>(1 << kMaxCodeBits) * 256, -1);
    CodeWriter writer;
    int width = kMinCodeSize + 1;
    int nextCode = kFirstFreeCode;
    writer.put(kClearCode, width);
    int prefix = -1;
    for (const std::uint8_t byte : indices) {
        if (prefix < 0) {
            prefix = byte;
            continue;
        }
        const std::size_t slot = static_cast<std::size_t>(prefix) * 256 + byte;
        if (table[slot] >= 0) {
            prefix = table[slot];
            continue;
        }
        writer.put(prefix, width);
        // Counting from 258, the 255th new string takes code 512 and leaves nextCode at 513, which
        // moves the width from 9 to 10 bits just below.
        table[slot] = static_cast<std::int16_t>(nextCode++);
        // The reader adds its entries one code later than we do, so it
        // widens its codes when our next free code is one past the width.
        if (nextCode > (1 << width) && width < kMaxCodeBits) ++width;
        if (nextCode >= kRestartAtCode) {
            // The clear code still goes out at the current width, which the reader is using; only
            // then does the width drop back to 9. The byte that broke the match is not lost: it
            // becomes the first prefix of the new table.
            writer.put(kClearCode, width);
            std::fill(table.begin(), table.end(), std::int16_t{-1});
            width = kMinCodeSize + 1;
            nextCode = kFirstFreeCode;
        }
        prefix = byte;
    }
    // The loop emits a string only when the next byte breaks it, so the last one is still pending
    // here. Empty input leaves none.
    if (prefix >= 0) writer.put(prefix, width);
    writer.put(kEndCode, width);
    const std::vector<std::uint8_t> packed = writer.finish();

    std::vector<std::uint8_t> blocks;
    // One length byte per block plus the terminator: 600 bytes make blocks of 255, 255 and 90, so
    // 600 + 2 + 2 = 604.
    blocks.reserve(packed.size() + packed.size() / kMaxSubBlock + 2);
    for (std::size_t at = 0; at < packed.size(); at += kMaxSubBlock) {
        const std::size_t n = std::min<std::size_t>(kMaxSubBlock, packed.size() - at);
        blocks.push_back(static_cast<std::uint8_t>(n));
        blocks.insert(blocks.end(), packed.begin() + static_cast<std::ptrdiff_t>(at),
                      packed.begin() + static_cast<std::ptrdiff_t>(at + n));
    }
    blocks.push_back(0);
    return blocks;
}

QByteArray encodeGif(const QList<QImage>& frames, int delayCentiseconds) {
    if (frames.isEmpty()) return {};
    const QSize size = frames.front().size();
    // A null image has an empty size and is refused here. The format stores width and height in 16
    // bits each.
    if (size.isEmpty() || size.width() > 0xffff || size.height() > 0xffff) return {};
    for (const QImage& frame : frames) {
        if (frame.size() != size) return {};
    }
    std::vector<QRgb> palette = choosePalette(frames);
    // The header announces 256 entries, so a shorter palette is padded to the full 768 bytes;
    // otherwise a reader would take the following blocks for colours.
    palette.resize(kMaxPalette, qRgb(0, 0, 0));

    QByteArray out("GIF89a");
    appendLe16(out, size.width());
    appendLe16(out, size.height());
    // Global table of 256 entries, 8 bits of colour resolution.
    out.append(static_cast<char>(0xf7));
    out.append('\0');  // background colour index
    out.append('\0');  // no aspect ratio
    for (const QRgb c : palette) {
        out.append(static_cast<char>(qRed(c)));
        out.append(static_cast<char>(qGreen(c)));
        out.append(static_cast<char>(qBlue(c)));
    }
    // Loop for ever.
    out.append("\x21\xff\x0bNETSCAPE2.0\x03\x01", 16);
    appendLe16(out, 0);
    out.append('\0');

    std::vector<int> nearestByBin(kBinCount, -1);
    for (const QImage& frame : frames) {
        // Graphic control: leave the frame in place, the delay, no transparency.
        out.append("\x21\xf9\x04\x04", 4);
        // Clamped because appendLe16 would drop the higher bits and turn a very long delay into a
        // short one.
        appendLe16(out, std::clamp(delayCentiseconds, 0, 0xffff));
        out.append('\0');
        out.append('\0');
        out.append(',');
        appendLe16(out, 0);
        appendLe16(out, 0);
        appendLe16(out, size.width());
        appendLe16(out, size.height());
        out.append('\0');  // no local table, not interlaced
        out.append(static_cast<char>(kMinCodeSize));
        const std::vector<std::uint8_t> data = lzwImageData(toIndices(frame, palette, nearestByBin));
        out.append(reinterpret_cast<const char*>(data.data()), static_cast<qsizetype>(data.size()));
    }
    out.append(';');
    return out;
}

bool writeGif(const QString& path, const QList<QImage>& frames, int delayCentiseconds) {
    const QByteArray bytes = encodeGif(frames, delayCentiseconds);
    if (bytes.isEmpty()) return false;
    // QSaveFile writes to a temporary file and replaces path only in commit, so a failed write
    // leaves an existing file as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return false;
    if (file.write(bytes) != bytes.size()) return false;
    return file.commit();
}

}  // namespace guidemedia
