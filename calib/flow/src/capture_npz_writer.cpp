/*
 * Packs the records of one calibration capture into a NumPy .npz archive, which is a ZIP file of
 * .npy arrays, and saves it. The per-frame records are first regrouped into one flat array per
 * field, then each array gets a .npy header and becomes an entry. The entries are written
 * uncompressed one after another, followed by the central directory that points back at them. The
 * archive is complete in memory before the disk is touched, and a failed save leaves an earlier
 * file at that path as it was.
 */
#include <zeq/capture_npz_writer.h>

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

#include <zlib.h>

#include <cstring>

namespace zeq {
namespace {

constexpr std::uint8_t kNpyMagic[6] = {0x93, 'N', 'U', 'M', 'P', 'Y'};
constexpr std::size_t kNpyPreamble = 10;  // magic, version, header length
constexpr std::size_t kNpyAlign = 16;
constexpr std::size_t kShortText = 32;
constexpr std::size_t kLongText = 256;
// Written low byte first, the three signatures start with the letters PK: 0x04034B50 becomes 50 4B
// 03 04.
constexpr std::uint32_t kLocalSignature = 0x04034B50;
constexpr std::uint32_t kCentralSignature = 0x02014B50;
constexpr std::uint32_t kEndSignature = 0x06054B50;
constexpr std::uint8_t kZipVersion = 20;
constexpr char kDefaultAxisMapFile[] = "mvqt_default.json";
constexpr char kObsFrame[] = "runtime_rfu_mm_xyzw";
constexpr std::int64_t kSchemaVersion = 2;

// Gives the shape as a Python tuple: {} becomes "()", {5} becomes "(5,)" and {5, 3} becomes "(5,
// 3)". Without the comma in the one-element case Python would read a plain number in brackets.
std::string shapeText(const std::vector<std::size_t>& shape) {
    std::string s = "(";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i) s += ", ";
        s += std::to_string(shape[i]);
    }
    if (shape.size() == 1) s += ",";
    return s + ")";
}

void appendLe16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// The byte count comes from the values alone and is not compared with dtype or shape, so the
// caller has to keep the three in agreement. Elements are copied as they lie in memory, which
// matches the "<" dtypes on a little-endian host.
template <typename T>
NpzEntry entryOf(const std::string& name, const std::string& dtype, const std::vector<std::size_t>& shape,
                 const std::vector<T>& values) {
    NpzEntry e;
    e.name = name;
    e.data = writeNpyArray(dtype, shape, values.data(), values.size() * sizeof(T));
    return e;
}

// The first `width` bytes of the UTF-8 text, zero-padded; a character may be
// cut in the middle, as NumPy's fixed-width byte strings do.
std::vector<std::uint8_t> fixedText(const QString& text, std::size_t width) {
    const QByteArray utf8 = text.toUtf8();
    std::vector<std::uint8_t> out(width, 0);
    // A text of width bytes or more fills the field and leaves no terminating zero.
    std::memcpy(out.data(), utf8.constData(), std::min<std::size_t>(width, static_cast<std::size_t>(utf8.size())));
    return out;
}

// Writes the fixed part and the name of either ZIP header, 30 bytes for a local one and 46 for a
// central one. The two share the middle fields, so the order of the lines is the file layout.
// e.crc has to be set beforehand, and e.localOffset too for the central form.
void appendHeader(std::vector<std::uint8_t>& out, std::uint32_t signature, const NpzEntry& e, bool central) {
    appendLe32(out, signature);
    if (central) appendLe16(out, kZipVersion);  // version made by
    appendLe16(out, kZipVersion);               // version needed
    appendLe16Zero(out);                        // flags
    appendLe16Zero(out);                        // method: stored
    appendLe16Zero(out);                        // time
    appendLe16Zero(out);                        // date
    appendLe32(out, e.crc);
    // The compressed and the uncompressed size are the same number because entries are stored
    // without compression.
    appendLe32(out, static_cast<std::uint32_t>(e.data.size()));
    appendLe32(out, static_cast<std::uint32_t>(e.data.size()));
    appendLe16(out, static_cast<std::uint16_t>(e.name.size()));
    appendLe16Zero(out);  // extra field length
    if (central) {
        appendLe16Zero(out);  // comment length
        appendLe16Zero(out);  // disk number start
        appendLe16Zero(out);  // internal attributes
        appendLe32(out, 0);   // external attributes
        appendLe32(out, e.localOffset);
    }
    out.insert(out.end(), e.name.begin(), e.name.end());
}

}  // namespace

