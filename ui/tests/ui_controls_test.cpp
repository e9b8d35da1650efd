// Controls that must show what is true, on a real display: the transport
// symbols drawn whatever fonts the machine has, a frame counter wide enough
// for its largest value, the send-rate field agreeing with the summary and
// the sender on every way of entering a rate, Qt's own dialogs in Chinese,
// and disabled controls that look disabled.

#include "ui_test_support.h"

#include <zeq/app_shell.h>
#include <zeq/app_theme.h>
#include <zeq/capture_playback_widget.h>
#include <zeq/glove_upgrade_page.h>
#include <zeq/main_window.h>
#include <zeq/output_coordinator.h>
#include <zeq/qt_translations.h>
#include <zeq/settings_dialog.h>

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QStyleFactory>
#include <QTest>
#include <QTranslator>
#include <QVBoxLayout>

#include <memory>

namespace uitest {
namespace {

// Pixels inside `area` that differ from `background` by more than a little.
int pixelsOff(const QImage& image, const QRect& area, const QColor& background) {
    return area.width() * area.height() - countPixelsNear(image, area, background, 24);
}

// The mean colour of an area: enough to tell two looks of a control apart.
QColor meanColour(const QImage& image, const QRect& area) {
    qint64 r = 0, g = 0, b = 0, n = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            r += c.red();
            g += c.green();
            b += c.blue();
            ++n;
        }
    }
    if (n == 0) return {};
    return QColor(static_cast<int>(r / n), static_cast<int>(g / n), static_cast<int>(b / n));
}

int colourDistance(const QColor& a, const QColor& b) {
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) +
           std::abs(a.blue() - b.blue());
}

class TransportSymbolsTest : public UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        bar_ = std::make_unique<zeq::CapturePlaybackWidget>();
        bar_->setObjectName(QStringLiteral("transportBar"));
        bar_->setStyleSheet(zeq::appTheme());
        bar_->resize(900, 120);
        bar_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(bar_.get()));
    }
    void TearDown() override {
        bar_.reset();
        UiTest::TearDown();
    }
    QPushButton* button(const char* name) {
        return findByName<QPushButton>(bar_.get(), QString::fromLatin1(name));
    }

    std::unique_ptr<zeq::CapturePlaybackWidget> bar_;
};

// Each symbol button draws its symbol as an icon, in every state the bar
// shows it in; no button relies on a font having the glyph.
TEST_F(TransportSymbolsTest, EverySymbolButtonDrawsItsIcon) {
    struct Case {
        const char* state;
        zeq::AppState appState;
        const char* button;
        const char* symbol;
    };
    const Case cases[] = {
        {"idle", zeq::AppState(), "transportRecordButton", "●"},
        {"paused", playbackState(3, 10, false), "transportStartButton", "|◀"},
        {"paused", playbackState(3, 10, false), "transportBackButton", "◀◀"},
        {"paused", playbackState(3, 10, false), "transportPlayButton", "▶"},
        {"paused", playbackState(3, 10, false), "transportForwardButton", "▶▶"},
        {"playing", playbackState(5, 10, true), "transportPlayButton", "⏸"},
        // Disabled, the icon still shows (greyed).
        {"idle", zeq::AppState(), "transportPlayButton", "▶"},
    };
    for (const Case& c : cases) {
        bar_->applyState(c.appState);
        pumpFor(20);
        QPushButton* b = button(c.button);
        ASSERT_NE(b, nullptr) << c.button;
        EXPECT_EQ(b->accessibleName(), QString::fromUtf8(c.symbol)) << c.state << " " << c.button;
        EXPECT_TRUE(b->text().isEmpty()) << c.button << " draws its symbol as text";
        EXPECT_FALSE(b->icon().isNull()) << c.button;
        const QImage shot =
            saveScreenshot(b, QStringLiteral("transport_symbol_%1_%2")
                                  .arg(QString::fromLatin1(c.state), b->objectName()));
        // The icon sits in the middle of the button; the corner just inside
        // the border is the button's background.
        const QColor background = shot.pixelColor(3, shot.height() / 2);
        const QRect iconArea(QPoint(shot.width() / 2 - 8, shot.height() / 2 - 8), QSize(16, 16));
        EXPECT_GE(pixelsOff(shot, iconArea, background), 20) << c.state << " " << c.button;
    }
    // Pause and play are different pictures.
    bar_->applyState(playbackState(5, 10, true));
    pumpFor(20);
    const QImage pause = button("transportPlayButton")->grab().toImage();
    bar_->applyState(playbackState(5, 10, false));
    pumpFor(20);
    const QImage play = button("transportPlayButton")->grab().toImage();
    EXPECT_NE(pause, play);
}

