/*
 * Shows one step of a guided calibration: a picture or animation on the left, and title,
 * countdown, instruction, warning and status texts on the right. The caller passes plain texts and
 * the dialog reads their wording: a marker splits the instruction in two, and phrases in the
 * status line choose the colours and the countdown. Media is held as movie_ or as picture_, not
 * both, and the path last given decides whether a file is loaded or only rescaled. Showing and
 * hiding resume and pause the movie, while hiding_ keeps the program's own hide apart from a close
 * by the user.
 */
#include <zeq/calib_guide_dialog.h>

#include <QCloseEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMovie>
#include <QRegularExpression>
#include <QResizeEvent>
#include <QVBoxLayout>

#include <algorithm>

namespace zeq {

namespace {

const QString kMissingMedia = QStringLiteral("缺少示意资源");
const QString kDontMarker = QStringLiteral("不要：");

// %1 is the text colour and %2 the background; applyStatusColors() fills both.
const QString kStatusStyle = QStringLiteral(
    "QLabel { color: %1; background: %2; border: 1px solid #2c3136; border-radius: 8px; "
    "padding: 10px 12px; font-size: 16px; font-weight: 800; }");
const QString kCountdownStyle =
    QStringLiteral("QLabel { font-size: 42px; font-weight: 800; color: %1; letter-spacing: 1px; }");

QLabel* makeLabel(QWidget* parent, const char* name, const char* style, bool wordWrap) {
    auto* label = new QLabel(parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setStyleSheet(QString::fromUtf8(style));
    label->setWordWrap(wordWrap);
    return label;
}

}  // namespace

CalibGuideDialog::CalibGuideDialog(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("calibGuideDialog"));
    setWindowTitle(QStringLiteral("标定引导"));
    setModal(false);
    setMinimumSize(860, 500);
    resize(920, 540);

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(18);

    mediaLabel_ = makeLabel(this, "calibGuideMedia",
                            "QLabel { background: #1a1d21; border: 1px solid #2c3136; border-radius: 8px; "
                            "color: #868d94; }",
                            true);
    // An explicit minimum replaces the label's own hint, which for a pixmap is the pixmap's size.
    // Without it, a picture scaled up once would keep the dialog from shrinking again.
    mediaLabel_->setMinimumSize(kMinMediaSidePx, kMinMediaSidePx);
    mediaLabel_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    mediaLabel_->setAlignment(Qt::AlignCenter);
    layout->addWidget(mediaLabel_, 3);

    auto* column = new QVBoxLayout;
    column->setSpacing(12);
    titleLabel_ = makeLabel(this, "calibGuideTitle", "QLabel { font-size: 28px; font-weight: 700; color: #e8eaed; }",
                            true);
    countdownLabel_ = makeLabel(this, "calibGuideCountdown",
                                "QLabel { font-size: 42px; font-weight: 800; color: #5b9bd5; letter-spacing: 1px; }",
                                false);
    countdownLabel_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    instructionLabel_ = makeLabel(this, "calibGuideInstruction",
                                  "QLabel { font-size: 17px; font-weight: 600; color: #6eb894; }", true);
    dontLabel_ = makeLabel(this, "calibGuideDont", "QLabel { font-size: 15px; font-weight: 500; color: #e8eaed; }",
                           true);
    statusBox_ = makeLabel(this, "calibGuideStatus",
                           "QLabel { color: #5b9bd5; background: #243044; border: 1px solid #2c3136; "
                           "border-radius: 8px; padding: 10px 12px; font-size: 15px; font-weight: 700; }",
                           true);
    for (QLabel* label : {titleLabel_, countdownLabel_, instructionLabel_, dontLabel_, statusBox_}) {
        column->addWidget(label);
    }
    column->addStretch(1);
    layout->addLayout(column, 2);