void appendLe16Zero(std::vector<std::uint8_t>& out) { appendLe16(out, 0); }

void appendLe32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Returns the magic, the version, the header length, the header text and then the raw data. For
// "<i8" and shape {5} the text has 57 characters; 10 + 57 + 1 is 68, so 12 spaces bring the whole
// preamble and header to 80.
std::vector<std::uint8_t> writeNpyArray(const std::string& dtype, const std::vector<std::size_t>& shape,
                                        const void* data, std::size_t bytes) {
    std::string header = "{'descr': '" + dtype + "', 'fortran_order': False, 'shape': " + shapeText(shape) + ", }";
    // Pad so that preamble + header (ending in a newline) is a multiple of 16.
    while ((kNpyPreamble + header.size() + 1) % kNpyAlign != 0) header += ' ';
    header += '\n';
    std::vector<std::uint8_t> out;
    out.reserve(kNpyPreamble + header.size() + bytes);
    out.insert(out.end(), kNpyMagic, kNpyMagic + sizeof kNpyMagic);
    // Format version 1.0, in which the header length that follows takes two bytes.
    out.push_back(1);
    out.push_back(0);
    // Counts the padding and the newline but not the 10 bytes before the text: 70 in the example
    // above.
    appendLe16(out, static_cast<std::uint16_t>(header.size()));
    out.insert(out.end(), header.begin(), header.end());
    const auto* p = static_cast<const std::uint8_t*>(data);
    // An empty vector may hand over a null pointer, so no pointer arithmetic is done for zero
    // bytes.
    if (bytes) out.insert(out.end(), p, p + bytes);
    return out;
}

// The overloads differ in the element type alone. dtype is passed separately and has to describe
// the same bytes; the uint8_t overload also carries text, where 32 bytes under "|S32" with an
// empty shape make one string.
NpzEntry makeNpzEntry(const std::string& name, const std::string& dtype, const std::vector<std::size_t>& shape,
                      const std::vector<std::int64_t>& values) {
    return entryOf(name, dtype, shape, values);
}
NpzEntry makeNpzEntry(const std::string& name, const std::string& dtype, const std::vector<std::size_t>& shape,
                      const std::vector<double>& values) {
    return entryOf(name, dtype, shape, values);
}
NpzEntry makeNpzEntry(const std::string& name, const std::string& dtype, const std::vector<std::size_t>& shape,
                      const std::vector<std::int32_t>& values) {
    return entryOf(name, dtype, shape, values);
}
NpzEntry makeNpzEntry(const std::string& name, const std::string& dtype, const std::vector<std::size_t>& shape,
                      const std::vector<std::int16_t>& values) {
    return entryOf(name, dtype, shape, values);
}
NpzEntry makeNpzEntry(const std::string& name, const std::string& dtype, const std::vector<std::size_t>& shape,
                      const std::vector<std::uint8_t>& values) {
    return entryOf(name, dtype, shape, values);
}

