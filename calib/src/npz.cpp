/*
 * Reads a NumPy .npz archive, which is a ZIP file of .npy members, into a map from member name to
 * array. read_npz loads the file and hands the bytes to read_npz_bytes, which can also be called
 * directly on a buffer. Parsing runs backwards from the end record to the central directory, then
 * out to each member's local header and data. Each member is copied or inflated, checked against
 * its CRC and only then given to parse_npy. Failures go through fail, which fills the optional
 * error string and returns false.
 */
#include <zq_calib/npy.h>

#include <zlib.h>

#include <algorithm>
#include <fstream>

namespace zq_calib {
namespace {

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
// These three sizes cover only the fixed part of each record. Names, extra fields and comments
// follow with their own 16-bit lengths, so they are added separately.
constexpr std::size_t kEndBytes = 22;
constexpr std::size_t kCentralBytes = 46;
constexpr std::size_t kLocalBytes = 30;
constexpr std::size_t kMaxCommentBytes = 65535;
constexpr std::uint16_t kStored = 0;
constexpr std::uint16_t kDeflated = 8;

// Returning false lets callers report and leave in one statement; a null error pointer just drops
// the message.
bool fail(std::string* error, const std::string& message) {
    if (error) *error = message;
    return false;
}

// Neither reader checks bounds, so callers must first prove that the bytes at the offset lie
// inside the buffer.
std::uint16_t le16(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
// Each byte is widened before shifting, because a uint8_t promotes to signed int and a top byte of
// 0x80 or more shifted by 24 would not fit. Bytes 50 4b 05 06 give 0x06054b50.
std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
           (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

struct CentralEntry {
    std::string name;
    std::uint16_t method = 0;
    std::uint32_t crc = 0;
    std::uint32_t compressedSize = 0;
    std::uint32_t size = 0;
    std::uint32_t localOffset = 0;
};

// Turns "poses.npy" into "poses". The strict size comparison leaves a name that is just ".npy"
// unchanged, so the key never becomes empty by stripping.
std::string keyOf(const std::string& name) {
    static const std::string kExt = ".npy";
    if (name.size() > kExt.size() && name.compare(name.size() - kExt.size(), kExt.size(), kExt) == 0) {
        return name.substr(0, name.size() - kExt.size());
    }
    return name;
}

// The caller must size out to the declared uncompressed size, since the buffer is never grown
// here.
bool inflateRaw(const std::uint8_t* in, std::size_t inBytes, std::vector<std::uint8_t>& out, std::string* error) {
    z_stream z{};
    // Negative window bits select raw deflate with a 32 KiB window; ZIP members carry no zlib
    // header or trailer, so a positive value would reject them.
    if (inflateInit2(&z, -15) != Z_OK) return fail(error, "inflateInit2 failed");
    z.next_in = const_cast<Bytef*>(in);
    z.avail_in = static_cast<uInt>(inBytes);
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    // One Z_FINISH call is enough because the whole input and the full output buffer are available
    // at once.
    const int rc = inflate(&z, Z_FINISH);
    const bool filled = z.avail_out == 0;
    inflateEnd(&z);
    // A stream that ends short of the declared size is as corrupt as one that
    // needs more: either way the entry is not what the writer stored.
    if (rc != Z_STREAM_END || !filled) return fail(error, "inflate failed");
    return true;
}

bool readFile(const std::string& path, std::vector<std::uint8_t>* bytes, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) return fail(error, "cannot open: " + path);
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    // tellg returns -1 on failure, so this must come before the cast to unsigned below.
    if (size < 0) return fail(error, "seek failed: " + path);
    if (static_cast<std::uint64_t>(size) > kMaxNpzBytes) {
        return fail(error, "zip file too large: " + path + " (" + std::to_string(size) + " bytes, limit " +
                               std::to_string(kMaxNpzBytes) + ")");
    }
    in.seekg(0, std::ios::beg);
    bytes->resize(static_cast<std::size_t>(size));
    if (size > 0) in.read(reinterpret_cast<char*>(bytes->data()), size);
    // A short read sets the fail bit, so a file that shrinks after it was measured is caught here
    // too.
    if (!in) return fail(error, "read failed: " + path);
    return true;
}

}  // namespace

bool read_npz(const std::string& path, NpzArchive* out, std::string* error) {
    std::vector<std::uint8_t> bytes;
    if (!readFile(path, &bytes, error)) return false;
    return read_npz_bytes(bytes, out, error);
}

bool read_npz_bytes(const std::vector<std::uint8_t>& b, NpzArchive* out, std::string* error) {
    if (b.size() < kEndBytes) return fail(error, "zip too small");
    if (b.size() > kMaxNpzBytes) return fail(error, "zip file too large");

    const std::size_t last = b.size() - kEndBytes;
    // The end record may be followed by a comment of up to 65535 bytes, so the search covers just
    // that tail. For 200000 bytes it runs from 199978 down to 134443; for small files it goes down
    // to 0.
    const std::size_t lowest = b.size() > kEndBytes + kMaxCommentBytes ? b.size() - kEndBytes - kMaxCommentBytes : 0;
    std::size_t end = std::string::npos;
    // Testing before decrementing lets the loop visit lowest itself, even when it is 0, without
    // the unsigned index wrapping. Starting at last guarantees that a whole end record fits at
    // every position tried.
    for (std::size_t at = last + 1; at-- > lowest;) {
        if (le32(b, at) == kEndSignature) {
            end = at;
            break;
        }
    }
    if (end == std::string::npos) return fail(error, "zip EOCD not found");

    const std::uint16_t entryCount = le16(b, end + 10);
    std::size_t pos = le32(b, end + 16);
    if (entryCount == 0) {
        out->clear();
        return true;
    }

    std::vector<CentralEntry> entries;
    entries.reserve(entryCount);
    for (std::uint16_t i = 0; i < entryCount; ++i) {
        // pos comes from the file, so it is compared with the size before the subtraction, which
        // would otherwise wrap around.
        if (pos > b.size() || b.size() - pos < kCentralBytes || le32(b, pos) != kCentralSignature) {
            return fail(error, "bad zip central directory");
        }
        const std::size_t nameLen = le16(b, pos + 28);
        if (b.size() - pos - kCentralBytes < nameLen) return fail(error, "zip name OOB");
        CentralEntry e;
        e.method = le16(b, pos + 10);
        e.crc = le32(b, pos + 16);
        e.compressedSize = le32(b, pos + 20);
        e.size = le32(b, pos + 24);
        e.localOffset = le32(b, pos + 42);
        e.name.assign(reinterpret_cast<const char*>(b.data()) + pos + kCentralBytes, nameLen);
        entries.push_back(std::move(e));
        // Extra field and comment are skipped unread. The next round checks the new pos before
        // using it.
        pos += kCentralBytes + nameLen + le16(b, pos + 30) + le16(b, pos + 32);
    }

    // The directory has been read completely by now, so an error up to this point leaves *out
    // untouched. A later error leaves it with the members stored so far.
    out->clear();
    std::vector<std::uint8_t> entryBytes;
    for (const CentralEntry& e : entries) {
        // A trailing slash marks a directory entry, which has no array to parse.
        if (e.name.empty() || e.name.back() == '/') continue;
        const std::string key = keyOf(e.name);
        const std::size_t local = e.localOffset;
        if (local > b.size() || b.size() - local < kLocalBytes || le32(b, local) != kLocalSignature) {
            return fail(error, "bad local header: " + e.name);
        }
        // The name and extra lengths are taken again from the local header, because its extra
        // field may differ in length from the central one. Sizes and CRC still come from the
        // central directory.
        const std::size_t dataStart = local + kLocalBytes + le16(b, local + 26) + le16(b, local + 28);
        if (dataStart > b.size() || b.size() - dataStart < e.compressedSize) {
            return fail(error, "zip data OOB: " + e.name);
        }
        if (e.method == kStored) {
            // A stored member is copied by its uncompressed size, which the check on
            // compressedSize above does not cover.
            if (b.size() - dataStart < e.size) return fail(error, "zip data OOB: " + e.name);
            entryBytes.assign(b.begin() + static_cast<std::ptrdiff_t>(dataStart),
                              b.begin() + static_cast<std::ptrdiff_t>(dataStart + e.size));
        } else if (e.method == kDeflated) {
            // The declared size is limited before it is used for the allocation below.
            if (e.size > kMaxNpzBytes) {
                return fail(error, "zip entry too large: " + e.name + " (" + std::to_string(e.size) +
                                       " bytes, limit " + std::to_string(kMaxNpzBytes) + ")");
            }
            entryBytes.assign(e.size, 0);
            if (!inflateRaw(b.data() + dataStart, e.compressedSize, entryBytes, error)) return false;
        } else {
            return fail(error, "unsupported zip method " + std::to_string(e.method) + " for " + e.name);
        }
        // The CRC covers the uncompressed bytes, so one check serves both methods.
        const uLong crc = crc32(crc32(0L, Z_NULL, 0), entryBytes.data(), static_cast<uInt>(entryBytes.size()));
        if (crc != e.crc) return fail(error, "zip crc mismatch: " + e.name);
        NpyArray array;
        std::string npyError;
        if (!parse_npy(entryBytes, &array, &npyError)) return fail(error, "key " + key + ": " + npyError);
        (*out)[key] = std::move(array);
    }
    return true;
}

}  // namespace zq_calib
