// The capture loader: a valid capture built member by member, each check
// broken by changing one member, the axis mapping, and trimming.

#include "npz_fixture.h"

#include <zq_calib/axis_map.h>
#include <zq_calib/calib_session.h>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace {

using calibtest::Bytes;
using calibtest::npy;
using calibtest::npyText;
using zq_calib::CalibSession;

using Members = std::map<std::string, Bytes>;

// Packs the members into an archive in memory and loads it, so the tests need no file. Passing an
// empty axis makes the loader look for the map inside the capture.
bool load(const Members& m, CalibSession* s, std::string* error, const std::string& axis = zq_calib::kDefaultAxisMapJson) {
    return zq_calib::load_calib_session_bytes(calibtest::zipOfMembers(m), axis, s, error);
}

// The first flags are set and the rest are clear. The count must not exceed n, as the loop writes
// without checking.
std::vector<std::uint8_t> flagsWithSet(std::size_t n, std::size_t set) {
    std::vector<std::uint8_t> v(n, 0);
    for (std::size_t i = 0; i < set; ++i) v[i] = 1;
    return v;
}

TEST(LoadCalibSession, ValidCaptureIsMapped) {
    const std::size_t n = 3;
    Members m = calibtest::captureMembers(n);
    CalibSession s;
    std::string error;
    ASSERT_TRUE(load(m, &s, &error)) << error;
    EXPECT_EQ(s.frame_count, 3);
    EXPECT_EQ(s.schema_version, 2);
    EXPECT_EQ(s.hand, "right");
    EXPECT_EQ(s.axis_source, zq_calib::kDefaultAxisMapJson);
    EXPECT_EQ(s.seq, (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_EQ(s.phase_id, (std::vector<std::int32_t>{4, 4, 4}));
    // (10, 20, 30) mm with x negated and y, z swapped.
    EXPECT_DOUBLE_EQ(s.coil_pos_m[0], -0.010);
    EXPECT_DOUBLE_EQ(s.coil_pos_m[1], 0.030);
    // The source is (10, 20, 30) mm. The output's y takes the 30 and its z the 20, both in metres.
    EXPECT_DOUBLE_EQ(s.coil_pos_m[2], 0.020);
    // Identity in x, y, z, w: R_source * R_coil is the identity too.
    EXPECT_NEAR(s.coil_quat_wxyz[0], 1.0, 1e-12);
    for (int k = 1; k < 4; ++k) EXPECT_NEAR(s.coil_quat_wxyz[k], 0.0, 1e-12);
    // The file stores x, y, z, w and the session w first, so the identity's 1 has to move from the
    // last place to the first.
    EXPECT_EQ(s.tx_ahrs_quat_wxyz[0], 1.0);
    // The arrays are flat. With 3 frames there are 15 coil flags, 45 acceleration values and 3
    // source flags.
    EXPECT_EQ(s.coil_valid.size(), n * 5);
    EXPECT_EQ(s.imu_acc_g.size(), n * 15);
    EXPECT_EQ(s.tx_ahrs_valid.size(), n);
}

TEST(LoadCalibSession, AcceptedVariants) {
    const std::size_t n = 4;
    const struct {
        const char* what;
        // Changes one member of a capture that is valid before it, so whatever happens is due to
        // that change.
        std::function<void(Members&)> change;
        // The hand expected after loading, in lower case and without trailing blanks: "RIGHT  "
        // becomes "right". A leading blank is not removed, as the refusals show.
        std::string hand;
    } cases[] = {
        {"schema as 4-byte integer", [](Members& m) { m["schema_version"] = npy<std::int32_t>("<i4", "()", {2}); }, "right"},
        {"no obs_frame", [](Members& m) { m.erase("obs_frame"); }, "right"},
        {"hand with trailing blanks", [](Members& m) { m["hand"] = npyText("RIGHT  "); }, "right"},
        {"phase as 8-byte integers",
         [](Members& m) {
             // 0x100000004 is 2^32 + 4. Its low 32 bits are 4, and -1 stays -1.
             m["phase_id"] = npy<std::int64_t>("<i8", "(4,)", {0x100000004, 4, 4, -1});
         },
         "right"},
        {"left hand", [](Members& m) { m["hand"] = npyText("left"); }, "left"},
        {"float flags", [](Members& m) { m["tx_ahrs_valid"] = npy<double>("<f8", "(4,)", {1, 1, 1, 1}); }, "right"},
    };
    for (const auto& c : cases) {
        Members m = calibtest::captureMembers(n);
        c.change(m);
        CalibSession s;
        std::string error;
        EXPECT_TRUE(load(m, &s, &error)) << c.what << ": " << error;
        EXPECT_EQ(s.hand, c.hand) << c.what;
    }
    // The loop above checks just the hand, so the 8-byte phases are loaded again here to look at
    // the values themselves.
    Members m = calibtest::captureMembers(n);
    m["phase_id"] = npy<std::int64_t>("<i8", "(4,)", {0x100000004, 4, 4, -1});
    CalibSession s;
    std::string error;
    ASSERT_TRUE(load(m, &s, &error)) << error;
    EXPECT_EQ(s.phase_id, (std::vector<std::int32_t>{4, 4, 4, -1}));
}

TEST(LoadCalibSession, RefusedCaptures) {
    // The shape texts and array sizes below are written out for 200 frames, for example 3000 = 200
    // * 5 * 3 and 4000 = 200 * 5 * 4. Changing n means changing them too.
    const std::size_t n = 200;
    const std::string s1 = "(200,)";
    const struct {
        const char* what;
        std::function<void(Members&)> change;
        // The message is compared as a whole, so each case also fixes which check fires first.
        std::string message;
    } cases[] = {
        {"no schema", [](Members& m) { m.erase("schema_version"); }, "calib session v2: missing key 'schema_version'"},
        {"schema dtype", [](Members& m) { m["schema_version"] = npy<std::int16_t>("<i2", "()", {2}); },
         "bad schema_version dtype"},
        {"schema empty", [](Members& m) { m["schema_version"] = npy<std::int64_t>("<i8", "(0,)", {}); },
         "schema_version is empty"},
        {"schema 1", [](Members& m) { m["schema_version"] = npy<std::int64_t>("<i8", "()", {1}); },
         "schema_version==2 required, got 1"},
        {"schema 1 as i4", [](Members& m) { m["schema_version"] = npy<std::int32_t>("<i4", "()", {1}); },
         "schema_version==2 required, got 1"},
        {"no imu_valid", [](Members& m) { m.erase("imu_valid"); }, "calib session v2: missing key 'imu_valid'"},
        {"no hand", [](Members& m) { m.erase("hand"); }, "calib session v2: missing key 'hand'"},
        {"obs_frame checked before hand",
         [](Members& m) {
             // Two members are wrong at once. The message about obs_frame shows that it is checked
             // before the hand.
             m["obs_frame"] = npyText("other");
             m["hand"] = npyText("middle");
         },
         "obs_frame 'other' != runtime_rfu_mm_xyzw"},
        {"hand with a leading blank", [](Members& m) { m["hand"] = npyText(" right"); },
         "hand must be left|right, got ' right'"},
        {"seq item size", [&](Members& m) { m["seq"] = npy<std::int32_t>("<i4", s1, std::vector<std::int32_t>(n)); },
         "seq: unexpected itemsize 4 want 8"},
        {"phase item size", [&](Members& m) { m["phase_id"] = npy<std::int16_t>("<i2", s1, std::vector<std::int16_t>(n)); },
         "phase_id: bad dtype"},
        {"no frames",
         [](Members& m) {
             // The other members still have 200 entries, so the lengths differ as well. The empty
             // session has to be noticed first.
             m["seq"] = npy<std::int64_t>("<i8", "(0,)", {});
         },
         "empty session"},
        {"lengths differ", [](Members& m) { m["monotonic_ns"] = npy<std::int64_t>("<i8", "(1,)", {1}); },
         "seq/mono/phase length mismatch"},
        {"coil_pos shape", [](Members& m) { m["coil_pos_mm"] = npy<double>("<f8", "(200, 15)", std::vector<double>(3000)); },
         "coil_pos_mm shape/dtype"},
        {"coil_quat dtype",
         [](Members& m) { m["coil_quat_xyzw"] = npy<float>("<f4", "(200, 5, 4)", std::vector<float>(4000)); },
         "coil_quat_xyzw shape/dtype"},
        {"tx quat shape", [](Members& m) { m["tx_ahrs_quat_xyzw"] = npy<double>("<f8", "(200, 3)", std::vector<double>(600)); },
         "tx_ahrs_quat_xyzw shape/dtype"},
        {"flag count", [](Members& m) { m["coil_valid"] = npy<std::uint8_t>("|u1", "(200, 4)", std::vector<std::uint8_t>(800, 1)); },
         "coil_valid: size mismatch"},
        {"flag dtype", [](Members& m) { m["imu_valid"] = npy<std::uint64_t>("<u8", "(200, 5)", std::vector<std::uint64_t>(1000, 1)); },
         "imu_valid: unsupported dtype <u8"},
        {"9 of 200 source attitudes", [&](Members& m) { m["tx_ahrs_valid"] = npy("|u1", s1, flagsWithSet(n, 9)); },
         "tx_ahrs_valid too sparse"},
        {"10 of 200 source attitudes", [&](Members& m) { m["tx_ahrs_valid"] = npy("|u1", s1, flagsWithSet(n, 10)); },
         "190/200 frames lack 5x coil_valid + 5x imu_valid + tx_ahrs_valid"},
        {"one coil flag",
         [&](Members& m) {
             std::vector<std::uint8_t> v(n * 5, 1);
             // Entry 7 is frame 1, coil 2, as 7 = 1 * 5 + 2. One missing flag is enough to reject
             // its whole frame, and one such frame is enough to refuse the capture.
             v[7] = 0;
             m["coil_valid"] = npy("|u1", "(200, 5)", v);
         },
         "1/200 frames lack 5x coil_valid + 5x imu_valid + tx_ahrs_valid"},
        {"non-finite position",
         [](Members& m) {
             std::vector<double> v(3000, 1.0);
             // The last value of the last frame is spoiled, so a scan that stops early would miss
             // it.
             v[2999] = std::numeric_limits<double>::quiet_NaN();
             m["coil_pos_mm"] = npy<double>("<f8", "(200, 5, 3)", v);
         },
         "non-finite coil_pos_m after axis map"},
        {"non-finite quaternion",
         [](Members& m) {
             // Four components of 0.5 make a unit quaternion, so the infinity set below is the one
             // thing wrong.
             std::vector<double> v(4000, 0.5);
             v[0] = std::numeric_limits<double>::infinity();
             m["coil_quat_xyzw"] = npy<double>("<f8", "(200, 5, 4)", v);
         },
         "non-finite coil_quat_wxyz after axis map"},
        {"non-finite gyro",
         [](Members& m) {
             std::vector<double> v(3000, 0.0);
             // Entry 5 is the z value of frame 0, coil 1.
             v[5] = std::numeric_limits<double>::quiet_NaN();
             m["imu_gyro_dps"] = npy<double>("<f8", "(200, 5, 3)", v);
         },
         "non-finite imu_acc_g / imu_gyro_dps"},
        {"accelerations in converter counts",
         [](Members& m) {
             std::vector<double> v(3000, 0.0);
             // Just the z of each triple is set, so every sample has a magnitude of 4096 and the
             // median is the same. All values are finite, so the finiteness check lets them pass
             // and the unit check has to stop them.
             for (std::size_t i = 2; i < v.size(); i += 3) v[i] = 4096.0;
             m["imu_acc_g"] = npy<double>("<f8", "(200, 5, 3)", v);
         },
         "imu_acc_g median |a|=4096.000000 looks like ADC, expected physical g (~1)"},
        {"broken array", [](Members& m) { m["gesture"] = Bytes{1, 2}; }, "key gesture: not an .npy"},
    };
    for (const auto& c : cases) {
        Members m = calibtest::captureMembers(n);
        c.change(m);
        CalibSession s;
        // A marker set before the load. A loader that fills the session while it is still checking
        // would overwrite it or the frame count.
        s.hand = "kept";
        std::string error;
        EXPECT_FALSE(load(m, &s, &error)) << c.what;
        EXPECT_EQ(error, c.message) << c.what;
        EXPECT_EQ(s.hand, "kept") << c.what << ": a failed load leaves the session";
        EXPECT_EQ(s.frame_count, 0) << c.what;
    }
}

TEST(LoadCalibSession, AxisMapSources) {
    Members m = calibtest::captureMembers(2);
    CalibSession s;
    std::string error;
    // The null output is refused before the empty axis argument matters.
    EXPECT_FALSE(zq_calib::load_calib_session_bytes(calibtest::zipOfMembers(m), "", nullptr, &error));
    EXPECT_EQ(error, "null out");

    // The capture's own entry names a file: capture content never opens one.
    EXPECT_FALSE(load(m, &s, &error, ""));
    EXPECT_EQ(error, "mvqt JSON: capture axis map is not JSON text");
    m["mvqt_json"] = npyText("{\"R_source_hw_to_urdf\": [1,0,0,0,1,0,0,0,1], \"R_coil_body_hw_to_urdf\": "
                             "[1,0,0,0,1,0,0,0,1]}",
                             256);
    ASSERT_TRUE(load(m, &s, &error, "")) << error;
    // The default map gives -0.010 for the same input, so the sign shows that the capture's own
    // map was used.
    EXPECT_DOUBLE_EQ(s.coil_pos_m[0], 0.010) << "identity map from the capture's own text";
    // With no argument and no member there is nothing to read a map from. The load fails and does
    // not fall back to the default map.
    m.erase("mvqt_json");
    EXPECT_FALSE(load(m, &s, &error, ""));
    EXPECT_EQ(error, "mvqt_json_path empty and npz has no mvqt_json metadata");

    // A path the caller gives stays a path.
    EXPECT_FALSE(load(m, &s, &error, "/nonexistent/mvqt.json"));
    EXPECT_EQ(error, "cannot open mvqt JSON: /nonexistent/mvqt.json");
}

TEST(LoadCalibSession, ReadsDeflatedArchivesFromAFile) {
    // Method 8 is deflate in the ZIP format, so the reader has to decompress the members and not
    // just copy them.
    const Bytes zip = calibtest::zipOfMembers(calibtest::captureMembers(5), 8);
    const std::string path = ::testing::TempDir() + "calib_session_test_deflated.npz";
    {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(zip.data(), 1, zip.size(), f);
        // Closing flushes the data to disk, so it has to happen before the load below opens the
        // path.
        std::fclose(f);
    }
    CalibSession s;
    std::string error;
    EXPECT_TRUE(zq_calib::load_calib_session(path, zq_calib::kDefaultAxisMapJson, &s, &error)) << error;
    EXPECT_EQ(s.frame_count, 5);
    // Removing the file lets the same path serve for the failing case: the error must then name
    // it.
    std::remove(path.c_str());
    EXPECT_FALSE(zq_calib::load_calib_session(path, zq_calib::kDefaultAxisMapJson, &s, &error));
    EXPECT_EQ(error, "cannot open: " + path);
}

// Fills the arrays with the widths trimming relies on: 1, 4, 5, 15 or 20 values per frame. The
// contents are placeholders, since trimming looks at the stamps and the lengths.
CalibSession sessionWithStamps(const std::vector<std::int64_t>& stamps) {
    CalibSession s;
    const std::size_t n = stamps.size();
    s.frame_count = static_cast<std::int32_t>(n);
    s.schema_version = 2;
    s.monotonic_ns = stamps;
    s.seq.assign(n, 1);
    s.phase_id.assign(n, 0);
    s.tx_ahrs_valid.assign(n, 1);
    s.tx_ahrs_quat_wxyz.assign(n * 4, 0.0);
    s.coil_valid.assign(n * 5, 1);
    s.imu_valid.assign(n * 5, 1);
    s.coil_pos_m.assign(n * 15, 0.0);
    s.imu_acc_g.assign(n * 15, 0.0);
    s.imu_gyro_dps.assign(n * 15, 0.0);
    s.coil_quat_wxyz.assign(n * 20, 0.0);
    return s;
}

std::vector<std::int64_t> stampsEvery(std::size_t n, std::int64_t stepNs) {
    std::vector<std::int64_t> v(n);
    // Stamps start at 5000 ns and not at zero, so the prefix has to be measured from the first
    // stamp. Measured from zero, the 2.5 s case would keep 250 frames and not 251.
    for (std::size_t i = 0; i < n; ++i) v[i] = 5'000 + static_cast<std::int64_t>(i) * stepNs;
    return v;
}

TEST(TrimSessionPrefix, KeepsThePrefixButNeverFewerThanTheMinimum) {
    const std::int64_t step = 10'000'000;  // 100 Hz
    std::vector<std::int64_t> dip = stampsEvery(300, step);
    // The limit is passed at frame 251. Counting all frames below the limit would include this one
    // and give 252, whereas stopping at the first late frame gives 251.
    dip[260] = 0;  // below the limit again after the count stopped
    const struct {
        const char* what;
        std::vector<std::int64_t> stamps;
        // The lower bound on what is kept. A prefix of 0.001 s covers just the first frame and is
        // raised to 210, but a capture of 150 frames keeps its 150, as there is nothing to add.
        int minFrames;
        // Seconds from the first stamp. Zero or less turns trimming off, and a frame exactly on
        // the limit is kept: frames 0 to 250 at 10 ms make 251 for 2.5 s. A prefix of 1e300 s is
        // far beyond what 64-bit nanoseconds hold, so it must end at the largest value and not
        // wrap round.
        double prefixS;
        std::int32_t keep;
    } cases[] = {
        {"no prefix", stampsEvery(300, step), 210, 0.0, 300},
        {"negative prefix", stampsEvery(300, step), 210, -1.0, 300},
        {"shorter than a frame", stampsEvery(300, step), 210, 0.001, 210},
        {"longer than the capture", stampsEvery(300, step), 210, 100.0, 300},
        {"2.5 s", stampsEvery(300, step), 210, 2.5, 251},
        {"few frames never cut", stampsEvery(150, step), 210, 0.001, 150},
        {"counting stops at the first late frame", dip, 0, 2.5, 251},
        {"huge prefix saturates", stampsEvery(300, step), 0, 1e300, 300},
    };
    for (const auto& c : cases) {
        CalibSession s = sessionWithStamps(c.stamps);
        std::string error;
        ASSERT_TRUE(zq_calib::trim_session_prefix(&s, c.minFrames, &error, c.prefixS)) << c.what;
        EXPECT_EQ(s.frame_count, c.keep) << c.what;
        // Every array has to be cut together. If one kept its old length, its entries would no
        // longer match the frame count.
        EXPECT_EQ(s.seq.size(), static_cast<std::size_t>(c.keep)) << c.what;
        EXPECT_EQ(s.coil_quat_wxyz.size(), static_cast<std::size_t>(c.keep) * 20) << c.what;
        EXPECT_EQ(s.tx_ahrs_quat_wxyz.size(), static_cast<std::size_t>(c.keep) * 4) << c.what;
        EXPECT_EQ(s.imu_valid.size(), static_cast<std::size_t>(c.keep) * 5) << c.what;
    }
    CalibSession odd = sessionWithStamps(stampsEvery(300, step));
    // Seven values do not fit 300 frames of 15, so this array has no frame boundary to cut at. The
    // rest is trimmed and the call still succeeds.
    odd.imu_gyro_dps.resize(7);
    ASSERT_TRUE(zq_calib::trim_session_prefix(&odd, 0, nullptr, 0.001));
    EXPECT_EQ(odd.imu_gyro_dps.size(), 7u) << "a sequence of another length is left alone";
    std::string error;
    // A null session is an error, whereas the null error pointer above is accepted.
    EXPECT_FALSE(zq_calib::trim_session_prefix(nullptr, 210, &error, 1.0));
    EXPECT_EQ(error, "null session");
}

TEST(CheckStagedSession, SchemaAndEmptyAcceleration) {
    CalibSession s = sessionWithStamps(stampsEvery(2, 1));
    std::string error;
    s.schema_version = 1;
    EXPECT_FALSE(zq_calib::check_staged_session(s, &error));
    EXPECT_EQ(error, "staged calib requires schema v2");
    // The version is put right again, so the next refusal can come just from the accelerations.
    s.schema_version = 2;
    // Two values do not make up one x, y, z sample, so the array counts as empty although its size
    // is not zero.
    s.imu_acc_g.resize(2);
    EXPECT_FALSE(zq_calib::check_staged_session(s, &error));
    EXPECT_EQ(error, "empty imu_acc_g");
    // Three samples with magnitudes 20, 20 and 25. The median is 20, which is still allowed. The
    // largest value and the mean of about 21.7 both lie above it, so a check built on either of
    // them would refuse this session.
    s.imu_acc_g = {0, 0, 20.0, 0, 0, 20.0, 0, 0, 25.0};
    EXPECT_TRUE(zq_calib::check_staged_session(s, &error)) << "exactly 20 passes: " << error;
}

}  // namespace
