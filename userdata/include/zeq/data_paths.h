#pragma once

// Where the application finds and keeps its files: the writable data root,
// the factory root, per-user files and the 3-D model assets. Nothing here
// keeps state or creates folders: every call reads the environment and the
// file system afresh, so a changed variable or folder counts at the next call.
//
// A hand argument is 0 for the left hand and anything else for the right
// hand (the values of zeq::HandId).

#include <QString>
#include <QStringList>

namespace zeq {

// Directory of the running executable, absolute.
QString appDirPath();

// ZELORA_DATA_ROOT when non-empty, else "Zelora.Data" beside the file named
// by APPIMAGE, else the application directory. Relative values resolve
// against the current working directory.
QString dataRoot();

// ZELORA_FACTORY_ROOT when non-empty, else "assets/factory" under the
// application directory; never under the data root.
QString factoryRoot();

QString usersDir();
QString paramCacheDir();

// First existing match of relativePath in the application directory or one
// of the seven folders above it, nearest first; when none exists, the
// application directory joined with relativePath, so the loader reports the
// missing file by its expected name.
QString findAssetPath(const QString& relativePath);

// A user name becomes a folder name: 1 to 64 UTF-16 code units, each an
// ASCII letter or digit, '_' or '-', or a non-ASCII letter or number.
// On refusal the message goes to *error when error is not null.
bool validateUserName(const QString& name, QString* error);

// Per-user paths: empty when the user name is invalid.
QString userProfilePath(int hand, const QString& user);
QString existingUserProfilePath(int hand, const QString& user);
QString legacyCalibrationTomlPath(int hand, const QString& user);
QString calibSlotDir(int hand, const QString& user);
// Empty as well when the capture name is not a plain file name.
QString captureNpzPath(int hand, const QString& user, const QString& name);

QString handModelAssetPath(int hand, const QString& style);
QString bodyModelAssetPath();

// Empty when name is empty or not a plain file name.
QString calibGuideMediaPath(const QString& name);

// Sub-folders of the users folder whose names are valid user names, sorted
// case-sensitively; empty when the users folder is missing.
QStringList listUsers();

bool isMeshHandStyle(const QString& style);
bool isCapsuleHandStyle(const QString& style);
QString normalizeHandStyle(const QString& style);

}  // namespace zeq
