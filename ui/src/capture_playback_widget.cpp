/*
 * A transport bar for recording and playback that shows state and asks for actions, but plays and
 * records nothing itself. Button presses and slider drags become signals; the results come back
 * through applyState(), setRecordProgress() and setPlaybackProgress(), which store them in members
 * and redraw. The record button is the exception: it switches the display at once, and the next
 * report confirms or reverts that. While a recording is confirmed, a timer refreshes the elapsed
 * time from a local clock. The counter and time readouts widen as needed and move to a second row
 * when the bar is too narrow.
 */
#include <zeq/capture_playback_widget.h>

#include <zeq/app_theme.h>

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <initializer_list>

// Outside any namespace, as the resource initialiser requires.
static void registerTransportIcons() {
    // The static local makes the registration run once, however many bars are built. Resources
    // linked from a static library need this explicit call to be found.
    static const bool registered = [] {
        Q_INIT_RESOURCE(transport);
        return true;
    }();
    (void)registered;
}

namespace zeq {

namespace {

// Starting widths for the two readouts; fitReadout() raises the members set from them, never
// lowers them.
constexpr int kFrameLabelMinWidth = 92;
constexpr int kTimeLabelMinWidth = 250;
constexpr int kSymbolIconPx = 16;
// Used both by the layouts and by the width sums below. The two must agree, or the bar would
// change rows at the wrong width.
constexpr int kTopRowSpacing = 10;
constexpr int kMiddleRowSpacing = 6;

// What a layout grants a widget at least: its explicit minimum (a style
// sheet's min-width lands there) or its minimum size hint.
int minimumWidthOf(const QWidget* widget) {
    return std::max(widget->minimumWidth(), widget->minimumSizeHint().width());
}

// Minimum serves the smallest size the bar may take; Preferred serves the decision whether one row
// is enough.
enum class RowWidth { Minimum, Preferred };

// A row of widgets side by side, at their minimum or preferred widths.
int rowWidth(std::initializer_list<const QWidget*> widgets, int spacing,
             RowWidth which = RowWidth::Minimum) {
    int width = 0;
    for (const QWidget* w : widgets) {
        width += which == RowWidth::Preferred ? std::max(w->sizeHint().width(), minimumWidthOf(w))
                                              : minimumWidthOf(w);
    }
    // One gap fewer than widgets: widths 100, 80 and 60 with spacing 10 give 240 + 20 = 260. The
    // list must not be empty, or a negative gap would be added.
    return width + spacing * (static_cast<int>(widgets.size()) - 1);
}

QPushButton* makeButton(const QString& text, const char* name, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setObjectName(QString::fromLatin1(name));
    return button;
}

// The transport symbols are not in every desktop's fonts (a missing glyph
// draws an empty box), so the buttons draw shipped icons; the symbol stays
// the button's accessible name.
QPushButton* makeSymbolButton(const QString& symbol, const char* icon, const char* name,
                              QWidget* parent) {
    QPushButton* button = makeButton(QString(), name, parent);
    button->setIcon(iconDimmedWhenDisabled(QString::fromLatin1(icon)));
    button->setIconSize(QSize(kSymbolIconPx, kSymbolIconPx));
    button->setAccessibleName(symbol);
    return button;
}

const char* const kPlayIcon = ":/ui/icons/transport_play.svg";
const char* const kPauseIcon = ":/ui/icons/transport_pause.svg";

// %1 is the minimum width in pixels. Only that part changes when fitReadout() sets the style
// again, so the font it measured with stays valid.
const QString kBigReadoutStyle =
    QStringLiteral("QLabel { font-size: 18px; font-weight: 700; color: #f2f2f2; min-width: %1px; }");

// The widest text a frame counter takes with numbers of these many digits.
QString widestCounter(int leftDigits, int rightDigits) {
    // Four digits on both sides give "8888/8888". At least one digit is kept on each side, because
    // "0/0" is shown too.
    return QStringLiteral("%1/%2").arg(QString(std::max(1, leftDigits), QLatin1Char('8')),
                                       QString(std::max(1, rightDigits), QLatin1Char('8')));
}

int digitCount(qint64 value) {
    // Negative values count as 0, so a minus sign is not taken for a digit: 2707 gives 4, and 0
    // gives 1.
    return static_cast<int>(QString::number(std::max<qint64>(0, value)).size());
}

// The widest time readout of a session up to `ms` long: every digit an 8.
QString widestTime(qint64 ms) {
    // 83456 ms formats as "01:23.456" and becomes "88:88.888 / 88:88.888". From 100 minutes on the
    // minutes have three digits, and the reserved width follows.
    QString time = CapturePlaybackWidget::formatTime(std::max<qint64>(0, ms));
    for (QChar& c : time) {
        if (c.isDigit()) c = QLatin1Char('8');
    }
    return QStringLiteral("%1 / %1").arg(time);
}

}  // namespace

CapturePlaybackWidget::CapturePlaybackWidget(QWidget* parent) : QWidget(parent) {
    // Must run before the first button loads its icon from the resource.
    registerTransportIcons();
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 8, 10, 8);
    layout->setSpacing(6);