// A counter of a 2707-frame session is never cut, even when the bar is
// squeezed; nor is a long recording's count.
TEST_F(TransportSymbolsTest, FrameCounterHoldsItsLargestValue) {
    bar_->resize(560, 120);
    bar_->applyState(playbackState(0, 2707, false));
    bar_->setPlaybackProgress(2163, 2707, 18033, 22558);
    pumpFor(50);
    auto* frames = findByName<QLabel>(bar_.get(), QStringLiteral("transportFrameLabel"));
    ASSERT_NE(frames, nullptr);
    EXPECT_EQ(frames->text(), QStringLiteral("2164/2707"));
    saveScreenshot(bar_.get(), QStringLiteral("transport_counter_2707_560x120"));
    EXPECT_GE(frames->width(), QFontMetrics(frames->font()).horizontalAdvance(frames->text()));
    EXPECT_GE(frames->contentsRect().width(),
              QFontMetrics(frames->font()).horizontalAdvance(QStringLiteral("2707/2707")));

    zeq::AppState recording;
    recording.csvRecording = true;
    recording.recordedFrames = 1234567;
    bar_->applyState(recording);
    pumpFor(50);
    EXPECT_EQ(frames->text(), QStringLiteral("1/1234567"));
    EXPECT_GE(frames->contentsRect().width(),
              QFontMetrics(frames->font()).horizontalAdvance(frames->text()));
}

// The send rate through the main window to the real sender.
class SendRateFieldTest : public UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        zeq::AppControllerServices services;
        services.output = [this](QObject* parent) {
            auto output = std::make_unique<zeq::OutputCoordinator>(parent);
            output_ = output.get();
            return output;
        };
        controller_ = std::make_unique<zeq::AppController>(std::move(services));
        window_ = std::make_unique<zeq::MainWindow>(&controller());
        window_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (auto* found = qobject_cast<zeq::SettingsDialog*>(top)) dialog_ = found;
        }
        ASSERT_NE(dialog_, nullptr);
        dialog_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog_));
        rate_ = findByName<QComboBox>(dialog_, QStringLiteral("udpRateCombo"));
        port_ = findByName<QLineEdit>(dialog_, QStringLiteral("udpPortEdit"));
        summary_ = findByName<QLabel>(dialog_, QStringLiteral("settingsSummary"));
        ASSERT_TRUE(rate_ != nullptr && port_ != nullptr && summary_ != nullptr);
    }
    void TearDown() override {
        window_.reset();
        UiTest::TearDown();
    }
    // Types into the rate field over what it shows, then confirms with Enter
    // or by moving the focus to the port field.
    void type(const QString& text, bool enter) {
        QLineEdit* edit = rate_->lineEdit();
        dialog_->raise();
        dialog_->activateWindow();
        QApplication::setActiveWindow(dialog_);
        ASSERT_TRUE(QTest::qWaitForWindowActive(dialog_));
        edit->setFocus();
        ASSERT_TRUE(pumpUntil([&] { return edit->hasFocus(); }));
        edit->selectAll();
        if (text.isEmpty()) QTest::keyClick(edit, Qt::Key_Delete);
        QTest::keyClicks(edit, text);
        if (enter) {
            QTest::keyClick(edit, Qt::Key_Return);
        } else {
            port_->setFocus();
            ASSERT_TRUE(pumpUntil([&] { return !edit->hasFocus(); }));
        }
        pumpFor(20);
    }
    // The field, the summary and the sender all tell the same rate.
    void expectRate(int hz, const QString& field, const char* what) {
        EXPECT_EQ(rate_->currentText(), field) << what;
        EXPECT_EQ(dialog_->outputSettings().sendHz, hz) << what;
        EXPECT_TRUE(summary_->text().contains(QStringLiteral("· %1 Hz ·").arg(hz)))
            << what << ": " << summary_->text().toStdString();
        EXPECT_TRUE(pumpUntil([&] { return output_->udpSendHz() == hz; }))
            << what << ": sender at " << output_->udpSendHz();
    }

    zeq::OutputCoordinator* output_ = nullptr;
    std::unique_ptr<zeq::MainWindow> window_;
    zeq::SettingsDialog* dialog_ = nullptr;
    QComboBox* rate_ = nullptr;
    QLineEdit* port_ = nullptr;
    QLabel* summary_ = nullptr;
};

