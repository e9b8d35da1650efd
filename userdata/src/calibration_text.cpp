/*
 * Reads and edits the TOML text of a hand calibration by string search and regular expressions,
 * without building a document tree, so comments, key order and untouched sections survive an edit.
 * Work goes in two steps: a section is cut out by its header, then a key is matched inside that
 * cut, because the key patterns know nothing of sections and the same key name recurs under
 * several fingers. Numbers are written in a form the number pattern matches again. The functions
 * that fill structures collect into locals first, so a failed read leaves the caller's values
 * alone, while the editors change the text as they go.
 */
#include "zeq/calibration_text.h"

#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <cmath>

namespace zeq {
namespace {

// The heading trim corrects the base calibration's heading by a few degrees;
// larger turns belong to a new calibration.
constexpr double kHeadingTrimLimitDeg = 15.0;
// A distal length may undercut its limit by rounding noise only.
constexpr double kDistalLimitToleranceMm = 1e-9;
// Lengths at or below this count as zero and are refused by validateBoneLengths.
constexpr double kMinSegmentLengthMm = 1e-6;
// A value read back after a write can differ from the one in memory by up to 0.0005.
constexpr int kWrittenDecimals = 3;

// The position in this list is the finger index used throughout, including the slot f *
// kSegmentsPerFinger + s in BoneLengths, so kFingerNames must keep the same order.
const char* const kFingerKeys[kFingerCount] = {"thumb", "index", "middle", "ring", "pinky"};
const char* const kFingerNames[kFingerCount] = {"拇指", "食指", "中指", "无名指", "小指"};
// dip_to_tip has to stay last: validateBoneLengths takes the last segment of a finger as the
// distal one.
const char* const kSegmentKeys[kSegmentsPerFinger] = {"mcp_to_pip", "pip_to_dip", "dip_to_tip"};
const char* const kSeedSectionPrefixes[] = {"bone_lengths", "coil_offsets", "coil_tx_bias"};

const QString kBaseSection = QStringLiteral("base_calibration");
const QString kHeadingTrimKey = QStringLiteral("heading_trim_deg");

// A TOML number as the calibration files write it: optional sign, digits
// with an optional fraction (or a bare fraction), optional exponent.
const QString kNumberPattern = QStringLiteral(R"([+-]?(?:\d+(?:\.\d*)?|\.\d+)(?:[eE][+-]?\d+)?)");

// Returning false lets a caller report and leave in one statement. A null error drops the message.
bool fail(QString* error, const QString& message) {
    if (error) {
        *error = message;
    }
    return false;
}

// The 'f' format gives no exponent and a dot whatever the locale, so the result matches
// kNumberPattern again: 21.5 becomes 21.500.
QString fixed3(double value) {
    return QString::number(value, 'f', kWrittenDecimals);
}

// The index is not checked; it must lie in 0 to kFingerCount - 1. Prefix bone_lengths with finger
// 1 gives bone_lengths.index.
QString fingerSection(const char* prefix, int finger) {
    return QStringLiteral("%1.%2").arg(QLatin1String(prefix), QLatin1String(kFingerKeys[finger]));
}

QString sectionHeader(const QString& name) {
    return QStringLiteral("[%1]").arg(name);
}

// Built per call: the editors run on several threads at once, and a compiled
// expression is not meant to be shared between them.
QRegularExpression sectionHeaderLine() {
    // The bracket must be the first thing on the line after blanks, so an array value such as
    // rot_rpy = [1, 2, 3] does not end a section.
    return QRegularExpression(QStringLiteral(R"(^[ \t]*\[[^\]]+\])"),
                              QRegularExpression::MultilineOption);
}

// Position after at most one line break (CR LF, CR or LF) at pos.
qsizetype skipOneLineBreak(const QString& text, qsizetype pos) {
    if (pos < text.size() && text.at(pos) == QLatin1Char('\r')) {
        // CR LF counts as one break; a blank line after the header therefore stays part of the
        // body.
        ++pos;
        if (pos < text.size() && text.at(pos) == QLatin1Char('\n')) {
            ++pos;
        }
    } else if (pos < text.size() && text.at(pos) == QLatin1Char('\n')) {
        ++pos;
    }
    return pos;
}

// Start of the next header line at or after from (leading blanks included),
// or the end of the text.
qsizetype nextHeaderLine(const QString& text, qsizetype from) {
    // The whole text is matched from an offset instead of being cut, so ^ still sees the character
    // before from. A header that follows another header at once is found right there, which gives
    // the first one an empty body.
    const QRegularExpressionMatch match = sectionHeaderLine().match(text, from);
    return match.hasMatch() ? match.capturedStart() : text.size();
}

double clampHeadingTrimDeg(double degrees) {
    // This test comes before the clamp because a NaN would pass through std::clamp unchanged.
    // Infinities also become 0, not the limit, while 22 becomes 15 and -40 becomes -15.
    if (!std::isfinite(degrees)) {
        return 0.0;
    }
    return std::clamp(degrees, -kHeadingTrimLimitDeg, kHeadingTrimLimitDeg);
}

bool toDouble(const QString& digits, double* out) {
    bool ok = false;
    const double value = digits.toDouble(&ok);
    // On failure out keeps its value, so callers can preset a default.
    if (ok) {
        *out = value;
    }
    return ok;
}

}  // namespace

// Returns the text between the header's line break and the next header line: for "[a]\nx =
// 1\n[b]\n" and name a that is "x = 1\n". A null string means there is no such header, an empty
// one that the section has no lines; callers that test isEmpty treat both as missing. The first
// occurrence of the header counts wherever it stands, whereas findTomlSection asks for a line
// start.
QString tomlSectionBody(const QString& text, const QString& name) {
    const QString header = sectionHeader(name);
    const qsizetype headerPos = text.indexOf(header);
    if (headerPos < 0) {
        return {};
    }
    const qsizetype bodyStart = skipOneLineBreak(text, headerPos + header.size());
    const qsizetype bodyEnd = nextHeaderLine(text, bodyStart);
    // Non-null even when empty: the header exists.
    return QString(text.constData() + bodyStart, bodyEnd - bodyStart);
}

// Gives the range of a whole section, header included, so that the range can be copied or replaced
// as one block. start and end may be null, and both stay unset when false is returned.
bool findTomlSection(const QString& text, const QString& name, int* start, int* end) {
    const QString header = sectionHeader(name);
    qsizetype headerPos = text.indexOf(header);
    // Passes over mentions inside a line, such as a comment that names the section. The loop ends
    // at a header after a line break, at position 0, which is a line start too, or at -1 when no
    // further occurrence exists. An indented header is not accepted, since a blank precedes it.
    while (headerPos > 0 && text.at(headerPos - 1) != QLatin1Char('\n') &&
           text.at(headerPos - 1) != QLatin1Char('\r')) {
        headerPos = text.indexOf(header, headerPos + 1);
    }
    if (headerPos < 0) {
        return false;
    }
    const qsizetype bodyStart = skipOneLineBreak(text, headerPos + header.size());
    if (start) {
        *start = int(headerPos);
    }
    if (end) {
        *end = int(nextHeaderLine(text, bodyStart));
    }
    return true;
}

// Swaps the digits of the first line that assigns key and keeps the rest of the line: "pip_to_dip
// = 22 # mm" with 21.5 becomes "pip_to_dip = 21.500 # mm". Pass one section's body, not the whole
// text, or the first section holding the key is changed. When it returns false the text is as
// before.
bool replaceTomlNumber(QString& text, const QString& key, double value) {
    // A non-finite value would be written as "nan" or "inf", which no reader
    // of this text takes for a number afterwards.
    if (!std::isfinite(value)) {
        return false;
    }
    // Both arguments go into one arg call, which fills the places in a single pass, so a percent
    // sign in the key is not taken for a placeholder. Group 1 is the part up to the value, group 2
    // the number itself.
    const QRegularExpression pattern(QStringLiteral(R"(^(\s*%1\s*=\s*)(%2))")
                                         .arg(QRegularExpression::escape(key), kNumberPattern),
                                     QRegularExpression::MultilineOption);
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch()) {
        return false;
    }
    text.replace(match.capturedStart(2), match.capturedLength(2), fixed3(value));
    return true;
}