// Row f of every array comes from records[f], so the arrays line up by frame. An empty list still
// gives a valid archive, with a first dimension of 0; refusing that case is left to
// writeCaptureNpz.
std::vector<std::uint8_t> buildCaptureNpz(const QString& hand, const QString& gesture,
                                          const std::vector<CalibCaptureRecord>& records) {
    const std::size_t n = records.size();
    constexpr std::size_t C = kCaptureCoilCount;
    std::vector<std::int64_t> seq(n), mono(n);
    std::vector<std::int32_t> phase(n);
    std::vector<double> pos(n * C * 3), quat(n * C * 4), acc(n * C * 3), gyro(n * C * 3), tx(n * 4);
    std::vector<std::uint8_t> coilValid(n * C), imuValid(n * C), txValid(n);
    std::vector<std::int16_t> imuRaw(n * C * kCaptureImuWords);
    for (std::size_t f = 0; f < n; ++f) {
        const CalibCaptureRecord& r = records[f];
        seq[f] = r.seq;
        mono[f] = r.monotonic_ns;
        phase[f] = r.phase_id;
        // Frame f starts at element f * C * 3, since each frame holds C coils of three values. The
        // length copied is that of the record's own array, so a change to its dimensions must be
        // matched in the vector sizes above and the shapes below.
        std::memcpy(&pos[f * C * 3], r.coil_pos_mm, sizeof r.coil_pos_mm);
        std::memcpy(&quat[f * C * 4], r.coil_quat_xyzw, sizeof r.coil_quat_xyzw);
        std::memcpy(&coilValid[f * C], r.coil_valid, sizeof r.coil_valid);
        std::memcpy(&imuRaw[f * C * kCaptureImuWords], r.imu_raw, sizeof r.imu_raw);
        std::memcpy(&acc[f * C * 3], r.imu_acc_g, sizeof r.imu_acc_g);
        std::memcpy(&gyro[f * C * 3], r.imu_gyro_dps, sizeof r.imu_gyro_dps);
        std::memcpy(&imuValid[f * C], r.imu_valid, sizeof r.imu_valid);
        std::memcpy(&tx[f * 4], r.tx_ahrs_quat_xyzw, sizeof r.tx_ahrs_quat_xyzw);
        txValid[f] = r.tx_ahrs_valid;
    }

    std::vector<NpzEntry> entries;
    entries.reserve(17);
    // The empty shape makes this and the four text entries scalars instead of arrays of length
    // one.
    entries.push_back(makeNpzEntry("schema_version.npy", "<i8", {}, std::vector<std::int64_t>{kSchemaVersion}));
    entries.push_back(makeNpzEntry("hand.npy", "|S32", {}, fixedText(hand, kShortText)));
    entries.push_back(makeNpzEntry("obs_frame.npy", "|S32", {}, fixedText(QString::fromLatin1(kObsFrame), kShortText)));
    entries.push_back(makeNpzEntry("gesture.npy", "|S32", {}, fixedText(gesture, kShortText)));
    entries.push_back(
        makeNpzEntry("mvqt_json.npy", "|S256", {}, fixedText(QString::fromLatin1(kDefaultAxisMapFile), kLongText)));
    entries.push_back(makeNpzEntry("seq.npy", "<i8", {n}, seq));
    entries.push_back(makeNpzEntry("monotonic_ns.npy", "<i8", {n}, mono));
    entries.push_back(makeNpzEntry("phase_id.npy", "<i4", {n}, phase));
    entries.push_back(makeNpzEntry("coil_pos_mm.npy", "<f8", {n, C, 3}, pos));
    entries.push_back(makeNpzEntry("coil_quat_xyzw.npy", "<f8", {n, C, 4}, quat));
    entries.push_back(makeNpzEntry("coil_valid.npy", "|u1", {n, C}, coilValid));
    entries.push_back(makeNpzEntry("imu_raw.npy", "<i2", {n, C, static_cast<std::size_t>(kCaptureImuWords)}, imuRaw));
    entries.push_back(makeNpzEntry("imu_acc_g.npy", "<f8", {n, C, 3}, acc));
    entries.push_back(makeNpzEntry("imu_gyro_dps.npy", "<f8", {n, C, 3}, gyro));
    entries.push_back(makeNpzEntry("imu_valid.npy", "|u1", {n, C}, imuValid));
    entries.push_back(makeNpzEntry("tx_ahrs_quat_xyzw.npy", "<f8", {n, 4}, tx));
    entries.push_back(makeNpzEntry("tx_ahrs_valid.npy", "|u1", {n}, txValid));

    std::vector<std::uint8_t> zip;
    std::size_t total = 0;
    // An upper bound that counts 46 header bytes twice, although the local header has 30. The 22
    // added below are the end record.
    for (const NpzEntry& e : entries) total += 2 * (46 + e.name.size()) + e.data.size();
    zip.reserve(total + 22);
    for (NpzEntry& e : entries) {
        // Taken before the header is appended, so it points at the start of this entry. Offsets
        // and sizes are 32-bit fields, which limits the archive to less than 4 GiB.
        e.localOffset = static_cast<std::uint32_t>(zip.size());
        // Has to come before appendHeader, which writes the checksum ahead of the data. The inner
        // call returns zlib's starting value.
        e.crc = static_cast<std::uint32_t>(crc32(crc32(0L, Z_NULL, 0), e.data.data(), static_cast<uInt>(e.data.size())));
        appendHeader(zip, kLocalSignature, e, false);
        zip.insert(zip.end(), e.data.begin(), e.data.end());
    }
    const std::uint32_t centralOffset = static_cast<std::uint32_t>(zip.size());
    // A second pass, because the directory follows all the data and repeats the offsets and
    // checksums stored by the first.
    for (const NpzEntry& e : entries) appendHeader(zip, kCentralSignature, e, true);
    // Measured before the end record is added, which is not part of the directory.
    const std::uint32_t centralSize = static_cast<std::uint32_t>(zip.size()) - centralOffset;
    appendLe32(zip, kEndSignature);
    appendLe16Zero(zip);  // this disk
    appendLe16Zero(zip);  // disk with the central directory
    // Entries on this disk and entries in total, equal because the archive is a single piece.
    appendLe16(zip, static_cast<std::uint16_t>(entries.size()));
    appendLe16(zip, static_cast<std::uint16_t>(entries.size()));
    appendLe32(zip, centralSize);
    appendLe32(zip, centralOffset);
    appendLe16Zero(zip);  // comment length
    return zip;
}