TEST_F(SendRateFieldTest, FieldSummaryAndSenderAgree) {
    expectRate(120, QStringLiteral("120 Hz"), "at start");
    struct Case {
        const char* typed;
        bool enter;
        int hz;
        const char* field;
    };
    const Case cases[] = {
        // Out of range: corrected to the limit in the field itself.
        {"999", true, 240, "240 Hz"},
        {"150", true, 150, "150"},
        {"999", false, 240, "240 Hz"},
        {"200", false, 200, "200 Hz"},
        {"150", false, 150, "150"},
        {"200", true, 200, "200 Hz"},
        {"0", true, 1, "1"},
        // An empty field is the default rate, shown as such.
        {"", true, 120, "120 Hz"},
    };
    for (const Case& c : cases) {
        const std::string what = std::string(c.typed) + (c.enter ? " + Enter" : " + focus out");
        type(QString::fromLatin1(c.typed), c.enter);
        expectRate(c.hz, QString::fromLatin1(c.field), what.c_str());
    }
    // A preset picked from the list, after a typed rate.
    type(QStringLiteral("150"), true);
    rate_->setCurrentIndex(1);
    expectRate(180, QStringLiteral("180 Hz"), "preset 180");
    // Typing over a preset and leaving the field.
    type(QStringLiteral("999"), false);
    expectRate(240, QStringLiteral("240 Hz"), "999 over a preset");
    saveScreenshot(dialog_, QStringLiteral("settings_rate_field_820x480"));
}

// With Qt's translations installed as at start-up, the storage picker's
// own buttons read in Chinese like the rest of the interface.
TEST_F(UiTest, QtDialogsSpeakChinese) {
    const QString file = zeq::findQtTranslationFile();
    ASSERT_FALSE(file.isEmpty()) << "qtbase_zh_CN.qm is not installed";
    QTranslator* translator = zeq::installQtTranslations(qApp);
    ASSERT_NE(translator, nullptr);
    zeq::SettingsDialog dialog;
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    QStringList buttons;
    QString lookIn;
    answerNextModal([&](QWidget* modal) {
        if (auto* picker = qobject_cast<QFileDialog*>(modal)) {
            if (auto* box = picker->findChild<QDialogButtonBox*>()) {
                for (QAbstractButton* b : box->buttons()) buttons << b->text();
            }
            lookIn = picker->labelText(QFileDialog::LookIn);
            saveScreenshot(picker, QStringLiteral("storage_picker_zh_CN"));
        }
        modal->close();
    });
    findByName<QPushButton>(&dialog, QStringLiteral("storageButton"))->click();
    QCoreApplication::removeTranslator(translator);
    delete translator;
    ASSERT_EQ(buttons.size(), 2) << buttons.join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(buttons.contains(QStringLiteral("取消")))
        << buttons.join(QLatin1Char('|')).toStdString();
    for (const QString& text : buttons) {
        EXPECT_FALSE(text.contains(QStringLiteral("Cancel")) ||
                     text.contains(QStringLiteral("Choose")) ||
                     text.contains(QStringLiteral("Open")))
            << text.toStdString();
    }
    EXPECT_FALSE(lookIn.contains(QStringLiteral("Look in"))) << lookIn.toStdString();
}

