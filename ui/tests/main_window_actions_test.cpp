// What the main window does on its signals, on a real display over the real
// controller: the send-status line from the real UDP sender, the Pico rate on
// the 3-D view, the developer code, the about dialog's versions, the hardware
// query round and the node calibration re-import on simulated gloves, the
// render tabs, recording, playback and help.

#include "ui_test_support.h"

#include <zeq/about_dialog.h>
#include <zeq/advanced_config_dialog.h>
#include <zeq/capture_playback_widget.h>
#include <zeq/fw/node_calib_import.h>
#include <zeq/glove_protocol.h>
#include <zeq/hand_gl_view.h>
#include <zeq/hand_worker.h>
#include <zeq/i_tracker_pose_service.h>
#include <zeq/main_window.h>
#include <zeq/output_coordinator.h>
#include <zeq/record_service.h>
#include <zeq/run_page.h>
#include <zeq/settings_dialog.h>
#include <zeq/vertical_render_tab_bar.h>
#include <zeq/worker_call.h>

#include <glovesim/pty_glove.h>
#include <glovesim/simulated_hand.h>
#include <picosim/pico_sender.h>
#include <picosim/pico_truth.h>
#include <qttestutil/hang_guard.h>
#include <qttestutil/thread_gate.h>

#include <zelora_magsensor/version.h>
#include <zq_calib/zq_calib.h>
#include <zq_ik/zq_ik.h>

#include <QAbstractButton>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileDialog>
#include <QGroupBox>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMap>
#include <QMessageBox>
#include <QRegularExpression>
#include <QSettings>
#include <QStatusBar>
#include <QStackedWidget>
#include <QTest>
#include <QTimer>
#include <QUdpSocket>
#include <QUrl>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace uitest {
namespace {

// The real sender, with its send thread reachable so that a test can hold it.
class HoldableOutput : public zeq::OutputCoordinator {
public:
    using OutputCoordinator::OutputCoordinator;
    using OutputCoordinator::postToSendThread;
};

// Holds the sender's thread until released. The held task shares its flags,
// since it reads them once more after the release.
class SendThreadHold {
public:
    explicit SendThreadHold(HoldableOutput& output) : state_(std::make_shared<State>()) {
        output.postToSendThread([state = state_] {
            state->held = true;
            while (!state->released.load()) QThread::msleep(1);
        });
        EXPECT_TRUE(pumpUntil([this] { return state_->held.load(); }));
    }
    ~SendThreadHold() { release(); }
    void release() { state_->released = true; }

private:
    struct State {
        std::atomic<bool> held{false};
        std::atomic<bool> released{false};
    };
    std::shared_ptr<State> state_;
};

// The program as AppImage started it: the mount's folders first, the
// runtime's variables, the start-up's settings, and AppRun's and the
// start-up's records of what the user had. Everything back as it was at the
// end.
class AppImageEnvironment {
public:
    AppImageEnvironment(const QString& mount, const QString& userBin) {
        const QString userPath = userBin + QStringLiteral(":/usr/bin:/bin");
        set("PATH", mount + QStringLiteral("/usr/bin:") + userPath);
        set("ZEQ_USER_PATH", QStringLiteral("set:") + userPath);
        set("LD_LIBRARY_PATH", mount + QStringLiteral("/usr/lib"));
        set("ZEQ_USER_LD_LIBRARY_PATH", QStringLiteral("unset"));
        set("QT_PLUGIN_PATH", mount + QStringLiteral("/usr/plugins"));
        set("ZEQ_USER_QT_PLUGIN_PATH", QStringLiteral("unset"));
        set("APPDIR", mount);
        set("APPIMAGE", QStringLiteral("/home/u/Zelora.AppImage"));
        set("ARGV0", QStringLiteral("./Zelora.AppImage"));
        set("OWD", QStringLiteral("/home/u"));
        set("OMP_NUM_THREADS", QStringLiteral("1"));
        set("ZEQ_USER_OMP_NUM_THREADS", QStringLiteral("set:4"));
        set("ZEQ_BLAS_PINNED", QStringLiteral("1"));
        set("ZEQ_USER_ZEQ_BLAS_PINNED", QStringLiteral("unset"));
        set("ZEQ_USER_QT_QPA_PLATFORM", QStringLiteral("set:wayland"));
        set("QT_IM_MODULE", QStringLiteral("fcitx"));
        set("ZEQ_USER_QT_IM_MODULE", QStringLiteral("set:"));
        // The runner's own browser must not be started by the help's tests.
        set("BROWSER", std::nullopt);
    }
    ~AppImageEnvironment() {
        for (auto it = saved_.crbegin(); it != saved_.crend(); ++it) {
            if (it->second) {
                qputenv(it->first.constData(), *it->second);
            } else {
                qunsetenv(it->first.constData());
            }
        }
    }
    AppImageEnvironment(const AppImageEnvironment&) = delete;
    AppImageEnvironment& operator=(const AppImageEnvironment&) = delete;

private:
    void set(const char* name, const std::optional<QString>& value) {
        saved_.emplace_back(name, qEnvironmentVariableIsSet(name)
                                      ? std::optional<QByteArray>(qgetenv(name))
                                      : std::nullopt);
        if (value) {
            qputenv(name, value->toUtf8());
        } else {
            qunsetenv(name);
        }
    }
    std::vector<std::pair<QByteArray, std::optional<QByteArray>>> saved_;
};

// A stand-in for the desktop's opener or a browser: writes its arguments,
// one "arg=" line each, and its environment to `report`, whole or not at
// all.
bool writeOpener(const QString& path, const QString& report) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return false;
    const QString script =
        QStringLiteral(
            "#!/bin/sh\n{ printf 'arg=%s\\n' \"$@\"; env; } >'%1.part' && mv '%1.part' '%1'\n")
            .arg(report);
    file.write(script.toUtf8());
    file.close();
    return QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

class MainWindowActionsTest : public UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        zeq::AppControllerServices services;
        services.output = [this](QObject* parent) {
            auto output = std::make_unique<HoldableOutput>(parent);
            output_ = output.get();
            return output;
        };
        controller_ = std::make_unique<zeq::AppController>(std::move(services));
        window_ = std::make_unique<zeq::MainWindow>(&controller());
        window_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
        // The tests tick the output status themselves.
        ASSERT_NE(statusTimer(), nullptr);
        statusTimer()->stop();
        pumpFor(20);
    }
    void TearDown() override {
        controller().stopSession();
        window_.reset();
        UiTest::TearDown();
    }

    QTimer* statusTimer() { return findByName<QTimer>(window_.get(), QStringLiteral("outputStatusTimer")); }
    // One tick of the once-a-second output status.
    void tick() {
        QTimer* timer = statusTimer();
        bool fired = false;
        const QMetaObject::Connection seen = QObject::connect(timer, &QTimer::timeout, [&] { fired = true; });
        timer->setSingleShot(true);
        timer->start(0);
        EXPECT_TRUE(pumpUntil([&] { return fired; }));
        QObject::disconnect(seen);
    }
    template <typename T>
    T* topLevel() {
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (auto* found = qobject_cast<T*>(top)) return found;
        }
        ADD_FAILURE() << "no such window";
        return nullptr;
    }
    zeq::SettingsDialog* settings() { return topLevel<zeq::SettingsDialog>(); }
    zeq::AboutDialog* about() { return topLevel<zeq::AboutDialog>(); }
    zeq::AdvancedConfigDialog* developer() { return topLevel<zeq::AdvancedConfigDialog>(); }
    zeq::HandGlView* glView() { return window_->findChild<zeq::HandGlView*>(); }
    zeq::RunPage* runPage() { return window_->findChild<zeq::RunPage*>(); }
    zeq::CapturePlaybackWidget* transportBar() {
        return findByName<zeq::CapturePlaybackWidget>(window_.get(), QStringLiteral("transportBar"));
    }
    zeq::VerticalRenderTabBar* tabs() {
        return findByName<zeq::VerticalRenderTabBar>(window_.get(), QStringLiteral("renderTabs"));
    }
    QStringList tabKeys() {
        QStringList keys;
        for (int i = 0; i < tabs()->count(); ++i) keys << tabs()->tabData(i).toString();
        return keys;
    }
    QString currentTabKey() { return tabs()->tabData(tabs()->currentIndex()).toString(); }
    // True when some label under `root` reads exactly `text`.
    static bool showsText(QWidget* root, const QString& text) {
        for (const QLabel* label : root->findChildren<QLabel*>()) {
            if (label->text() == text) return true;
        }
        return false;
    }
    static QStringList labelTexts(QWidget* root) {
        QStringList texts;
        for (const QLabel* label : root->findChildren<QLabel*>()) texts << label->text();
        return texts;
    }

    // Frames on the sender's direct path, a few at a time so that its queue
    // never overflows; waits until each batch has been written or failed.
    void pushFrames(int count) {
        zeq::HandFrameSnapshot frame{};
        frame.hand = 0;
        for (int pushed = 0; pushed < count;) {
            const zeq::OutputCounters before = controller().outputCounters();
            const int batch = std::min(4, count - pushed);
            for (int i = 0; i < batch; ++i) output_->pushHandFrame(frame);
            pushed += batch;
            ASSERT_TRUE(pumpUntil([&] {
                const zeq::OutputCounters now = controller().outputCounters();
                return now.packetsSent + now.sendsFailed >=
                       before.packetsSent + before.sendsFailed + static_cast<std::uint64_t>(batch);
            }));
        }
    }
    void expectSendStatus(const QString& line, int level) {
        EXPECT_EQ(settings()->sendStatusText(), line);
        EXPECT_EQ(settings()->sendStatusLevel(), level) << line.toStdString();
    }

    HoldableOutput* output_ = nullptr;
    std::unique_ptr<zeq::MainWindow> window_;
};