    auto* top = new QHBoxLayout();
    top->setContentsMargins(0, 0, 0, 0);
    top->setSpacing(kTopRowSpacing);
    statusLabel_ = new QLabel(QStringLiteral("状态: 空闲"), this);
    statusLabel_->setObjectName(QStringLiteral("transportStatusLabel"));
    statusLabel_->setStyleSheet(QStringLiteral("QLabel { font-size: 15px; color: #d8d8d8; }"));
    sourceButton_ = makeButton(QStringLiteral("选择回放文件"), "transportSourceButton", this);
    exitButton_ = makeButton(QStringLiteral("退出回放模式"), "transportExitButton", this);
    for (QPushButton* button : {sourceButton_, exitButton_}) {
        button->setStyleSheet(QStringLiteral("QPushButton { padding: 4px 10px; }"));
    }
    frameLabel_ = new QLabel(QStringLiteral("0/0"), this);
    frameLabel_->setObjectName(QStringLiteral("transportFrameLabel"));
    frameLabelMinWidth_ = kFrameLabelMinWidth;
    frameLabel_->setStyleSheet(kBigReadoutStyle.arg(frameLabelMinWidth_));
    timeLabel_ = new QLabel(QStringLiteral("00:00.000 / 00:00.000"), this);
    timeLabel_->setObjectName(QStringLiteral("transportTimeLabel"));
    timeLabelMinWidth_ = kTimeLabelMinWidth;
    timeLabel_->setStyleSheet(kBigReadoutStyle.arg(timeLabelMinWidth_));
    top->addWidget(statusLabel_);
    top->addWidget(sourceButton_);
    top->addWidget(exitButton_);
    top->addStretch(1);
    top->addWidget(frameLabel_);
    top->addWidget(timeLabel_);
    layout->addLayout(top);
    topRow_ = top;
    // Where the bar is too narrow for one top row, the counter and the time
    // move to a row of their own below it, still at the right.
    readoutRow_ = new QHBoxLayout();
    // Holds only a stretch at first; arrangeReadouts() moves the labels in behind it, which keeps
    // them at the right.
    readoutRow_->setContentsMargins(0, 0, 0, 0);
    readoutRow_->setSpacing(kTopRowSpacing);
    readoutRow_->addStretch(1);
    layout->addLayout(readoutRow_);