// Accepts a bare number only; a quoted value does not match. A number that fits the pattern but is
// too large for a double fails in the conversion. On false out keeps its value, and a null out
// merely tests for the key.
bool readTomlNumber(const QString& text, const QString& key, double* out) {
    const QRegularExpression pattern(
        QStringLiteral(R"(^\s*%1\s*=\s*(%2))").arg(QRegularExpression::escape(key), kNumberPattern),
        QRegularExpression::MultilineOption);
    const QRegularExpressionMatch match = pattern.match(text);
    double value = 0.0;
    if (!match.hasMatch() || !toDouble(match.captured(1), &value)) {
        return false;
    }
    if (out) {
        *out = value;
    }
    return true;
}

// Needs exactly three elements; a fourth one or a trailing comma prevents the match. Without a
// match out stays as it was, but after a match it is written even when the result is false: [1, x,
// 3] stores 1, 0, 3 and returns false.
bool readTomlVec3(const QString& text, const QString& key, double out[3]) {
    // Deliberately not anchored to a line start.
    const QRegularExpression pattern(
        QStringLiteral(R"(%1\s*=\s*\[\s*([^\],]+)\s*,\s*([^\],]+)\s*,\s*([^\],]+)\s*\])")
            .arg(QRegularExpression::escape(key)));
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch()) {
        return false;
    }
    bool allConverted = true;
    // The loop goes on after a bad element, so the remaining ones are still stored.
    for (int i = 0; i < 3; ++i) {
        bool ok = false;
        const double value = match.captured(i + 1).trimmed().toDouble(&ok);
        if (out) {
            out[i] = ok ? value : 0.0;
        }
        allConverted = allConverted && ok;
    }
    return allConverted;
}

