/*
 * Checks that edits to calibration text change the intended numbers or sections and keep the bytes
 * around them. Rows pair an input text with an editing call wrapped in a lambda, and a shared
 * runner applies the call to a copy and compares the entire result or the error message. Covered
 * are replacing a single number, writing all bone lengths, setting the heading trim, and copying
 * per-finger sections from a seed text. The last test reads a merged text back and compares it
 * with its seed.
 */
#include "zeq/calibration_text.h"

#include "test_support.h"

#include <QStringList>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace zeq {
namespace calibration_text_test {
namespace {

// Comparing as std::string makes gtest print the text itself on a mismatch, and lets messages be
// written as plain literals.
std::string s(const QString& text) {
    return text.toStdString();
}

// The editors treat non-finite input differently: replacing a number refuses it and fails, while
// setting the heading trim writes 0.000 and succeeds.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Bone-length sections of all fingers, each "mcp_to_pip = 1" style; the
// thumb's block comes from the caller so cases can vary it.
QString boneSections(const QString& thumbBody) {
    // The blocks added below start with a line break, so a thumb body ending in a newline is
    // followed by a blank line.
    QString text = QStringLiteral("[bone_lengths.thumb]\n") + thumbBody;
    for (const char* finger : {"index", "middle", "ring", "pinky"}) {
        text += QStringLiteral(
                    "\n[bone_lengths.%1]\nmcp_to_pip = 40\npip_to_dip = 30\ndip_to_tip = 20\n")
                    .arg(QLatin1String(finger));
    }
    return text;
}

// Repeats one set of three segments for all fingers. Element f * 3 + segment holds a length, so
// the middle finger (f = 2) fills elements 6 to 8.
BoneLengths uniformLengths(double mcp, double pip, double dip) {
    BoneLengths lengths;
    for (int f = 0; f < kFingerCount; ++f) {
        lengths.mm[f * 3 + 0] = mcp;
        lengths.mm[f * 3 + 1] = pip;
        lengths.mm[f * 3 + 2] = dip;
    }
    return lengths;
}

// An editing call on a text, with the text's expected bytes afterwards.
struct EditCase {
    const char* label;
    QString input;
    // Wraps the call under test with its arguments already bound, so one runner can serve
    // functions with different signatures.
    std::function<bool(QString* text, QString* error)> edit;
    bool ok;
    QString expected;     // the whole text after a successful edit
    // Stays at "untouched" for calls that report failure by their return value alone.
    const char* message;  // on failure
};

// The fatal check leaves just this helper, so a wrong return value skips the remaining rows of the
// table. After a failed edit the error message is compared but the text is not; the empty expected
// text in those rows has no effect.
void runEditCases(const std::vector<EditCase>& cases) {
    for (const EditCase& c : cases) {
        SCOPED_TRACE(c.label);
        QString text = c.input;
        QString error = QStringLiteral("untouched");
        ASSERT_EQ(c.edit(&text, &error), c.ok) << s(error);
        if (c.ok) {
            EXPECT_EQ(s(text), s(c.expected));
            // A successful edit must not write to the error string, not even to clear it.
            EXPECT_EQ(s(error), "untouched");
        } else {
            EXPECT_EQ(s(error), c.message);
        }
    }
}

TEST(CalibrationTextEditing, NumbersAreReplacedInPlace) {
    // The key pointer is stored, not copied, so it has to outlive the returned lambda; string
    // literals do. The error argument is ignored because replaceTomlNumber takes none, which is
    // why failing rows expect "untouched".
    auto replace = [](const char* key, double value) {
        return [key, value](QString* text, QString*) {
            return replaceTomlNumber(*text, QString::fromUtf8(key), value);
        };
    };
    // Numbers are written with three decimals, and the whole old number is replaced: in "4.0e1" a
    // leftover "e1" would scale the new value. Spacing and comments around it survive. Quoted
    // values and arrays are not treated as numbers, and the first matching line alone is changed.
    runEditCases({
        {"spacing and comment stay", QStringLiteral("mcp_to_pip   =  40 # measured\n"),
         replace("mcp_to_pip", 42.5), true, QStringLiteral("mcp_to_pip   =  42.500 # measured\n"),
         nullptr},
        {"exponent form is replaced whole", QStringLiteral("a = 4.0e1\nb = 1\n"), replace("a", 7),
         true, QStringLiteral("a = 7.000\nb = 1\n"), nullptr},
        {"bare fraction and sign", QStringLiteral("x = -.5\n"), replace("x", -0.25), true,
         QStringLiteral("x = -0.250\n"), nullptr},
        {"only the first matching line", QStringLiteral("k = 1\nk = 2\n"), replace("k", 3), true,
         QStringLiteral("k = 3.000\nk = 2\n"), nullptr},
        {"indented key", QStringLiteral("[s]\n  k=1.25\n"), replace("k", 2), true,
         QStringLiteral("[s]\n  k=2.000\n"), nullptr},
        {"key inside a longer key is not taken",
         QStringLiteral("my_k = 1\n"),
         replace("k", 3),
         false,
         {},
         "untouched"},
        {"quoted value is no number",
         QStringLiteral("k = \"40\"\n"),
         replace("k", 3),
         false,
         {},
         "untouched"},
        {"array value is no number",
         QStringLiteral("k = [1, 2, 3]\n"),
         replace("k", 3),
         false,
         {},
         "untouched"},
        {"regex characters in the key are literal", QStringLiteral("a.b = 1\naxb = 2\n"),
         replace("a.b", 5), true, QStringLiteral("a.b = 5.000\naxb = 2\n"), nullptr},
        {"NaN is not written",
         QStringLiteral("k = 1\n"),
         replace("k", kNaN),
         false,
         {},
         "untouched"},
        {"infinity is not written",
         QStringLiteral("k = 1\n"),
         replace("k", kInf),
         false,
         {},
         "untouched"},
    });
}

TEST(CalibrationTextEditing, BoneLengthsAreWrittenPerSection) {
    auto write = [](const BoneLengths& lengths) {
        // Captures a copy, since the lambda is called long after the argument it was made from has
        // gone.
        return [lengths](QString* text, QString* error) {
            return writeBoneLengthsToToml(text, lengths, error);
        };
    };
    const QString thumb =
        QStringLiteral("mcp_to_pip   =  40 # thumb base\npip_to_dip = 4.0e1\ndip_to_tip = 20\n");
    // The thumb block is spelled out because its spacing and comment must survive. Its values
    // already read 42.500, so the replacements below hit just the plain 40, 30 and 20 lines of the
    // other four fingers.
    QString written = boneSections(QStringLiteral(
        "mcp_to_pip   =  42.500 # thumb base\npip_to_dip = 42.500\ndip_to_tip = 42.500\n"));
    written.replace(QStringLiteral("= 40\n"), QStringLiteral("= 42.500\n"))
        .replace(QStringLiteral("= 30\n"), QStringLiteral("= 42.500\n"))
        .replace(QStringLiteral("= 20\n"), QStringLiteral("= 42.500\n"));
    // The region found here is only " below" and a line break, so the first thumb key is already
    // missing from it.
    const QString commentFirst =
        QStringLiteral("# see [bone_lengths.thumb] below\n") + boneSections(thumb);
    // Writing starts with the thumb and stops at the first obstacle, so a text holding only the
    // index section is reported as lacking the thumb. In the row with [x], dip_to_tip exists but
    // under another header, and it must not be reached.
    runEditCases({
        {"every finger, layout kept", boneSections(thumb), write(uniformLengths(42.5, 42.5, 42.5)),
         true, written, nullptr},
        {"missing section",
         QStringLiteral("[bone_lengths.index]\nmcp_to_pip = 1\n"),
         write(uniformLengths(1, 1, 1)),
         false,
         {},
         "缺少 [bone_lengths.thumb]"},
        {"quoted value cannot be rewritten",
         boneSections(QStringLiteral("mcp_to_pip = 1\npip_to_dip = \"2\"\ndip_to_tip = 3\n")),
         write(uniformLengths(1, 1, 1)),
         false,
         {},
         "无法改写 bone_lengths.thumb.pip_to_dip"},
        {"a key of the next section is out of reach",
         QStringLiteral(
             "[bone_lengths.thumb]\nmcp_to_pip = 1\npip_to_dip = 2\n[x]\ndip_to_tip = 3\n"),
         write(uniformLengths(1, 1, 1)),
         false,
         {},
         "无法改写 bone_lengths.thumb.dip_to_tip"},
        // The header's first occurrence counts, even inside a comment; the region
        // then ends at the real header's '['.
        {"header named in a comment first",
         commentFirst,
         write(uniformLengths(1, 1, 1)),
         false,
         {},
         "无法改写 bone_lengths.thumb.mcp_to_pip"},
        {"null text",
         QString(),
         [](QString*, QString* error) { return writeBoneLengthsToToml(nullptr, {}, error); },
         false,
         {},
         "text 为空"},
    });
}

TEST(CalibrationTextEditing, HeadingTrimIsClampedAndWritten) {
    auto set = [](double degrees) {
        return [degrees](QString* text, QString* error) {
            return setHeadingTrimInToml(text, error, degrees);
        };
    };
    // The second heading_trim_deg under [next] is a decoy: it must still be 9 after each edit.
    const QString withKey = QStringLiteral(
        "[base_calibration]\nrot_rpy = [1, 2, 3]\nheading_trim_deg = 2.5  # "
        "deg\n\n[next]\nheading_trim_deg = 9\n");
    // The trailing space in "= 2.5 " is part of the match and is put back, so the two spaces
    // before the comment are retained.
    auto withValue = [&](const char* value) {
        QString text = withKey;
        return text.replace(QStringLiteral("= 2.5 "),
                            QStringLiteral("= %1 ").arg(QLatin1String(value)));
    };
    // Values are clamped to 15 either way, so 20 is stored as 15.000. When the key is absent, a
    // line is added at the end of the section, before the next header, and an unterminated last
    // line is closed first. The added line ends in LF even in a CR LF text. The header has to
    // start a line, so the commented one is passed over, unlike in the bone-length writer.
    runEditCases({
        {"in range", withKey, set(-7.25), true, withValue("-7.250"), nullptr},
        {"above the limit", withKey, set(20), true, withValue("15.000"), nullptr},
        {"below the limit", withKey, set(-40), true, withValue("-15.000"), nullptr},
        {"NaN becomes zero", withKey, set(kNaN), true, withValue("0.000"), nullptr},
        {"infinity becomes zero", withKey, set(kInf), true, withValue("0.000"), nullptr},
        {"missing key closes the section",
         QStringLiteral("[base_calibration]\nrot_rpy = [1, 2, 3]\n[next]\nheading_trim_deg = 9\n"),
         set(20), true,
         QStringLiteral("[base_calibration]\nrot_rpy = [1, 2, 3]\nheading_trim_deg = "
                        "15.000\n[next]\nheading_trim_deg = 9\n"),
         nullptr},
        {"missing key at the end of the text",
         QStringLiteral("[base_calibration]\nrot_rpy = [1, 2, 3]"), set(1), true,
         QStringLiteral("[base_calibration]\nrot_rpy = [1, 2, 3]\nheading_trim_deg = 1.000\n"),
         nullptr},
        {"CR LF text gains an LF line",
         QStringLiteral("[base_calibration]\r\nrot_rpy = [1, 2, 3]\r\n[next]\r\n"), set(3), true,
         QStringLiteral(
             "[base_calibration]\r\nrot_rpy = [1, 2, 3]\r\nheading_trim_deg = 3.000\n[next]\r\n"),
         nullptr},
        {"header must start a line",
         QStringLiteral("# [base_calibration]\nheading_trim_deg = "
                        "1\n[base_calibration]\nheading_trim_deg = 2\n"),
         set(4), true,
         QStringLiteral("# [base_calibration]\nheading_trim_deg = "
                        "1\n[base_calibration]\nheading_trim_deg = 4.000\n"),
         nullptr},
        {"missing section",
         QStringLiteral("[other]\n"),
         set(1),
         false,
         {},
         "缺少 [base_calibration]"},
        {"null text",
         QString(),
         [](QString*, QString* error) { return setHeadingTrimInToml(nullptr, error, 1); },
         false,
         {},
         "text 为空"},
    });
}

TEST(CalibrationTextEditing, SeedSectionsReplaceOrAppend) {
    const QString seed = test::testDataText(QStringLiteral("seed_left.toml"));
    QString seedWithoutRing = seed;
    int start = 0;
    int end = 0;
    ASSERT_TRUE(
        findTomlSection(seedWithoutRing, QStringLiteral("coil_tx_bias.ring"), &start, &end));
    seedWithoutRing.remove(start, end - start);
    // The offsets were found before the removal, when both texts were identical, so they also fit
    // the untouched seed.
    const QString ringSection = seed.mid(start, end - start);

    auto copyFrom = [](const QString& seedText) {
        return [seedText](QString* text, QString* error) {
            return copySeedSections(text, seedText, error);
        };
    };
    // The user's text: the seed with its own base calibration and lengths.
    QString user = seed;
    // Two edits with opposite fates: the rotation is the user's own and must survive the copy,
    // while the thumb length belongs to a seed section and must return to 39.663. The expected
    // text therefore repeats only the rotation edit.
    user.replace(QStringLiteral("rot_rpy = [9.583"), QStringLiteral("rot_rpy = [1.111"));
    user.replace(QStringLiteral("mcp_to_pip = 39.663"), QStringLiteral("mcp_to_pip = 50.000"));
    QString userRestored = seed;
    userRestored.replace(QStringLiteral("rot_rpy = [9.583"), QStringLiteral("rot_rpy = [1.111"));

    // A section missing from the target goes to the very end, whatever its place in the seed. A
    // section missing from the seed is an error even though the target still has it.
    runEditCases({
        {"replaces the finger sections only", user, copyFrom(seed), true, userRestored, nullptr},
        {"a missing section is appended at the end", seedWithoutRing, copyFrom(seed), true,
         seedWithoutRing + ringSection, nullptr},
        {"seed without a section",
         seed,
         copyFrom(seedWithoutRing),
         false,
         {},
         "种子缺少 [coil_tx_bias.ring]"},
        {"null text",
         QString(),
         [&](QString*, QString* error) { return copySeedSections(nullptr, seed, error); },
         false,
         {},
         "text 为空"},
    });
}

TEST(CalibrationTextEditing, SeedSectionsAppendAfterAnUnterminatedLine) {
    const QString seed = test::testDataText(QStringLiteral("seed_right.toml"));
    // Ends without a line break on purpose: a header appended directly would land behind "a = 1"
    // on the same line. The expected start shows one break inserted, then the thumb lengths as the
    // first section.
    QString text = QStringLiteral("[x]\na = 1");
    ASSERT_TRUE(copySeedSections(&text, seed, nullptr));
    EXPECT_TRUE(
        text.startsWith(QStringLiteral("[x]\na = 1\n[bone_lengths.thumb]\nmcp_to_pip = 44.613\n")))
        << s(text.left(80));
    BoneLengths fromText;
    BoneLengths fromSeed;
    ASSERT_TRUE(readBoneLengthsFromToml(text, &fromText, nullptr, nullptr));
    ASSERT_TRUE(readBoneLengthsFromToml(seed, &fromSeed, nullptr, nullptr));
    EXPECT_EQ(fromText.mm, fromSeed.mm);
    // Two prefixes times five fingers gives ten sections, whose bodies must match the seed's
    // exactly, comments and blank lines included.
    for (const char* prefix : {"coil_offsets", "coil_tx_bias"}) {
        for (const char* finger : {"thumb", "index", "middle", "ring", "pinky"}) {
            const QString name =
                QStringLiteral("%1.%2").arg(QLatin1String(prefix), QLatin1String(finger));
            EXPECT_EQ(s(tomlSectionBody(text, name)), s(tomlSectionBody(seed, name))) << s(name);
        }
    }
}

}  // namespace
}  // namespace calibration_text_test
}  // namespace zeq
