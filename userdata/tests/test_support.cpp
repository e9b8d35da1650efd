/*
 * Gives the tests a running QCoreApplication, scoped overrides of process state, file helpers and
 * a working replacement for the profile library. The replacement hands out plain function
 * pointers, so its seed texts and its fault switch live in statics shared by all instances, and
 * only one instance should exist at a time. Saved files hold a magic, a little-endian length, the
 * text and a tag over all of that, which loading checks in turn.
 */
#include "test_support.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageAuthenticationCode>
#include <QtEndian>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace zeq::test {
namespace {

// The application directory comes from the running QCoreApplication.
class CoreApplicationEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // QCoreApplication keeps referring to argc and argv for as long as it lives, so they must
        // outlast this call.
        static int argc = 1;
        static char name[] = "app_tests";
        static char* argv[] = {name, nullptr};
        app_ = new QCoreApplication(argc, argv);
    }
    void TearDown() override { delete app_; }

private:
    QCoreApplication* app_ = nullptr;
};

// Registered during static initialization, before the tests run. GoogleTest takes ownership of the
// environment object.
[[maybe_unused]] ::testing::Environment* const coreApplication =
    ::testing::AddGlobalTestEnvironment(new CoreApplicationEnvironment);

constexpr int kFailure = -5;
constexpr int kHeaderBytes = 8;
constexpr int kTagBytes = 32;
const QByteArray kMagic = QByteArrayLiteral("ZQP1");
const QByteArray kKey = QByteArrayLiteral("app-tests-profile-key-27byt");

QByteArray tagOf(const QByteArray& headerAndText) {
    return QMessageAuthenticationCode::hash(headerAndText, kKey, QCryptographicHash::Sha256);
}

std::atomic<bool> loseLastByteOnSave{false};

// The index must be 0 or 1; it is not checked here.
QByteArray& seedStorage(int hand) {
    static QByteArray seeds[2];
    return seeds[hand];
}

const char* fakeDefaultCalibrationToml(int hand) {
    if (hand != 0 && hand != 1) {
        return nullptr;
    }
    return seedStorage(hand).constData();
}

int fakeProfileSave(const char* path, const char* text) {
    if (!path || !*path || !text || !*text) {
        return kFailure;
    }
    const QString target = QFile::decodeName(path);
    QDir().mkpath(QFileInfo(target).absolutePath());
    // The new image goes to a neighbouring file and is renamed over the target, so a failed write
    // leaves an existing profile intact.
    const QByteArray staging = QByteArray(path) + ".tmp";
    QByteArray image = FakeHandProfileLibrary::profileImage(QByteArray(text));
    // Cut before the size check below, so the save still returns 0. For the text "ab" the file has
    // 41 bytes instead of 8 + 2 + 32 = 42, and loading refuses it.
    if (loseLastByteOnSave) {
        image.chop(1);
    }
    QFile file(QFile::decodeName(staging));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(image) != image.size() || !file.flush()) {
        return kFailure;
    }
    file.close();
    if (std::rename(staging.constData(), path) != 0) {
        std::remove(staging.constData());
        return kFailure;
    }
    return 0;
}

int fakeProfileLoad(const char* path, char* buffer, std::int32_t capacity) {
    if (!path || !*path) {
        return kFailure;
    }
    QFile file(QFile::decodeName(path));
    if (!file.open(QIODevice::ReadOnly)) {
        return kFailure;
    }
    const QByteArray image = file.readAll();
    // The minimum size must be checked first, as the length is read from bytes 4 to 7.
    if (image.size() < kHeaderBytes + kTagBytes || !image.startsWith(kMagic)) {
        return kFailure;
    }
    const quint32 length = qFromLittleEndian<quint32>(image.constData() + 4);
    // Added in 64 bits, because a length of 0xFFFFFFFF plus 40 would wrap round to 39 in 32 bits.
    if (qint64(length) + kHeaderBytes + kTagBytes != image.size()) {
        return kFailure;
    }
    const qsizetype signedBytes = kHeaderBytes + qsizetype(length);
    if (tagOf(image.left(signedBytes)) != image.mid(signedBytes)) {
        return kFailure;
    }
    // The comparison is strict to leave room for the closing null. With a null or too small buffer
    // nothing is copied, but the length is still returned, so a caller can ask for the size first.
    if (buffer && capacity > std::int32_t(length)) {
        std::memcpy(buffer, image.constData() + kHeaderBytes, length);
        buffer[length] = '\0';
    }
    return int(length);
}

}  // namespace

ScopedEnv::ScopedEnv(const char* name, const std::optional<QString>& value) : name_(name) {
    if (qEnvironmentVariableIsSet(name)) {
        // Stays nullopt for an unset variable, so that the destructor can tell unset from empty.
        previous_ = qgetenv(name);
    }
    if (value) {
        qputenv(name, value->toLocal8Bit());
    } else {
        qunsetenv(name);
    }
}

ScopedEnv::~ScopedEnv() {
    if (previous_) {
        qputenv(name_, *previous_);
    } else {
        qunsetenv(name_);
    }
}

ScopedWorkingDir::ScopedWorkingDir(const QString& dir) : previous_(QDir::currentPath()) {
    QDir::setCurrent(dir);
}

ScopedWorkingDir::~ScopedWorkingDir() {
    QDir::setCurrent(previous_);
}

QString testDataText(const QString& fileName) {
    return QString::fromUtf8(
        readFile(QDir(QStringLiteral(ZELORA_TEST_DATA_DIR)).filePath(fileName)));
}

// The assertions leave only this function when they fail; the calling test carries on.
void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(file.write(bytes), bytes.size());
}

QByteArray readFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        ADD_FAILURE() << "cannot read " << path.toStdString();
        return {};
    }
    return file.readAll();
}

FakeHandProfileLibrary::FakeHandProfileLibrary() {
    seedStorage(0) = testDataText(QStringLiteral("seed_left.toml")).toUtf8();
    seedStorage(1) = testDataText(QStringLiteral("seed_right.toml")).toUtf8();
    functions_.defaultCalibrationToml = fakeDefaultCalibrationToml;
    functions_.profileSave = fakeProfileSave;
    functions_.profileLoad = fakeProfileLoad;
    setHandProfileLibrary(&functions_);
}

FakeHandProfileLibrary::~FakeHandProfileLibrary() {
    // The library must let go of functions_ before this object's memory is gone.
    setHandProfileLibrary(nullptr);
    loseLastByteOnSave = false;
}

void FakeHandProfileLibrary::setLoseLastByteOnSave(bool lose) {
    loseLastByteOnSave = lose;
}

QByteArray FakeHandProfileLibrary::profileImage(const QByteArray& text) {
    QByteArray image = kMagic;
    const quint32 length = quint32(text.size());
    char lengthBytes[4];
    qToLittleEndian(length, lengthBytes);
    image.append(lengthBytes, 4);
    image.append(text);
    image.append(tagOf(image));
    return image;
}

}  // namespace zeq::test