    auto* middle = new QHBoxLayout();
    middle->setContentsMargins(0, 0, 0, 0);
    middle->setSpacing(kMiddleRowSpacing);
    startButton_ = makeSymbolButton(QStringLiteral("|◀"), ":/ui/icons/transport_start.svg",
                                    "transportStartButton", this);
    backButton_ = makeSymbolButton(QStringLiteral("◀◀"), ":/ui/icons/transport_back.svg",
                                   "transportBackButton", this);
    playButton_ = makeSymbolButton(QStringLiteral("▶"), kPlayIcon, "transportPlayButton", this);
    recordButton_ = makeSymbolButton(QStringLiteral("●"), ":/ui/icons/transport_record.svg",
                                     "transportRecordButton", this);
    // Checkable, so a click has already flipped the button when toggleRecord() reads it.
    recordButton_->setCheckable(true);
    recordButton_->setStyleSheet(QStringLiteral("QPushButton { color: #d74c4c; font-weight: bold; }"));
    forwardButton_ = makeSymbolButton(QStringLiteral("▶▶"), ":/ui/icons/transport_forward.svg",
                                      "transportForwardButton", this);
    for (QPushButton* button : {startButton_, backButton_, playButton_, recordButton_, forwardButton_}) {
        middle->addWidget(button);
    }
    middle->addStretch(1);
    layout->addLayout(middle);

    timeline_ = new QSlider(Qt::Horizontal, this);
    timeline_->setObjectName(QStringLiteral("transportTimeline"));
    timeline_->setRange(0, 0);
    layout->addWidget(timeline_);

    refreshTimer_ = new QTimer(this);
    // Only set up here. The timer starts when a report says that recording runs, not when the
    // button is pressed.
    refreshTimer_->setInterval(kRecordingTickMs);
    connect(refreshTimer_, &QTimer::timeout, this, &CapturePlaybackWidget::updateRecordingLabels);

    connect(sourceButton_, &QPushButton::clicked, this, &CapturePlaybackWidget::playbackSourceRequested);
    connect(exitButton_, &QPushButton::clicked, this, &CapturePlaybackWidget::exitPlaybackRequested);
    connect(recordButton_, &QPushButton::clicked, this, &CapturePlaybackWidget::toggleRecord);
    connect(playButton_, &QPushButton::clicked, this, &CapturePlaybackWidget::togglePlayPause);
    connect(backButton_, &QPushButton::clicked, this, &CapturePlaybackWidget::stepBackward);
    connect(forwardButton_, &QPushButton::clicked, this, &CapturePlaybackWidget::stepForward);
    connect(startButton_, &QPushButton::clicked, this, &CapturePlaybackWidget::jumpToStart);
    // This signal also fires when code moves the slider, so such changes are made with signals
    // blocked and the slot checks for a drag.
    connect(timeline_, &QSlider::valueChanged, this, &CapturePlaybackWidget::onTimelineChanged);

    updateUi();
}

// 83456 ms gives 1 minute, 83 - 60 = 23 seconds and 456 ms: "01:23.456". There is no hour field,
// so one hour reads "60:00.000".
QString CapturePlaybackWidget::formatTime(qint64 ms) {
    const qint64 minutes = ms / 60000;
    const qint64 seconds = ms / 1000 - minutes * 60;
    const qint64 millis = ms % 1000;
    return QStringLiteral("%1:%2.%3")
        .arg(minutes, 2, 10, QLatin1Char('0'))
        .arg(seconds, 2, 10, QLatin1Char('0'))
        .arg(millis, 3, 10, QLatin1Char('0'));
}

// Redraws everything from the members, so it must run after they are set. The progress setters
// avoid it where a few labels are enough.
void CapturePlaybackWidget::updateUi() {
    const bool transport = playbackMode_ && count_ > 0 && !recording_;
    {
        // A new range can clamp the value and so emit valueChanged; during a drag that would count
        // as a seek.
        const QSignalBlocker block(timeline_);
        // Positions are zero-based: 5 frames give 0 to 4, and no frames give 0 to 0. A negative
        // index leaves the handle where it is.
        timeline_->setRange(0, std::max(0, count_ - 1));
        if (index_ >= 0) timeline_->setValue(index_);
    }
    sourceButton_->setEnabled(!recording_);
    exitButton_->setEnabled(playbackMode_ && !recording_);
    for (QWidget* widget : {static_cast<QWidget*>(startButton_), static_cast<QWidget*>(backButton_),
                            static_cast<QWidget*>(playButton_), static_cast<QWidget*>(forwardButton_),
                            static_cast<QWidget*>(timeline_)}) {
        widget->setEnabled(transport);
    }
    recordButton_->setEnabled(!playbackMode_);
    playButton_->setAccessibleName(playing_ ? QStringLiteral("⏸") : QStringLiteral("▶"));
    // The icon shows what a press will do, so a playing session shows the pause sign.
    playButton_->setIcon(iconDimmedWhenDisabled(QString::fromLatin1(playing_ ? kPauseIcon : kPlayIcon)));
    {
        const QSignalBlocker block(recordButton_);
        // Brings the button in line when recording was started, stopped or refused elsewhere.
        recordButton_->setChecked(recording_);
    }
    updateStatusText();
    if (recording_) {
        updateRecordingLabels();
    } else {
        showPlaybackReadouts();
    }
}