// Collects all segment lengths and, when limits is given, the lower bound for each distal segment.
// Any missing section or key ends the read with a message naming it, and neither output is touched
// then.
bool readBoneLengthsFromToml(const QString& text, BoneLengths* out, DistalLimits* limits,
                             QString* error) {
    if (!out) {
        return fail(error, QStringLiteral("bones 为空"));
    }
    BoneLengths lengths;
    DistalLimits distal;
    for (int f = 0; f < kFingerCount; ++f) {
        const QString section = fingerSection("bone_lengths", f);
        const QString body = tomlSectionBody(text, section);
        if (body.isEmpty()) {
            return fail(error, QStringLiteral("缺少 [%1]").arg(section));
        }
        for (int s = 0; s < kSegmentsPerFinger; ++s) {
            const QString key = QLatin1String(kSegmentKeys[s]);
            // Slots run finger by finger: the index finger's dip_to_tip has f = 1, s = 2 and lands
            // in 1 * 3 + 2 = 5.
            if (!readTomlNumber(body, key, &lengths.mm[f * kSegmentsPerFinger + s])) {
                return fail(error, QStringLiteral("缺少 %1.%2").arg(section, key));
            }
        }
        // Without limits the geometry sections are not looked at, so a text that lacks them still
        // gives its bone lengths.
        if (!limits) {
            continue;
        }
        double alongMm[2] = {0.0, 0.0};
        const char* const holders[2] = {"coil_geometry", "pad_geometry"};
        for (int h = 0; h < 2; ++h) {
            const QString holder = fingerSection(holders[h], f);
            if (!readTomlNumber(tomlSectionBody(text, holder), QStringLiteral("along_bone_mm"),
                                &alongMm[h])) {
                return fail(error, QStringLiteral("缺少 [%1].along_bone_mm").arg(holder));
            }
        }
        // The distal bone must reach past both the coil and the pad, so the larger distance is the
        // bound: 18 and 20.5 give 20.5.
        distal.mm[f] = std::max(alongMm[0], alongMm[1]);
    }
    *out = lengths;
    if (limits) {
        *limits = distal;
    }
    return true;
}

