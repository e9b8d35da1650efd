/*
 * Operates the tactile module through its widgets in a shown window: a test types a path, presses
 * a button, and reads back the labels, the canvas data and painted pixels. The data comes from
 * simulated gloves or from the demo mode and reaches the canvas and labels on the ticks of the
 * module's timer, so checks on incoming data wait, while the direct effects of a click are checked
 * at once. The timer is expected to run while a port or the demo is on and to stop when neither
 * is. One test goes through the module's internals to place a tick at a chosen moment.
 */
#include "tactile_canvas.h"
#include "tactile_module_impl.h"
#include "tactile_test_support.h"

#include <tactile/serial_session.h>
#include <tactile/tactile_module.h>
#include <tactilesim/pty_tactile_glove.h>
#include <zeq/qextserialport.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolTip>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>

namespace tactile_module_test {
namespace {

using tactile::CanvasGeometry;
using tactile::pointLayout;
using tactile::TactileCanvas;
using tactiletest::pumpFor;
using tactiletest::waitFor;

constexpr int kLeft = 0;
constexpr int kRight = 1;
// The widgets are looked up by these object names, indexed by hand, so renaming one in the module
// breaks the lookups here.
const char* const kPortNames[2] = {"tactileLeftPort", "tactileRightPort"};
const char* const kConnectNames[2] = {"tactileLeftConnect", "tactileRightConnect"};
const char* const kStatusNames[2] = {"tactileLeftStatus", "tactileRightStatus"};

// The expected contact colour, worked out apart from the module: the hue runs from 0.51 down to 0,
// red, at 255. A value of 90 gives 0.51 * 165 / 255 = 0.33.
QColor hsvRule(int v) {
    return QColor::fromHsvF(0.51f * (1.0f - v / 255.0f), 0.86f, 0.98f);
}

// Takes the worst of the three channels, so one tolerance bounds each of them.
int colourDistance(QColor a, QColor b) {
    return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()),
                     std::abs(a.blue() - b.blue())});
}

