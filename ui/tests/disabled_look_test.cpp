// Under the application theme a switched-off control reads as off: what it
// shows (text, handle, icon) is drawn clearly darker than when it is on, for
// every kind of control the pages switch off and in the places they do so;
// the names and read-outs that belong to such a control look off with it.

#include "ui_test_support.h"

#include <zeq/app_theme.h>
#include <zeq/capture_playback_widget.h>
#include <zeq/run_page.h>
#include <zeq/settings_dialog.h>
#include <zeq/tracker_pose_service.h>

#include <picosim/pico_sender.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSettings>
#include <QSlider>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTest>
#include <QUdpSocket>
#include <QVBoxLayout>

#include <algorithm>
#include <functional>
#include <memory>

namespace uitest {
namespace {

// Each control's face must lose at least a quarter of its brightness: the
// dim forms the style picks by itself stay within a few percent.
constexpr int kDimmedPercent = 75;
// Texts in one colour reach the same brightest grey give or take the
// smoothing of their glyphs' edges.
constexpr int kSameGreyLevels = 12;

// The brightest grey level of `widget` as its window paints it (the theme's
// dark background around it), leaving out `skipRightPx` at its right edge,
// where spin and combo boxes draw their arrows.
int brightest(QWidget* widget, int skipRightPx = 0) {
    pumpFor(20);
    QWidget* window = widget->window();
    const QRect area(widget->mapTo(window, QPoint(0, 0)), widget->size() - QSize(skipRightPx, 0));
    const QImage image = window->grab(area).toImage();
    int best = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) best = std::max(best, qGray(image.pixel(x, y)));
    }
    return best;
}

// The brightest grey of a widget drawn on and drawn off.
struct Greys {
    int on = 0;
    int off = 0;
};

// Draws `widget` on and off (with `setEnabled`, or the page's own switch)
// and checks that the off form is clearly darker.
Greys expectDimmerWhenOff(QWidget* widget, const std::function<void(bool)>& setEnabled,
                          int skipRightPx, const std::string& what) {
    Greys greys;
    setEnabled(true);
    EXPECT_TRUE(widget->isEnabled()) << what;
    greys.on = brightest(widget, skipRightPx);
    setEnabled(false);
    EXPECT_FALSE(widget->isEnabled()) << what;
    greys.off = brightest(widget, skipRightPx);
    saveScreenshot(widget->window(), QStringLiteral("disabled_look_") + QString::fromStdString(what));
    // The sample must have caught the text or the handle, not only background.
    EXPECT_GT(greys.on, 100) << what;
    EXPECT_LE(greys.off * 100, greys.on * kDimmedPercent)
        << what << ": grey " << greys.on << " on, " << greys.off << " off";
    return greys;
}

// The label in `control`'s window that names it (has it as its buddy).
QLabel* captionOf(QWidget* control) {
    for (QLabel* label : control->window()->findChildren<QLabel*>()) {
        if (label->buddy() == control) return label;
    }
    return nullptr;
}

quint16 freeUdpPort() {
    QUdpSocket probe;
    if (!probe.bind(QHostAddress::LocalHost, 0)) return 0;
    return probe.localPort();
}

class DisabledLookTest : public UiTest {};

TEST_F(DisabledLookTest, EveryKindOfControlIsDimmerWhenDisabled) {
    struct Case {
        const char* what;
        std::function<QWidget*(QWidget* host)> make;
        int skipRightPx;
    };
    const Case cases[] = {
        {"label", [](QWidget* host) { return new QLabel(QStringLiteral("磁干扰检测灵敏度"), host); }, 0},
        {"check_box", [](QWidget* host) { return new QCheckBox(QStringLiteral("抗磁干扰"), host); }, 0},
        {"line_edit", [](QWidget* host) { return new QLineEdit(QStringLiteral("127.0.0.1"), host); }, 0},
        {"spin_box",
         [](QWidget* host) {
             auto* box = new QSpinBox(host);
             box->setRange(1, 65535);
             box->setValue(15001);
             return box;
         },
         24},
        {"double_spin_box",
         [](QWidget* host) {
             auto* box = new QDoubleSpinBox(host);
             box->setDecimals(1);
             box->setValue(32.7);
             return box;
         },
         24},
        {"combo_box",
         [](QWidget* host) {
             auto* combo = new QComboBox(host);
             combo->addItem(QStringLiteral("正常"));
             return combo;
         },
         34},
        {"push_button", [](QWidget* host) { return new QPushButton(QStringLiteral("开始"), host); }, 0},
        {"slider",
         [](QWidget* host) {
             auto* slider = new QSlider(Qt::Horizontal, host);
             slider->setRange(0, 100);
             slider->setValue(50);
             return slider;
         },
         0},
        {"transport_icon",
         [](QWidget* host) {
             auto* bar = new zeq::CapturePlaybackWidget(host);
             bar->setStyleSheet(zeq::appTheme());
             return findByName(bar, QStringLiteral("transportPlayButton"));
         },
         0},
    };
    for (const Case& c : cases) {
        QDialog host;
        host.setStyleSheet(zeq::appTheme());
        auto* layout = new QVBoxLayout(&host);
        QWidget* widget = c.make(&host);
        ASSERT_NE(widget, nullptr) << c.what;
        layout->addWidget(widget->parentWidget() == &host ? widget : widget->parentWidget());
        host.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
        expectDimmerWhenOff(widget, [widget](bool on) { widget->setEnabled(on); }, c.skipRightPx, c.what);
    }
}

