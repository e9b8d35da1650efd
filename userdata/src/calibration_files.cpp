#include "zeq/calibration_files.h"

#include "zeq/data_paths.h"
#include "zeq/hand_profile_library.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>

namespace zeq {
namespace {

// Failure code of the hand IK library's profile functions.
constexpr int kProfileFailure = -5;
const QByteArray kProfileMagic = QByteArrayLiteral("ZQP1");

bool fail(QString* error, const QString& message) {
    if (error) {
        *error = message;
    }
    return false;
}

// The profile writer stages every target in "<target>.tmp"; two saves of one
// target at once would write into the same staging file.
std::mutex& profileSaveMutex() {
    static std::mutex mutex;
    return mutex;
}

int callProfileLoad(const QByteArray& path, char* buffer, std::int32_t capacity) {
    const HandProfileLibrary* library = handProfileLibrary();
    if (!library || !library->profileLoad) {
        return kProfileFailure;
    }
    return library->profileLoad(path.constData(), buffer, capacity);
}

// Text of the profile at path, or nothing when it does not verify or changed
// length between the two calls (then its text was not copied).
std::optional<QByteArray> profileText(const QByteArray& path, bool* verified) {
    const int length = callProfileLoad(path, nullptr, 0);
    *verified = length >= 0;
    // The buffer needs room for the terminating NUL, within a 32-bit capacity.
    if (length < 0 || length == std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
    }
    QByteArray buffer(length + 1, '\0');
    if (callProfileLoad(path, buffer.data(), length + 1) != length) {
        return std::nullopt;
    }
    buffer.chop(1);
    return buffer;
}

// The caller holds profileSaveMutex().
int callProfileSave(const QByteArray& path, const QByteArray& text) {
    const HandProfileLibrary* library = handProfileLibrary();
    if (!library || !library->profileSave) {
        return kProfileFailure;
    }
    if (library->profileSave(path.constData(), text.constData()) != 0) {
        return kProfileFailure;
    }
    // A profile is only "saved" once it verifies and holds the text: a short
    // write that went unnoticed on the way to disk must not pass for a save.
    bool verified = false;
    return profileText(path, &verified) == text ? 0 : kProfileFailure;
}

bool loadProfileText(const QString& path, QString* out, QString* error) {
    const QByteArray native = nativePathBytes(path);
    bool verified = false;
    const std::optional<QByteArray> text =
        native.isEmpty() ? std::nullopt : profileText(native, &verified);
    if (!verified) {
        return fail(error, QStringLiteral("标定档案校验失败: %1").arg(path));
    }
    if (!text) {
        return fail(error, QStringLiteral("标定档案读取失败: %1").arg(path));
    }
    *out = QString::fromUtf8(*text);
    return true;
}

}  // namespace

QByteArray nativePathBytes(const QString& path) {
    // A NUL ends the path early at the C interface, so it would name another file.
    if (path.isEmpty() || path.contains(QChar(u'\0'))) {
        return {};
    }
    return QFile::encodeName(QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath()));
}

bool defaultCalibrationToml(int hand, QString* out, QString* error) {
    if (!out) {
        return fail(error, QStringLiteral("toml 为空"));
    }
    const HandProfileLibrary* library = handProfileLibrary();
    const char* seed = library && library->defaultCalibrationToml
                           ? library->defaultCalibrationToml(hand == 0 ? 0 : 1)
                           : nullptr;
    if (!seed || *seed == '\0') {
        return fail(error, QStringLiteral("无法加载默认标定"));
    }
    *out = QString::fromUtf8(seed);
    return true;
}

namespace {

// The caller holds profileSaveMutex().
bool saveLocked(const QString& path, const QString& toml, QString* error) {
    const QByteArray native = nativePathBytes(path);
    const QByteArray text = toml.toUtf8();
    // The library takes the text as a C string: one with a NUL would be saved
    // cut short.
    const int result =
        !native.isEmpty() && !text.contains('\0') ? callProfileSave(native, text) : kProfileFailure;
    if (result != 0) {
        return fail(error, QStringLiteral("无法写入标定档案: %1").arg(path));
    }
    return true;
}

}  // namespace

bool saveCalibrationArchive(const QString& path, const QString& toml, QString* error) {
    const std::lock_guard<std::mutex> lock(profileSaveMutex());
    return saveLocked(path, toml, error);
}

bool editCalibrationArchive(const QString& path, const QString* textWhenMissing,
                            const std::function<bool(QString* text, QString* error)>& edit, bool* created,
                            QString* error) {
    if (created) {
        *created = false;
    }
    const std::lock_guard<std::mutex> lock(profileSaveMutex());
    if (textWhenMissing && !QFileInfo::exists(path)) {
        if (!saveLocked(path, *textWhenMissing, error)) {
            return false;
        }
        if (created) {
            *created = true;
        }
    }
    QString loaded;
    if (!loadCalibrationArchive(path, &loaded, error)) {
        return false;
    }
    QString text = loaded;
    if (edit && !edit(&text, error)) {
        return false;
    }
    return text == loaded || saveLocked(path, text, error);
}

bool loadCalibrationArchive(const QString& path, QString* out, QString* error) {
    if (!out) {
        return fail(error, QStringLiteral("toml 为空"));
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return fail(error, QStringLiteral("无法打开 %1").arg(path));
    }
    if (file.peek(kProfileMagic.size()) == kProfileMagic) {
        file.close();
        return loadProfileText(path, out, error);
    }
    const QByteArray bytes = file.readAll();
    // A read that broke off half way must not pass for the whole calibration.
    if (file.error() != QFileDevice::NoError) {
        return fail(error, QStringLiteral("无法打开 %1").arg(path));
    }
    *out = QString::fromUtf8(bytes);
    return true;
}

bool ensureUserProfile(int hand, const QString& user, QString* error) {
    const QString profilePath = userProfilePath(hand, user);
    if (profilePath.isEmpty()) {
        return true;
    }
    const QString legacyPath = legacyCalibrationTomlPath(hand, user);
    if (QFileInfo::exists(profilePath) || !QFileInfo::exists(legacyPath)) {
        return true;
    }
    QString text;
    if (!loadCalibrationArchive(legacyPath, &text, error) ||
        !saveCalibrationArchive(profilePath, text, error)) {
        return false;
    }
    // The profile now holds the calibration; a legacy file that cannot be
    // removed is harmless, since the profile takes precedence.
    QFile::remove(legacyPath);
    return true;
}

}  // namespace zeq