// The main window's use of the module: a page and a panel side by side in
// one shown window.
class TactileModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        tactiletest::app();
        window = std::make_unique<QWidget>();
        auto* row = new QHBoxLayout(window.get());
        module = new tactile::TactileModule(window.get());
        page = module->createDisplayPage(window.get());
        panel = module->createConnectionPanel(window.get());
        row->addWidget(page, 1);
        row->addWidget(panel);
        window->resize(1600, 900);
        window->show();
        // Attached after the page and panel are built, so the counts in the tests cover only what
        // the test itself sets off.
        viewRequests = std::make_unique<QSignalSpy>(module, &tactile::TactileModule::viewRequested);
    }
    void TearDown() override {
        // The gloves are declared last and would by themselves be destroyed first. Resetting the
        // window here reverses that, so its widgets are gone before the simulated lines are.
        window.reset();
        for (auto& g : gloves) g.reset();
    }

    // Creates and starts a glove on first use. The parameters count only then: a later call with
    // the same index returns the running glove and ignores them.
    tactilesim::PtyTactileGlove& glove(int i, tactilesim::Params params = {}) {
        if (!gloves[static_cast<std::size_t>(i)]) {
            gloves[static_cast<std::size_t>(i)] = std::make_unique<tactilesim::PtyTactileGlove>(params);
            EXPECT_TRUE(gloves[static_cast<std::size_t>(i)]->start());
        }
        return *gloves[static_cast<std::size_t>(i)];
    }
    static QString pathOf(const tactilesim::PtyTactileGlove& g) { return QString::fromStdString(g.portPath()); }

    // A null parent means the fixture's own panel. Tests with a second panel or page pass that one
    // instead, here and in the lookups below.
    QComboBox* combo(int hand, QWidget* in = nullptr) const {
        return (in ? in : panel)->findChild<QComboBox*>(kPortNames[hand]);
    }
    QPushButton* button(int hand, QWidget* in = nullptr) const {
        return (in ? in : panel)->findChild<QPushButton*>(kConnectNames[hand]);
    }
    QLabel* status(int hand, QWidget* in = nullptr) const {
        return (in ? in : panel)->findChild<QLabel*>(kStatusNames[hand]);
    }
    TactileCanvas* canvas(QWidget* in = nullptr) const {
        // The lookup is by name and yields a plain QWidget, and the cast is unchecked, so this
        // name must stay on a TactileCanvas.
        return static_cast<TactileCanvas*>((in ? in : page)->findChild<QWidget*>("tactileCanvas"));
    }
    // Found by type alone, so the tests rely on the module owning a single QTimer.
    QTimer* timer() const { return module->findChild<QTimer*>(); }

    void open(int hand, const QString& port, QWidget* in = nullptr) {
        combo(hand, in)->setCurrentText(port);
        // The same button closes an open port, so this opens one only while the hand is closed.
        button(hand, in)->click();
    }
    // Only the beginning is compared, because the live texts end in figures that change with each
    // tick.
    bool statusStartsWith(int hand, const QString& prefix) {
        return waitFor([&] { return status(hand)->text().startsWith(prefix); });
    }
    QImage paint(TactileCanvas* c) const { return c->grab().toImage(); }
    QColor pixel(const QImage& image, QPointF at) const {
        return image.pixelColor(static_cast<int>(at.x()), static_cast<int>(at.y()));
    }
    void saveScreenshot(const QString& name) {
        // grab().save() does not create folders, so the target is made first. mkpath also succeeds
        // when it already exists.
        QDir().mkpath(QStringLiteral(ZELORA_SCREENSHOT_DIR));
        EXPECT_TRUE(window->grab().save(QStringLiteral(ZELORA_SCREENSHOT_DIR "/") + name, "PNG"));
    }

    std::unique_ptr<QWidget> window;
    tactile::TactileModule* module = nullptr;
    QWidget* page = nullptr;
    QWidget* panel = nullptr;
    std::unique_ptr<QSignalSpy> viewRequests;
    std::array<std::unique_ptr<tactilesim::PtyTactileGlove>, 2> gloves;
};

TEST_F(TactileModuleTest, StartsIdle) {
    // With no port open and no demo there is nothing to poll.
    EXPECT_FALSE(timer()->isActive());
    for (int hand : {kLeft, kRight}) {
        EXPECT_EQ(status(hand)->text(), QStringLiteral("未连接 · 0 帧"));
        EXPECT_EQ(status(hand)->toolTip(), QStringLiteral("接收 0 字节；帧尾错误 0；重同步丢弃 0 字节"));
        EXPECT_EQ(button(hand)->text(), QStringLiteral("打开"));
        EXPECT_TRUE(combo(hand)->isEditable());
        EXPECT_FALSE(canvas()->displays[static_cast<std::size_t>(hand)].live);
        EXPECT_EQ(canvas()->displays[static_cast<std::size_t>(hand)].detail, QStringLiteral("在扩展中连接触觉串口"));
    }
    EXPECT_EQ(page->objectName(), QStringLiteral("tactilePage"));
    EXPECT_EQ(panel->objectName(), QStringLiteral("tactileConnections"));
    EXPECT_EQ(canvas()->threshold, 5);
}

TEST_F(TactileModuleTest, BlankPortTextAsksForAPort) {
    for (const QString& text : {QString(), QStringLiteral("  ")}) {
        for (int hand : {kLeft, kRight}) {
            // Blanks count as no text at all: the click is answered at once, with no timer started
            // and no request to show the page.
            open(hand, text);
            EXPECT_EQ(status(hand)->text(), QStringLiteral("请选择串口"));
            EXPECT_FALSE(timer()->isActive());
            EXPECT_EQ(viewRequests->count(), 0);
        }
    }
}