// The first matching state wins, so recording hides any playback state. The "loaded" text is
// reached only by a session without frames, as one with frames already shows as paused.
void CapturePlaybackWidget::updateStatusText() {
    QString text;
    if (recording_) {
        text = QStringLiteral("状态: 录制中");
    } else if (playing_) {
        text = QStringLiteral("状态: 回放中");
    } else if (playbackMode_ && playbackFinished_) {
        text = QStringLiteral("状态: 回放结束");
    } else if (playbackMode_ && count_ > 0) {
        text = QStringLiteral("状态: 回放暂停");
    } else if (sessionLoaded_) {
        text = QStringLiteral("状态: 已加载回放文件");
    } else {
        text = QStringLiteral("状态: 空闲");
    }
    statusLabel_->setText(text);
    // A new status text changes the width the top row needs.
    arrangeReadouts();
}

// Adds up the widgets as if all stood in one row, wherever the readouts are now. The answer thus
// does not depend on the current arrangement, and the bar does not flip back and forth.
int CapturePlaybackWidget::oneRowWidth() const {
    const QMargins margins = layout()->contentsMargins();
    return rowWidth({statusLabel_, sourceButton_, exitButton_, frameLabel_, timeLabel_},
                    kTopRowSpacing, RowWidth::Preferred) +
           margins.left() + margins.right();
}

void CapturePlaybackWidget::arrangeReadouts() {
    if (topRow_ == nullptr || readoutRow_ == nullptr) return;
    // The style sheet's font must be in effect before the size hints are read, or the widths would
    // be measured with another font.
    for (QLabel* label : {statusLabel_, frameLabel_, timeLabel_}) label->ensurePolished();
    const bool ownRow = width() < oneRowWidth();
    QHBoxLayout* target = ownRow ? readoutRow_ : topRow_;
    // The two readouts move together, so the place of the time label tells for both. Returning
    // here spares a new layout on each resize.
    if (target->indexOf(timeLabel_) >= 0) return;
    QHBoxLayout* source = ownRow ? topRow_ : readoutRow_;
    source->removeWidget(frameLabel_);
    source->removeWidget(timeLabel_);
    target->addWidget(frameLabel_);
    target->addWidget(timeLabel_);
}

QSize CapturePlaybackWidget::minimumSizeHint() const {
    // As narrow as the widest row with the readouts on a row of their own;
    // the bar rearranges itself when it is given less than one row's width.
    const QMargins margins = layout()->contentsMargins();
    // With readouts of 92 and 250 pixels, their row needs 92 + 10 + 250 = 352, and the side
    // margins of 10 make 372. The widest of the rows and the timeline decides.
    int width = std::max(rowWidth({statusLabel_, sourceButton_, exitButton_}, kTopRowSpacing),
                         rowWidth({frameLabel_, timeLabel_}, kTopRowSpacing));
    width = std::max(
        width, rowWidth({startButton_, backButton_, playButton_, recordButton_, forwardButton_},
                        kMiddleRowSpacing));
    width = std::max(width, minimumWidthOf(timeline_));
    const int height = layout()->minimumSize().height();
    return {width + margins.left() + margins.right(), height};
}

void CapturePlaybackWidget::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    arrangeReadouts();
}

