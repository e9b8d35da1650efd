#pragma once

// In-place editing of calibration TOML text. Edits touch only the numbers or
// sections they name, so comments, layout and untouched number formats stay
// byte for byte. Numbers are written in fixed notation with 3 decimals.
// Free functions without state; any thread. Every error argument may be
// null; it is written only on failure. On failure an edited text may already
// hold the edits made before the failing step and must be discarded.

#include <QString>

#include <array>

namespace zeq {

inline constexpr int kFingerCount = 5;
inline constexpr int kSegmentsPerFinger = 3;

// Segment lengths in mm, finger-major (thumb, index, middle, ring, pinky),
// within a finger mcp_to_pip, pip_to_dip, dip_to_tip: index 3 * finger + segment.
struct BoneLengths {
    std::array<double, kFingerCount * kSegmentsPerFinger> mm{};
};

// Per finger, the shortest distal (dip_to_tip) length in mm that still holds
// the fingertip coil and pad: the larger of their along_bone_mm.
struct DistalLimits {
    std::array<double, kFingerCount> mm{};
};

struct BaseCalibrationValues {
    std::array<double, 3> rotRpyDeg{};  // roll, pitch, yaw
    std::array<double, 3> posXyz{};     // metres
    double headingTrimDeg = 0.0;        // within [-15, 15]
};

// Body of the section with the given name (the text after its header line up
// to the next header line); a null string when the header is missing. The
// header is taken at its first occurrence anywhere in the text.
QString tomlSectionBody(const QString& text, const QString& name);

// Span [*start, *end) of the whole section, header included; only a header
// that starts a line counts.
bool findTomlSection(const QString& text, const QString& name, int* start, int* end);

// Rewrites the number of the first line "key = <number>"; false when there
// is none (or value is not finite), text unchanged.
bool replaceTomlNumber(QString& text, const QString& key, double value);
bool readTomlNumber(const QString& text, const QString& key, double* out);
// "key = [a, b, c]"; writes all three values whenever the pattern matched (0
// for an element that does not convert) but is true only when all convert.
bool readTomlVec3(const QString& text, const QString& key, double out[3]);

bool readBoneLengthsFromToml(const QString& text, BoneLengths* out, DistalLimits* limits,
                             QString* error);
bool writeBoneLengthsToToml(QString* text, const BoneLengths& lengths, QString* error);
bool validateBoneLengths(const BoneLengths& lengths, const DistalLimits& limits, QString* error);

// Replaces (or appends) the bone_lengths, coil_offsets and coil_tx_bias
// sections of all fingers by the seed text's.
bool copySeedSections(QString* text, const QString& seedText, QString* error);

bool setHeadingTrimInToml(QString* text, QString* error, double degrees);
bool readHeadingTrimFromToml(const QString& text, double* degrees, QString* error);
bool readBaseCalibration(const QString& text, BaseCalibrationValues* out, QString* error);

}  // namespace zeq
