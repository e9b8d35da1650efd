// The transport bar on a real display: what it shows and allows in each
// recording and playback state, the time text, the timeline's drag-only
// seeking, the record button's round trip and a recorded session played
// through the real controller.

#include "ui_test_support.h"

#include <zeq/app_controller.h>
#include <zeq/capture_playback_widget.h>

#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTest>
#include <QVBoxLayout>

#include <memory>

namespace uitest {
namespace {

using zeq::CapturePlaybackWidget;

// These tests drive the transport bar as a user and its owner would, with mouse clicks and with
// states handed in, and read the result back from its child widgets and signals. The fixture gives
// each test a fresh, exposed bar, with helpers that turn the widgets into strings and points to
// compare. Most tests have no controller: applyState, setPlaybackProgress and setRecordProgress
// play its part, and signal spies catch what the bar asks for. One test closes the loop through
// the real controller, where a click becomes a signal, then a controller call, then a state or
// progress signal back to the bar. The time text and the narrow layouts are tested without a
// fixture.
class TransportBarTest : public ::testing::Test {
protected:
    // Mouse positions and the handle's rectangle depend on a finished layout, so the bar gets a
    // fixed size and must be exposed first. A failed assertion here keeps the test body from
    // running.
    void SetUp() override {
        bar_ = std::make_unique<CapturePlaybackWidget>();
        bar_->resize(900, 120);
        bar_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(bar_.get()));
    }

    QPushButton* button(const char* name) {
        return findByName<QPushButton>(bar_.get(), QString::fromLatin1(name));
    }
    // The name must belong to a label that exists, since the result is used at once.
    QString text(const char* name) { return findByName<QLabel>(bar_.get(), QString::fromLatin1(name))->text(); }
    QSlider* timeline() { return findByName<QSlider>(bar_.get(), QStringLiteral("transportTimeline")); }
    // Which of the seven controls take input, in the order of the bar.
    QString enabledControls() {
        // One digit per control, then one for the timeline, eight in all. A bar that allows only
        // the source and the record button gives "10000100".
        QString shown;
        for (const char* name : {"transportSourceButton", "transportExitButton", "transportStartButton",
                                 "transportBackButton", "transportPlayButton", "transportRecordButton",
                                 "transportForwardButton"}) {
            shown += button(name)->isEnabled() ? QLatin1Char('1') : QLatin1Char('0');
        }
        shown += timeline()->isEnabled() ? QLatin1Char('1') : QLatin1Char('0');
        return shown;
    }
    // The style decides where the handle is drawn, so it is asked rather than computed from the
    // value. The option is filled by hand because the slider's own way to fill it is protected.
    // The answer holds only for the current range and position, so call this after the last change
    // to either.
    QPoint handleCentre() {
        QStyleOptionSlider option;
        option.initFrom(timeline());
        option.orientation = Qt::Horizontal;
        option.minimum = timeline()->minimum();
        option.maximum = timeline()->maximum();
        option.sliderPosition = timeline()->sliderPosition();
        option.sliderValue = timeline()->value();
        option.subControls = QStyle::SC_SliderHandle;
        return timeline()
            ->style()
            ->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, timeline())
            .center();
    }

    std::unique_ptr<CapturePlaybackWidget> bar_;
};