TEST_F(TactileModuleTest, OpenPortShowsLiveFramesAndClosesToIdle) {
    tactilesim::PtyTactileGlove& g = glove(0);
    // The spaces around the path must be trimmed before opening. The detail text checked below
    // shows the path without them.
    open(kLeft, QStringLiteral("  ") + pathOf(g) + QStringLiteral(" "));
    EXPECT_EQ(viewRequests->count(), 1);
    EXPECT_TRUE(timer()->isActive());
    EXPECT_EQ(button(kLeft)->text(), QStringLiteral("关闭"));
    // The port cannot be edited while it is open. Closing enables the box again.
    EXPECT_FALSE(combo(kLeft)->isEnabled());
    ASSERT_TRUE(statusStartsWith(kLeft, QStringLiteral("实时数据 · ")));
    ASSERT_TRUE(waitFor([&] { return canvas()->displays[0].values == g.values(); }));
    // A reference into the canvas, so it shows the state of the latest tick and not a copy from
    // this moment.
    const tactile::HandDisplay& left = canvas()->displays[0];
    EXPECT_TRUE(left.live);
    EXPECT_EQ(left.detail, pathOf(g) + QStringLiteral(" · 1500000 / 8N1"));
    EXPECT_GT(left.frames, 0u);
    EXPECT_TRUE(status(kLeft)->toolTip().contains(QStringLiteral("帧尾错误 0")));
    EXPECT_FALSE(canvas()->displays[1].live);
    // The rate follows once a second has passed.
    EXPECT_TRUE(waitFor([&] { return canvas()->displays[0].fps > 0; }));

    // Each pressed point in its value's colour, in both views.
    auto* viewMode = page->findChild<QComboBox*>("tactileViewMode");
    // The zoned view comes first so that the loop ends in the hand view, which the tooltip
    // position below is computed for.
    for (int index : {1, 0}) {
        viewMode->setCurrentIndex(index);
        const bool zoned = index == 1;
        ASSERT_EQ(canvas()->zoned, zoned);
        const QImage image = paint(canvas());
        const CanvasGeometry geometry(canvas()->width(), canvas()->height());
        for (const tactilesim::PressedPoint& p : tactilesim::defaultPressedPoints()) {
            const QPointF at = geometry.centre(0, pointLayout()[static_cast<std::size_t>(p.index)], zoned);
            // The small antialiased discs of the hand view blend with their surroundings, so they
            // get a wider tolerance than the zoned view.
            EXPECT_LE(colourDistance(pixel(image, at), hsvRule(p.value)), zoned ? 1 : 8)
                << "point " << p.index << (zoned ? " zoned" : " hand");
        }
        saveScreenshot(zoned ? QStringLiteral("tactile_zoned_view.png") : QStringLiteral("tactile_hand_view.png"));
    }

    // The palm's last point names itself and the glove's value.
    const CanvasGeometry geometry(canvas()->width(), canvas()->height());
    const QPoint palmEnd = geometry.centre(0, pointLayout()[1124], false).toPoint();
    // Sent directly to the canvas, so the test depends on neither the real mouse pointer nor the
    // hover delay.
    QHelpEvent help(QEvent::ToolTip, palmEnd, canvas()->mapToGlobal(palmEnd));
    QCoreApplication::sendEvent(canvas(), &help);
    EXPECT_TRUE(waitFor([] { return QToolTip::isVisible(); }));
    EXPECT_EQ(QToolTip::text(), QStringLiteral("左手 · 掌心\n行 30 / 列 20 · 点 1125\n原始值：250"));

    // Closed, the hand has no rate: the one shown above goes too.
    button(kLeft)->click();
    EXPECT_EQ(status(kLeft)->text(), QStringLiteral("未连接 · 0 帧"));
    EXPECT_EQ(button(kLeft)->text(), QStringLiteral("打开"));
    EXPECT_TRUE(combo(kLeft)->isEnabled());
    EXPECT_FALSE(canvas()->displays[0].live);
    EXPECT_EQ(canvas()->displays[0].frames, 0u);
    EXPECT_EQ(canvas()->displays[0].fps, 0);
    EXPECT_EQ(canvas()->displays[0].values, tactile::Frame{});
    // The left hand was the only one open, so closing it also ends the polling.
    EXPECT_FALSE(timer()->isActive());
}