// Disabled controls differ from enabled ones, by pixels: the offset slider,
// the glove page's start button, and a plain tool button in the palette.
TEST_F(UiTest, DisabledControlsLookDisabled) {
    // The application's style and palette under the theme, as at start-up.
    std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("Fusion")));
    QWidget panel;
    panel.setPalette(zeq::darkPalette());
    panel.setStyleSheet(zeq::appTheme());
    auto* layout = new QVBoxLayout(&panel);
    QSlider* sliders[2];
    QLabel* labels[2];
    QPushButton* buttons[2];
    for (int i = 0; i < 2; ++i) {
        sliders[i] = new QSlider(Qt::Horizontal, &panel);
        sliders[i]->setRange(-180, 180);
        sliders[i]->setValue(0);
        buttons[i] = new QPushButton(QStringLiteral("姿态归零"), &panel);
        layout->addWidget(sliders[i]);
        layout->addWidget(buttons[i]);
    }
    sliders[1]->setEnabled(false);
    buttons[1]->setEnabled(false);
    panel.resize(300, 260);
    panel.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
    saveScreenshot(&panel, QStringLiteral("disabled_controls_300x260"));
    const auto differ = [](QWidget* a, QWidget* b) {
        const QImage ia = a->grab().toImage();
        const QImage ib = b->grab().toImage();
        const QRect area = ia.rect().intersected(ib.rect());
        int off = 0;
        for (int y = 0; y < area.height(); ++y) {
            for (int x = 0; x < area.width(); ++x) {
                if (colourDistance(ia.pixelColor(x, y), ib.pixelColor(x, y)) > 30) ++off;
            }
        }
        return off;
    };
    pumpFor(20);
    // The slider's handle is the accent only while it can be moved.
    EXPECT_GE(differ(sliders[0], sliders[1]), 40);
    EXPECT_GE(differ(buttons[0], buttons[1]), 20);

    // What the theme leaves to the palette: its disabled group is dimmer.
    QWidget plain;
    plain.setPalette(zeq::darkPalette());
    auto* plainLayout = new QVBoxLayout(&plain);
    for (QLabel*& label : labels) {
        label = new QLabel(QStringLiteral("姿态归零"), &plain);
        label->setStyle(fusion.get());
        plainLayout->addWidget(label);
    }
    labels[1]->setEnabled(false);
    plain.resize(200, 80);
    plain.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&plain));
    pumpFor(20);
    saveScreenshot(&plain, QStringLiteral("disabled_palette_200x80"));
    EXPECT_GE(differ(labels[0], labels[1]), 20);

    // The glove page's start button without a streaming hand, then enabled.
    zeq::GloveUpgradePage page;
    page.setStyleSheet(zeq::appTheme());
    page.resize(760, 560);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    auto* start = findByName<QPushButton>(&page, QStringLiteral("startButton"));
    ASSERT_NE(start, nullptr);
    ASSERT_FALSE(start->isEnabled());
    pumpFor(20);
    const QImage off = saveScreenshot(start, QStringLiteral("upgrade_start_disabled"));
    start->setEnabled(true);
    pumpFor(20);
    const QImage on = saveScreenshot(start, QStringLiteral("upgrade_start_enabled"));
    const QRect inner = off.rect().adjusted(6, 6, -6, -6);
    EXPECT_GE(colourDistance(meanColour(off, inner), meanColour(on, inner)), 60)
        << meanColour(off, inner).name().toStdString() << " vs "
        << meanColour(on, inner).name().toStdString();
}

}  // namespace
}  // namespace uitest