TEST_F(TransportBarTest, ShowsAndAllowsWhatEachStateAllows) {
    EXPECT_EQ(text("transportStatusLabel"), QStringLiteral("状态: 空闲"));
    EXPECT_EQ(text("transportFrameLabel"), QStringLiteral("0/0"));
    EXPECT_EQ(text("transportTimeLabel"), QStringLiteral("00:00.000 / 00:00.000"));

    zeq::AppState recording;
    recording.csvRecording = true;
    recording.recordedFrames = 42;
    // Index -1 of 0 frames stands for a loaded session without any frame. The counter shows the
    // index plus one, so it reads 0/0 as in idle, and only the status and the enabled controls
    // tell the two apart.
    zeq::AppState loadedEmpty = playbackState(-1, 0, false, false);

    // `enabled` is compared with the string enabledControls() builds, so its digits must keep that
    // order. `what` only names the case in a failure message.
    struct Case {
        const char* what;
        zeq::AppState state;
        const char* status;
        // source, exit, |◀, ◀◀, ▶, ●, ▶▶, timeline
        const char* enabled;
        const char* play;
        const char* frame;
    };
    const Case cases[] = {
        {"idle", zeq::AppState(), "状态: 空闲", "10000100", "▶", "0/0"},
        {"recording", recording, "状态: 录制中", "00000100", "▶", "1/42"},
        {"paused", playbackState(3, 10, false, false), "状态: 回放暂停", "11111011", "▶", "4/10"},
        {"no frames", loadedEmpty, "状态: 已加载回放文件", "11000000", "▶", "0/0"},
        {"playing", playbackState(5, 10, true, false), "状态: 回放中", "11111011", "⏸", "6/10"},
        {"finished", playbackState(9, 10, false, true), "状态: 回放结束", "11111011", "▶", "10/10"},
    };
    // The cases run in turn on one bar, so each also checks that nothing of the state before it
    // stays behind, such as the pause symbol or the checked record button.
    for (const Case& c : cases) {
        bar_->applyState(c.state);
        // The status and the play symbol hold characters outside Latin-1 and must be decoded as
        // UTF-8. The digits can be read either way.
        EXPECT_EQ(text("transportStatusLabel"), QString::fromUtf8(c.status)) << c.what;
        EXPECT_EQ(enabledControls(), QString::fromLatin1(c.enabled)) << c.what;
        EXPECT_EQ(button("transportPlayButton")->accessibleName(), QString::fromUtf8(c.play)) << c.what;
        EXPECT_EQ(text("transportFrameLabel"), QString::fromLatin1(c.frame)) << c.what;
        EXPECT_EQ(button("transportRecordButton")->isChecked(), c.state.csvRecording) << c.what;
    }
    bar_->applyState(playbackState(3, 10, false, false));
    EXPECT_EQ(text("transportTimeLabel"), QStringLiteral("00:01.500 / 01:01.234"));
    // The timeline counts from 0, so 10 frames end at 9 and the frame shown as 4/10 sits at 3.
    EXPECT_EQ(timeline()->maximum(), 9);
    EXPECT_EQ(timeline()->value(), 3);
}

TEST(TransportBarTime, FormatsMinutesSecondsMilliseconds) {
    struct Case {
        qint64 ms;
        const char* text;
    };
    // Minutes never roll over into hours and grow past two digits: 6000000 ms is 100 full minutes.
    // 61234 ms is one minute and 1234 ms, hence 01:01.234. The values one below a full minute
    // check that nothing is rounded up.
    const Case cases[] = {
        {0, "00:00.000"}, {61234, "01:01.234"}, {6000000, "100:00.000"}, {59999, "00:59.999"}, {5999999, "99:59.999"},
    };
    for (const Case& c : cases) EXPECT_EQ(CapturePlaybackWidget::formatTime(c.ms), QString::fromLatin1(c.text));
}

TEST_F(TransportBarTest, TransportButtonsAskOnlyInPlayback) {
    QSignalSpy play(bar_.get(), &CapturePlaybackWidget::playPauseRequested);
    QSignalSpy back(bar_.get(), &CapturePlaybackWidget::stepBackwardRequested);
    QSignalSpy forward(bar_.get(), &CapturePlaybackWidget::stepForwardRequested);
    QSignalSpy start(bar_.get(), &CapturePlaybackWidget::jumpToStartRequested);
    QSignalSpy source(bar_.get(), &CapturePlaybackWidget::playbackSourceRequested);
    QSignalSpy exit(bar_.get(), &CapturePlaybackWidget::exitPlaybackRequested);

    const char* transport[] = {"transportPlayButton", "transportBackButton", "transportForwardButton",
                               "transportStartButton"};
    for (const char* name : transport) QTest::mouseClick(button(name), Qt::LeftButton);
    // No count can be negative, so a sum of 0 means that none of the four signals was sent.
    EXPECT_EQ(play.count() + back.count() + forward.count() + start.count(), 0) << "idle";

    bar_->applyState(playbackState(0, 10, false, false));
    for (const char* name : transport) QTest::mouseClick(button(name), Qt::LeftButton);
    EXPECT_EQ(play.count(), 1);
    EXPECT_EQ(back.count(), 1);
    EXPECT_EQ(forward.count(), 1);
    EXPECT_EQ(start.count(), 1);
    QTest::mouseClick(button("transportSourceButton"), Qt::LeftButton);
    QTest::mouseClick(button("transportExitButton"), Qt::LeftButton);
    EXPECT_EQ(source.count(), 1);
    EXPECT_EQ(exit.count(), 1);

    QSignalSpy record(bar_.get(), &CapturePlaybackWidget::recordToggled);
    QTest::mouseClick(button("transportRecordButton"), Qt::LeftButton);
    // The record button is disabled during playback, so the click must neither send the signal nor
    // leave the button checked.
    EXPECT_EQ(record.count(), 0) << "no recording from a playback";
    EXPECT_FALSE(button("transportRecordButton")->isChecked());
}