TEST_F(MainWindowActionsTest, SendStatusLineFollowsTheSender) {
    QUdpSocket receiver;
    ASSERT_TRUE(receiver.bind(QHostAddress(QHostAddress::LocalHost), 0));
    const QString target = QStringLiteral("127.0.0.1:%1").arg(receiver.localPort());

    controller().requestSettings();
    zeq::SettingsDialog* dialog = settings();
    ASSERT_TRUE(dialog->isVisible());
    auto* port = findByName<QLineEdit>(dialog, QStringLiteral("udpPortEdit"));
    port->setText(QString::number(receiver.localPort()));
    // The edit reached the controller; sending itself stays off.
    EXPECT_EQ(controller().outputSettings().udpTargetPort, receiver.localPort());
    EXPECT_FALSE(controller().outputSettings().udpEnabled);
    tick();
    EXPECT_TRUE(dialog->sendStatusText().isEmpty());

    findByName<QAbstractButton>(dialog, QStringLiteral("udpSendButton"))->click();
    ASSERT_TRUE(controller().outputSettings().udpEnabled);
    EXPECT_TRUE(dialog->udpSendEnabled());
    expectSendStatus(QStringLiteral("已启用，等待采集数据…"), 1);

    pushFrames(120);
    tick();
    expectSendStatus(QStringLiteral("发送中: MVQT v2 · 120 pkt/s · %1").arg(target), 0);
    EXPECT_TRUE(pumpUntil([&] { return receiver.pendingDatagramSize() > 0; }));

    // Three sends fail in the next second: their frames were queued before
    // the tick, so the frames queued in the second equal the packets sent.
    zeq::OutputSettings failing = controller().outputSettings();
    // A link-local target on an interface that does not exist.
    failing.udpTargetIp = QStringLiteral("fe80::1%999");
    controller().applyOutputSettings(failing);
    {
        SendThreadHold hold(*output_);
        zeq::HandFrameSnapshot frame{};
        for (int i = 0; i < 3; ++i) output_->pushHandFrame(frame);
        tick();
        hold.release();
    }
    ASSERT_TRUE(pumpUntil([&] { return controller().outputCounters().sendsFailed == 3; }))
        << controller().outputCounters().sendsFailed;
    failing.udpTargetIp = QStringLiteral("127.0.0.1");
    controller().applyOutputSettings(failing);
    pushFrames(120);
    tick();
    expectSendStatus(QStringLiteral("发送中: MVQT v2 · 120 pkt/s · drops 3 · %1").arg(target), 2);

    // Nothing sent: forearm-relative joints without any hand delivering IK.
    zeq::OutputSettings forearm = controller().outputSettings();
    forearm.udpMode = zeq::UdpQtvxV4ForearmJoints;
    controller().applyOutputSettings(forearm);
    tick();
    expectSendStatus(QStringLiteral("已启用，等待小臂数据…"), 2);

    // In playback the line says why nothing goes out.
    QTemporaryDir storage;
    const QString session = writeCsvSession(storage.path(), 10);
    QString error;
    ASSERT_TRUE(controller().enterPlayback(session, &error)) << error.toStdString();
    tick();
    expectSendStatus(QStringLiteral("回放中暂停"), 1);
    controller().exitPlayback();

    // Switched off: the line goes and no tick brings it back.
    findByName<QAbstractButton>(dialog, QStringLiteral("udpSendButton"))->click();
    EXPECT_FALSE(controller().outputSettings().udpEnabled);
    EXPECT_TRUE(dialog->sendStatusText().isEmpty());
    tick();
    EXPECT_TRUE(dialog->sendStatusText().isEmpty());
}

TEST_F(MainWindowActionsTest, PicoRateOnTheView) {
    zeq::HandGlView* view = glView();
    ASSERT_NE(view, nullptr);
    tick();
    EXPECT_EQ(view->statsSuffix(), QString());

    quint16 port = 0;
    {
        QUdpSocket probe;
        ASSERT_TRUE(probe.bind(QHostAddress(QHostAddress::LocalHost), 0));
        port = probe.localPort();
    }
    // The tracker service reads the receiver on its polling timer, which the
    // program's start-up starts.
    QString error;
    ASSERT_TRUE(controller().initShell(&error));
    // The receiver waits for the headset's first datagrams while connecting.
    controller().setTrackerSource(zeq::TrackerSource::Pico);
    picosim::PicoSender::Options options;
    options.port = port;
    picosim::PicoSender sender(options);
    ASSERT_TRUE(sender.start(&error)) << error.toStdString();
    ASSERT_TRUE(controller().connectPico(port, &error)) << error.toStdString();
    sender.stop();
    // Datagrams of the sender still on their way are read before counting.
    for (quint64 seen = ~0ull; seen != controller().trackerService().picoDatagramCount();) {
        seen = controller().trackerService().picoDatagramCount();
        pumpFor(1200);
    }
    controller().setSpatialLocateEnabled(true);
    zeq::ITrackerPoseService& tracker = controller().trackerService();

    QUdpSocket headset;
    const auto sendDatagrams = [&](int count) {
        const quint64 before = tracker.picoDatagramCount();
        for (int i = 0; i < count; ++i) {
            const QByteArray datagram = picosim::makeDatagram(picosim::scriptedTruth(i / 90.0, 1.0), {});
            headset.writeDatagram(datagram, QHostAddress(QHostAddress::LocalHost), port);
            if (i % 8 == 7) pumpFor(2);
        }
        ASSERT_TRUE(pumpUntil([&] { return tracker.picoDatagramCount() >= before + count; }))
            << tracker.picoDatagramCount() - before;
    };
    sendDatagrams(5);
    ASSERT_TRUE(tracker.isPicoConnected());
    tick();
    sendDatagrams(90);
    tick();
    EXPECT_EQ(view->statsSuffix(), QStringLiteral("Pico 90 Hz"));
    tick();
    EXPECT_EQ(view->statsSuffix(), QStringLiteral("Pico 等待"));

    controller().setTrackerSource(zeq::TrackerSource::Vive);
    tick();
    EXPECT_EQ(view->statsSuffix(), QString());
}

