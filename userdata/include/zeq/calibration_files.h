#pragma once

// Per-user calibration files: a hand's calibration TOML text kept inside a
// ZQP1 hand profile, the built-in default calibration, and the conversion of
// legacy plain-TOML files. Free functions without state; any thread.
//
// Every error argument may be null; it is written only on failure.

#include <QByteArray>
#include <QString>

#include <functional>

namespace zeq {

// Absolute path with native separators in the local 8-bit encoding: the form
// the libraries' C functions take.
QByteArray nativePathBytes(const QString& path);

// Seed calibration of the hand (0 left, anything else right).
bool defaultCalibrationToml(int hand, QString* out, QString* error);

// Writes toml as a hand profile at path. Saves are serialised process-wide,
// because the profile writer uses one temporary name per target.
bool saveCalibrationArchive(const QString& path, const QString& toml, QString* error);

// Load, edit and save of the profile at path as one step under the save
// lock, so that no save of another thread lands between the load and the
// save and gets overwritten. When the file does not exist and
// textWhenMissing is given, that text is saved first (then *created, when
// given, is true) and edited as the loaded text. The result is saved only
// when the edit changed it; an edit that returns false leaves the file as
// it is, with its own error. `edit` must not save calibrations itself.
bool editCalibrationArchive(const QString& path, const QString* textWhenMissing,
                            const std::function<bool(QString* text, QString* error)>& edit, bool* created,
                            QString* error);

// Reads the calibration text of a hand profile, or of a plain TOML file (any
// file that does not start with the profile magic), into *out.
bool loadCalibrationArchive(const QString& path, QString* out, QString* error);

// Converts the user's legacy plain-TOML calibration of the hand into a
// profile when there is a legacy file and no profile yet.
bool ensureUserProfile(int hand, const QString& user, QString* error);

}  // namespace zeq
