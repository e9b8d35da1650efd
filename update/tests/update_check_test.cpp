// The update check against the test server: base URL, switch-off, every
// refusal, announcements and the cached installer.

#include "update_test_support.h"

#include <QJsonArray>
#include <QSignalSpy>
#include <QTcpServer>

namespace {

using updatetest::appImageBytes;
using updatetest::ServedUpdate;
using updatetest::ServerSwitches;
using updatetest::writeAll;
using zeq::UpdateService;

// Runs update checks against a local HTTP server and pins down the end state, the messages, the
// signals and what is left in the cache. ServedUpdate gives each test a new service and server,
// cleared settings and an empty cache folder. The usual path is publish(), which writes the
// installer and latest.json, then check(), which starts the check and pumps events until the
// service settles. The base URL and the switch-off are process-wide environment variables, so a
// test may leave them changed: SetUp sets them again before the next one.
class UpdateCheck : public ServedUpdate {};

TEST_F(UpdateCheck, BaseUrlFromEnvironmentAndSetting) {
    const QString def = QStringLiteral("https://updates.korvane.com/updates/zelora/linux-x86_64");
    struct Case {
        const char* name;
        const char* env;       // nullptr: unset
        // Unset and empty differ: without a setting the built-in address applies, while an empty
        // one stays empty.
        const char* setting;   // nullptr: unset
        QString expected;
    } cases[] = {
        {"environment wins, one slash removed", "http://h/x//", "http://s", "http://h/x/"},
        {"environment trimmed", "  http://h/x  ", nullptr, "http://h/x"},
        {"blank environment falls back to the setting", "   ", "http://s/y///", "http://s/y"},
        {"nothing set", nullptr, nullptr, def},
        {"older value without the platform", nullptr, "https://updates.korvane.com/updates/zelora", def},
        {"older value with a slash", nullptr, "https://updates.korvane.com/updates/zelora/", def},
        {"empty setting", nullptr, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.env) qputenv("ZEQ_UPDATE_BASE_URL", c.env); else qunsetenv("ZEQ_UPDATE_BASE_URL");
        QSettings settings;
        // The removal matters as much as the write: without it a case with no setting would read
        // the one left by the case before.
        if (c.setting) settings.setValue("update/baseUrl", c.setting); else settings.remove("update/baseUrl");
        EXPECT_EQ(UpdateService::baseUrl(), c.expected);
    }
}

TEST_F(UpdateCheck, SwitchedOff) {
    publish(appImageBytes(100));
    qputenv("ZEQ_UPDATE_DISABLE", "true");
    EXPECT_EQ(check(), UpdateService::Available) << "only the integer 1 switches the check off";
    qputenv("ZEQ_UPDATE_DISABLE", "1");
    EXPECT_EQ(check(), UpdateService::Disabled);
    // The first check had found a version, so this shows that a switched-off check clears it.
    EXPECT_TRUE(service->latestVersion().isEmpty());
    // With the variable gone, only the setting can switch the next check off.
    qunsetenv("ZEQ_UPDATE_DISABLE");
    QSettings().setValue("update/disabled", true);
    EXPECT_EQ(check(), UpdateService::Disabled);
    // The single request belongs to the first check; neither switched-off check reached the
    // server.
    EXPECT_TRUE(server->requests().size() == 1);
}

TEST_F(UpdateCheck, Refusals) {
    publish(appImageBytes(100));
    // Port 0 lets the system pick a free port. Closing the listener again leaves an address where
    // nothing answers, and the port has to be read before that.
    QTcpServer closed;
    closed.listen(QHostAddress::LocalHost, 0);
    const QString refusedUrl = QStringLiteral("http://127.0.0.1:%1").arg(closed.serverPort());
    closed.close();

    struct Case {
        const char* name;
        ServerSwitches switches;
        QString base;  // empty: the server
        // Only a prefix, because some messages go on with details after it.
        QString expectedPrefix;
    };
    ServerSwitches s404, s401, s403, s500, login, html;
    s404.fixedStatus = 404;
    s401.fixedStatus = 401;
    s403.fixedStatus = 403;
    s500.fixedStatus = 500;
    login.redirectToLogin = true;
    html.contentType = "text/html; charset=utf-8";
    const Case cases[] = {
        {"404", s404, {}, QStringLiteral("云端尚未提供当前平台的更新清单（HTTP 404）。")},
        {"401", s401, {}, QStringLiteral("服务器拒绝访问更新清单（HTTP 401），请联系维护人员。")},
        {"403", s403, {}, QStringLiteral("服务器拒绝访问更新清单（HTTP 403），请联系维护人员。")},
        {"500", s500, {}, QStringLiteral("更新服务器连接失败：")},
        {"redirect to the login page", login, {},
         QStringLiteral("更新地址跳转到登录页面，服务器尚未开放免登录更新下载。")},
        {"web page", html, {}, QStringLiteral("服务器返回了网页，未提供有效的更新清单。")},
        {"connection refused", {}, refusedUrl, QStringLiteral("无法连接更新服务器，请检查网络后重试（")},
        {"not http", {}, QStringLiteral("ftp://127.0.0.1/x"), QStringLiteral("更新服务器地址无效，请检查更新配置。")},
        {"no host", {}, QStringLiteral("http://"), QStringLiteral("更新服务器地址无效，请检查更新配置。")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set for every case, so the switches of the case before do not carry over.
        server->setSwitches(c.switches);
        qputenv("ZEQ_UPDATE_BASE_URL", (c.base.isEmpty() ? server->baseUrl() : c.base).toUtf8());
        // A new spy per case: the state may still be Failed from the case before, so it is the
        // count of one that shows this check failed by itself.
        QSignalSpy failed(service.get(), &UpdateService::failed);
        EXPECT_EQ(check(), UpdateService::Failed);
        EXPECT_TRUE(service->lastError().startsWith(c.expectedPrefix)) << qPrintable(service->lastError());
        ASSERT_EQ(failed.size(), 1);
        EXPECT_EQ(failed.first().first().toString(), service->lastError());
        EXPECT_TRUE(service->latestVersion().isEmpty());
    }
}

TEST_F(UpdateCheck, OversizedManifestIsAFormatError) {
    // 3145728 spaces are not valid JSON either, so the exact message below shows that the size is
    // what gets reported.
    ASSERT_TRUE(writeAll(served.filePath("latest.json"), QByteArray(3 * 1024 * 1024, ' ')));
    EXPECT_EQ(check(), UpdateService::Failed);
    EXPECT_EQ(service->lastError(), QStringLiteral("更新清单格式错误：document too large"));
}

TEST_F(UpdateCheck, VersionsNotNewerAreUpToDate) {
    // The test program runs as 1.6.1. A trailing zero makes nothing newer, and "1.7-beta" is not
    // offered although 1.7 alone would be higher.
    for (const char* version : {"1.6.1", "1.6.1.0", "1.6", "1.7-beta"}) {
        SCOPED_TRACE(version);
        publish(appImageBytes(100), QString::fromLatin1(version));
        EXPECT_EQ(check(), UpdateService::UpToDate);
        EXPECT_TRUE(service->latestVersion().isEmpty());
    }
}

TEST_F(UpdateCheck, NewerVersionIsAnnouncedAndStaleCacheDeleted) {
    const QByteArray installer = appImageBytes(1000);
    publish(installer, "9.9.9", "Zelora-9.9.9.AppImage",
            {{"releaseNotes", "n"}, {"changes", QJsonArray{"a", "b"}}});
    // Same length as the announced installer but another seed, so only the content gives it away.
    ASSERT_TRUE(writeAll(cached(), appImageBytes(1000, 2)));  // not the announced file
    ASSERT_TRUE(writeAll(cached() + ".part", installer.left(10)));
    QSignalSpy available(service.get(), &UpdateService::updateAvailable);
    EXPECT_EQ(check(), UpdateService::Available);
    ASSERT_EQ(available.size(), 1);
    EXPECT_EQ(available.first().at(0).toString(), "9.9.9");
    // The release notes come first, then one bulleted line per entry of "changes".
    EXPECT_EQ(available.first().at(1).toString(), QString::fromUtf8("n\n• a\n• b"));
    EXPECT_EQ(service->bytesTotal(), 1000);
    // The 10 bytes in the .part file are kept but not counted as received by a check.
    EXPECT_EQ(service->bytesReceived(), 0);
    EXPECT_FALSE(QFile::exists(cached()));
    EXPECT_TRUE(QFile::exists(cached() + ".part"));
}

TEST_F(UpdateCheck, CachedVerifiedInstallerIsReadyInSignalOrder) {
    const QByteArray installer = appImageBytes(5000);
    publish(installer);
    ASSERT_TRUE(writeAll(cached(), installer));
    QStringList order;
    QObject::connect(service.get(), &UpdateService::updateAvailable, [&] { order << "available"; });
    QObject::connect(service.get(), &UpdateService::downloadFinished, [&] { order << "finished"; });
    QObject::connect(service.get(), &UpdateService::readyToInstall, [&] { order << "ready"; });
    // Records the state as a slot sees it during the signal. The expected order therefore shows
    // that the final state is set before updateAvailable goes out.
    QObject::connect(service.get(), &UpdateService::stateChanged,
                     [&] { order << QString::number(service->state()); });
    EXPECT_EQ(check(), UpdateService::Ready);
    EXPECT_EQ(order, (QStringList{"1", "5", "available", "finished", "ready"}));
    EXPECT_EQ(service->bytesReceived(), 5000);
    EXPECT_EQ(service->bytesTotal(), 5000);

    // A check in Ready asks again and, for the same release, ends Ready.
    order.clear();
    EXPECT_EQ(check(), UpdateService::Ready);
    EXPECT_EQ(order, (QStringList{"1", "5", "available", "finished", "ready"}));
    // One request per check: the cached installer is not fetched again.
    EXPECT_EQ(server->requests().size(), 2);
}

TEST_F(UpdateCheck, SecondCheckWhileOneRunsDoesNothing) {
    publish(appImageBytes(100));
    QSignalSpy started(service.get(), &UpdateService::checkStarted);
    service->checkForUpdates();
    // No events are processed between the two calls, so the first check is still open here.
    service->checkForUpdates();
    EXPECT_TRUE(settle());
    EXPECT_EQ(started.size(), 1);
    EXPECT_EQ(server->requests().size(), 1);
}

TEST_F(UpdateCheck, InstanceFollowsTheNewestService) {
    EXPECT_EQ(UpdateService::instance(), service.get());
    // Destroying the service must also clear the instance pointer, or later callers would get a
    // dangling one. TearDown's own reset() on the empty pointer does nothing.
    service.reset();
    EXPECT_EQ(UpdateService::instance(), nullptr);
}

}  // namespace