TEST_F(MainWindowActionsTest, DeveloperAccessCode) {
    struct Case {
        const char* label;
        QVariant stored;  // developer/access_code, none when invalid
        const char* typed;
        bool opens;
    };
    const Case cases[] = {
        {"default code", QVariant(), "570948", true},
        {"trailing space", QVariant(), "570948 ", false},
        {"empty", QVariant(), "", false},
        {"configured code", QStringLiteral("123456"), "123456", true},
        {"default replaced", QStringLiteral("123456"), "570948", false},
        {"five digits are ignored", QStringLiteral("12345"), "570948", true},
        {"seven digits are ignored", QStringLiteral("1234567"), "1234567", false},
        {"letters are ignored", QStringLiteral("12a456"), "12a456", false},
        {"wide digits are ignored", QStringLiteral("１２３４５６"), "570948", true},
    };
    zeq::AdvancedConfigDialog* dialog = developer();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        QSettings().remove(QStringLiteral("developer/access_code"));
        if (c.stored.isValid()) QSettings().setValue(QStringLiteral("developer/access_code"), c.stored);
        dialog->hide();
        QString title, label, text;
        int echo = -1;
        QString boxText, boxTitle;
        answerNextModal([&](QWidget* modal) {
            auto* input = qobject_cast<QInputDialog*>(modal);
            if (input == nullptr) {
                modal->close();
                return;
            }
            title = input->windowTitle();
            label = input->labelText();
            text = input->textValue();
            echo = input->textEchoMode();
            input->setTextValue(QString::fromUtf8(c.typed));
            if (!c.opens) answerNextMessageBox(QStringLiteral("OK"), &boxText, &boxTitle);
            input->accept();
        });
        emit runPage()->advancedConfigRequested();
        EXPECT_EQ(title, QStringLiteral("开发者配置"));
        EXPECT_EQ(label, QStringLiteral("请输入密码："));
        EXPECT_TRUE(text.isEmpty());
        EXPECT_EQ(echo, QLineEdit::Password);
        EXPECT_EQ(dialog->isVisible(), c.opens);
        if (!c.opens) {
            EXPECT_EQ(boxTitle, QStringLiteral("开发者配置"));
            EXPECT_EQ(boxText, QStringLiteral("密码错误"));
        }
    }

    // Cancelled: nothing.
    dialog->hide();
    answerNextModal([](QWidget* modal) { modal->close(); });
    emit runPage()->advancedConfigRequested();
    EXPECT_FALSE(dialog->isVisible());

    // Already open: raised without a question.
    dialog->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
    bool asked = false;
    answerNextModal(
        [&](QWidget* modal) {
            asked = true;
            modal->close();
        },
        200);
    emit runPage()->advancedConfigRequested();
    pumpFor(300);
    EXPECT_FALSE(asked);
    EXPECT_TRUE(dialog->isVisible());
}

// A wrong code's box is wide enough for a title bar to show its title
// whole beside the window icon and a few buttons (24 px each, five of them).
TEST_F(MainWindowActionsTest, WrongCodeBoxFitsItsTitle) {
    constexpr int kTitleBarControlsPx = 5 * 24;
    developer()->hide();
    QString boxTitle;
    int boxWidth = 0, titleWidth = 0;
    answerNextModal([&](QWidget* modal) {
        auto* input = qobject_cast<QInputDialog*>(modal);
        if (input == nullptr) {
            modal->close();
            return;
        }
        input->setTextValue(QStringLiteral("1"));
        answerNextModal([&](QWidget* shown) {
            if (auto* box = qobject_cast<QMessageBox*>(shown)) {
                boxTitle = box->windowTitle();
                boxWidth = box->frameGeometry().width();
                QFont bold = box->font();
                bold.setBold(true);
                titleWidth = QFontMetrics(bold).horizontalAdvance(boxTitle);
                saveScreenshot(box, QStringLiteral("wrong_access_code_box"));
            }
            shown->close();
        });
        input->accept();
    });
    emit runPage()->advancedConfigRequested();
    EXPECT_EQ(boxTitle, QStringLiteral("开发者配置"));
    EXPECT_GT(titleWidth, 0);
    EXPECT_GE(boxWidth, titleWidth + kTitleBarControlsPx) << "title " << titleWidth << " px";
}