// Returns true once the file is in place; otherwise false, with the reason in error unless that is
// null.
bool writeCaptureNpz(const QString& path, const QString& hand, const QString& gesture,
                     const std::vector<CalibCaptureRecord>& records, QString* error) {
    const auto fail = [error](const QString& message) {
        if (error) *error = message;
        return false;
    };
    // Checked first, so a capture without frames creates neither folder nor file.
    if (records.empty()) return fail(QStringLiteral("无有效帧，不写 npz"));
    const std::vector<std::uint8_t> zip = buildCaptureNpz(hand, gesture, records);
    // If the folder cannot be created, opening the file below fails and reports it.
    QDir().mkpath(QFileInfo(path).absolutePath());
    // QSaveFile writes to a temporary file and puts it at path on commit, so a reader does not
    // meet a half-written archive there.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return fail(QStringLiteral("无法写入 %1").arg(path));
    const qint64 written = file.write(reinterpret_cast<const char*>(zip.data()), static_cast<qint64>(zip.size()));
    if (written != static_cast<qint64>(zip.size())) {
        // Drops the temporary file's content, so that nothing replaces the file at path.
        file.cancelWriting();
        return fail(QStringLiteral("写入不完整 %1").arg(path));
    }
    // Errors that show up late, while flushing or renaming, are reported here, so success cannot
    // be claimed before this call.
    if (!file.commit()) return fail(QStringLiteral("commit 失败 %1").arg(path));
    return true;
}

}  // namespace zeq
