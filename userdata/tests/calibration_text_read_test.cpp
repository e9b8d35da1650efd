/*
 * Checks the calling contract of the calibration text readers: finding a section, parsing numbers
 * and triples inside it, assembling bone lengths, distal limits and base calibration from them,
 * and validating the lengths. Most tests walk a table of small texts or edited copies of seed
 * files, tracing the row label so a failure can be located. Outputs and error strings usually
 * start at marker values, which makes it visible whether a call wrote to them. One test goes
 * through the writers as well, reading its edits back and comparing the text line by line.
 */
#include "zeq/calibration_text.h"

#include "test_support.h"

#include <QStringList>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zeq {
namespace calibration_text_read_test {
namespace {

// Gives gtest a type it prints readably and compares with plain literals. A null QString turns
// into an empty string here, so the difference between null and empty has to be tested before
// converting.
std::string s(const QString& text) {
    return text.toStdString();
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Body and span have separate expectations because the two lookups can settle on different places
// in the same text. In the comment row the body begins right after "[a]" in line one, while the
// span begins at the real header in line three.
struct SectionCase {
    const char* label;
    QString text;
    const char* name;
    // Distinguishes a null body, meaning no header was found, from an empty one: "[a]\n[b]\n" has
    // section a present with nothing in it.
    bool bodyPresent;
    const char* body;  // tomlSectionBody
    bool spanFound;
    // Unlike the body, the span includes the header line itself, so cutting it out of a text
    // removes the whole section.
    const char* span;  // text of [start, end) from findTomlSection
};

TEST(CalibrationTextSections, BodiesAndSpans) {
    // A section ends where the next header's line starts, before that line's indentation: with "
    // [b]" following, the body of a is "k = 1\n\n" without the two spaces. One line break after
    // the header is dropped, and CR LF counts as one, so a second CR LF remains part of the body.
    const SectionCase cases[] = {
        {"body up to the next header line", QStringLiteral("[a]\nk = 1\n\n  [b]\nk = 2\n"), "a",
         true, "k = 1\n\n", true, "[a]\nk = 1\n\n"},
        {"last section runs to the end", QStringLiteral("[a]\nk = 1\n[b]\nk = 2"), "b", true,
         "k = 2", true, "[b]\nk = 2"},
        {"CR LF after the header is skipped once", QStringLiteral("[a]\r\n\r\nk = 1\r\n[b]\r\n"),
         "a", true, "\r\nk = 1\r\n", true, "[a]\r\n\r\nk = 1\r\n"},
        {"lone CR after the header is skipped", QStringLiteral("[a]\rk = 1\n[b]\n"), "a", true,
         "k = 1\n", true, "[a]\rk = 1\n"},
        {"empty section", QStringLiteral("[a]\n[b]\n"), "a", true, "", true, "[a]\n"},
        {"missing header", QStringLiteral("[a]\n"), "b", false, "", false, ""},
        {"case matters", QStringLiteral("[A]\nk = 1\n"), "a", false, "", false, ""},
        {"a longer name is another section", QStringLiteral("[a.b]\nk = 1\n"), "a", false, "",
         false, ""},
        // Bodies take the first occurrence anywhere; spans only a line start.
        {"header in a comment", QStringLiteral("# [a] old\nk = 0\n[a]\nk = 1\n"), "a", true,
         " old\nk = 0\n", true, "[a]\nk = 1\n"},
        {"array brackets are no header line", QStringLiteral("[a]\nv = [1, 2]\n[b]\n"), "a", true,
         "v = [1, 2]\n", true, "[a]\nv = [1, 2]\n"},
    };
    for (const SectionCase& c : cases) {
        SCOPED_TRACE(c.label);
        const QString name = QString::fromUtf8(c.name);
        const QString body = tomlSectionBody(c.text, name);
        // Tests isNull rather than isEmpty, since the empty-section row returns an empty body that
        // must still count as present.
        EXPECT_EQ(!body.isNull(), c.bodyPresent);
        EXPECT_EQ(s(body), c.body);
        int start = -1;
        int end = -1;
        EXPECT_EQ(findTomlSection(c.text, name, &start, &end), c.spanFound);
        if (c.spanFound) {
            // The end offset is exclusive, so the length is end minus start. For "[a]\n[b]\n" the
            // offsets 0 and 4 give "[a]\n".
            EXPECT_EQ(s(c.text.mid(start, end - start)), c.span);
        }
        // Both offset pointers may be null, which turns the search into a plain presence check
        // with the same answer.
        EXPECT_EQ(findTomlSection(c.text, name, nullptr, nullptr), c.spanFound);
    }
}

// The value counts only when ok is true; on failing rows the output has to keep its marker.
struct NumberCase {
    const char* label;
    QString text;
    const char* key;
    bool ok;
    double value;
};

TEST(CalibrationTextValues, ScalarsAndTriples) {
    // The key must come first on its line apart from indentation, so "x k = 1" gives nothing. A
    // number too large for a double, such as 1e999, is reported as a failure instead of being
    // handed out as infinity.
    const NumberCase numbers[] = {
        {"plain", QStringLiteral("k = 42\n"), "k", true, 42},
        {"exponent", QStringLiteral("k=4.0e1 # c\n"), "k", true, 40},
        {"signed fraction", QStringLiteral("  k = +.5\n"), "k", true, 0.5},
        {"absent", QStringLiteral("j = 1\n"), "k", false, 0},
        {"quoted", QStringLiteral("k = \"1\"\n"), "k", false, 0},
        {"overflowing", QStringLiteral("k = 1e999\n"), "k", false, 0},
        {"not on a line start", QStringLiteral("x k = 1\n"), "k", false, 0},
    };
    for (const NumberCase& c : numbers) {
        SCOPED_TRACE(c.label);
        // No row expects -123, so finding it afterwards proves that the failed read left the
        // output alone.
        double out = -123;
        EXPECT_EQ(readTomlNumber(c.text, QString::fromUtf8(c.key), &out), c.ok);
        EXPECT_EQ(out, c.ok ? c.value : -123);
    }

    // Success and writing are tracked apart because a failed triple may still have changed the
    // output. "[1, x, 3]" returns false yet leaves 1, 0, 3 behind, whereas "[1, 2]" leaves the
    // array as it was. Callers therefore have to go by the return value.
    struct Vec3Case {
        const char* label;
        QString text;
        bool ok;
        bool written;
        std::array<double, 3> values;
    };
    // The triple lookup also accepts a longer key that ends with the requested name, so a
    // my_rot_rpy line answers for rot_rpy. The number lookup is stricter about what precedes its
    // key.
    const Vec3Case triples[] = {
        {"with comment",
         QStringLiteral("rot_rpy = [9.583, -7.850, -8.178]  # roll, pitch, yaw (degree)\n"),
         true,
         true,
         {9.583, -7.850, -8.178}},
        {"tight spacing", QStringLiteral("rot_rpy=[1,2,3]"), true, true, {1, 2, 3}},
        {"key that ends with the name",
         QStringLiteral("my_rot_rpy = [1, 2, 3]"),
         true,
         true,
         {1, 2, 3}},
        {"an element that does not convert",
         QStringLiteral("rot_rpy = [1, x, 3]"),
         false,
         true,
         {1, 0, 3}},
        {"two elements", QStringLiteral("rot_rpy = [1, 2]"), false, false, {-1, -1, -1}},
        {"absent", QStringLiteral("pos_xyz = [1, 2, 3]"), false, false, {-1, -1, -1}},
    };
    for (const Vec3Case& c : triples) {
        SCOPED_TRACE(c.label);
        double out[3] = {-1, -1, -1};
        EXPECT_EQ(readTomlVec3(c.text, QStringLiteral("rot_rpy"), out), c.ok);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(out[i], c.written ? c.values[i] : -1) << i;
        }
    }
}

TEST(CalibrationTextValues, SeedBoneLengthsAndLimits) {
    struct SeedCase {
        const char* file;
        // Three segments per finger, in the order thumb, index, middle, ring, pinky, and within a
        // finger mcp_to_pip, pip_to_dip, dip_to_tip. The ring finger thus occupies elements 9 to
        // 11.
        std::array<double, 15> lengths;
        std::array<double, 5> limits;
        std::array<double, 3> rotRpyDeg;
        std::array<double, 3> posXyz;
    };
    const SeedCase seeds[] = {
        {"seed_left.toml",
         {39.663, 35.085, 30.510, 39.622, 26.415, 22.012, 45.246, 32.678, 25.137, 41.852, 30.227,
          23.251, 34.577, 24.852, 23.611},
         {16, 13, 13, 13, 13},
         {9.583, -7.850, -8.178},
         {0.00407, 0.03102, 0.07000}},
        {"seed_right.toml",
         {44.613, 38.240, 31.866, 39.622, 26.415, 22.012, 42.014, 30.344, 23.341, 41.131, 29.706,
          22.850, 33.100, 23.791, 23.688},
         {16, 13, 13, 13, 13},
         {8.098, 5.700, 6.985},
         {-0.00103, 0.02715, 0.07000}},
    };
    for (const SeedCase& c : seeds) {
        SCOPED_TRACE(c.file);
        const QString text = test::testDataText(QString::fromUtf8(c.file));
        BoneLengths lengths;
        DistalLimits limits;
        QString error;
        // A fatal check, because the comparisons below need filled structures. It leaves the whole
        // test, so a failure on the first seed also skips the second.
        ASSERT_TRUE(readBoneLengthsFromToml(text, &lengths, &limits, &error)) << s(error);
        // Compared without tolerance: parsing has to produce the same double as the C++ literal.
        EXPECT_EQ(lengths.mm, c.lengths);
        EXPECT_EQ(limits.mm, c.limits);
        EXPECT_TRUE(validateBoneLengths(lengths, limits, nullptr));
        BaseCalibrationValues base;
        ASSERT_TRUE(readBaseCalibration(text, &base, &error)) << s(error);
        EXPECT_EQ(base.rotRpyDeg, c.rotRpyDeg);
        EXPECT_EQ(base.posXyz, c.posXyz);
        EXPECT_EQ(base.headingTrimDeg, 0.0);
        // Starting at -1 shows that the reader really stores zero and does not merely leave the
        // variable alone.
        double trimDeg = -1;
        EXPECT_TRUE(readHeadingTrimFromToml(text, &trimDeg, nullptr));
        EXPECT_EQ(trimDeg, 0.0);
    }
}

// Every line but the number of an edited key stays byte for byte.
TEST(CalibrationTextValues, WrittenLengthsReadBackAndNothingElseMoves) {
    const QString seed = test::testDataText(QStringLiteral("seed_left.toml"));
    BoneLengths lengths;
    for (int i = 0; i < 15; ++i) {
        // Steps of 1.25 from 20 to 37.5 are exact in binary and fit in the three decimals the
        // writer emits, so the values read back can be compared for equality. None of them equals
        // a seed length, which the count of changed lines at the end relies on.
        lengths.mm[i] = 20.0 + i * 1.25;
    }
    QString text = seed;
    ASSERT_TRUE(writeBoneLengthsToToml(&text, lengths, nullptr));
    ASSERT_TRUE(setHeadingTrimInToml(&text, nullptr, -3.5));
    BoneLengths readBack;
    // Passing null for the limits skips the pad and coil sections, and null for the error is
    // accepted too.
    ASSERT_TRUE(readBoneLengthsFromToml(text, &readBack, nullptr, nullptr));
    EXPECT_EQ(readBack.mm, lengths.mm);
    double trimDeg = 0;
    ASSERT_TRUE(readHeadingTrimFromToml(text, &trimDeg, nullptr));
    EXPECT_EQ(trimDeg, -3.5);

    const QStringList before = seed.split(QLatin1Char('\n'));
    QStringList after = text.split(QLatin1Char('\n'));
    // The seed has no trim key, so setting the trim adds a line. Taking that line out again
    // realigns both lists, and the size check that follows then shows no other line was added or
    // lost.
    ASSERT_TRUE(after.removeOne(QStringLiteral("heading_trim_deg = -3.500")));
    ASSERT_EQ(before.size(), after.size());
    int changed = 0;
    for (int i = 0; i < before.size(); ++i) {
        if (before[i] == after[i]) {
            continue;
        }
        ++changed;
        // The text before the first space is the key. A changed line must carry one of the three
        // segment keys, and its first two fields must still read "key =" after the edit.
        const QString key = before[i].section(QLatin1Char(' '), 0, 0);
        EXPECT_TRUE(key == QLatin1String("mcp_to_pip") || key == QLatin1String("pip_to_dip") ||
                    key == QLatin1String("dip_to_tip"))
            << s(before[i]) << " became " << s(after[i]);
        EXPECT_EQ(s(after[i].section(QLatin1Char(' '), 0, 1)), s(key + QStringLiteral(" =")));
    }
    // Five fingers with three segments each: every length line has to change, and no other line
    // may.
    EXPECT_EQ(changed, 15);
}

struct ReadFailureCase {
    const char* label;
    QString text;
    // Chooses whether a limits structure is passed. Without one the reader does not ask for the
    // pad and coil sections, so the same damaged text can fail or succeed.
    bool withLimits;
    const char* message;  // null: success
};

TEST(CalibrationTextValues, BoneLengthReadFailures) {
    const QString seed = test::testDataText(QStringLiteral("seed_left.toml"));
    // Returns a copy of the seed with one section, header included, cut out. The check inside is
    // the non-fatal kind because gtest's fatal macros need a function returning void.
    auto without = [&](const char* section) {
        QString text = seed;
        int start = 0;
        int end = 0;
        EXPECT_TRUE(findTomlSection(text, QString::fromUtf8(section), &start, &end)) << section;
        return text.remove(start, end - start);
    };
    QString emptyRing = seed;
    // The search text has to match the seed's layout exactly. If the seed changes, nothing is
    // replaced, the read succeeds and the empty-section row fails.
    emptyRing.replace(QStringLiteral("[bone_lengths.ring]\nmcp_to_pip = 41.852\npip_to_dip = "
                                     "30.227\ndip_to_tip = 23.251\n\n"),
                      QStringLiteral("[bone_lengths.ring]\n"));
    QString quoted = seed;
    quoted.replace(QStringLiteral("pip_to_dip = 24.852"),
                   QStringLiteral("pip_to_dip = \"24.852\""));
    // A section with a header but no content gives the same message as a missing one. A key whose
    // value is quoted is reported as missing by its full name, here bone_lengths.pinky.pip_to_dip.
    const ReadFailureCase cases[] = {
        {"limits need the pad section", without("pad_geometry.pinky"), true,
         "缺少 [pad_geometry.pinky].along_bone_mm"},
        {"without limits the pad is not needed", without("pad_geometry.pinky"), false, nullptr},
        {"limits need the coil section", without("coil_geometry.middle"), true,
         "缺少 [coil_geometry.middle].along_bone_mm"},
        {"missing bone section", without("bone_lengths.index"), false, "缺少 [bone_lengths.index]"},
        {"empty bone section", emptyRing, false, "缺少 [bone_lengths.ring]"},
        {"value that is no number", quoted, false, "缺少 bone_lengths.pinky.pip_to_dip"},
    };
    for (const ReadFailureCase& c : cases) {
        SCOPED_TRACE(c.label);
        BoneLengths lengths;
        // The failing rows break at the index finger or later, after the thumb could already have
        // been read. Element 0 still being -1 shows that results are not passed out piece by
        // piece.
        lengths.mm.fill(-1);
        DistalLimits limits;
        QString error = QStringLiteral("untouched");
        const bool ok =
            readBoneLengthsFromToml(c.text, &lengths, c.withLimits ? &limits : nullptr, &error);
        EXPECT_EQ(ok, c.message == nullptr);
        EXPECT_EQ(s(error), c.message ? c.message : "untouched");
        if (!ok) {
            EXPECT_EQ(lengths.mm[0], -1) << "nothing is handed out on failure";
        }
    }
    QString error;
    EXPECT_FALSE(readBoneLengthsFromToml(seed, nullptr, nullptr, &error));
    EXPECT_EQ(s(error), "bones 为空");
}

struct ValidateCase {
    const char* label;
    // Index from 0 for the thumb to 4 for the little finger; it selects both the three segments
    // and the limit.
    int finger;
    std::array<double, 3> segments;
    double limit;
    const char* message;  // null: valid
};

TEST(CalibrationTextValues, BoneLengthChecks) {
    // The distal limit is checked before the sign, so a distal length of 0 against 13 reports the
    // limit and not the "> 0" rule. A tiny shortfall such as 1e-12 is tolerated. NaN works in
    // opposite directions: as a length it is refused, as a limit it refuses nothing, not even a
    // distal length of 1.
    const ValidateCase cases[] = {
        {"distal below the limit",
         0,
         {40, 30, 12},
         14.5,
         "拇指 远节(dip_to_tip)=12.000 mm < coil/pad along 下限 14.500 mm"},
        {"distal equal to the limit", 0, {40, 30, 14.5}, 14.5, nullptr},
        {"within rounding of the limit", 0, {40, 30, 14.5 - 1e-12}, 14.5, nullptr},
        {"little finger named",
         4,
         {40, 30, 10},
         13,
         "小指 远节(dip_to_tip)=10.000 mm < coil/pad along 下限 13.000 mm"},
        {"zero length", 2, {0, 30, 20}, 13, "中指 节长必须 > 0"},
        {"negative length", 3, {40, -1, 20}, 13, "无名指 节长必须 > 0"},
        {"NaN length", 1, {40, kNaN, 20}, 13, "食指 节长必须 > 0"},
        {"too short and zero reports the limit",
         1,
         {40, 30, 0},
         13,
         "食指 远节(dip_to_tip)=0.000 mm < coil/pad along 下限 13.000 mm"},
        {"NaN limit never refuses", 0, {40, 30, 1}, kNaN, nullptr},
    };
    for (const ValidateCase& c : cases) {
        SCOPED_TRACE(c.label);
        BoneLengths lengths;
        // The other fingers get 30 against a limit of 13 and are valid, so any message must come
        // from the finger under test.
        lengths.mm.fill(30);
        DistalLimits limits;
        limits.mm.fill(13);
        // Within this loop s is the segment index and hides the helper s(), which is visible again
        // afterwards. For finger 4 and segment 2 the element written is 14.
        for (int s = 0; s < 3; ++s) {
            lengths.mm[c.finger * 3 + s] = c.segments[s];
        }
        limits.mm[c.finger] = c.limit;
        QString error = QStringLiteral("untouched");
        EXPECT_EQ(validateBoneLengths(lengths, limits, &error), c.message == nullptr);
        EXPECT_EQ(s(error), c.message ? c.message : "untouched");
    }
}

struct BaseCase {
    const char* label;
    QString text;
    const char* message;  // null: success
    double headingTrimDeg;
};

TEST(CalibrationTextValues, BaseCalibrationAndHeadingTrim) {
    const QString base =
        QStringLiteral("[base_calibration]\nrot_rpy = [1, 2, 3]\npos_xyz = [0.1, 0.2, 0.3]\n");
    // A trim outside the range is not an error but is clamped to 15 or -15, so 99 reads as 15. A
    // missing key reads as 0, while a missing or empty section fails.
    const BaseCase cases[] = {
        {"no trim key reads as zero", base, nullptr, 0},
        {"trim in range", base + QStringLiteral("heading_trim_deg = -4.25\n"), nullptr, -4.25},
        {"trim above the limit", base + QStringLiteral("heading_trim_deg = 99\n"), nullptr, 15},
        {"trim below the limit", base + QStringLiteral("heading_trim_deg = -99\n"), nullptr, -15},
        {"missing section", QStringLiteral("[other]\n"), "缺少 [base_calibration]", 0},
        {"empty section", QStringLiteral("[base_calibration]\n[x]\n"), "缺少 [base_calibration]",
         0},
    };
    for (const BaseCase& c : cases) {
        SCOPED_TRACE(c.label);
        // Lies outside the clamped range, so it can't be mistaken for a trim that was read.
        double trimDeg = -100;
        QString error = QStringLiteral("untouched");
        EXPECT_EQ(readHeadingTrimFromToml(c.text, &trimDeg, &error), c.message == nullptr);
        EXPECT_EQ(s(error), c.message ? c.message : "untouched");
        if (!c.message) {
            EXPECT_EQ(trimDeg, c.headingTrimDeg);
            BaseCalibrationValues values;
            ASSERT_TRUE(readBaseCalibration(c.text, &values, &error));
            // The full reader must apply the same default and clamping as the trim reader, so both
            // are held to one expected value.
            EXPECT_EQ(values.headingTrimDeg, c.headingTrimDeg);
            EXPECT_EQ(values.rotRpyDeg, (std::array<double, 3>{1, 2, 3}));
            EXPECT_EQ(values.posXyz, (std::array<double, 3>{0.1, 0.2, 0.3}));
        }
    }

    struct BaseFailure {
        const char* label;
        QString text;
        const char* message;
    };
    // The last row has a pos_xyz under [p], which must not be picked up: lookups stay within the
    // base_calibration body.
    const BaseFailure failures[] = {
        {"missing section", QStringLiteral("[x]\n"), "缺少 [base_calibration]"},
        {"rotation missing", QStringLiteral("[base_calibration]\npos_xyz = [0, 0, 0]\n"),
         "缺少或无法解析 base_calibration.rot_rpy"},
        {"rotation unreadable",
         QStringLiteral("[base_calibration]\nrot_rpy = [a, 0, 0]\npos_xyz = [0, 0, 0]\n"),
         "缺少或无法解析 base_calibration.rot_rpy"},
        {"position missing",
         QStringLiteral("[base_calibration]\nrot_rpy = [0, 0, 0]\n[p]\npos_xyz = [0, 0, 0]\n"),
         "缺少或无法解析 base_calibration.pos_xyz"},
    };
    for (const BaseFailure& c : failures) {
        SCOPED_TRACE(c.label);
        BaseCalibrationValues values;
        values.headingTrimDeg = 7;
        QString error;
        EXPECT_FALSE(readBaseCalibration(c.text, &values, &error));
        EXPECT_EQ(s(error), c.message);
        EXPECT_EQ(values.headingTrimDeg, 7) << "nothing is handed out on failure";
    }

    // The text is valid here, so the null output pointer alone causes the refusal. It is reported
    // through the error string.
    QString error;
    EXPECT_FALSE(readHeadingTrimFromToml(base, nullptr, &error));
    EXPECT_EQ(s(error), "deg 为空");
    EXPECT_FALSE(readBaseCalibration(base, nullptr, &error));
    EXPECT_EQ(s(error), "base 为空");
}

}  // namespace
}  // namespace calibration_text_read_test
}  // namespace zeq