TEST_F(TransportBarTest, OnlyADragOfTheHandleSeeks) {
    bar_->applyState(playbackState(0, 5, false, false));
    QSignalSpy seek(bar_.get(), &CapturePlaybackWidget::seekRequested);
    QSlider* slider = timeline();

    // A click on the groove far from the handle moves it, and asks nothing.
    QTest::mouseClick(slider, Qt::LeftButton, {}, QPoint(slider->width() - 5, slider->height() / 2));
    // The event loop runs for a moment, so a request sent late would be counted too.
    pumpFor(50);
    EXPECT_EQ(seek.count(), 0);

    // Puts the handle back at frame 0, which the click has moved it from. The drag must start
    // there for its list of values to hold.
    bar_->setPlaybackProgress(0, 5, 0, 4000);
    ASSERT_EQ(slider->value(), 0);
    const QPoint grab = handleCentre();
    QTest::mousePress(slider, Qt::LeftButton, {}, grab);
    // Had the press missed the handle, the moves after it would drag nothing and the list below
    // would fail without saying why.
    ASSERT_TRUE(slider->isSliderDown());
    // The steps must be shorter than the distance between two stops, or the drag could jump over
    // one and its value would be missing.
    for (int x = grab.x(); x <= slider->width(); x += 3) QTest::mouseMove(slider, QPoint(x, grab.y()));
    QTest::mouseRelease(slider, Qt::LeftButton, {}, QPoint(slider->width(), grab.y()));
    QList<int> values;
    for (const QList<QVariant>& arguments : seek) values << arguments.at(0).toInt();
    // Each stop is asked for once, however many moves fall on it, and the release adds no request.
    // The start value 0 is absent because the press does not change it.
    EXPECT_EQ(values, (QList<int>{1, 2, 3, 4}));

    // The bar's own range and value changes never seek.
    seek.clear();
    bar_->setPlaybackProgress(2, 8, 100, 800);
    EXPECT_EQ(slider->maximum(), 7);
    EXPECT_EQ(slider->value(), 2);
    EXPECT_EQ(seek.count(), 0);
}

TEST_F(TransportBarTest, RecordButtonRoundTrip) {
    QSignalSpy record(bar_.get(), &CapturePlaybackWidget::recordToggled);
    QTest::mouseClick(button("transportRecordButton"), Qt::LeftButton);
    ASSERT_EQ(record.count(), 1);
    EXPECT_TRUE(record.at(0).at(0).toBool());
    // The bar shows recording straight from the click, before any state comes back. The total is
    // unknown while recording, so a dash takes its place in the time text.
    EXPECT_EQ(text("transportStatusLabel"), QStringLiteral("状态: 录制中"));
    EXPECT_EQ(text("transportFrameLabel"), QStringLiteral("1/0"));
    EXPECT_TRUE(text("transportTimeLabel").startsWith(QStringLiteral("00:00.")));
    EXPECT_TRUE(text("transportTimeLabel").endsWith(QStringLiteral(" / —")));
    EXPECT_EQ(enabledControls(), QStringLiteral("00000100"));

    // The controller refused: the window gives the bar the state back.
    bar_->applyState(zeq::AppState());
    EXPECT_FALSE(button("transportRecordButton")->isChecked());
    EXPECT_EQ(text("transportStatusLabel"), QStringLiteral("状态: 空闲"));
    // Unchecking the button from a state must not send the signal, or a refusal would look like a
    // new request to stop.
    EXPECT_EQ(record.count(), 1);

    // Accepted this time: the controller's progress ticks the readouts.
    QTest::mouseClick(button("transportRecordButton"), Qt::LeftButton);
    bar_->setRecordProgress(true, 7);
    EXPECT_EQ(text("transportFrameLabel"), QStringLiteral("1/7"));
    // A negative count is shown as 0.
    bar_->setRecordProgress(true, -3);
    EXPECT_EQ(text("transportFrameLabel"), QStringLiteral("1/0"));
    // Playback progress meanwhile is kept, not shown.
    bar_->setPlaybackProgress(4, 9, 500, 900);
    EXPECT_EQ(text("transportFrameLabel"), QStringLiteral("1/0"));
    // The recording time runs on by itself: no call here passes a time. The wait ends once the
    // text has reached a tenth of a second.
    ASSERT_TRUE(pumpUntil([&] { return !text("transportTimeLabel").startsWith(QStringLiteral("00:00.0")); }));

    QTest::mouseClick(button("transportRecordButton"), Qt::LeftButton);
    // The three clicks were the refused start, the accepted start and this stop, so the stop is at
    // index 2.
    ASSERT_EQ(record.count(), 3);
    EXPECT_FALSE(record.at(2).at(0).toBool());
    bar_->setRecordProgress(false, 12);
    EXPECT_EQ(text("transportStatusLabel"), QStringLiteral("状态: 空闲"));
    // The playback progress kept during the recording appears now: index 4 of 9 reads 5/9. The 12
    // recorded frames are not shown once recording has ended.
    EXPECT_EQ(text("transportFrameLabel"), QStringLiteral("5/9"));
}

