/*
 * Works out where user data, factory assets and model files are found. Per-user paths grow from
 * dataRoot through usersDir and userDir, and user or file names are checked before they are
 * joined, so a bad name yields an empty string instead of a path. The roots are looked up again on
 * every call, with nothing cached here. Model files take another way: an upward search that starts
 * in the application's folder and stops at the AppImage mount when there is one.
 */
#include "zeq/data_paths.h"
#include "zeq/runtime_variables.h"

#include "path_rules.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QtGlobal>

#include <algorithm>

namespace zeq {
namespace {

// Counted in UTF-16 code units, as QString::size does.
constexpr int kMaxUserNameLength = 64;

// A relative path is resolved against the current working directory. Dots and doubled separators
// are removed from the text alone; symbolic links are not followed.
QString absoluteClean(const QString& path) {
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

// Joins without checking. Callers run validateUserName first.
QString userDir(const QString& user) {
    return QDir(usersDir()).filePath(user);
}

// Lets 张三 and user_1 through; blanks, dots and separators fail.
bool isAllowedUserNameUnit(QChar c) {
    const char16_t u = c.unicode();
    if (u < 0x80) {
        return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') ||
               u == '_' || u == '-';
    }
    // Surrogate halves are neither letters nor numbers, so names outside the
    // Basic Multilingual Plane fail here.
    return c.isLetterOrNumber();
}

}  // namespace

namespace detail {

// When nothing is found the result is still a path, the one directly under startDir, so a caller
// cannot take a returned path as proof that the file exists.
QString findAssetPathFrom(const QString& startDir, const QString& relativePath, const QString& ceiling) {
    QDir dir(startDir);
    const QString stop = ceiling.isEmpty() ? QString() : absoluteClean(ceiling);
    for (int i = 0; i < kAssetSearchDepth; ++i) {
        const QString candidate = dir.filePath(relativePath);
        if (QFileInfo::exists(candidate)) {
            return absoluteClean(candidate);
        }
        // The ceiling is tested after the candidate, so the ceiling folder itself is still
        // searched: from /m/usr/bin with ceiling /m the search looks in /m/usr/bin, /m/usr and /m,
        // then stops. cdUp fails at the root.
        if ((!stop.isEmpty() && absoluteClean(dir.path()) == stop) || !dir.cdUp()) {
            break;
        }
    }
    return QDir(startDir).filePath(relativePath);
}

QString assetSearchCeiling(const QString& appDir) {
    // Above an AppImage's mount lie the shared temporary folder and the root,
    // where anyone could plant a model that would then be parsed.
    const QString mount = runtimeVariable("APPDIR");
    if (mount.isEmpty()) {
        return {};
    }
    const QString root = absoluteClean(mount);
    const QString app = absoluteClean(appDir);
    // The separator is part of the prefix so that /tmp/app does not count as the parent of
    // /tmp/app2. It is not added twice when the root is "/".
    if (app == root || app.startsWith(root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/'))) {
        return root;
    }
    return {};
}

bool isPlainFileName(const QString& name) {
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")) {
        return false;
    }
    return !name.contains(QLatin1String("..")) && !name.contains(QLatin1Char('/')) &&
           !name.contains(QLatin1Char('\\')) && !name.contains(QChar(u'\0'));
}

// Every value other than 0 gives the right side.
QString sideWord(int hand) {
    return hand == 0 ? QStringLiteral("left") : QStringLiteral("right");
}

}  // namespace detail

QString appDirPath() {
    return absoluteClean(QCoreApplication::applicationDirPath());
}

// Tries the explicit root, then the folder beside the AppImage, then the application's own folder.
// An AppImage at /opt/z/app.AppImage gives /opt/z/Zelora.Data.
QString dataRoot() {
    // A variable that is set but empty counts as unset.
    const QString explicitRoot = qEnvironmentVariable("ZELORA_DATA_ROOT");
    if (!explicitRoot.isEmpty()) {
        return absoluteClean(explicitRoot);
    }
    const QString appImage = runtimeVariable("APPIMAGE");
    if (!appImage.isEmpty()) {
        // The AppImage itself is read-only; its data lives beside it.
        return QDir(QDir::cleanPath(QFileInfo(appImage).absolutePath()))
            .filePath(QStringLiteral("Zelora.Data"));
    }
    return appDirPath();
}

// Falls back to the application's folder, not to dataRoot, so moving the user data leaves the
// factory assets where they are.
QString factoryRoot() {
    const QString explicitRoot = qEnvironmentVariable("ZELORA_FACTORY_ROOT");
    if (!explicitRoot.isEmpty()) {
        return absoluteClean(explicitRoot);
    }
    return QDir(appDirPath()).filePath(QStringLiteral("assets/factory"));
}

QString usersDir() {
    return QDir(dataRoot()).filePath(QStringLiteral("assets/users"));
}

QString paramCacheDir() {
    return QDir(dataRoot()).filePath(QStringLiteral("param"));
}

QString findAssetPath(const QString& relativePath) {
    const QString appDir = appDirPath();
    return detail::findAssetPathFrom(appDir, relativePath, detail::assetSearchCeiling(appDir));
}

// Reports the first rule broken, in the order empty, too long, bad characters. On success error is
// not touched; it may be null.
bool validateUserName(const QString& name, QString* error) {
    QString message;
    if (name.isEmpty()) {
        message = QStringLiteral("用户名为空");
    } else if (name.size() > kMaxUserNameLength) {
        message = QStringLiteral("用户名过长");
    } else if (!detail::isPlainFileName(name) ||
               !std::all_of(name.cbegin(), name.cend(), isAllowedUserNameUnit)) {
        message = QStringLiteral("非法用户名");
    }
    if (message.isEmpty()) {
        return true;
    }
    if (error) {
        *error = message;
    }
    return false;
}

// Builds the path whether or not the file exists; empty means that the name was refused.
QString userProfilePath(int hand, const QString& user) {
    if (!validateUserName(user, nullptr)) {
        return {};
    }
    return QDir(userDir(user))
        .filePath(QStringLiteral("hand_profile_%1.bin").arg(detail::sideWord(hand)));
}

// Empty stands for a refused name as well as for a file that is not there.
QString existingUserProfilePath(int hand, const QString& user) {
    const QString path = userProfilePath(hand, user);
    if (path.isEmpty() || !QFileInfo::exists(path)) {
        return {};
    }
    return path;
}

QString legacyCalibrationTomlPath(int hand, const QString& user) {
    if (!validateUserName(user, nullptr)) {
        return {};
    }
    return QDir(userDir(user))
        .filePath(QStringLiteral("hand_calibration_%1.toml").arg(detail::sideWord(hand)));
}

QString calibSlotDir(int hand, const QString& user) {
    if (!validateUserName(user, nullptr)) {
        return {};
    }
    return QDir(userDir(user))
        .filePath(QStringLiteral("calib_slot/%1").arg(detail::sideWord(hand)));
}

// name comes without its extension, and an empty slot folder means that the user name was refused.
QString captureNpzPath(int hand, const QString& user, const QString& name) {
    const QString slot = calibSlotDir(hand, user);
    if (slot.isEmpty() || !detail::isPlainFileName(name)) {
        return {};
    }
    return QDir(slot).filePath(name + QStringLiteral(".npz"));
}

QString handModelAssetPath(int hand, const QString& style) {
    const bool left = hand == 0;
    QString relative;
    if (style == QLatin1String("bone")) {
        relative = left ? QStringLiteral("web/SK_Skeleton/SK_Skeleton_hand_l.glb")
                        : QStringLiteral("web/SK_Skeleton/SK_Skeleton_hand_r.glb");
    } else if (style == QLatin1String("real")) {
        relative = left ? QStringLiteral("web/写实手_新/SK_hand10_2_l.glb")
                        : QStringLiteral("web/写实手_新/SK_hand10_2_r.glb");
    } else {
        // Any other style, mesh included, uses this model.
        relative = left ? QStringLiteral("web/SK_hand9/SK_hand9_l.glb")
                        : QStringLiteral("web/SK_hand9/SK_hand9_r.glb");
    }
    return findAssetPath(relative);
}

QString bodyModelAssetPath() {
    return findAssetPath(QStringLiteral("web/SK_robot_4.glb"));
}

QString calibGuideMediaPath(const QString& name) {
    if (!detail::isPlainFileName(name)) {
        return {};
    }
    return QDir(factoryRoot()).filePath(QStringLiteral("calib_guide/") + name);
}

// Folders whose names fail validation are left out, because the path functions above would refuse
// them anyway. A missing users folder gives an empty list.
QStringList listUsers() {
    const QDir dir(usersDir());
    if (!dir.exists()) {
        return {};
    }
    QStringList users;
    for (const QString& entry : dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (validateUserName(entry, nullptr)) {
            users.append(entry);
        }
    }
    // Plain code-unit order: the same on every locale.
    std::sort(users.begin(), users.end());
    return users;
}

bool isMeshHandStyle(const QString& style) {
    return style == QLatin1String("mesh") || style == QLatin1String("bone") ||
           style == QLatin1String("real");
}

bool isCapsuleHandStyle(const QString& style) {
    return style == QLatin1String("capsule");
}

// The fallback is a word that neither test above accepts, so normalising a second time changes
// nothing.
QString normalizeHandStyle(const QString& style) {
    if (isMeshHandStyle(style) || isCapsuleHandStyle(style)) {
        return style;
    }
    return QStringLiteral("debug");
}

}  // namespace zeq
