#pragma once

#include <QString>

namespace zeq::detail {

// Upward asset search from startDir: startDir and at most
// kAssetSearchDepth - 1 folders above it, nearest first, never above
// ceiling when one is given.
inline constexpr int kAssetSearchDepth = 8;
QString findAssetPathFrom(const QString& startDir, const QString& relativePath, const QString& ceiling = {});

// The folder the asset search must not climb above for an application in
// appDir: the AppImage mount (APPDIR) when appDir lies inside it, else none.
QString assetSearchCeiling(const QString& appDir);

// True when name, joined under a folder, names an entry directly inside that
// folder: not empty, not "." or "..", no "..", no separator, no NUL. Absolute
// paths fail because they start with a separator.
bool isPlainFileName(const QString& name);

// The side word used in per-hand file names.
QString sideWord(int hand);

}  // namespace zeq::detail