TEST_F(TransportBarTest, OneFrameSessionKeepsASingleStop) {
    bar_->applyState(playbackState(0, 1, false, false));
    bar_->setPlaybackProgress(0, 1, 0, 0);
    EXPECT_EQ(text("transportFrameLabel"), QStringLiteral("1/1"));
    EXPECT_EQ(timeline()->minimum(), 0);
    // The last index of one frame is 0, so the range is a single point and not an empty or
    // reversed one.
    EXPECT_EQ(timeline()->maximum(), 0);
}

// A session written by the recorder's own writer, opened, played to its
// end and stepped through by the real controller with the bar wired as the window wires it.
class TransportBarPlaybackTest : public UiTest {};

TEST_F(TransportBarPlaybackTest, RecordedSessionPlaysToItsEnd) {
    QTemporaryDir storage;
    ASSERT_TRUE(storage.isValid());
    constexpr int kRows = 12;
    const QString session = writeCsvSession(storage.path(), kRows);
    ASSERT_FALSE(session.isEmpty());

    CapturePlaybackWidget bar;
    zeq::AppController& c = controller();
    // The first two connections carry the controller's answers to the bar, the other four the
    // bar's requests to the controller. Step back, seek, source and record are not connected, so
    // this test cannot use them.
    QObject::connect(&c, &zeq::AppController::stateChanged, &bar, &CapturePlaybackWidget::applyState);
    QObject::connect(&c, &zeq::AppController::playbackProgress, &bar, &CapturePlaybackWidget::setPlaybackProgress);
    QObject::connect(&bar, &CapturePlaybackWidget::playPauseRequested, &c, &zeq::AppController::togglePlayback);
    QObject::connect(&bar, &CapturePlaybackWidget::exitPlaybackRequested, &c, &zeq::AppController::exitPlayback);
    QObject::connect(&bar, &CapturePlaybackWidget::jumpToStartRequested, &c, &zeq::AppController::playbackRewind);
    QObject::connect(&bar, &CapturePlaybackWidget::stepForwardRequested, &c,
                     &zeq::AppController::playbackStepForward);
    bar.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&bar));
    auto status = [&] { return findByName<QLabel>(&bar, QStringLiteral("transportStatusLabel"))->text(); };

    QString error;
    ASSERT_TRUE(c.enterPlayback(session, &error)) << error.toStdString();
    // Opening a session plays it at once.
    EXPECT_TRUE(pumpUntil([&] { return status() == QStringLiteral("状态: 回放结束"); }))
        << status().toStdString();
    auto* frames = findByName<QLabel>(&bar, QStringLiteral("transportFrameLabel"));
    auto* play = findByName<QPushButton>(&bar, QStringLiteral("transportPlayButton"));
    // Both markers have the same number, so one arg() fills both and the text reads 12/12.
    EXPECT_EQ(frames->text(), QStringLiteral("%1/%1").arg(kRows));
    EXPECT_EQ(play->accessibleName(), QStringLiteral("▶"));
    EXPECT_TRUE(play->isEnabled());
    EXPECT_FALSE(findByName<QPushButton>(&bar, QStringLiteral("transportRecordButton"))->isEnabled());

    QTest::mouseClick(findByName<QPushButton>(&bar, QStringLiteral("transportStartButton")), Qt::LeftButton);
    // The text is awaited rather than read once, so the test holds whether the answer comes during
    // the click or later through the event loop.
    EXPECT_TRUE(pumpUntil([&] { return frames->text() == QStringLiteral("1/%1").arg(kRows); }))
        << frames->text().toStdString();
    QTest::mouseClick(findByName<QPushButton>(&bar, QStringLiteral("transportForwardButton")), Qt::LeftButton);
    EXPECT_TRUE(pumpUntil([&] { return frames->text() == QStringLiteral("2/%1").arg(kRows); }))
        << frames->text().toStdString();
    EXPECT_EQ(findByName<QSlider>(&bar, QStringLiteral("transportTimeline"))->value(), 1);

    QTest::mouseClick(findByName<QPushButton>(&bar, QStringLiteral("transportExitButton")), Qt::LeftButton);
    EXPECT_TRUE(pumpUntil([&] { return status() == QStringLiteral("状态: 空闲"); })) << status().toStdString();
    EXPECT_TRUE(findByName<QPushButton>(&bar, QStringLiteral("transportRecordButton"))->isEnabled());
}