    setMedia(QString());
}

void CalibGuideDialog::setGuide(const QString& title, const QString& instruction, const QString& mediaPath,
                                const QString& statusLine, bool interrupted) {
    if (titleLabel_->text() != title) titleLabel_->setText(title);
    setInstruction(instruction);
    setStatus(statusLine, interrupted);
    setMedia(mediaPath);
}

// Splits at the first marker, and the marker stays with the warning: "看屏幕 不要：转头" becomes "看屏幕" and
// "不要：转头". Without a marker the warning label is hidden, so it takes no room in the column.
void CalibGuideDialog::setInstruction(const QString& text) {
    const qsizetype at = text.indexOf(kDontMarker);
    if (at < 0) {
        instructionLabel_->setText(text);
        dontLabel_->clear();
        dontLabel_->hide();
        return;
    }
    instructionLabel_->setText(text.left(at).trimmed());
    dontLabel_->setText(text.mid(at).trimmed());
    dontLabel_->show();
}

// The wording of statusLine is an interface here: changing a phrase at the caller changes the
// colours or the countdown.
void CalibGuideDialog::setStatus(const QString& statusLine, bool interrupted) {
    if (statusBox_->text() != statusLine) statusBox_->setText(statusLine);
    const bool capturing = statusLine.startsWith(QStringLiteral("采集中："));
    const bool waiting =
        statusLine.startsWith(QStringLiteral("正在保存：")) || statusLine.contains(QStringLiteral("开始计算"));
    // Colours come before the early return below, so the interruption text is coloured too.
    applyStatusColors(interrupted, capturing, waiting);

    if (interrupted) {
        countdownLabel_->setText(QStringLiteral("中断"));
        return;
    }
    // Only a running countdown shows its seconds: "开始采集：…（共 2 秒）"
    // names a duration, not time left.
    static const QRegularExpression seconds(QStringLiteral("(\\d+)\\s*秒"));
    // Takes the first run of digits standing before "秒", so "还剩 3 秒" shows 3. A line that names
    // several durations must put the time left first.
    const QRegularExpressionMatch match = seconds.match(statusLine);
    if (match.hasMatch() &&
        (statusLine.contains(QStringLiteral("还剩")) || statusLine.contains(QStringLiteral("秒后开始")))) {
        countdownLabel_->setText(match.captured(1));
    } else if (waiting) {
        countdownLabel_->setText(QStringLiteral("…"));
    } else {
        countdownLabel_->clear();
    }
}

// The order of the tests is the priority: interrupted wins over capturing, and capturing over
// waiting. Only an interruption changes the background as well.
void CalibGuideDialog::applyStatusColors(bool interrupted, bool capturing, bool waiting) {
    QString foreground = QStringLiteral("#5b9bd5");
    QString background = QStringLiteral("#243044");
    if (interrupted) {
        foreground = QStringLiteral("#ff6b6b");
        background = QStringLiteral("#3a1c1c");
    } else if (capturing) {
        foreground = QStringLiteral("#3dc9a0");
    } else if (waiting) {
        foreground = QStringLiteral("#e6b422");
    }
    statusBox_->setStyleSheet(kStatusStyle.arg(foreground, background));
    countdownLabel_->setStyleSheet(kCountdownStyle.arg(foreground));
}

void CalibGuideDialog::setMedia(const QString& path) {
    // The same path keeps the loaded media and lets a running movie go on from its current frame.
    // The path is stored before the file is checked, so a failed one is not tried again until
    // another path comes in between.
    if (path == mediaPath_) {
        rescaleMedia();
        return;
    }
    mediaPath_ = path;
    stopMovie();
    mediaLabel_->clear();
    // Dropped before any early return; otherwise the next resize would draw the old picture over
    // the missing-media text.
    picture_ = QPixmap();
    if (path.trimmed().isEmpty() || !QFileInfo::exists(path)) {
        showMissingMedia();
        return;
    }
    mediaLabel_->setText(QString());
    if (path.endsWith(QStringLiteral(".gif"), Qt::CaseInsensitive)) {
        movie_ = new QMovie(path, QByteArray(), this);
        // Decoded once and scaled by the movie itself: a resize or the same
        // step again never reads the file a second time.
        movie_->setCacheMode(QMovie::CacheAll);
        // Set before the first frame is decoded, so the check below already yields it at the shown
        // size.
        movie_->setScaledSize(mediaSize());
        // The movie's own check reads no further than the signature: a file
        // cut short behind it passes, yet has no first picture to show.
        if (!movie_->isValid() || !movie_->jumpToFrame(0) || movie_->currentPixmap().isNull()) {
            // The label has not been given this movie yet, so it can be deleted without detaching.
            // The null pointer makes later rescale and resume calls skip it.
            delete movie_;
            movie_ = nullptr;
            showMissingMedia();
            return;
        }
        mediaLabel_->setMovie(movie_);
        // While the dialog is hidden the movie stays unstarted, and showGuide() starts it through
        // resumeMovie().
        if (isVisible()) movie_->start();
        return;
    }
    picture_.load(path);
    if (picture_.isNull()) {
        showMissingMedia();
        return;
    }
    rescaleMedia();
}

// Callers leave movie_ null and picture_ empty, so rescaleMedia() does nothing afterwards and the
// text stays.
void CalibGuideDialog::showMissingMedia() {
    mediaLabel_->setPixmap(QPixmap());
    mediaLabel_->setText(kMissingMedia);
}

// The largest square that fits the label, but no smaller than the minimum side: a 400 by 300 label
// gives 300 by 300, provided the minimum is not above 300.
QSize CalibGuideDialog::mediaSize() const {
    const int side = std::max(std::min(mediaLabel_->width(), mediaLabel_->height()), kMinMediaSidePx);
    return {side, side};
}

void CalibGuideDialog::rescaleMedia() {
    if (movie_ != nullptr) {
        movie_->setScaledSize(mediaSize());
    } else if (!picture_.isNull()) {
        // Scales from the loaded original, not from the pixmap on show, so repeated resizing does
        // not blur the picture further.
        mediaLabel_->setPixmap(picture_.scaled(mediaSize(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
    }
}

// The label lets go of the movie before it is deleted. Calling this without a movie does nothing.
void CalibGuideDialog::stopMovie() {
    if (movie_ == nullptr) return;
    movie_->stop();
    mediaLabel_->setMovie(nullptr);
    delete movie_;
    movie_ = nullptr;
}

void CalibGuideDialog::pauseMovie() {
    if (movie_ != nullptr && movie_->state() == QMovie::Running) movie_->setPaused(true);
}

void CalibGuideDialog::resumeMovie() {
    if (movie_ == nullptr) return;
    // A movie loaded while the dialog was hidden has not run yet and needs start(); a paused one
    // continues from its frame.
    if (movie_->state() == QMovie::NotRunning) {
        movie_->start();
    } else {
        movie_->setPaused(false);
    }
}

void CalibGuideDialog::showGuide(bool bringToFront) {
    if (!isVisible()) {
        // A dialog already on screen is raised only on request, so routine updates do not take the
        // focus from another window.
        show();
    } else if (bringToFront) {
        raise();
        activateWindow();
    }
    resumeMovie();
    // Comes after show(), when the label can have a new size.
    rescaleMedia();
}

void CalibGuideDialog::hideGuide() {
    pauseMovie();
    // A close event that arrives during hide() must not be reported as the user's dismissal.
    hiding_ = true;
    hide();
    hiding_ = false;
}

void CalibGuideDialog::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    rescaleMedia();
}

void CalibGuideDialog::closeEvent(QCloseEvent* event) {
    if (!hiding_) {
        pauseMovie();
        emit dismissedByUser();
    }
    QDialog::closeEvent(event);
}

void CalibGuideDialog::reject() { QDialog::reject(); }

}  // namespace zeq