TEST_F(MainWindowActionsTest, AboutShowsTheVersions) {
    const auto text = [](const char* s) { return s != nullptr ? QString::fromUtf8(s) : QString(); };
    const QString versions = QStringLiteral("vornex %1\nhand_ik %2 (%3)\nhand_calib %4 (%5)")
                                 .arg(text(zelora_magsensor::version()), text(zq_ik_version()),
                                      text(zq_ik_build_time()), text(zq_calib_version()),
                                      text(zq_calib_build_time()));
    controller().requestAbout();
    zeq::AboutDialog* dialog = about();
    ASSERT_TRUE(dialog->isVisible());
    const QStringList shown = labelTexts(dialog);
    EXPECT_TRUE(shown.contains(QStringLiteral("1.6.1"))) << shown.join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(shown.contains(versions)) << shown.join(QLatin1Char('|')).toStdString();
    EXPECT_FALSE(shown.filter(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d$")))
                     .isEmpty());
    EXPECT_FALSE(shown.filter(QRegularExpression(QStringLiteral("^([0-9a-f]{12}|unknown)$"))).isEmpty());
    // No hand runs: both panels say so, and the query cannot start.
    EXPECT_TRUE(shown.contains(QStringLiteral("左手未运行")));
    EXPECT_TRUE(shown.contains(QStringLiteral("右手未运行")));
    const QString openFirst =
        QStringLiteral("请先点击“开始”打开串口。硬件信息查询会复用已打开串口，不会重新开串口。");
    EXPECT_TRUE(shown.contains(openFirst));
    emit dialog->hardwareRefreshRequested();
    EXPECT_TRUE(showsText(dialog, openFirst));
}

// Help starts the desktop's opener found on the user's PATH, in the
// environment the user had: nothing of the mount, of the AppImage runtime,
// of the start-up's settings or of their records reaches it. The mount's
// own folder holds an opener too, which would be found first on the
// program's PATH.
TEST_F(MainWindowActionsTest, HelpOpensTheDocumentationPageInTheUsersEnvironment) {
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    const QString mount = scratch.filePath(QStringLiteral("mount"));
    const QString userBin = scratch.filePath(QStringLiteral("user bin"));
    ASSERT_TRUE(QDir().mkpath(mount + QStringLiteral("/usr/bin")));
    ASSERT_TRUE(QDir().mkpath(userBin));
    const QString report = scratch.filePath(QStringLiteral("opened"));
    ASSERT_TRUE(writeOpener(userBin + QStringLiteral("/xdg-open"), report));
    ASSERT_TRUE(writeOpener(mount + QStringLiteral("/usr/bin/xdg-open"),
                            report + QStringLiteral(" by the mount's")));
    {
        AppImageEnvironment appImage(mount, userBin);
        controller().requestHelp();
    }
    ASSERT_TRUE(pumpUntil([&] { return QFile::exists(report); }))
        << "mount's opener ran: " << QFile::exists(report + QStringLiteral(" by the mount's"));
    QFile opened(report);
    ASSERT_TRUE(opened.open(QIODevice::ReadOnly));
    const QStringList lines =
        QString::fromUtf8(opened.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QMap<QString, QString> env;
    QString arg;
    for (const QString& line : lines) {
        if (line.startsWith(QStringLiteral("arg="))) {
            arg = line.mid(4);
        } else {
            env.insert(line.section(QLatin1Char('='), 0, 0), line.section(QLatin1Char('='), 1));
        }
    }
    const QUrl url(arg);
    EXPECT_EQ(url.scheme(), QStringLiteral("https"));
    EXPECT_FALSE(url.host().isEmpty());
    EXPECT_EQ(url.path(), QStringLiteral("/hardware/Q8-glove"));

    EXPECT_EQ(env.value(QStringLiteral("PATH")), userBin + QStringLiteral(":/usr/bin:/bin"));
    EXPECT_EQ(env.value(QStringLiteral("OMP_NUM_THREADS")), QStringLiteral("4"));
    EXPECT_EQ(env.value(QStringLiteral("QT_QPA_PLATFORM")), QStringLiteral("wayland"));
    EXPECT_TRUE(env.contains(QStringLiteral("QT_IM_MODULE")));
    EXPECT_EQ(env.value(QStringLiteral("QT_IM_MODULE")), QString());
    for (const char* name : {"LD_LIBRARY_PATH", "QT_PLUGIN_PATH", "APPDIR", "APPIMAGE", "ARGV0",
                             "OWD", "ZEQ_BLAS_PINNED"}) {
        EXPECT_FALSE(env.contains(QString::fromLatin1(name)))
            << name << "=" << env.value(name).toStdString();
    }
    for (const QString& name : env.keys())
        EXPECT_FALSE(name.startsWith(QStringLiteral("ZEQ_USER_"))) << name.toStdString();
}

// Without an opener on the user's PATH help says where the page is, and
// that the browser BROWSER names could not be started either when it names
// one.
TEST_F(MainWindowActionsTest, HelpWithoutAnOpenerNamesThePage) {
    const struct {
        const char* name;
        std::optional<QByteArray> browser;
        bool namesBrowser;
    } cases[] = {
        {"BROWSER unset", std::nullopt, false},
        {"BROWSER names no command", QByteArray(": :\t"), false},
        {"BROWSER names one that is not there", QByteArray("absent %s"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir scratch;
        ASSERT_TRUE(scratch.isValid());
        const QString mount = scratch.filePath(QStringLiteral("mount"));
        const QString userBin = scratch.filePath(QStringLiteral("user bin"));
        ASSERT_TRUE(QDir().mkpath(mount + QStringLiteral("/usr/bin")));
        ASSERT_TRUE(QDir().mkpath(userBin));
        ASSERT_TRUE(writeOpener(mount + QStringLiteral("/usr/bin/xdg-open"),
                                scratch.filePath(QStringLiteral("opened"))));
        QString text, title;
        {
            AppImageEnvironment appImage(mount, userBin);
            // Nothing on the user's PATH but the folder without an opener.
            qputenv("ZEQ_USER_PATH", "set:" + userBin.toUtf8());
            if (c.browser) qputenv("BROWSER", *c.browser);
            answerNextMessageBox(QStringLiteral("OK"), &text, &title);
            controller().requestHelp();
        }
        EXPECT_EQ(title, QStringLiteral("帮助"));
        EXPECT_TRUE(text.contains(QStringLiteral("xdg-open"))) << text.toStdString();
        EXPECT_TRUE(text.contains(QStringLiteral("https://"))) << text.toStdString();
        EXPECT_EQ(text.contains(QStringLiteral("BROWSER")), c.namesBrowser) << text.toStdString();
    }
}

// What a stand-in wrote: its arguments in order and its environment.
struct StandInReport {
    QStringList args;
    QMap<QString, QString> env;
};

StandInReport readStandInReport(const QString& path) {
    StandInReport report;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return report;
    for (const QString& line :
         QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        if (line.startsWith(QStringLiteral("arg="))) {
            report.args << line.mid(4);
        } else {
            report.env.insert(line.section(QLatin1Char('='), 0, 0),
                              line.section(QLatin1Char('='), 1));
        }
    }
    return report;
}

// Without an opener on the user's PATH help starts the first command of the
// user's BROWSER that starts: its words split as a shell would (quotes,
// backslashes, blanks; nothing expanded), one with a quote left open passed
// over, the address where it says %s (%% being a %) or else after them,
// found on the user's PATH only, in the user's environment. An opener,
// where there is one, comes first.
TEST_F(MainWindowActionsTest, HelpWithoutAnOpenerStartsTheUsersBrowser) {
    const QString url = QStringLiteral("https://docs.korvane.com/hardware/Q8-glove");
    const struct {
        const char* name;
        bool opener;         // an xdg-open on the user's PATH
        const char* browser; // BROWSER; {scratch} is the scratch folder
        const char* ran;     // the stand-in that must run
        QStringList args;
    } cases[] = {
        {"a command not there, then one taking the address in a word", false,
         "absent:browser --new-window --url=%s:other", "browser",
         {QStringLiteral("--new-window"), QStringLiteral("--url=") + url}},
        {"empty entries skipped, quoted words kept whole, the address after them", false,
         "::browser --profile \"my profile\"", "browser",
         {QStringLiteral("--profile"), QStringLiteral("my profile"), url}},
        {"a path", false, "\"{scratch}/apps/browser\" %s", "apps browser", {url}},
        {"a path in single quotes, with a blank in it", false, "'{scratch}/My Browser/b' %s",
         "my browser", {url}},
        {"in double quotes a backslash keeps only $ ` \" and itself", false,
         R"(browser "a \"b\" \\ \$ \` \x 'c'")", "browser",
         {QStringLiteral(R"(a "b" \ $ ` \x 'c')"), url}},
        {"outside quotes a backslash keeps the next character, a last one itself", false,
         R"(browser my\ profile \'s \"d\" end\)", "browser",
         {QStringLiteral("my profile"), QStringLiteral("'s"), QStringLiteral("\"d\""),
          QStringLiteral("end\\"), url}},
        {"quoted parts make one word, empty quotes an empty word", false,
         "browser\t --name='a b'\"c d\"  '' \"\" %s", "browser",
         {QStringLiteral("--name=a bc d"), QString(), QString(), url}},
        {"%% is a %, so %%s is no address", false, "browser --title=100%% %%s", "browser",
         {QStringLiteral("--title=100%"), QStringLiteral("%s"), url}},
        {"nothing expanded", false, "browser $HOME ~ * `true` $(true)", "browser",
         {QStringLiteral("$HOME"), QStringLiteral("~"), QStringLiteral("*"), QStringLiteral("`true`"),
          QStringLiteral("$(true)"), url}},
        {"a command with a quote left open passed over", false, "browser 'open:other %s", "other",
         {url}},
        {"the opener first", true, "browser", "xdg-open", {url}},
    };
    // A warning would wait for an answer for good; answered, the case fails.
    QString warned;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir scratch;
        ASSERT_TRUE(scratch.isValid());
        const QString mount = scratch.filePath(QStringLiteral("mount"));
        const QString userBin = scratch.filePath(QStringLiteral("user bin"));
        for (const QString& folder : {mount + QStringLiteral("/usr/bin"), userBin,
                                      scratch.filePath(QStringLiteral("apps")),
                                      scratch.filePath(QStringLiteral("My Browser"))}) {
            ASSERT_TRUE(QDir().mkpath(folder));
        }
        // Each stand-in reports to a file named after it. "absent" is on
        // this program's PATH alone, where the mount's folder comes first.
        const struct {
            QString path;
            QString report;
        } standIns[] = {
            {userBin + QStringLiteral("/browser"), QStringLiteral("browser")},
            {userBin + QStringLiteral("/other"), QStringLiteral("other")},
            {scratch.filePath(QStringLiteral("apps/browser")), QStringLiteral("apps browser")},
            {scratch.filePath(QStringLiteral("My Browser/b")), QStringLiteral("my browser")},
            {mount + QStringLiteral("/usr/bin/absent"), QStringLiteral("mount's absent")},
            {mount + QStringLiteral("/usr/bin/browser"), QStringLiteral("mount's browser")},
            {userBin + QStringLiteral("/xdg-open"), QStringLiteral("xdg-open")},
        };
        for (const auto& standIn : standIns) {
            if (!c.opener && standIn.report == QStringLiteral("xdg-open")) continue;
            ASSERT_TRUE(writeOpener(standIn.path, scratch.filePath(standIn.report)));
        }
        {
            AppImageEnvironment appImage(mount, userBin);
            qputenv("BROWSER", QString::fromUtf8(c.browser)
                                   .replace(QStringLiteral("{scratch}"), scratch.path())
                                   .toUtf8());
            answerNextMessageBox(QStringLiteral("OK"), &warned);
            controller().requestHelp();
        }
        EXPECT_EQ(warned, QString());
        const QString report = scratch.filePath(QString::fromUtf8(c.ran));
        ASSERT_TRUE(pumpUntil([&] { return QFile::exists(report); }))
            << QDir(scratch.path()).entryList(QDir::Files).join(QLatin1Char(' ')).toStdString();
        const StandInReport ran = readStandInReport(report);
        EXPECT_EQ(ran.args, c.args) << ran.args.join(QLatin1Char(' ')).toStdString();
        EXPECT_EQ(ran.env.value(QStringLiteral("PATH")), userBin + QStringLiteral(":/usr/bin:/bin"));
        for (const char* name : {"LD_LIBRARY_PATH", "QT_PLUGIN_PATH", "APPDIR", "ZEQ_USER_PATH"}) {
            EXPECT_FALSE(ran.env.contains(QString::fromLatin1(name))) << name;
        }
        // Only one was started; the others would have been started before
        // it or not at all.
        for (const auto& standIn : standIns) {
            if (standIn.report != QString::fromUtf8(c.ran))
                EXPECT_FALSE(QFile::exists(scratch.filePath(standIn.report)))
                    << standIn.report.toStdString();
        }
    }
}

// A user's PATH that is empty or unset names no folder: nothing is looked
// up on this program's own PATH, whose mount holds an opener and the
// browser BROWSER names, and help says where the page is.
TEST_F(MainWindowActionsTest, HelpWithoutAUserPathStartsNothingOfTheProgramsPath) {
    for (const char* userPath : {"set:", "unset"}) {
        SCOPED_TRACE(userPath);
        QTemporaryDir scratch;
        ASSERT_TRUE(scratch.isValid());
        const QString mount = scratch.filePath(QStringLiteral("mount"));
        const QString userBin = scratch.filePath(QStringLiteral("user bin"));
        ASSERT_TRUE(QDir().mkpath(mount + QStringLiteral("/usr/bin")));
        ASSERT_TRUE(QDir().mkpath(userBin));
        const QString opened = scratch.filePath(QStringLiteral("opened"));
        ASSERT_TRUE(writeOpener(mount + QStringLiteral("/usr/bin/xdg-open"), opened));
        ASSERT_TRUE(writeOpener(mount + QStringLiteral("/usr/bin/browser"), opened));
        QString text;
        {
            AppImageEnvironment appImage(mount, userBin);
            qputenv("ZEQ_USER_PATH", userPath);
            qputenv("BROWSER", "browser");
            answerNextMessageBox(QStringLiteral("OK"), &text);
            controller().requestHelp();
        }
        // Shown only once neither could be started, and says so.
        EXPECT_TRUE(text.contains(QStringLiteral("https://"))) << text.toStdString();
        EXPECT_TRUE(text.contains(QStringLiteral("BROWSER"))) << text.toStdString();
        EXPECT_FALSE(QFile::exists(opened));
    }
}

TEST_F(MainWindowActionsTest, RenderTabsForBodyAndTactile) {
    zeq::AdvancedConfigDialog* dev = developer();
    auto* stack = findByName<QStackedWidget>(window_.get(), QStringLiteral("renderStack"));
    ASSERT_NE(stack, nullptr);

    // Whole-body view entered: its tab is added and selected.
    controller().setBodyViewActive(true);
    EXPECT_EQ(tabKeys(), (QStringList{QStringLiteral("raw"), QStringLiteral("glb"), QStringLiteral("body")}));
    EXPECT_EQ(currentTabKey(), QStringLiteral("body"));
    EXPECT_EQ(tabs()->tabText(2), QStringLiteral("全\n身\n模\n型"));

    // Tactile switched on while body is shown: the tactile tab goes before
    // the body tab and the body tab stays selected.
    emit dev->tactileModuleEnabled(true);
    EXPECT_EQ(tabKeys(), (QStringList{QStringLiteral("raw"), QStringLiteral("glb"), QStringLiteral("tactile"),
                                      QStringLiteral("body")}));
    EXPECT_EQ(currentTabKey(), QStringLiteral("body"));
    EXPECT_EQ(stack->currentIndex(), 0);

    // The tactile page chosen, then the body view left: the tab goes, the
    // tactile page stays.
    tabs()->setCurrentIndex(2);
    EXPECT_EQ(stack->currentIndex(), 1);
    controller().setBodyViewActive(false);
    EXPECT_EQ(tabKeys(), (QStringList{QStringLiteral("raw"), QStringLiteral("glb"), QStringLiteral("tactile")}));
    EXPECT_EQ(currentTabKey(), QStringLiteral("tactile"));
    EXPECT_EQ(stack->currentIndex(), 1);

    // Body entered while the tactile page is current: added, not selected.
    controller().setBodyViewActive(true);
    EXPECT_EQ(tabKeys().last(), QStringLiteral("body"));
    EXPECT_EQ(currentTabKey(), QStringLiteral("tactile"));

    // Tactile off while current: back to the controller's page (the body).
    emit dev->tactileModuleEnabled(false);
    EXPECT_FALSE(tabKeys().contains(QStringLiteral("tactile")));
    EXPECT_EQ(currentTabKey(), QStringLiteral("body"));
    EXPECT_EQ(stack->currentIndex(), 0);
    EXPECT_EQ(controller().state().viewPage, QStringLiteral("body"));

    // Body left while current: the page before it.
    controller().setBodyViewActive(false);
    EXPECT_EQ(tabKeys(), (QStringList{QStringLiteral("raw"), QStringLiteral("glb")}));
    EXPECT_EQ(currentTabKey(), QStringLiteral("glb"));
    EXPECT_EQ(controller().state().viewPage, QStringLiteral("glb"));

    // Tactile on while a fixed tab is chosen: appended, the choice kept.
    tabs()->setCurrentIndex(0);
    emit dev->tactileModuleEnabled(true);
    EXPECT_EQ(tabKeys().last(), QStringLiteral("tactile"));
    EXPECT_EQ(currentTabKey(), QStringLiteral("raw"));
    // Off while not current: only the tab goes.
    emit dev->tactileModuleEnabled(false);
    EXPECT_EQ(currentTabKey(), QStringLiteral("raw"));
    EXPECT_EQ(controller().state().viewPage, QStringLiteral("raw"));
}

TEST_F(MainWindowActionsTest, RecordingNeedsAStorageFolder) {
    zeq::OutputSettings s = controller().outputSettings();
    s.storageDirectory.clear();
    controller().applyOutputSettings(s);
    controller().setTransportBarVisible(true);
    QString text, title;
    answerNextMessageBox(QStringLiteral("OK"), &text, &title);
    emit transportBar()->recordToggled(true);
    EXPECT_EQ(title, QStringLiteral("录制"));
    EXPECT_EQ(text, QStringLiteral("请先在设置中配置存储目录。"));
    EXPECT_FALSE(controller().state().csvRecording);
    for (QAbstractButton* button : transportBar()->findChildren<QAbstractButton*>()) {
        if (button->text() == QStringLiteral("●")) {
            EXPECT_FALSE(button->isChecked());
        }
    }

    // With a folder the controller records, and stops when asked.
    QTemporaryDir storage;
    s.storageDirectory = storage.path();
    controller().applyOutputSettings(s);
    emit transportBar()->recordToggled(true);
    EXPECT_TRUE(pumpUntil([&] { return controller().state().csvRecording; }));
    emit transportBar()->recordToggled(false);
    EXPECT_TRUE(pumpUntil([&] { return !controller().state().csvRecording; }));
}

TEST_F(MainWindowActionsTest, PlaybackPicker) {
    QTemporaryDir storage;
    zeq::OutputSettings s = controller().outputSettings();
    s.storageDirectory = storage.path();
    controller().applyOutputSettings(s);
    const QString session = writeCsvSession(storage.path(), 10);
    QDir(storage.path()).mkpath(QStringLiteral("empty"));

    // Answers the next folder picker with `folder` (cancels it when empty),
    // then runs `then` for what comes after the picker.
    const auto pick = [&](const QString& folder, QString* startDir, std::function<void()> then = {}) {
        answerNextModal([folder, startDir, then](QWidget* modal) {
            auto* dialog = qobject_cast<QFileDialog*>(modal);
            if (dialog == nullptr || folder.isEmpty()) {
                modal->close();
                return;
            }
            if (startDir != nullptr) *startDir = dialog->directory().absolutePath();
            dialog->selectFile(folder);
            if (then) then();
            QMetaObject::invokeMethod(dialog, "accept");
        });
    };

    // Cancelled: nothing happens.
    pick(QString(), nullptr);
    emit transportBar()->playbackSourceRequested();
    EXPECT_FALSE(controller().isPlaybackActive());

    // A folder without a session: the controller's reason in a box.
    QString text, title;
    pick(QDir(storage.filePath(QStringLiteral("empty"))).absolutePath(), nullptr,
         [&] { answerNextMessageBox(QStringLiteral("OK"), &text, &title); });
    emit transportBar()->playbackSourceRequested();
    EXPECT_TRUE(pumpUntil([&] { return !title.isEmpty(); }));
    EXPECT_EQ(title, QStringLiteral("回放"));
    EXPECT_FALSE(text.isEmpty());
    EXPECT_FALSE(controller().isPlaybackActive());

    // A recorded session opens, and the bar shows.
    controller().setTransportBarVisible(false);
    QString startDir;
    pick(session, &startDir);
    emit transportBar()->playbackSourceRequested();
    EXPECT_EQ(QDir::cleanPath(startDir), QDir::cleanPath(QDir(storage.path()).absolutePath()));
    EXPECT_TRUE(controller().isPlaybackActive());
    EXPECT_TRUE(controller().isTransportBarVisible());
    EXPECT_TRUE(transportBar()->isVisible());
    controller().exitPlayback();
}

// A recording whose writer was killed inside a row: the whole rows play,
// and the status line and the log say that the last row was cut. The notice
// goes with the playback, and a whole recording opens without one.
TEST_F(MainWindowActionsTest, PlaybackOfACutRecordingSaysSo) {
    ASSERT_TRUE(controller().initShell(nullptr));
    QTemporaryDir storage;
    const QString cut = writeCsvSession(storage.path(), 10);
    QFile position(QDir(cut).filePath(QStringLiteral("joints_position.csv")));
    ASSERT_TRUE(position.resize(position.size() - 40));
    QStringList log;
    const QMetaObject::Connection logged =
        QObject::connect(&controller(), &zeq::AppController::logMessage, window_.get(),
                         [&log](const QString& line) { log << line; });
    QStatusBar* bar = window_->statusBar();
    const QString shellReady = bar->currentMessage();
    const QString notice = QStringLiteral("回放：录制的最后一行不完整，已略去");

    QString error;
    ASSERT_TRUE(controller().enterPlayback(cut, &error)) << error.toStdString();
    EXPECT_EQ(controller().state().playbackFrameCount, 9);
    EXPECT_EQ(bar->currentMessage().toStdString(), notice.toStdString());
    EXPECT_TRUE(log.contains(
        QStringLiteral("[warn] 回放：%1 的最后一行不完整（录制曾被中断），已略去，回放其前 9 帧")
            .arg(cut)))
        << log.join('\n').toStdString();
    controller().exitPlayback();
    EXPECT_EQ(bar->currentMessage().toStdString(), shellReady.toStdString());

    QTemporaryDir otherStorage;
    const QString whole = writeCsvSession(otherStorage.path(), 10);
    log.clear();
    ASSERT_TRUE(controller().enterPlayback(cut, &error)) << error.toStdString();
    ASSERT_TRUE(controller().enterPlayback(whole, &error)) << error.toStdString();
    EXPECT_EQ(controller().state().playbackFrameCount, 10);
    EXPECT_EQ(bar->currentMessage().toStdString(), shellReady.toStdString());
    EXPECT_EQ(log.filter(QStringLiteral("不完整")).size(), 1) << log.join('\n').toStdString();
    controller().exitPlayback();
    QObject::disconnect(logged);
}

// Counts the paint events a widget gets.
class PaintCounter : public QObject {
public:
    explicit PaintCounter(QWidget* widget) { widget->installEventFilter(this); }
    int count() const { return count_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++count_;
        return QObject::eventFilter(watched, event);
    }

private:
    int count_ = 0;
};

// The session being recorded picked for playback while its writer, held,
// has not closed it: the GUI thread waits, and before it does the status
// line says why (painted then, not after the wait) and the cursor turns
// busy. Afterwards both are back and the session plays.
TEST_F(MainWindowActionsTest, PlaybackOfTheSessionBeingSavedShowsThatItWaits) {
    ASSERT_TRUE(controller().initShell(nullptr));
    const QString waiting = QStringLiteral("等待录制保存完成...");
    QTemporaryDir storage;
    qttestutil::ThreadGate gate;
    zeq::RecordService* recorder = output_->csvRecorder();
    recorder->setPassHook([&gate] { gate.pass(); });
    QString dir;
    QObject::connect(recorder, &zeq::RecordService::recordingStarted, window_.get(),
                     [&dir](const QString& d) { dir = d; });
    zeq::OutputSettings s = controller().outputSettings();
    s.storageDirectory = storage.path();
    controller().applyOutputSettings(s);
    controller().setRecording(true);
    ASSERT_TRUE(pumpUntil([&] { return !dir.isEmpty(); }));
    gate.close();
    zeq::HandFrameSnapshot frame{};
    frame.hand = 1;
    for (int i = 0; i < 5; ++i) output_->feedRecorders(frame);
    ASSERT_TRUE(gate.waitUntilHeld());

    QStatusBar* bar = window_->statusBar();
    PaintCounter paints(bar);
    // Taken when the switch goes off, just before the wait: from there to
    // the wait no event is handled, so only a paint made at once counts.
    int paintsAtSwitchOff = -1;
    struct {
        QString message;
        int paints = -1;
        int cursor = -1;
    } shown;
    std::thread releaser;
    const QMetaObject::Connection switchedOff =
        QObject::connect(&controller(), &zeq::AppController::logMessage, window_.get(), [&](const QString& line) {
            if (line == QStringLiteral("运输栏录制: 关")) paintsAtSwitchOff = paints.count();
        });
    const QMetaObject::Connection waits =
        QObject::connect(&controller(), &zeq::AppController::stateChanged, window_.get(), [&](const zeq::AppState& st) {
            if (st.statusText != waiting || shown.paints >= 0) return;
            shown.message = bar->currentMessage();
            shown.paints = paints.count();
            const QCursor* cursor = QGuiApplication::overrideCursor();
            shown.cursor = cursor != nullptr ? cursor->shape() : -1;
            releaser = std::thread([&gate] {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                gate.open();
            });
        });

    // A refusal would come as a message box: answered, so that the test
    // fails instead of waiting on it.
    QString refusal;
    answerNextModal([&dir, &refusal](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        if (dialog == nullptr) {
            modal->close();
            return;
        }
        dialog->selectFile(dir);
        answerNextMessageBox(QStringLiteral("OK"), &refusal);
        QMetaObject::invokeMethod(dialog, "accept");
    });
    emit transportBar()->playbackSourceRequested();
    EXPECT_EQ(refusal.toStdString(), "");
    gate.open();
    if (releaser.joinable()) releaser.join();
    QObject::disconnect(switchedOff);
    QObject::disconnect(waits);

    EXPECT_EQ(shown.message.toStdString(), waiting.toStdString());
    EXPECT_GE(paintsAtSwitchOff, 0);
    EXPECT_GT(shown.paints, paintsAtSwitchOff);
    EXPECT_EQ(shown.cursor, static_cast<int>(Qt::WaitCursor));
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
    EXPECT_EQ(bar->currentMessage().toStdString(), "壳已就绪");
    EXPECT_TRUE(controller().isPlaybackActive());
    EXPECT_EQ(controller().state().playbackFrameCount, 5);
    controller().exitPlayback();
    ASSERT_TRUE(pumpUntil([&] { return !recorder->isBusy(); }));
    recorder->setPassHook({});
}

// Two simulated gloves; the hand workers run the query and the re-import.
class MainWindowHardwareTest : public MainWindowActionsTest {
protected:
    std::unique_ptr<glovesim::PtyGlove> makeGlove(std::uint8_t hand, std::uint32_t seed, bool firmware,
                                                  std::uint16_t frameLayout = zelora_magsensor::kFrameIdShort6) {
        const glovesim::HandParams params = glovesim::inventHandParams(seed);
        glovesim::SimGloveParams gloveParams = glovesim::simulatedGloveParams(params, hand, seed);
        if (firmware) {
            // Thumb and middle finger were swapped: their serials differ from
            // the stored ones and both carry their own calibration.
            gloveParams.device.mainFaultCode = (1u << 16) | (1u << 18);
        }
        if (frameLayout == zelora_magsensor::kFrameIdShort5) {
            // No forearm module: its node reports no serial, and the frames
            // carry five channels.
            gloveParams.device.nodeSerial[zelora_magsensor::kChannelCount - 1] = {};
        }
        auto glove = std::make_unique<glovesim::PtyGlove>(gloveParams);
        glove->setStreamSource(glovesim::handMotionSource(params, frameLayout));
        if (firmware) {
            glovesim::FirmwareBoardConfig board;
            board.appVersion = 20250101;
            glove->enableFirmware(board);
        }
        EXPECT_TRUE(glove->start());
        return glove;
    }
    bool streamBothHands(const glovesim::PtyGlove& left, const glovesim::PtyGlove& right) {
        return streamGloves({QString::fromStdString(left.portPath()), QString::fromStdString(right.portPath())},
                            {zeq::LeftHand, zeq::RightHand});
    }
    bool waitForText(const QString& text, int timeoutMs) {
        return pumpUntil([&] { return showsText(about(), text); }, timeoutMs);
    }
    // A streaming left glove with the about dialog open; its hand worker.
    zeq::HandWorker* leftHandWithAbout(glovesim::PtyGlove& left) {
        EXPECT_TRUE(streamGloves({QString::fromStdString(left.portPath())}, {zeq::LeftHand}));
        controller().requestAbout();
        return controller().handWorker(zeq::LeftHand);
    }
    // Holds the worker's thread in a job until `release` is set, then runs
    // `then` there; true once the job has begun. Waits without running
    // events, so it also serves inside a modal box's answer.
    static bool occupyWorker(zeq::HandWorker* worker, const std::atomic<bool>& release,
                             std::function<void()> then = {}) {
        auto begun = std::make_shared<std::atomic<bool>>(false);
        const bool posted = zeq::postToWorker(worker, [begun, &release, then = std::move(then)] {
            *begun = true;
            while (!release.load()) QThread::msleep(1);
            if (then) then();
        });
        const QDeadlineTimer deadline(qttestutil::kHangMs);
        while (posted && !begun->load() && !deadline.hasExpired()) QThread::msleep(1);
        return posted && begun->load();
    }    // Answers the next modal box, the re-import prompt, with "导入" once
    // `look` has seen it; any other modal is closed.
    static void importAtNextPrompt(std::function<void(QMessageBox& box)> look) {
        answerNextModal(
            [look = std::move(look)](QWidget* modal) {
                auto* box = qobject_cast<QMessageBox*>(modal);
                if (box == nullptr) {
                    modal->close();
                    return;
                }
                look(*box);
                for (QAbstractButton* button : box->buttons()) {
                    if (button->text() == QStringLiteral("导入")) button->click();
                }
            },
            40000);
    }
};

// Before "获取信息" a glove that streams is not "not running": its panel asks
// for the query, and only a hand that does not run says so. A panel that was
// asked keeps its answer when the dialog is opened again, until its glove
// stops.
TEST_F(MainWindowHardwareTest, PanelsTellARunningGloveFromAStoppedOneBeforeTheQuery) {
    const QString ask = QStringLiteral("点击“获取信息”开始查询。");
    const QString openFirst =
        QStringLiteral("请先点击“开始”打开串口。硬件信息查询会复用已打开串口，不会重新开串口。");
    const QString answered = QStringLiteral("查询完成：已连接 6/6 个节点");
    const QString stopped[2] = {QStringLiteral("左手未运行"), QStringLiteral("右手未运行")};
    const auto handStatus = [&](int hand) {
        auto* panel = findByName<QGroupBox>(about(), QStringLiteral("hardwarePanel%1").arg(hand));
        auto* label = panel != nullptr ? findByName<QLabel>(panel, QStringLiteral("handStatus")) : nullptr;
        return label != nullptr ? label->text() : QStringLiteral("(no status box)");
    };
    const auto pageStatus = [&] {
        return findByName<QLabel>(about(), QStringLiteral("aboutHardwareStatus"))->text();
    };
    const auto stopAll = [&] {
        controller().stopSession();
        return pumpUntil([&] {
            return !controller().isHandActive(zeq::LeftHand) && !controller().isHandActive(zeq::RightHand);
        });
    };
    struct Case {
        const char* name;
        std::vector<std::uint8_t> gloves;  // hand byte of each glove, port order
    };
    const Case cases[] = {
        {"no glove", {}},
        {"left only", {0}},
        {"right only", {1}},
        {"both", {0, 1}},
    };
    std::uint32_t seed = 81;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<glovesim::PtyGlove>> gloves;
        QStringList ports;
        QList<zeq::HandId> hands;
        bool runs[2] = {false, false};
        for (const std::uint8_t hand : c.gloves) {
            gloves.push_back(makeGlove(hand, seed++, false));
            ports << QString::fromStdString(gloves.back()->portPath());
            hands << (hand == 0 ? zeq::LeftHand : zeq::RightHand);
            runs[hand] = true;
        }
        if (!ports.isEmpty()) ASSERT_TRUE(streamGloves(ports, hands));
        controller().requestAbout();
        for (int hand = 0; hand < 2; ++hand) {
            SCOPED_TRACE(hand);
            EXPECT_EQ(handStatus(hand).toStdString(), (runs[hand] ? ask : stopped[hand]).toStdString());
        }
        EXPECT_EQ(pageStatus().toStdString(), (ports.isEmpty() ? openFirst : ask).toStdString());
        if (ports.isEmpty()) continue;

        // Asked: the answer stays when the dialog is opened again.
        emit about()->hardwareRefreshRequested();
        ASSERT_TRUE(waitForText(QStringLiteral("硬件信息已更新。"), 30000))
            << labelTexts(about()).join(QLatin1Char('|')).toStdString();
        about()->hide();
        controller().requestAbout();
        for (int hand = 0; hand < 2; ++hand) {
            SCOPED_TRACE(hand);
            EXPECT_EQ(handStatus(hand).toStdString(),
                      (runs[hand] ? answered : stopped[hand]).toStdString());
        }
        EXPECT_EQ(pageStatus().toStdString(), "硬件信息已更新。");
        about()->hide();
        ASSERT_TRUE(stopAll());
    }
    // A later session's gloves have not been asked, whatever the earlier ones
    // answered.
    auto left = makeGlove(0, seed++, false);
    ASSERT_TRUE(streamGloves({QString::fromStdString(left->portPath())}, {zeq::LeftHand}));
    controller().requestAbout();
    EXPECT_EQ(handStatus(0).toStdString(), ask.toStdString());
    EXPECT_EQ(handStatus(1).toStdString(), stopped[1].toStdString());
    EXPECT_EQ(pageStatus().toStdString(), ask.toStdString());
}

TEST_F(MainWindowHardwareTest, QueryRoundWithASilentHandThenReimport) {
    auto left = makeGlove(0, 41, true);
    auto right = makeGlove(1, 42, false);
    ASSERT_TRUE(streamBothHands(*left, *right));
    // From now on the right glove does not answer its three tries.
    right->injectFault(zeq::fw::kCmdDeviceInfo, glovesim::Fault::Silence, 3);

    controller().requestAbout();
    zeq::AboutDialog* dialog = about();
    const QString timedOut = QStringLiteral("设备无响应：版本查询超时");
    QString prompt, promptTitle;
    bool summaryAtPrompt = false;
    bool handAtPrompt = false;
    importAtNextPrompt([&](QMessageBox& box) {
        prompt = box.text();
        promptTitle = box.windowTitle();
        summaryAtPrompt = showsText(dialog, QStringLiteral("部分手查询失败：%1").arg(timedOut));
        handAtPrompt = showsText(dialog, timedOut);
    });
    emit dialog->hardwareRefreshRequested();
    EXPECT_TRUE(showsText(dialog, QStringLiteral("正在查询设备信息，请稍候...")));
    ASSERT_TRUE(pumpUntil([&] { return !prompt.isEmpty(); }, 40000)) << labelTexts(dialog).join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(promptTitle, QStringLiteral("标定参数未导入"));
    EXPECT_EQ(prompt, QStringLiteral("检测到以下模块标定参数未导入：左手 大拇指、中指。是否立即导入到4A0本地Flash？"));
    EXPECT_TRUE(summaryAtPrompt);
    EXPECT_TRUE(handAtPrompt);

    // The left hand's job reports on the board's answer, and its line ends
    // the round; the right hand was not asked.
    ASSERT_TRUE(pumpUntil([&] { return !labelTexts(dialog).filter(QStringLiteral("左手：")).isEmpty(); }, 60000))
        << labelTexts(dialog).join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(right->requestCount(zeq::fw::kCmdNodeCalibReimport), 0u);

    // Both hands answer the next round; the prompt lists the left hand again
    // (the board still reports the swapped nodes), and with both hands
    // stopped meanwhile no job can run.
    QString secondPrompt;
    importAtNextPrompt([&](QMessageBox& box) {
        secondPrompt = box.text();
        controller().stopSession();
    });
    emit dialog->hardwareRefreshRequested();
    ASSERT_TRUE(pumpUntil([&] { return !secondPrompt.isEmpty(); }, 40000))
        << labelTexts(dialog).join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(waitForText(QStringLiteral("对应手未开流，无法导入标定参数，请先点击“开始”。"), qttestutil::kHangMs))
        << labelTexts(dialog).join(QLatin1Char('|')).toStdString();
}

// A re-import stuck behind a busy hand thread ends its round at the time-out
// (a minute) as a busy port; its late answer changes nothing.
TEST_F(MainWindowHardwareTest, ReimportStuckBehindABusyThreadEndsAtItsTimeOut) {
    auto left = makeGlove(0, 71, true);
    zeq::HandWorker* worker = leftHandWithAbout(*left);
    ASSERT_NE(worker, nullptr);
    zeq::AboutDialog* dialog = about();

    std::atomic<bool> release{false};
    bool asked = false;
    bool occupied = false;
    importAtNextPrompt([&](QMessageBox&) {
        asked = true;
        // The hand thread is taken before the re-import job is queued.
        occupied = occupyWorker(worker, release);
    });
    emit dialog->hardwareRefreshRequested();
    ASSERT_TRUE(pumpUntil([&] { return asked; }, 40000)) << labelTexts(dialog).join(QLatin1Char('|')).toStdString();
    ASSERT_TRUE(occupied);
    EXPECT_TRUE(showsText(dialog, QStringLiteral("正在导入未同步的460标定参数...")));

    const QString busy = QStringLiteral("左手：串口被占用或已断开");
    EXPECT_TRUE(waitForText(busy, 75000)) << labelTexts(dialog).join(QLatin1Char('|')).toStdString();
    // A marker queued behind the late job runs once that job has ended and
    // sent its answer on.
    std::atomic<bool> lateJobDone{false};
    ASSERT_TRUE(zeq::postToWorker(worker, [&] { lateJobDone = true; }));
    release = true;
    ASSERT_TRUE(pumpUntil([&] { return lateJobDone.load(); }, 60000));
    EXPECT_GT(left->requestCount(zeq::fw::kCmdNodeCalibReimport), 0u);
    pumpFor(200);
    EXPECT_TRUE(showsText(dialog, busy)) << labelTexts(dialog).join(QLatin1Char('|')).toStdString();
}

// Two five-channel gloves (no forearm module): their frames carry hand IK
// but no forearm, so the forearm-relative mode sends nothing and says for which
// hands.
TEST_F(MainWindowHardwareTest, ForearmModeNamesBothHandsWithoutForearm) {
    auto left = makeGlove(0, 61, false, zelora_magsensor::kFrameIdShort5);
    auto right = makeGlove(1, 62, false, zelora_magsensor::kFrameIdShort5);
    ASSERT_TRUE(streamBothHands(*left, *right));
    ASSERT_TRUE(pumpUntil(
        [&] { return controller().isForearmMissing(zeq::LeftHand) && controller().isForearmMissing(zeq::RightHand); },
        10000));

    QUdpSocket receiver;
    ASSERT_TRUE(receiver.bind(QHostAddress(QHostAddress::LocalHost), 0));
    controller().requestSettings();
    zeq::SettingsDialog* dialog = settings();
    findByName<QLineEdit>(dialog, QStringLiteral("udpPortEdit"))->setText(QString::number(receiver.localPort()));
    findByName<QAbstractButton>(dialog, QStringLiteral("udpSendButton"))->click();
    zeq::OutputSettings forearm = controller().outputSettings();
    ASSERT_TRUE(forearm.udpEnabled);
    forearm.udpMode = zeq::UdpQtvxV4ForearmJoints;
    controller().applyOutputSettings(forearm);
    // The first tick takes the counters as they stand; the second sees a
    // streaming second in which nothing could be sent.
    tick();
    // Frames of both hands in between, however long a loaded machine takes.
    const auto published = [&](int hand) { return controller().frameBuffers()[hand].sequence.load(); };
    const std::uint64_t leftBefore = published(0), rightBefore = published(1);
    ASSERT_TRUE(pumpUntil([&] { return published(0) >= leftBefore + 5 && published(1) >= rightBefore + 5; }));
    tick();
    expectSendStatus(QStringLiteral("已启用，左右手缺少小臂数据，无法发送"), 3);
}

TEST_F(MainWindowHardwareTest, JobsThatNeverRunOrHangEndTheRound) {
    auto left = makeGlove(0, 51, false);
    zeq::HandWorker* worker = leftHandWithAbout(*left);
    ASSERT_NE(worker, nullptr);
    zeq::AboutDialog* dialog = about();

    // The query job is dropped from the worker's queue unrun, as when the
    // worker goes with the job still queued.
    std::atomic<bool> posted{false};
    ASSERT_TRUE(occupyWorker(worker, posted,
                             [worker] { QCoreApplication::removePostedEvents(worker, QEvent::MetaCall); }));
    emit dialog->hardwareRefreshRequested();
    EXPECT_TRUE(showsText(dialog, QStringLiteral("查询中...")));
    posted = true;
    EXPECT_TRUE(waitForText(QStringLiteral("查询失败"), 5000)) << labelTexts(dialog).join(QLatin1Char('|')).toStdString();
    EXPECT_FALSE(showsText(dialog, QStringLiteral("查询中...")));

    // A job stuck behind a busy thread: the round ends after its time-out,
    // and the late answer is ignored.
    std::atomic<bool> release{false};
    ASSERT_TRUE(occupyWorker(worker, release));
    emit dialog->hardwareRefreshRequested();
    ASSERT_TRUE(showsText(dialog, QStringLiteral("查询中...")));
    // The dialog's own refresh is refused while the round is out.
    emit dialog->hardwareRefreshRequested();
    EXPECT_TRUE(showsText(dialog, QStringLiteral("正在查询设备信息，请稍候...")));
    EXPECT_TRUE(waitForText(QStringLiteral("查询失败"), 25000)) << labelTexts(dialog).join(QLatin1Char('|')).toStdString();
    const std::size_t queriesBefore = left->requestCount(zeq::fw::kCmdDeviceInfo);
    release = true;
    ASSERT_TRUE(pumpUntil([&] { return left->requestCount(zeq::fw::kCmdDeviceInfo) > queriesBefore; }));
    pumpFor(1500);
    EXPECT_TRUE(showsText(dialog, QStringLiteral("查询失败")));
    EXPECT_FALSE(showsText(dialog, QStringLiteral("硬件信息已更新。")));

    // The next round runs normally.
    emit dialog->hardwareRefreshRequested();
    EXPECT_TRUE(waitForText(QStringLiteral("硬件信息已更新。"), 20000)) << labelTexts(dialog).join(QLatin1Char('|')).toStdString();
}

}  // namespace
}  // namespace uitest

#include "main_window_actions_test.moc"