TEST_F(TactileModuleTest, RightPanelMirrorsTheLeft) {
    tactilesim::PtyTactileGlove& a = glove(0);
    tactilesim::PtyTactileGlove& b = glove(1);
    open(kLeft, pathOf(a));
    open(kRight, pathOf(b));
    ASSERT_TRUE(statusStartsWith(kLeft, QStringLiteral("实时数据")));
    ASSERT_TRUE(statusStartsWith(kRight, QStringLiteral("实时数据")));
    // Live status alone does not say that the right hand's pressed values have reached its
    // display, so the full frame is awaited before painting.
    ASSERT_TRUE(waitFor([&] { return canvas()->displays[1].values == b.values(); }));
    const QImage image = paint(canvas());
    const CanvasGeometry geometry(canvas()->width(), canvas()->height());
    for (const tactilesim::PressedPoint& p : tactilesim::defaultPressedPoints()) {
        const tactile::TactilePoint& point = pointLayout()[static_cast<std::size_t>(p.index)];
        const QPointF l = geometry.centre(kLeft, point, false);
        const QPointF r = geometry.centre(kRight, point, false);
        // Both sides measure from their own panel's centre line: a point 40 right of it on the
        // left hand must lie 40 left of it on the right hand.
        EXPECT_NEAR(l.x() - geometry.panel(kLeft).center().x(), geometry.panel(kRight).center().x() - r.x(), 1e-9);
        // Mirroring must move the colour with the point: the right hand's pixel is looked up at
        // the mirrored place.
        EXPECT_LE(colourDistance(pixel(image, r), hsvRule(p.value)), 8) << "point " << p.index;
    }
}

TEST_F(TactileModuleTest, SilenceAfterFramesIsAnInterruption) {
    tactilesim::PtyTactileGlove& g = glove(0);
    open(kLeft, pathOf(g));
    ASSERT_TRUE(statusStartsWith(kLeft, QStringLiteral("实时数据")));
    g.setSending(false);
    // The port is still open here. It is the lack of new frames after earlier ones that changes
    // the status.
    ASSERT_TRUE(statusStartsWith(kLeft, QStringLiteral("数据中断 · ")));
    EXPECT_FALSE(canvas()->displays[0].live);
    // The last received pressures must not stay on screen as if they were current.
    EXPECT_EQ(canvas()->displays[0].values, tactile::Frame{});
    // Polling goes on during an interruption, which is how the returning frames below are noticed
    // without another click.
    EXPECT_TRUE(timer()->isActive());
    g.setSending(true);
    EXPECT_TRUE(statusStartsWith(kLeft, QStringLiteral("实时数据")));
}

TEST_F(TactileModuleTest, AnOpenPortThatNeverSendsWaits) {
    tactilesim::Params silent;
    // Set before the glove starts, so that not a single frame is sent. The status must then say
    // waiting, not interrupted as it does after earlier frames.
    silent.sending = false;
    open(kLeft, pathOf(glove(0, silent)));
    EXPECT_TRUE(statusStartsWith(kLeft, QStringLiteral("已连接 · 等待数据 · 0 帧")));
    EXPECT_FALSE(canvas()->displays[0].live);
}

