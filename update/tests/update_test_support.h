#pragma once

// Shared pieces of the update tests: the application object with its own
// settings and data folders, installer bytes, manifests, the test server
// with a published release and a service driven against it.

#include <updatesim/test_http_server.h>

#include <zeq/update_service.h>

#include <gtest/gtest.h>

#include <qttestutil/event_loop.h>
#include <qttestutil/hang_guard.h>
#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QTemporaryDir>
#include <qttestutil/event_loop.h>

#include <memory>

namespace updatetest {

// The test program's application (made by its main, offscreen, with its
// own settings and data folders).
inline QApplication* testApp() {
    return qobject_cast<QApplication*>(QCoreApplication::instance());
}

// A file that passes for a type-2 x86-64 AppImage: the header, then
// `size` - 20 bytes of a pattern that depends on `seed`.
inline QByteArray appImageBytes(qint64 size, char seed = 1) {
    QByteArray bytes(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + seed * 7) & 0xff);
    const unsigned char header[20] = {0x7f, 'E', 'L', 'F', 2, 1, 1, 0, 0x41, 0x49, 0x02,
                                      0,    0,   0,   0,   0, 3, 0, 62,  0};
    for (int i = 0; i < 20 && i < size; ++i) bytes[i] = static_cast<char>(header[i]);
    return bytes;
}

inline QString sha256Hex(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

inline QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

inline bool writeAll(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

inline QByteArray manifestJson(const QString& version, const QString& installer, const QByteArray& installerBytes,
                               const QJsonObject& overrides = {}) {
    QJsonObject object{{QStringLiteral("version"), version},
                       {QStringLiteral("platform"), QStringLiteral("linux-x86_64")},
                       {QStringLiteral("installer"), installer},
                       {QStringLiteral("sha256"), sha256Hex(installerBytes)},
                       {QStringLiteral("size"), static_cast<double>(installerBytes.size())}};
    for (auto it = overrides.begin(); it != overrides.end(); ++it) object.insert(it.key(), it.value());
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// A served folder, a server and a service pointed at it.
class ServedUpdate : public ::testing::Test {
protected:
    void SetUp() override {
        testApp();
        ASSERT_TRUE(served.isValid());
        server = std::make_unique<TestHttpServer>(served.path());
        qputenv("ZEQ_UPDATE_BASE_URL", server->baseUrl().toUtf8());
        qunsetenv("ZEQ_UPDATE_DISABLE");
        QSettings().clear();
        QDir(zeq::UpdateService::cacheDirectory()).removeRecursively();
        service = std::make_unique<zeq::UpdateService>();
    }
    void TearDown() override {
        service.reset();
        server.reset();
        zeq::setUpdateWorkGuard({});
    }

    // Publishes `bytes` as the installer of `version` under `name`.
    void publish(const QByteArray& bytes, const QString& version = QStringLiteral("9.9.9"),
                 const QString& name = QStringLiteral("Zelora-9.9.9.AppImage"), const QJsonObject& overrides = {}) {
        ASSERT_TRUE(writeAll(served.filePath(name), bytes));
        ASSERT_TRUE(writeAll(served.filePath(QStringLiteral("latest.json")),
                             manifestJson(version, name, bytes, overrides)));
    }
    QString cached(const QString& name = QStringLiteral("Zelora-9.9.9.AppImage")) const {
        return zeq::UpdateService::cacheDirectory() + QLatin1Char('/') + name;
    }

    // Runs until the service leaves the running states.
    bool settle(int timeoutMs = qttestutil::kHangMs) {
        return qttestutil::pumpUntil(
            [this] {
                const auto s = service->state();
                return s != zeq::UpdateService::Checking && s != zeq::UpdateService::Downloading &&
                       s != zeq::UpdateService::Idle;
            },
            timeoutMs);
    }
    zeq::UpdateService::State check() {
        service->checkForUpdates();
        EXPECT_TRUE(settle());
        return service->state();
    }
    zeq::UpdateService::State download() {
        service->startDownload();
        EXPECT_TRUE(settle());
        return service->state();
    }

    QTemporaryDir served;
    std::unique_ptr<TestHttpServer> server;
    std::unique_ptr<zeq::UpdateService> service;
};

}  // namespace updatetest