void CapturePlaybackWidget::showPlaybackReadouts() {
    // People count from 1: index 4 of 10 frames shows "5/10". Without frames or a valid index the
    // left number is 0.
    const int shown = count_ < 1 || index_ < 0 ? 0 : index_ + 1;
    const QString counter = QStringLiteral("%1/%2").arg(shown).arg(count_);
    // Both sides get the digits of the total, since the position can grow that long. The room is
    // reserved before the text is set.
    fitReadout(frameLabel_, frameLabelMinWidth_,
               widestCounter(digitCount(count_), digitCount(count_)), counter);
    frameLabel_->setText(counter);
    const QString time =
        QStringLiteral("%1 / %2").arg(formatTime(currentMs_), formatTime(totalMs_));
    // Uses the larger of the two times, so a position beyond the stated total still fits.
    fitReadout(timeLabel_, timeLabelMinWidth_, widestTime(std::max(currentMs_, totalMs_)), time);
    timeLabel_->setText(time);
}

void CapturePlaybackWidget::fitReadout(QLabel* label, int& minWidth, const QString& widest,
                                       const QString& text) {
    // The layout may squeeze a readout down to its minimum width; that
    // minimum must hold the largest value the session can show, or
    // "2164/2707" is cut to "2164/270". It only grows, so the bar does not
    // jump while a recording counts up or between sessions.
    label->ensurePolished();
    const QFontMetrics metrics(label->font());
    const QMargins margins = label->contentsMargins();
    // The actual text is measured as well, because it may hold characters wider than the sample.
    // The label's margins are added since the text does not get that space.
    const int needed =
        std::max(metrics.horizontalAdvance(widest), metrics.horizontalAdvance(text)) +
        label->margin() * 2 + margins.left() + margins.right();
    if (needed <= minWidth) return;
    // minWidth refers to the caller's member, so the new width is kept for later calls: at 92, a
    // need of 96 raises it to 96, and a later need of 90 changes nothing.
    minWidth = needed;
    label->setStyleSheet(kBigReadoutStyle.arg(minWidth));
    // A wider readout may no longer fit in the top row.
    arrangeReadouts();
}

void CapturePlaybackWidget::updateRecordingLabels() {
    // After the button is pressed to stop, the timer can still tick until the stop is reported;
    // such ticks must not overwrite the playback readouts.
    if (!recording_) return;
    qint64 elapsed = 0;
    // Once recording is confirmed the time counts from that report, not from the press. Before
    // that, the press clock is the only one running.
    if (controllerRecording_ && controllerClock_.isValid()) {
        elapsed = controllerClock_.elapsed();
    } else if (pressClock_.isValid()) {
        elapsed = pressClock_.elapsed();
    }
    // Until recording is confirmed, recordedFrames_ may still hold the number of an earlier
    // recording, so 0 is shown.
    const int frames = controllerRecording_ ? std::max(0, recordedFrames_) : 0;
    const QString counter = QStringLiteral("1/%1").arg(frames);
    fitReadout(frameLabel_, frameLabelMinWidth_, widestCounter(1, digitCount(frames)), counter);
    frameLabel_->setText(counter);
    // A running recording has no total length yet, hence the dash.
    const QString time = QStringLiteral("%1 / —").arg(formatTime(elapsed));
    fitReadout(timeLabel_, timeLabelMinWidth_, time, time);
    timeLabel_->setText(time);
}

// Only asks for the change; playing_ and the icon follow when applyState() reports it.
void CapturePlaybackWidget::togglePlayPause() {
    if (!recording_ && playbackMode_ && count_ > 0) emit playPauseRequested();
}

// The step and jump slots leave index_ alone too; the new position arrives through a later report.
void CapturePlaybackWidget::stepBackward() {
    if (inPlaybackIdle()) emit stepBackwardRequested();
}

void CapturePlaybackWidget::stepForward() {
    if (inPlaybackIdle()) emit stepForwardRequested();
}

void CapturePlaybackWidget::jumpToStart() {
    if (inPlaybackIdle()) emit jumpToStartRequested();
}