TEST_F(DisabledLookTest, FieldsThePagesSwitchOffLookOff) {
    zeq::SettingsDialog settings;
    settings.setStyleSheet(zeq::appTheme());
    findByName<QStackedWidget>(&settings, QStringLiteral("settingsPages"))->setCurrentIndex(2);
    settings.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&settings));
    // Sending locks the target.
    const auto sending = [&settings](bool on) { settings.setUdpSendEnabled(!on); };
    expectDimmerWhenOff(findByName(&settings, QStringLiteral("udpAddressEdit")), sending, 0, "target_address");
    expectDimmerWhenOff(findByName(&settings, QStringLiteral("udpPortEdit")), sending, 0, "target_port");

    zeq::RunPage page(&controller());
    page.setStyleSheet(zeq::appTheme());
    page.applyState(controller().state());
    page.resize(380, 760);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    auto* magnetic = findByName<QCheckBox>(&page, QStringLiteral("magDisturbCheck"));
    auto* ahrs = findByName<QCheckBox>(&page, QStringLiteral("ahrsFollowCheck"));
    QWidget* label = findByName(&page, QStringLiteral("sensitivityLabel"));
    auto* scroll = findByName<QScrollArea>(&page, QStringLiteral("configTabScroll"));
    ASSERT_TRUE(magnetic != nullptr && ahrs != nullptr && label != nullptr && scroll != nullptr);
    findByName<QTabWidget>(&page, QStringLiteral("runPageTabs"))->setCurrentIndex(2);
    scroll->ensureWidgetVisible(label);
    // The sensitivity row follows the interference switch.
    const Greys sensitivity = expectDimmerWhenOff(
        label, [magnetic](bool on) { magnetic->setChecked(on); }, 0, "sensitivity_label");

    // Each offset row's name and read-out follow the attitude switch with
    // their slider, and are drawn as the sensitivity label is, on and off.
    const char* const rows[] = {"rollOffsetSlider", "pitchOffsetSlider", "yawOffsetSlider"};
    const char* const parts[] = {"Label", "Readout"};
    for (const char* row : rows) {
        for (const char* part : parts) {
            const QString name = QString::fromLatin1(row) + QString::fromLatin1(part);
            QWidget* widget = findByName(&page, name);
            ASSERT_NE(widget, nullptr) << name.toStdString();
            scroll->ensureWidgetVisible(widget);
            const Greys greys = expectDimmerWhenOff(
                widget, [ahrs](bool on) { ahrs->setChecked(on); }, 0, name.toStdString());
            EXPECT_NEAR(greys.on, sensitivity.on, kSameGreyLevels) << name.toStdString() << " on";
            EXPECT_NEAR(greys.off, sensitivity.off, kSameGreyLevels)
                << name.toStdString() << " off";
        }
    }

    // A running session locks the glove, port, baud and user choices.
    const auto idle = [this, &page](bool on) {
        zeq::AppState state = controller().state();
        state.handTopology = 1;  // both port rows shown
        state.sessionActive = !on;
        page.applyState(state);
    };
    // A connected headset locks the port it listens on.
    QSettings().setValue(zeq::TrackerPoseService::listenAddressKey(), QStringLiteral("127.0.0.1"));
    picosim::PicoSender::Options options;
    options.port = freeUdpPort();
    ASSERT_NE(options.port, 0);
    picosim::PicoSender headset(options);
    QString error;
    ASSERT_TRUE(headset.start(&error)) << error.toStdString();
    findByName<QSpinBox>(&page, QStringLiteral("picoPortBox"))->setValue(options.port);
    auto* connectButton = findByName<QPushButton>(&page, QStringLiteral("picoConnectButton"));
    const auto disconnected = [this, connectButton](bool on) {
        if (controller().trackerService().isPicoConnected() == on) connectButton->click();
        ASSERT_EQ(controller().trackerService().isPicoConnected(), !on);
    };

    // The name beside each control the pages lock looks off while it is
    // locked, drawn as the sensitivity label is, on and off.
    struct Caption {
        QWidget* window;
        int tab;  // of the run page
        const char* control;
        std::function<void(bool)> unlock;
    };
    const Caption captions[] = {
        {&page, 0, "handTopologyCombo", idle},
        {&page, 0, "port1Combo", idle},
        {&page, 0, "port2Combo", idle},
        {&page, 0, "baudCombo", idle},
        {&page, 0, "userCombo", idle},
        {&page, 3, "picoPortBox", disconnected},
        {&settings, -1, "udpModeCombo", sending},
        {&settings, -1, "udpAddressEdit", sending},
        {&settings, -1, "udpPortEdit", sending},
    };
    auto* tabs = findByName<QTabWidget>(&page, QStringLiteral("runPageTabs"));
    for (const Caption& c : captions) {
        if (c.tab >= 0) tabs->setCurrentIndex(c.tab);
        QWidget* control = findByName(c.window, QString::fromLatin1(c.control));
        ASSERT_NE(control, nullptr) << c.control;
        QLabel* caption = captionOf(control);
        ASSERT_NE(caption, nullptr) << c.control;
        const std::string what = std::string(c.control) + "_caption";
        const Greys greys = expectDimmerWhenOff(
            caption,
            [&c, control, &what](bool on) {
                c.unlock(on);
                EXPECT_EQ(control->isEnabled(), on) << what;
            },
            0, what);
        EXPECT_NEAR(greys.on, sensitivity.on, kSameGreyLevels) << what << " on";
        EXPECT_NEAR(greys.off, sensitivity.off, kSameGreyLevels) << what << " off";
    }
    controller().stopTrackers();
    headset.stop();
}

}  // namespace
}  // namespace uitest