// The bar beside an open status dock or in a window half a screen wide,
// down to its own minimum width: everything on it stays whole and shows
// its whole text, the counter and the time moving to a row of their own
// when the top row does not fit.
TEST(TransportBarWidth, EverythingStaysWholeInANarrowColumn) {
    // The render column: the view above, the bar below.
    QWidget column;
    auto* layout = new QVBoxLayout(&column);
    layout->setContentsMargins(0, 0, 0, 0);
    // The empty view takes all the stretch, so spare height goes to it and not to the bar.
    layout->addWidget(new QWidget(&column), 1);
    auto* bar = new CapturePlaybackWidget(&column);
    layout->addWidget(bar);
    column.resize(1400, 400);
    column.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&column));

    // A session of 100 minutes at its end: the longest readouts.
    zeq::AppState state = playbackState(359999, 360000, false, true);
    // Replaces the times from the helper: 6000000 ms gives the three-digit minutes that make the
    // text its widest.
    state.playbackCurrentMs = 6000000;
    state.playbackTotalMs = 6000000;
    bar->applyState(state);
    auto* status = findByName<QLabel>(bar, QStringLiteral("transportStatusLabel"));
    auto* time = findByName<QLabel>(bar, QStringLiteral("transportTimeLabel"));
    ASSERT_EQ(time->text(), QStringLiteral("100:00.000 / 100:00.000"));
    // The render column beside an open dock on a 1366 px screen, or in a
    // window of 960 px with the run page open.
    constexpr int kNarrowColumn = 560;
    // Read after the state is applied, so that the longest texts are already in place. It also
    // serves as one of the widths below.
    const int minimum = bar->minimumSizeHint().width();
    EXPECT_LE(minimum, kNarrowColumn);
    struct Case {
        int width;
        bool ownRow;
    };
    // The first width comes again at the end to check that the counter and the time return to the
    // top row once there is room.
    for (const Case c :
         {Case{1400, false}, Case{kNarrowColumn, true}, Case{minimum, true}, Case{1400, false}}) {
        SCOPED_TRACE(c.width);
        column.resize(c.width, 400);
        pumpFor(100);
        // The layout has no margins, so the bar must be exactly as wide as the column. A bar that
        // refused to shrink would differ here.
        EXPECT_EQ(bar->width(), c.width);
        // The time has a row of its own when its top edge lies below the bottom edge of the status
        // label.
        EXPECT_EQ(time->geometry().top() > status->geometry().bottom(), c.ownRow);
        // Counted so that the loop cannot pass by finding nothing to check.
        int parts = 0;
        for (QWidget* part : bar->findChildren<QWidget*>()) {
            if (!part->isVisibleTo(bar)) continue;
            ++parts;
            const std::string name = part->objectName().toStdString();
            EXPECT_TRUE(bar->rect().contains(part->geometry()))
                << name << " at " << part->x() << "," << part->y() << " " << part->width() << "x"
                << part->height() << " in " << bar->width() << "x" << bar->height();
            // A label's or button's text (and icon) wants its size hint.
            if (qobject_cast<QLabel*>(part) != nullptr ||
                qobject_cast<QPushButton*>(part) != nullptr) {
                EXPECT_LE(part->sizeHint().width(), part->width())
                    << name << " wants " << part->sizeHint().width();
            }
            // Measures the text itself against the area inside the label's frame and margins, so a
            // label whose size hint is too small is caught as well.
            if (auto* label = qobject_cast<QLabel*>(part)) {
                EXPECT_GE(label->contentsRect().width(),
                          label->fontMetrics().horizontalAdvance(label->text()))
                    << label->text().toStdString();
            }
        }
        // Status, two buttons, counter, time, five symbol buttons, timeline.
        EXPECT_GE(parts, 11);
    }
}

}  // namespace
}  // namespace uitest