// The value is a zero-based frame index, as the slider runs from 0 to count_ - 1.
void CapturePlaybackWidget::onTimelineChanged(int value) {
    // Only a drag of the handle seeks: a click on the groove, a key or the
    // bar's own range and value changes would otherwise jump the playback.
    if (!recording_ && playbackMode_ && count_ > 0 && timeline_->isSliderDown()) emit seekRequested(value);
}

void CapturePlaybackWidget::toggleRecord() {
    if (playbackMode_) {
        // The click has already checked the button, so it is unchecked again and no recording is
        // announced.
        const QSignalBlocker block(recordButton_);
        recordButton_->setChecked(false);
        return;
    }
    // Taken over before any confirmation, so the bar reacts at once. A later report replaces this
    // value.
    recording_ = recordButton_->isChecked();
    if (recording_) {
        playing_ = false;
        pressClock_.restart();
    } else {
        pressClock_.invalidate();
    }
    updateUi();
    // Emitted last: a slot that answers at once with applyState() finds the bar finished, and
    // nothing here overwrites its result.
    emit recordToggled(recording_);
}

void CapturePlaybackWidget::applyState(const AppState& state) {
    const bool wasRecording = recording_;
    recordedFrames_ = state.recordedFrames;
    // The reported state overrides a press: if it says no recording, the button pops back out.
    recording_ = controllerRecording_ = state.csvRecording;
    playing_ = state.playbackPlaying;
    playbackMode_ = state.playbackMode;
    playbackFinished_ = state.playbackFinished;
    sessionLoaded_ = state.playbackMode && !state.playbackFolder.isEmpty();
    index_ = state.playbackIndex;
    count_ = state.playbackFrameCount;
    currentMs_ = state.playbackCurrentMs;
    totalMs_ = state.playbackTotalMs;
    if (!recording_) {
        controllerClock_.invalidate();
        refreshTimer_->stop();
        pressClock_.invalidate();
    } else {
        // Started only when not yet running, so further reports during a recording do not set the
        // elapsed time back to zero.
        if (!controllerClock_.isValid()) {
            controllerClock_.start();
            refreshTimer_->start();
        }
        // Covers a recording that began without a press on this bar.
        if (!wasRecording && !pressClock_.isValid()) pressClock_.start();
    }
    updateUi();
}

// Meant to be cheap for frequent calls: while recording goes on only the two readouts are redrawn,
// and updateUi() runs just when the shown recording state changes.
void CapturePlaybackWidget::setRecordProgress(bool recording, int frames) {
    const bool wasRecording = recording_;
    recordedFrames_ = frames;
    recording_ = controllerRecording_ = recording;
    if (recording) {
        if (!controllerClock_.isValid()) {
            controllerClock_.start();
            refreshTimer_->start();
        }
        if (wasRecording) {
            updateRecordingLabels();
            return;
        }
        if (!pressClock_.isValid()) pressClock_.start();
        updateUi();
        return;
    }
    // Invalidating the clock lets the next recording start again from zero.
    controllerClock_.invalidate();
    refreshTimer_->stop();
    pressClock_.invalidate();
    if (wasRecording) updateUi();
}

void CapturePlaybackWidget::setPlaybackProgress(int index, int count, qint64 currentMs, qint64 totalMs) {
    index_ = index;
    count_ = count;
    currentMs_ = currentMs;
    totalMs_ = totalMs;
    // The values are stored even during a recording, and updateUi() shows them once it ends.
    if (recording_) return;
    {
        const QSignalBlocker block(timeline_);
        // Touches the range only when the count differs: 5 frames match a maximum of 4, since 4 +
        // 1 = 5. Counts below 2 are handled apart and leave nothing to drag.
        if (count >= 2 && count != timeline_->maximum() + 1) {
            timeline_->setRange(0, count - 1);
        } else if (count < 2 && timeline_->maximum() != 0) {
            timeline_->setRange(0, 0);
        }
        // Set after the range; with the old maximum, a higher index would be cut down to it.
        if (index >= 0) timeline_->setValue(index);
    }
    showPlaybackReadouts();
}

}  // namespace zeq