TEST_F(TactileModuleTest, HangUpIsShownAsALostConnection) {
    tactilesim::PtyTactileGlove& g = glove(0);
    open(kLeft, pathOf(g));
    ASSERT_TRUE(statusStartsWith(kLeft, QStringLiteral("实时数据")));
    // A rate is shown first, so that a lost hand keeping it would be seen.
    ASSERT_TRUE(waitFor([&] { return canvas()->displays[0].fps > 0; }));
    // The test, not the timer, runs the tick that first sees the hang-up,
    // and makes it the one that closes a rate window holding frames of the
    // lost connection.
    auto& m = tactile::TactileModuleAccess::impl(*module);
    m.timer->stop();
    // Frames beyond the last rate count are needed, or the coming window would give a rate of zero
    // anyway and the check below would prove nothing.
    ASSERT_TRUE(waitFor([&] { return m.sessions[0].snapshot().frames > m.prevFrames[0]; }));
    g.hangUp();
    ASSERT_TRUE(waitFor([&] { return m.sessions[0].snapshot().state == tactile::SerialSession::Error; }));
    // Started again before the tick, so that finding it inactive afterwards shows that tick()
    // stopped it.
    m.timer->start();
    // Moves the start of the rate window back by 2000 ms. The rate is due after one second, so the
    // next tick closes the window without the test having to wait.
    m.lastFpsMs = m.clock.elapsed() - 2000;
    m.tick();
    // The line's end shows as a hang-up or as a failed read, whichever the
    // reader meets first.
    const QString lost = status(kLeft)->text();
    EXPECT_TRUE(lost == QStringLiteral("串口连接已丢失") || lost == QStringLiteral("串口读取失败"))
        << lost.toStdString();
    EXPECT_EQ(canvas()->displays[0].status, QStringLiteral("连接异常"));
    EXPECT_EQ(canvas()->displays[0].values, tactile::Frame{});
    // The window held unseen frames, yet the lost connection must win over the rate they would
    // give.
    EXPECT_EQ(canvas()->displays[0].fps, 0);
    EXPECT_EQ(button(kLeft)->text(), QStringLiteral("打开"));
    EXPECT_FALSE(timer()->isActive());
    // The error stays until the button is pressed again.
    pumpFor(100);
    EXPECT_EQ(status(kLeft)->text(), lost);
}

TEST_F(TactileModuleTest, APortInUseByTheOtherHandIsRefusedUnderAnySpelling) {
    tactilesim::PtyTactileGlove& g = glove(0);
    open(kLeft, pathOf(g));
    ASSERT_TRUE(statusStartsWith(kLeft, QStringLiteral("实时数据")));
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString link = dir.filePath(QStringLiteral("usb-Tactora_V2-if00"));
    ASSERT_TRUE(QFile::link(pathOf(g), link));
    // The same device under three names: the exact path, one that matches only if case is ignored,
    // and a link that matches only once it is resolved.
    for (const QString& spelling : {pathOf(g), pathOf(g).toUpper(), link}) {
        open(kRight, spelling);
        EXPECT_EQ(status(kRight)->text(), QStringLiteral("该串口已分配给另一只手")) << spelling.toStdString();
        EXPECT_EQ(button(kRight)->text(), QStringLiteral("打开"));
    }
    // The one request is the left hand's. A refused port must not bring up the page.
    EXPECT_EQ(viewRequests->count(), 1);

    // Once the left hand lets go, the same device is the right hand's.
    button(kLeft)->click();
    // The link was refused a moment ago, so this shows that the assignment ends with the close and
    // is not remembered.
    open(kRight, link);
    EXPECT_TRUE(statusStartsWith(kRight, QStringLiteral("实时数据")));
}

struct BadPortCase {
    const char* name;
    // Builds the path inside the test's temporary folder, which must outlive the attempt to open
    // it.
    std::function<QString(const QTemporaryDir&)> make;
    // Called while the test runs, so the system's message is fetched then and not at registration.
    std::function<QString()> text;
};

// The fixture already derives from ::testing::Test, so only the parameter interface is added.
// TestWithParam would bring in a second Test base.
class TactileBadPorts : public TactileModuleTest, public ::testing::WithParamInterface<BadPortCase> {};

TEST_P(TactileBadPorts, EndInTheErrorState) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    open(kLeft, GetParam().make(dir));
    ASSERT_TRUE(statusStartsWith(kLeft, GetParam().text()));
    // After the prefix wait the whole text is compared, as an error carries no frame count behind
    // it.
    EXPECT_EQ(status(kLeft)->text(), GetParam().text());
    EXPECT_EQ(canvas()->displays[0].status, QStringLiteral("连接异常"));
    EXPECT_FALSE(canvas()->displays[0].live);
    EXPECT_TRUE(waitFor([&] { return !timer()->isActive(); }));
}