// Fingers are rewritten one after another in the caller's text. After a false return the earlier
// fingers may already hold new values, so the caller has to discard the text.
bool writeBoneLengthsToToml(QString* text, const BoneLengths& lengths, QString* error) {
    if (!text) {
        return fail(error, QStringLiteral("text 为空"));
    }
    for (int f = 0; f < kFingerCount; ++f) {
        const QString section = fingerSection("bone_lengths", f);
        const QString header = sectionHeader(section);
        const qsizetype headerPos = text->indexOf(header);
        if (headerPos < 0) {
            return fail(error, QStringLiteral("缺少 [%1]").arg(section));
        }
        // Bone-length sections hold scalar keys only, so the next '[' opens the
        // next section.
        const qsizetype regionStart = headerPos + header.size();
        qsizetype regionEnd = text->indexOf(QLatin1Char('['), regionStart);
        if (regionEnd < 0) {
            regionEnd = text->size();
        }
        // The section is edited as a cut copy because the segment keys are the same for every
        // finger; a replacement in the whole text would hit the first finger's lines each time.
        QString region = text->mid(regionStart, regionEnd - regionStart);
        for (int s = 0; s < kSegmentsPerFinger; ++s) {
            const QString key = QLatin1String(kSegmentKeys[s]);
            // Fails when the key is missing, has no number, or the new length is NaN or infinite.
            if (!replaceTomlNumber(region, key, lengths.mm[f * kSegmentsPerFinger + s])) {
                return fail(error, QStringLiteral("无法改写 %1.%2").arg(section, key));
            }
        }
        // The region may have changed length. That does no harm to the next round, which searches
        // its header afresh.
        text->replace(regionStart, regionEnd - regionStart, region);
    }
    return true;
}

// Checks the distal limit before the sign of the lengths, so a finger that breaks both gets the
// limit message. With a limit of 20.5 a distal length of 20 is refused and 20.5 passes.
bool validateBoneLengths(const BoneLengths& lengths, const DistalLimits& limits, QString* error) {
    for (int f = 0; f < kFingerCount; ++f) {
        const double* segments = &lengths.mm[f * kSegmentsPerFinger];
        const double distalMm = segments[kSegmentsPerFinger - 1];
        // Written so that a NaN limit never refuses.
        if (limits.mm[f] - distalMm > kDistalLimitToleranceMm) {
            return fail(error,
                        QStringLiteral("%1 远节(dip_to_tip)=%2 mm < coil/pad along 下限 %3 mm")
                            .arg(QString::fromUtf8(kFingerNames[f]), fixed3(distalMm),
                                 fixed3(limits.mm[f])));
        }
        for (int s = 0; s < kSegmentsPerFinger; ++s) {
            // Written so that a NaN length refuses.
            if (!(segments[s] > kMinSegmentLengthMm)) {
                return fail(
                    error,
                    QStringLiteral("%1 节长必须 > 0").arg(QString::fromUtf8(kFingerNames[f])));
            }
        }
    }
    return true;
}

// Carries whole sections over from the seed, with header, comments and blank lines up to the next
// header. Existing sections are replaced where they stand, missing ones go to the end. Sections
// are handled in turn, so a seed that lacks a later one fails after earlier ones were copied.
bool copySeedSections(QString* text, const QString& seedText, QString* error) {
    if (!text) {
        return fail(error, QStringLiteral("text 为空"));
    }
    for (const char* prefix : kSeedSectionPrefixes) {
        for (int f = 0; f < kFingerCount; ++f) {
            const QString section = fingerSection(prefix, f);
            int seedStart = 0;
            int seedEnd = 0;
            if (!findTomlSection(seedText, section, &seedStart, &seedEnd)) {
                return fail(error, QStringLiteral("种子缺少 [%1]").arg(section));
            }
            QString seedSection = seedText.mid(seedStart, seedEnd - seedStart);
            // A seed section that ends the seed may have no final line break; without one the
            // following header would be glued to its last line.
            if (!seedSection.endsWith(QLatin1Char('\n'))) {
                seedSection += QLatin1Char('\n');
            }
            int start = 0;
            int end = 0;
            if (findTomlSection(*text, section, &start, &end)) {
                text->replace(start, end - start, seedSection);
            } else {
                // The appended header must begin a line, or findTomlSection would not find it
                // afterwards.
                if (!text->isEmpty() && !text->endsWith(QLatin1Char('\n'))) {
                    *text += QLatin1Char('\n');
                }
                *text += seedSection;
            }
        }
    }
    return true;
}

