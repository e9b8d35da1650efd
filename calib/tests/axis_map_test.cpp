// The axis map: the built-in text, the small JSON reader's accepted and
// refused forms, and the mapping of positions and quaternions.

#include <zq_calib/axis_map.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace {

using zq_calib::AxisMap;

// Negates x and swaps y and z. The matrix is symmetric and its own inverse, so a transposed read
// would give the same nine numbers.
const double kSwap[9] = {-1, 0, 0, 0, 0, 1, 0, 1, 0};
const char kIdentityPair[] = "[1,0,0,0,1,0,0,0,1]";

TEST(AxisMap, BuiltInText) {
    // Pins the length as well as the numbers, so a change of blanks that adds or removes a
    // character fails too.
    EXPECT_EQ(std::strlen(zq_calib::kDefaultAxisMapJson), 488u);
    AxisMap m;
    std::string error;
    ASSERT_TRUE(AxisMap::from_json(zq_calib::kDefaultAxisMapJson, &m, &error)) << error;
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(m.R_source_hw_to_urdf[i], kSwap[i]);
        EXPECT_EQ(m.R_coil_body_hw_to_urdf[i], kSwap[i]);
    }
}

TEST(AxisMap, JsonForms) {
    // One text covers the keys in reverse order, blanks around a colon, a flat list beside nested
    // rows, an exponent and a plus sign.
    const std::string coilFirst = std::string("{\"R_coil_body_hw_to_urdf\": ") + kIdentityPair +
                                  ", \"R_source_hw_to_urdf\" :\n [[1e-3, +2, 0], [0,1,0], [0,0,1]]}";
    AxisMap m;
    std::string error;
    ASSERT_TRUE(AxisMap::from_json(" \t\n" + coilFirst, &m, &error)) << error;
    EXPECT_EQ(m.R_source_hw_to_urdf[0], 1e-3);
    EXPECT_EQ(m.R_source_hw_to_urdf[1], 2.0);
    EXPECT_EQ(m.R_coil_body_hw_to_urdf[4], 1.0);

    const std::string src = "\"R_source_hw_to_urdf\"";
    // Rows with a broken source matrix also lack the coil key, yet the message names the source:
    // it is read first. Text that does not look like JSON is reported as a file that cannot be
    // opened.
    const struct {
        const char* what;
        std::string text;
        std::string message;
    } cases[] = {
        {"missing key", "{\"R_source_hw_to_urdf\": " + std::string(kIdentityPair) + "}",
         "mvqt JSON missing key R_coil_body_hw_to_urdf"},
        {"no colon", "{" + src + " [1]}", "mvqt JSON: expected ':' after R_source_hw_to_urdf"},
        {"key at the end", "{" + src, "mvqt JSON: expected ':' after R_source_hw_to_urdf"},
        {"not a list", "{" + src + ": 5}", "mvqt JSON: bad 3x3 for R_source_hw_to_urdf"},
        {"eight numbers", "{" + src + ": [[1,0,0],[0,1,0],[0,0]]}", "mvqt JSON: bad 3x3 for R_source_hw_to_urdf"},
        {"NaN", "{" + src + ": [NaN,0,0,0,1,0,0,0,1]}", "mvqt JSON: bad 3x3 for R_source_hw_to_urdf"},
        {"lone sign", "{" + src + ": [-,0,0,0,1,0,0,0,1]}", "mvqt JSON: bad 3x3 for R_source_hw_to_urdf"},
        {"ends early", "{" + src + ": [1,0,0", "mvqt JSON: bad 3x3 for R_source_hw_to_urdf"},
        {"path", "/nonexistent/mvqt.json", "cannot open mvqt JSON: /nonexistent/mvqt.json"},
        {"word", "mvqt_default.json", "cannot open mvqt JSON: mvqt_default.json"},
        {"empty", "", "cannot open mvqt JSON: "},
    };
    for (const auto& c : cases) {
        AxisMap kept;
        // The 7.0 is a marker: a reader that filled the output before it had finished checking
        // would overwrite it.
        kept.R_source_hw_to_urdf[0] = 7.0;
        EXPECT_FALSE(AxisMap::from_json(c.text, &kept, &error)) << c.what;
        EXPECT_EQ(error, c.message) << c.what;
        EXPECT_EQ(kept.R_source_hw_to_urdf[0], 7.0) << c.what << ": unchanged on failure";
    }
    EXPECT_FALSE(AxisMap::from_json(zq_calib::kDefaultAxisMapJson, nullptr, &error));
    EXPECT_EQ(error, "AxisMap::from_json: null out");
    // The same word that from_json reports as a file it cannot open is refused here as not being
    // JSON text.
    EXPECT_FALSE(AxisMap::from_json_text("mvqt_default.json", &m, &error));
    EXPECT_EQ(error, "mvqt JSON: capture axis map is not JSON text");
}

TEST(AxisMap, MapsPositionsAndQuaternions) {
    AxisMap m;
    ASSERT_TRUE(AxisMap::from_json(zq_calib::kDefaultAxisMapJson, &m, nullptr));
    // Five coils with three coordinates each, in millimetres; the mapped positions come out in
    // metres.
    double pos[15] = {10, 20, 30};
    double quat[20] = {};
    quat[3] = 1.0;  // coil 0: identity in x, y, z, w; coil 1: zero quaternion
    // Coil 2: 90 degrees about the hardware z axis.
    quat[8 + 2] = std::sqrt(0.5);
    quat[8 + 3] = std::sqrt(0.5);
    double outPos[15], outQuat[20];
    m.apply_raw(pos, quat, outPos, outQuat);
    // (10, 20, 30) becomes (-10, 30, 20) under the matrix, then is divided by 1000.
    EXPECT_DOUBLE_EQ(outPos[0], -0.010);
    EXPECT_DOUBLE_EQ(outPos[1], 0.030);
    EXPECT_DOUBLE_EQ(outPos[2], 0.020);
    // Output quaternions have w first, while the input has it last.
    const double identity[4] = {1, 0, 0, 0};
    for (int k = 0; k < 4; ++k) {
        EXPECT_NEAR(outQuat[k], identity[k], 1e-12);
        EXPECT_NEAR(outQuat[4 + k], identity[k], 1e-12) << "zero quaternion counts as identity";
    }
    // S * Rz(90) * S with S swapping y, z and negating x: 90 degrees about +y.
    EXPECT_NEAR(std::abs(outQuat[8]), std::sqrt(0.5), 1e-12);
    // q and -q are the same rotation, so the sign of w is left open. The product of y and w is
    // +0.5 for either sign and would be -0.5 for a turn about -y.
    EXPECT_NEAR(outQuat[8 + 2] * outQuat[8], 0.5, 1e-12);
    EXPECT_NEAR(outQuat[8 + 1], 0.0, 1e-12);
    EXPECT_NEAR(outQuat[8 + 3], 0.0, 1e-12);
    // Index 12 is the x component of coil 3, whose other components are zero. The NaN has to come
    // through instead of being taken for a zero quaternion and turned into identity.
    quat[12] = std::nan("");
    m.apply_raw(pos, quat, outPos, outQuat);
    EXPECT_TRUE(std::isnan(outQuat[12]));
}

}  // namespace