// A missing file and a folder give the system's reason. The regular file and the FIFO carry serial
// port names but accept no terminal settings, so they end with the text about the line setup.
INSTANTIATE_TEST_SUITE_P(
    Tactile, TactileBadPorts,
    ::testing::Values(
        BadPortCase{"Missing", [](const QTemporaryDir& d) { return d.filePath("ttyUSB3"); },
                    [] { return QString::fromLocal8Bit(std::strerror(ENOENT)); }},
        BadPortCase{"Folder", [](const QTemporaryDir& d) { return d.path(); },
                    [] { return QString::fromLocal8Bit(std::strerror(EISDIR)); }},
        BadPortCase{"RegularFile",
                    [](const QTemporaryDir& d) {
                        // Opening for writing creates the file, which is closed again when f goes
                        // out of scope.
                        QFile f(d.filePath("ttyACM0"));
                        f.open(QIODevice::WriteOnly);
                        return f.fileName();
                    },
                    [] { return QStringLiteral("无法设置串口为 1500000 / 8N1"); }},
        BadPortCase{"Fifo",
                    [](const QTemporaryDir& d) {
                        const QString p = d.filePath("ttyUSB0");
                        ::mkfifo(p.toLocal8Bit().constData(), 0600);
                        return p;
                    },
                    [] { return QStringLiteral("无法设置串口为 1500000 / 8N1"); }}),
    [](const ::testing::TestParamInfo<BadPortCase>& info) { return std::string(info.param.name); });

