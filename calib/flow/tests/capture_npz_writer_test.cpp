// The capture NPZ writer: exact layout, failures, the loader reading what it
// writes, and NumPy reading it (and writing captures the loader reads).

#include <zeq/capture_npz_writer.h>

#include <zq_calib/axis_map.h>
#include <zq_calib/calib_session.h>
#include <zq_calib/npy.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <zlib.h>

#include <cmath>
#include <cstring>

namespace {

using zeq::CalibCaptureRecord;

// Feeds synthetic capture records to the NPZ writer and checks the result at three levels: raw zip
// and npy bytes, the project's own loader, and NumPy in both directions. The records carry values
// that differ by frame, coil or channel, so later tests can name a single element and know what it
// must be. The byte-level tests walk the archive from its end record to the central directory and
// on to each member, using the little-endian readers. The NumPy tests run scripts in an
// interpreter that the fixture has to find first.
std::vector<CalibCaptureRecord> records(std::size_t n) {
    std::vector<CalibCaptureRecord> out(n);
    for (std::size_t f = 0; f < n; ++f) {
        CalibCaptureRecord& r = out[f];
        // Starts at -1, so a reader that treats the column as unsigned is caught; the NumPy test
        // asserts seq[0] == -1.
        r.seq = static_cast<std::int64_t>(f) - 1;
        // About 120 frames per second: frame 3 is stamped 1'024'999'999.
        r.monotonic_ns = 1'000'000'000 + static_cast<std::int64_t>(f) * 8'333'333;
        r.phase_id = 3;
        for (int c = 0; c < 5; ++c) {
            r.coil_pos_mm[c][0] = 10 + c;
            r.coil_pos_mm[c][1] = 20;
            // Only z changes with the frame: frame 2 has 30 + 0.5 * 2 = 31.0, the element the
            // NumPy script looks up.
            r.coil_pos_mm[c][2] = 30 + 0.5 * static_cast<double>(f);
            // Identity with w stored last. The components not set here keep what the vector's
            // value-initialisation gave them.
            r.coil_quat_xyzw[c][3] = 1.0;
            r.coil_valid[c] = 1;
            r.imu_valid[c] = 1;
            // Coil and channel both enter the value, so swapped axes show: coil 1, channel 0 is
            // -100, coil 0, channel 1 is 1.
            for (int k = 0; k < 7; ++k) r.imu_raw[c][k] = static_cast<std::int16_t>(-100 * c + k);
            r.imu_acc_g[c][2] = 0.98 + 0.001 * c;
            r.imu_gyro_dps[c][0] = 1.5 * c;
        }
        // A unit quaternion (0.36 + 0.64 = 1) with different y and w, so a wrong component order
        // cannot go unnoticed.
        r.tx_ahrs_quat_xyzw[1] = 0.6;
        r.tx_ahrs_quat_xyzw[3] = 0.8;
        r.tx_ahrs_valid = 1;
    }
    return out;
}

std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
    // The top byte is cast before the shift because a byte of 0x80 or more moved 24 bits would not
    // fit a signed int. The caller must ensure that at + 3 is inside the buffer.
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
std::uint16_t le16(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

std::vector<std::uint8_t> readAll(const QString& path) {
    QFile f(path);
    // EXPECT rather than ASSERT, since ASSERT returns without a value and cannot be used here. If
    // opening fails the result is an empty vector.
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
    const QByteArray all = f.readAll();
    return std::vector<std::uint8_t>(all.begin(), all.end());
}

TEST(WriteNpyArray, ShapesAndAlignment) {
    const struct {
        std::vector<std::size_t> shape;
        std::string text;
    } cases[] = {{{}, "()"}, {{1}, "(1,)"}, {{120}, "(120,)"}, {{1, 5, 3}, "(1, 5, 3)"}, {{99999999, 5, 7}, "(99999999, 5, 7)"}};
    for (const auto& c : cases) {
        // With no data the image is just the header. Its first 10 bytes are magic, version and
        // header length, so the text starts at byte 10.
        const std::vector<std::uint8_t> img = zeq::writeNpyArray("<f8", c.shape, nullptr, 0);
        const std::string header(img.begin() + 10, img.end());
        // rfind with position 0 can match only at the start, which makes this a prefix test; the
        // padding after the dictionary is left open.
        EXPECT_EQ(header.rfind("{'descr': '<f8', 'fortran_order': False, 'shape': " + c.text + ", }", 0), 0u) << header;
        EXPECT_EQ(img.size() % 16, 0u) << c.text;
        EXPECT_EQ(header.back(), '\n');
        // The same length for each shape: 10 + 70 = 80, a multiple of 16. The longest case fills
        // it exactly, with 69 characters of dictionary plus the newline and no padding.
        EXPECT_EQ(le16(img, 8), 70) << c.text;
    }
}

TEST(WriteCaptureNpz, LayoutOfOneRecord) {
    // The gesture has 40 characters on purpose; the archive is expected to keep 32 of them.
    const std::vector<std::uint8_t> zip = zeq::buildCaptureNpz("left", QString(40, QChar('g')), records(1));
    // The end record is 22 bytes when the archive has no comment, so it can be addressed from the
    // back without searching.
    const std::size_t end = zip.size() - 22;
    ASSERT_EQ(le32(zip, end), 0x06054B50u);
    EXPECT_EQ(le16(zip, end + 8), 17);
    EXPECT_EQ(le16(zip, end + 10), 17);
    const std::size_t centralOffset = le32(zip, end + 16);
    // The directory must run right up to the end record, with nothing in between.
    EXPECT_EQ(le32(zip, end + 12), end - centralOffset);

    const char* names[17] = {"schema_version", "hand", "obs_frame", "gesture", "mvqt_json", "seq",
                             "monotonic_ns", "phase_id", "coil_pos_mm", "coil_quat_xyzw", "coil_valid", "imu_raw",
                             "imu_acc_g", "imu_gyro_dps", "imu_valid", "tx_ahrs_quat_xyzw", "tx_ahrs_valid"};
    std::size_t pos = centralOffset;
    for (const char* name : names) {
        // Fatal, because the offsets read below mean nothing if this is not a directory entry.
        ASSERT_EQ(le32(zip, pos), 0x02014B50u) << name;
        // Method 0 means stored without compression, which is why the two size fields must agree.
        EXPECT_EQ(le16(zip, pos + 10), 0) << name;
        const std::uint32_t crc = le32(zip, pos + 16);
        const std::uint32_t size = le32(zip, pos + 24);
        EXPECT_EQ(le32(zip, pos + 20), size);
        const std::uint16_t nameLen = le16(zip, pos + 28);
        EXPECT_EQ(std::string(zip.begin() + pos + 46, zip.begin() + pos + 46 + nameLen), std::string(name) + ".npy");
        const std::size_t local = le32(zip, pos + 42);
        ASSERT_EQ(le32(zip, local), 0x04034B50u);
        // The checksum is already in the local header, not left to a descriptor after the data.
        EXPECT_EQ(le32(zip, local + 14), crc);
        // The local header is 30 bytes plus name and extra field, and both lengths are read rather
        // than assumed.
        const std::size_t data = local + 30 + le16(zip, local + 26) + le16(zip, local + 28);
        EXPECT_EQ(crc32(crc32(0, Z_NULL, 0), zip.data() + data, size), crc) << name;
        EXPECT_EQ(le16(zip, data + 8), 70) << name << ": data at offset 80";
        // Steps over the name only. An entry with an extra field or a comment would make the next
        // signature check fail.
        pos += 46 + nameLen;
    }

    zq_calib::NpzArchive archive;
    std::string error;
    ASSERT_TRUE(zq_calib::read_npz_bytes(zip, &archive, &error)) << error;
    EXPECT_EQ(archive["seq"].shape, std::vector<std::uint64_t>{1});
    EXPECT_EQ(archive["coil_pos_mm"].shape, (std::vector<std::uint64_t>{1, 5, 3}));
    EXPECT_EQ(archive["imu_raw"].descr, "<i2");
    EXPECT_EQ(archive["gesture"].as_text(), std::string(32, 'g'));
    EXPECT_EQ(archive["mvqt_json"].data.size(), 256u);
    // The field is 256 bytes wide, but as_text() returns only the name without the padding.
    EXPECT_EQ(archive["mvqt_json"].as_text(), "mvqt_default.json");
    EXPECT_EQ(archive["hand"].data.size(), 32u);
}

TEST(WriteCaptureNpz, MultiByteGestureIsCutAtByte32) {
    // The cut counts bytes, not characters: 31 ASCII bytes leave room for one byte of the three
    // that encode the next character.
    const QString gesture = QString(31, QChar('a')) + QStringLiteral("握拳");
    const std::vector<std::uint8_t> zip = zeq::buildCaptureNpz("right", gesture, records(1));
    zq_calib::NpzArchive archive;
    ASSERT_TRUE(zq_calib::read_npz_bytes(zip, &archive, nullptr));
    const std::string text = archive["gesture"].as_text();
    ASSERT_EQ(text.size(), 32u);
    EXPECT_EQ(static_cast<unsigned char>(text[31]), 0xE6u) << "first byte of 握";
}

TEST(WriteCaptureNpz, Failures) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QString error;
    const QString path = dir.filePath("sub/none.npz");
    // An empty capture must be refused before the missing parent folder is created.
    EXPECT_FALSE(zeq::writeCaptureNpz(path, "left", "g", {}, &error));
    EXPECT_EQ(error, QStringLiteral("无有效帧，不写 npz"));
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_FALSE(QDir(dir.filePath("sub")).exists()) << "nothing touched";

    // A folder that cannot be written (a file stands where it should be).
    QFile blocker(dir.filePath("blocked"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const QString blockedPath = dir.filePath("blocked/x.npz");
    EXPECT_FALSE(zeq::writeCaptureNpz(blockedPath, "left", "g", records(1), &error));
    EXPECT_EQ(error, QStringLiteral("无法写入 %1").arg(blockedPath));

    // An existing capture in a read-only folder stays intact.
    const QString ro = dir.filePath("ro");
    ASSERT_TRUE(QDir().mkpath(ro));
    const QString kept = ro + "/take.npz";
    ASSERT_TRUE(zeq::writeCaptureNpz(kept, "left", "g", records(2), &error)) << error.toStdString();
    const std::vector<std::uint8_t> before = readAll(kept);
    // Takes away the folder's write bit but not the file's own, so a writer that opened take.npz
    // in place could still damage it.
    QFile::setPermissions(ro, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    // Root ignores these permission bits, so the refusal cannot be provoked there and the attempt
    // is left out.
    const bool rootBypasses = QFileInfo(ro).isWritable() || ::geteuid() == 0;
    if (!rootBypasses) {
        // Five records instead of two, so even a partial overwrite would change the bytes compared
        // below.
        EXPECT_FALSE(zeq::writeCaptureNpz(kept, "left", "g", records(5), &error));
        EXPECT_EQ(error, QStringLiteral("无法写入 %1").arg(kept));
    }
    EXPECT_EQ(readAll(kept), before);
    // Restored so that the temporary directory can delete its contents.
    QFile::setPermissions(ro, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

TEST(WriteCaptureNpz, RoundTripThroughTheLoader) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::vector<CalibCaptureRecord> recs = records(4);
    // Neither slot nor left exists yet; the writer has to create both.
    const QString path = dir.filePath("slot/left/open_static.npz");
    QString error;
    ASSERT_TRUE(zeq::writeCaptureNpz(path, "left", "open_static", recs, &error)) << error.toStdString();
    zq_calib::CalibSession s;
    std::string loadError;
    ASSERT_TRUE(zq_calib::load_calib_session(path.toStdString(), zq_calib::kDefaultAxisMapJson, &s, &loadError))
        << loadError;
    ASSERT_EQ(s.frame_count, 4);
    EXPECT_EQ(s.hand, "left");
    // (10, 20, 30) mm -> (-0.010, 0.030, 0.020) m; identity x, y, z, w -> w, x, y, z = (1, 0, 0, 0).
    EXPECT_DOUBLE_EQ(s.coil_pos_m[0], -0.010);
    EXPECT_DOUBLE_EQ(s.coil_pos_m[1], 0.030);
    EXPECT_DOUBLE_EQ(s.coil_pos_m[2], 0.020);
    EXPECT_NEAR(s.coil_quat_wxyz[0], 1.0, 1e-12);
    for (std::size_t f = 0; f < recs.size(); ++f) {
        EXPECT_EQ(s.seq[f], recs[f].seq);
        EXPECT_EQ(s.monotonic_ns[f], recs[f].monotonic_ns);
        EXPECT_EQ(s.phase_id[f], 3);
        // Each frame takes 5 coils * 3 axes = 15 values, so frame 2 starts at 30. Comparing bytes
        // demands that the loader passes IMU values through without any conversion.
        EXPECT_EQ(0, std::memcmp(&s.imu_acc_g[f * 15], recs[f].imu_acc_g, sizeof recs[f].imu_acc_g));
        EXPECT_EQ(0, std::memcmp(&s.imu_gyro_dps[f * 15], recs[f].imu_gyro_dps, sizeof recs[f].imu_gyro_dps));
        // Only the order changes here, from x, y, z, w to w, x, y, z: w = 0.8 lands at index 0 and
        // y = 0.6 at index 2. Coil positions, by contrast, also have their axes remapped.
        EXPECT_EQ(s.tx_ahrs_quat_wxyz[f * 4 + 0], 0.8);
        EXPECT_EQ(s.tx_ahrs_quat_wxyz[f * 4 + 2], 0.6);
    }
}

// NumPy is the reference reader of the format and the source of compressed
// archives; the test needs python3 with numpy.
class WithNumpy : public ::testing::Test {
protected:
    // The first python3 on the path may be a private interpreter without
    // NumPy; the system's own (where python3-numpy installs) is tried too.
    void SetUp() override {
        QStringList candidates;
        for (const QString& p : {QStandardPaths::findExecutable("python3"), QStringLiteral("/usr/bin/python3")}) {
            if (!p.isEmpty() && QFileInfo::exists(p) && !candidates.contains(p)) candidates << p;
        }
        // A skip in SetUp also keeps the test body from running.
        if (candidates.isEmpty()) GTEST_SKIP() << "python3 is not installed";
        QString out;
        for (const QString& p : candidates) {
            python_ = p;
            // python_ stays on the first interpreter that can import numpy, and run() uses it from
            // then on.
            if (run("import numpy", &out)) return;
        }
        FAIL() << "python3-numpy is missing (scripts/install-deps.sh installs it): " << out.toStdString();
    }
    bool run(const QString& script, QString* output, const QStringList& args = {}) {
        QProcess p;
        // Tracebacks go to stderr; merging the channels puts them into the output that failed
        // assertions print.
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(python_, QStringList{"-c", script} + args);
        // An interpreter that cannot start or takes over 30 seconds ends here, leaving *output as
        // it was.
        if (!p.waitForFinished(30000)) return false;
        *output = QString::fromUtf8(p.readAll());
        // A failed Python assert exits normally but with a nonzero code, so both conditions are
        // needed.
        return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    }
    QString python_;
};

TEST_F(WithNumpy, LoadsEveryMemberWeWrite) {
    QTemporaryDir dir;
    const QString path = dir.filePath("take.npz");
    QString error;
    ASSERT_TRUE(zeq::writeCaptureNpz(path, "right", "fist_static", records(3), &error));
    // Prints one line per member and then asserts single elements. Indexing with [()] takes the
    // value out of a zero-dimensional array.
    const QString script = QStringLiteral(
        "import sys, numpy as np\n"
        "z = np.load(sys.argv[1], allow_pickle=False)\n"
        "for k in sorted(z.files):\n"
        "    a = z[k]\n"
        "    print(k, a.dtype.str, a.shape)\n"
        "assert z['coil_pos_mm'][2, 4, 2] == 31.0\n"
        "assert z['imu_raw'][0, 1, 0] == -100\n"
        "assert z['hand'][()] == b'right'\n"
        "assert z['obs_frame'][()] == b'runtime_rfu_mm_xyzw'\n"
        "assert z['seq'][0] == -1\n");
    QString out;
    ASSERT_TRUE(run(script, &out, {path})) << out.toStdString();
    EXPECT_TRUE(out.contains("coil_quat_xyzw <f8 (3, 5, 4)")) << out.toStdString();
    EXPECT_TRUE(out.contains("schema_version <i8 ()")) << out.toStdString();
    EXPECT_TRUE(out.contains("tx_ahrs_valid |u1 (3,)")) << out.toStdString();
    // One line for each of the 17 members; asserts that hold print nothing.
    EXPECT_EQ(out.count('\n'), 17);
}

TEST_F(WithNumpy, OurLoaderReadsNumpysStoredAndDeflatedArchives) {
    QTemporaryDir dir;
    // Leaves out gesture, mvqt_json and imu_raw, so the loader must manage without them. It also
    // stores imu_valid as bool where the other flags are uint8.
    const QString script = QStringLiteral(
        "import sys, numpy as np\n"
        "n = 30\n"
        "q = np.zeros((n, 5, 4)); q[..., 3] = 1\n"
        "acc = np.zeros((n, 5, 3)); acc[..., 2] = 1\n"
        "tx = np.zeros((n, 4)); tx[:, 3] = 1\n"
        "pos = np.zeros((n, 5, 3)); pos[:, :, 0] = 10; pos[:, :, 1] = 20; pos[:, :, 2] = 30\n"
        "d = dict(schema_version=np.int64(2), hand=np.bytes_(b'left'), obs_frame=np.bytes_(b'runtime_rfu_mm_xyzw'),\n"
        "  seq=np.arange(n, dtype='<i8'), monotonic_ns=np.arange(n, dtype='<i8') * 8333333,\n"
        "  phase_id=np.full(n, 2, dtype='<i4'), coil_pos_mm=pos, coil_quat_xyzw=q,\n"
        "  coil_valid=np.ones((n, 5), np.uint8), imu_valid=np.ones((n, 5), bool), tx_ahrs_valid=np.ones(n, np.uint8),\n"
        "  imu_acc_g=acc, imu_gyro_dps=np.zeros((n, 5, 3)), tx_ahrs_quat_xyzw=tx)\n"
        "np.savez(sys.argv[1], **d)\n"
        "np.savez_compressed(sys.argv[2], **d)\n");
    const QString stored = dir.filePath("stored.npz");
    const QString deflated = dir.filePath("deflated.npz");
    QString out;
    ASSERT_TRUE(run(script, &out, {stored, deflated})) << out.toStdString();
    // Both files hold the same arrays, so stored and deflated members must load to the same
    // values.
    for (const QString& path : {stored, deflated}) {
        zq_calib::CalibSession s;
        std::string error;
        ASSERT_TRUE(zq_calib::load_calib_session(path.toStdString(), zq_calib::kDefaultAxisMapJson, &s, &error))
            << path.toStdString() << ": " << error;
        EXPECT_EQ(s.frame_count, 30);
        EXPECT_EQ(s.hand, "left");
        // Index 1 is fed by the 30 mm z column, as in the round trip above.
        EXPECT_DOUBLE_EQ(s.coil_pos_m[1], 0.030);
        EXPECT_EQ(s.monotonic_ns[2], 2 * 8333333);
    }
}

}  // namespace