// Writes the clamped trim, changing the existing value or adding the key: 20 is stored as 15.000,
// NaN as 0.000.
bool setHeadingTrimInToml(QString* text, QString* error, double degrees) {
    if (!text) {
        return fail(error, QStringLiteral("text 为空"));
    }
    const double trimDeg = clampHeadingTrimDeg(degrees);
    int start = 0;
    int end = 0;
    if (!findTomlSection(*text, kBaseSection, &start, &end)) {
        return fail(error, QStringLiteral("缺少 [base_calibration]"));
    }
    const qsizetype bodyStart = skipOneLineBreak(*text, start + sectionHeader(kBaseSection).size());
    QString body = text->mid(bodyStart, end - bodyStart);
    // trimDeg is finite after the clamp, so false here means that the body has no numeric trim
    // line.
    if (!replaceTomlNumber(body, kHeadingTrimKey, trimDeg)) {
        // A header at the very end of the text leaves an empty body; the break keeps the new key
        // off the header's line.
        if (!body.endsWith(QLatin1Char('\n'))) {
            body += QLatin1Char('\n');
        }
        // The new key closes the section, right before the next header.
        body += QStringLiteral("heading_trim_deg = %1\n").arg(fixed3(trimDeg));
    }
    text->replace(bodyStart, end - bodyStart, body);
    return true;
}

// A missing trim key is no error and reads as 0; a missing or empty section is one. The stored
// value is clamped as well, so a text edited by hand cannot give a trim beyond the limit.
bool readHeadingTrimFromToml(const QString& text, double* degrees, QString* error) {
    if (!degrees) {
        return fail(error, QStringLiteral("deg 为空"));
    }
    const QString body = tomlSectionBody(text, kBaseSection);
    if (body.isEmpty()) {
        return fail(error, QStringLiteral("缺少 [base_calibration]"));
    }
    double trimDeg = 0.0;
    *degrees = readTomlNumber(body, kHeadingTrimKey, &trimDeg) ? clampHeadingTrimDeg(trimDeg) : 0.0;
    return true;
}

// Both vectors are required, the heading trim is optional. out is assigned after the last check,
// so on failure it still holds what the caller put there.
bool readBaseCalibration(const QString& text, BaseCalibrationValues* out, QString* error) {
    if (!out) {
        return fail(error, QStringLiteral("base 为空"));
    }
    const QString body = tomlSectionBody(text, kBaseSection);
    if (body.isEmpty()) {
        return fail(error, QStringLiteral("缺少 [base_calibration]"));
    }
    BaseCalibrationValues values;
    if (!readTomlVec3(body, QStringLiteral("rot_rpy"), values.rotRpyDeg.data())) {
        return fail(error, QStringLiteral("缺少或无法解析 base_calibration.rot_rpy"));
    }
    if (!readTomlVec3(body, QStringLiteral("pos_xyz"), values.posXyz.data())) {
        return fail(error, QStringLiteral("缺少或无法解析 base_calibration.pos_xyz"));
    }
    double trimDeg = 0.0;
    values.headingTrimDeg =
        readTomlNumber(body, kHeadingTrimKey, &trimDeg) ? clampHeadingTrimDeg(trimDeg) : 0.0;
    *out = values;
    return true;
}

}  // namespace zeq