TEST_F(TactileModuleTest, AGlovesPortIsBusyAndTheGloveKeepsReading) {
    tactilesim::PtyTactileGlove& g = glove(0);
    // A glove worker's port, opened by the glove's own port layer.
    QextSerialPort glovePort(pathOf(g), QextSerialPort::EventDriven);
    // Different from the 1500000 that the tactile session sets, so a speed changed by the refused
    // attempt would be visible.
    glovePort.setBaudRate(static_cast<BaudRateType>(921600));
    ASSERT_TRUE(glovePort.open(QIODevice::ReadWrite)) << glovePort.errorString().toStdString();
    open(kLeft, pathOf(g));
    ASSERT_TRUE(statusStartsWith(kLeft, QStringLiteral("串口已被占用")));
    EXPECT_EQ(canvas()->displays[0].status, QStringLiteral("连接异常"));
    EXPECT_EQ(glovePort.baudRate(), static_cast<BaudRateType>(921600));
    const int fd = ::open(g.portPath().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    termios line{};
    ::tcgetattr(fd, &line);
    ::close(fd);
    // Read from the terminal itself and not from glovePort, which would not notice a change made
    // through another descriptor.
    EXPECT_EQ(cfgetospeed(&line), static_cast<speed_t>(B921600));
    // Empties the buffer so that the bytes counted next arrived after the refused attempt, which
    // shows that the glove's port still receives.
    glovePort.readAll();
    EXPECT_TRUE(waitFor([&] { return glovePort.bytesAvailable() >= 1129; }));
}

TEST_F(TactileModuleTest, DemoModeRunsBothHandsThroughTheDecoder) {
    auto* demo = panel->findChild<QCheckBox*>("tactileDemo");
    demo->setChecked(true);
    EXPECT_EQ(viewRequests->count(), 1);
    EXPECT_TRUE(timer()->isActive());
    // A rate window has closed on both hands.
    ASSERT_TRUE(waitFor([&] {
        // Both conditions must hold for both hands in the same poll, so the checks below cannot
        // meet a hand that has not got its first rate yet.
        return std::all_of(canvas()->displays.begin(), canvas()->displays.end(),
                           [](const tactile::HandDisplay& d) { return d.frames > 5 && d.fps > 0; });
    }));
    for (int hand : {kLeft, kRight}) {
        const tactile::HandDisplay& d = canvas()->displays[static_cast<std::size_t>(hand)];
        EXPECT_TRUE(d.live);
        EXPECT_EQ(d.status, QStringLiteral("演示中"));
        EXPECT_EQ(d.detail, QStringLiteral("模拟触觉 · 非设备测量"));
        EXPECT_GT(d.frames, 5u);
        // One demo frame per 33 ms tick, so never more than ~30 a second
        // (fewer when a loaded machine delays the timer).
        EXPECT_GT(d.fps, 0);
        // One frame per 33 ms is about 30.3 a second, and the limit leaves some room for how the
        // window falls.
        EXPECT_LT(d.fps, 35);
        EXPECT_TRUE(std::any_of(d.values.begin(), d.values.end(), [](std::uint8_t v) { return v > 0; }));
        EXPECT_EQ(status(hand)->text(), QStringLiteral("演示中 · %1 帧").arg(d.frames));
        // Demo frames do not come through a port, so the byte counters stay at zero while the
        // frame count rises.
        EXPECT_EQ(status(hand)->toolTip(), QStringLiteral("接收 0 字节；帧尾错误 0；重同步丢弃 0 字节"));
        // No port is open during the demo, so the button still offers to open one.
        EXPECT_EQ(button(hand)->text(), QStringLiteral("打开"));
    }
    // The hands must show different data, or a mix-up of left and right would go unnoticed.
    EXPECT_NE(canvas()->displays[0].values, canvas()->displays[1].values);
    saveScreenshot(QStringLiteral("tactile_demo.png"));

    demo->setChecked(false);
    EXPECT_FALSE(canvas()->displays[0].live);
    EXPECT_EQ(canvas()->displays[0].frames, 0u);
    EXPECT_FALSE(timer()->isActive());
}

TEST_F(TactileModuleTest, OpeningAPortEndsDemoOnEveryPanel) {
    // A second panel on the same module. The tests below tell apart what both panels follow, the
    // demo box, from what only the newer one follows, the port widgets.
    QWidget* second = module->createConnectionPanel(window.get());
    module->setDemoMode(true);
    auto* firstDemo = panel->findChild<QCheckBox*>("tactileDemo");
    auto* secondDemo = second->findChild<QCheckBox*>("tactileDemo");
    EXPECT_TRUE(firstDemo->isChecked());
    EXPECT_TRUE(secondDemo->isChecked());
    // Switching the demo on can itself ask for the page, so the next request is counted from here
    // and not from zero.
    const int requests = viewRequests->count();

    // Opened from the second panel, yet the demo box of the first must clear as well.
    open(kLeft, pathOf(glove(0)), second);
    EXPECT_FALSE(firstDemo->isChecked());
    EXPECT_FALSE(secondDemo->isChecked());
    EXPECT_EQ(viewRequests->count(), requests + 1);
    EXPECT_TRUE(waitFor([&] { return status(kLeft, second)->text().startsWith(QStringLiteral("实时数据")); }));
    // The first panel's widgets no longer follow the module.
    EXPECT_EQ(button(kLeft)->text(), QStringLiteral("打开"));
    EXPECT_EQ(button(kLeft, second)->text(), QStringLiteral("关闭"));

    // Demo on again closes the port.
    firstDemo->setChecked(true);
    EXPECT_TRUE(secondDemo->isChecked());
    // Demo and ports exclude each other in both directions: checking the box closes the open port
    // at once, without waiting for a tick.
    EXPECT_EQ(button(kLeft, second)->text(), QStringLiteral("打开"));
    EXPECT_TRUE(status(kLeft, second)->text().startsWith(QStringLiteral("演示中 · ")));
}

TEST_F(TactileModuleTest, ThresholdSliderIsSharedAndDecidesContact) {
    tactilesim::Params params;
    // Pairs of point index and value, chosen to lie at the ends of the slider's scale.
    params.pressed = {{600, 255}, {700, 254}, {800, 1}};
    tactilesim::PtyTactileGlove& g = glove(0, params);
    QWidget* secondPage = module->createDisplayPage(window.get());
    secondPage->show();
    open(kLeft, pathOf(g));
    ASSERT_TRUE(waitFor([&] { return canvas()->displays[0].values == g.values(); }));

    auto* slider = page->findChild<QSlider*>();
    auto* secondSlider = secondPage->findChild<QSlider*>();
    struct Step {
        int threshold;
        int value;
        int index;
        QColor colour;
    };
    // At threshold 254 only 255 counts as contact, while 254 itself keeps the resting colour. At
    // threshold 0 a value of 1 is already contact.
    const Step steps[] = {
        {254, 255, 600, hsvRule(255)},
        {254, 254, 700, QColor(29, 102, 121)},
        {0, 1, 800, hsvRule(1)},
    };
    for (const Step& s : steps) {
        slider->setValue(s.threshold);
        EXPECT_EQ(canvas()->threshold, s.threshold);
        EXPECT_EQ(canvas(secondPage)->threshold, s.threshold);
        // The threshold is shared but the slider positions are not, so a canvas can use a value
        // that its own page's slider does not show.
        EXPECT_EQ(secondSlider->value(), 5);  // each page keeps its own slider
        // The zoned view allows the tight tolerance of 1 below.
        page->findChild<QComboBox*>("tactileViewMode")->setCurrentIndex(1);
        const QImage image = paint(canvas());
        const CanvasGeometry geometry(canvas()->width(), canvas()->height());
        const QPointF at = geometry.centre(0, pointLayout()[static_cast<std::size_t>(s.index)], true);
        EXPECT_LE(colourDistance(pixel(image, at), s.colour), 1) << "threshold " << s.threshold;
    }
    // The view box of one page leaves the other page's canvas alone.
    EXPECT_TRUE(canvas()->zoned);
    EXPECT_FALSE(canvas(secondPage)->zoned);
    // The slider moved last decides, whichever page it is on: this one sets the first page's
    // canvas too.
    secondSlider->setValue(40);
    EXPECT_EQ(canvas()->threshold, 40);
    // Both canvases get every tick's data.
    EXPECT_TRUE(waitFor([&] { return canvas(secondPage)->displays[0].values == g.values(); }));
}

TEST_F(TactileModuleTest, RefreshKeepsATypedPath) {
    // A path that the refresh is not expected to find, so its text can survive only by being kept.
    combo(kLeft)->setCurrentText(QStringLiteral("/dev/ttyUSB_gone"));
    combo(kRight)->setCurrentText(QString());
    QPushButton* refresh = nullptr;
    for (QPushButton* b : panel->findChildren<QPushButton*>()) {
        // The button is recognised by its label, so changing the wording breaks this search.
        if (b->text() == QStringLiteral("刷新串口")) refresh = b;
    }
    ASSERT_NE(refresh, nullptr);
    refresh->click();
    const QStringList listed = tactile::availablePorts();
    EXPECT_EQ(combo(kLeft)->currentText(), QStringLiteral("/dev/ttyUSB_gone"));
    // The typed path stays as text only and is not added to the list. The ports are listed a
    // second time here, so no device may come or go between the click and this call.
    ASSERT_EQ(combo(kLeft)->count(), listed.size());
    for (int i = 0; i < listed.size(); ++i) EXPECT_EQ(combo(kLeft)->itemText(i), listed[i]);
}

TEST_F(TactileModuleTest, ShowButtonAsksForThePage) {
    for (QPushButton* b : panel->findChildren<QPushButton*>()) {
        if (b->text() == QStringLiteral("显示触觉页面")) b->click();
    }
    EXPECT_EQ(viewRequests->count(), 1);
    // Asking for the page does not start the polling.
    EXPECT_FALSE(timer()->isActive());
}

}  // namespace
}  // namespace tactile_module_test
