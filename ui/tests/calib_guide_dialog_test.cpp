// The calibration guide window: the phase colours and countdown read from
// the progress lines, the instruction split, pictures and animations and
// the media that cannot be shown, and which ways of closing count as the
// user's dismissal.

#include "ui_test_support.h"

#include <zeq/calib_guide_dialog.h>
#include <zeq/data_paths.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QMovie>
#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace uitest {
namespace calib_guide_dialog_test {
namespace {

// The text that takes the place of a picture or animation that cannot be shown.
const QString kMissing = QStringLiteral("缺少示意资源");
// Blue is for preparing and for lines of no special kind, green for capturing, amber for saving
// and computing, red for an interruption. An interruption also changes the ground of the status
// box.
const QColor kBlue(0x5b, 0x9b, 0xd5);
const QColor kGreen(0x3d, 0xc9, 0xa0);
const QColor kAmber(0xe6, 0xb4, 0x22);
const QColor kRed(0xff, 0x6b, 0x6b);
const QColor kBoxBackground(0x24, 0x30, 0x44);
const QColor kInterruptedBackground(0x3a, 0x1c, 0x1c);

QString guideFile(const char* name) { return zeq::calibGuideMediaPath(QString::fromLatin1(name)); }

// Pixels of the widget's picture within a few levels of `colour`: the solid
// core of the large figure's strokes.
int pixelsOf(const QImage& image, const QColor& colour, int tolerance = 8) {
    int n = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // Each channel is compared by itself. With a tolerance of 8, a red value of 0x3d (61)
            // accepts 53 to 69, which leaves out most blended edge pixels.
            if (std::abs(c.red() - colour.red()) <= tolerance && std::abs(c.green() - colour.green()) <= tolerance &&
                std::abs(c.blue() - colour.blue()) <= tolerance) {
                ++n;
            }
        }
    }
    return n;
}

// The dialog is created hidden, and each test decides when to show it. That matters because
// animations run only while the window is visible.
class CalibGuideDialogTest : public UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        // Checked first because without the media files the picture tests would fail one by one
        // with the missing-media text, which hides the real cause.
        ASSERT_TRUE(QFileInfo::exists(guideFile("open_static.png")))
            << "guide media missing beside the test program: " << guideFile("open_static.png").toStdString();
        dialog_ = std::make_unique<zeq::CalibGuideDialog>();
    }
    void TearDown() override {
        dialog_.reset();
        UiTest::TearDown();
    }
    // Widgets are found by object name on each call, so renaming one in the dialog breaks these
    // tests. Labels are the default type.
    template <typename T = QLabel>
    T* w(const char* name) {
        return findByName<T>(dialog_.get(), QString::fromLatin1(name));
    }
    QLabel* media() { return w("calibGuideMedia"); }
    QMovie* movie() { return media()->movie(); }
    // A failed assertion in here leaves only this helper; the calling test goes on.
    void showAndWait() {
        dialog_->showGuide(true);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog_.get()));
    }
    // Copies a generated guide file into the scratch folder under `name`.
    QString copyAs(const char* from, const QString& name) {
        const QString to = scratch_.filePath(name);
        EXPECT_TRUE(QFile::copy(guideFile(from), to));
        return to;
    }

    // The folder is deleted with its contents when the fixture is destroyed. By then TearDown()
    // has dropped the dialog, which may have had a movie from this folder open.
    QTemporaryDir scratch_;
    std::unique_ptr<zeq::CalibGuideDialog> dialog_;
};

TEST_F(CalibGuideDialogTest, WindowAtStart) {
    EXPECT_EQ(dialog_->windowTitle(), QStringLiteral("标定引导"));
    // A non-modal guide leaves the other windows of the application usable while it is open.
    EXPECT_FALSE(dialog_->isModal());
    EXPECT_EQ(dialog_->minimumSize(), QSize(860, 500));
    EXPECT_EQ(dialog_->size(), QSize(920, 540));
    // The empty path of the constructor is the stored one: nothing to say yet.
    EXPECT_TRUE(media()->text().isEmpty());
    EXPECT_EQ(movie(), nullptr);
}

TEST_F(CalibGuideDialogTest, StatusLinesSetTheFigureAndThePhaseColours) {
    struct Case {
        QString line;
        bool interrupted;
        QString figure;
        QColor foreground, background;
    };
    // Figure and colour are read independently. A preparing line with 2 seconds left shows 2 but
    // stays blue, and a capturing line without digits stays green with no figure. The interrupted
    // flag overrides both: the same capturing line with 2 seconds left turns red and shows the
    // interruption text instead of the 2.
    const Case cases[] = {
        {QStringLiteral("准备：握拳 — 3 秒后开始"), false, QStringLiteral("3"), kBlue, kBoxBackground},
        {QStringLiteral("采集中：握拳 — 还剩 2 秒"), false, QStringLiteral("2"), kGreen, kBoxBackground},
        {QStringLiteral("准备：握拳 — 还剩 2 秒"), false, QStringLiteral("2"), kBlue, kBoxBackground},
        // A duration, not a countdown.
        {QStringLiteral("开始采集：握拳（共 2 秒）"), false, QString(), kBlue, kBoxBackground},
        {QStringLiteral("正在保存：握拳…"), false, QStringLiteral("…"), kAmber, kBoxBackground},
        {QStringLiteral("四段对指采集完成，开始计算…"), false, QStringLiteral("…"), kAmber, kBoxBackground},
        {QStringLiteral("采集完成，正在收尾计算…"), false, QString(), kBlue, kBoxBackground},
        {QStringLiteral("采集中：握拳 — 还剩 2 秒"), true, QStringLiteral("中断"), kRed, kInterruptedBackground},
        {QStringLiteral("标定中断：串口断开"), true, QStringLiteral("中断"), kRed, kInterruptedBackground},
        {QString(), false, QString(), kBlue, kBoxBackground},
        {QStringLiteral("采集中：握拳 — 还剩 几秒"), false, QString(), kGreen, kBoxBackground},
        // Far beyond any integer type: the digits as they stand.
        {QStringLiteral("99999999999 秒后开始"), false, QStringLiteral("99999999999"), kBlue, kBoxBackground},
    };
    showAndWait();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line.toStdString() + (c.interrupted ? " (interrupted)" : ""));
        dialog_->setStatus(c.line, c.interrupted);
        EXPECT_EQ(w("calibGuideCountdown")->text(), c.figure);
        EXPECT_EQ(w("calibGuideStatus")->text(), c.line);
        const QImage box = w("calibGuideStatus")->grab().toImage();
        // A point near the left edge at half height, compared narrowly because both grounds are
        // dark: their red values, 0x24 and 0x3a, are only 22 apart.
        EXPECT_TRUE(pixelNear(box, QPoint(6, box.height() / 2), c.background, 3));
        // An empty line draws no text, so there are no strokes to count.
        if (!c.line.isEmpty()) {
            EXPECT_GT(pixelsOf(box, c.foreground), 10);
        }
        if (!c.figure.isEmpty()) {
            // The count is kept low so that it shows the colour of the strokes without depending
            // on the font's exact shapes.
            EXPECT_GT(pixelsOf(w("calibGuideCountdown")->grab().toImage(), c.foreground), 20);
        }
    }
}

// The text is cut in front of the "不要：" marker. The marker stays with the second part and the line
// break before it is dropped, so neither label starts or ends with an empty line. Without a marker
// everything is instruction; with the marker first, the instruction is empty.
TEST_F(CalibGuideDialogTest, InstructionSplitsAtTheDontMarker) {
    struct Case {
        QString text, instruction, dont;
    };
    const Case cases[] = {
        {QStringLiteral("要做：握拳。\n不要：甩手。"), QStringLiteral("要做：握拳。"), QStringLiteral("不要：甩手。")},
        {QStringLiteral("要做：握拳。"), QStringLiteral("要做：握拳。"), QString()},
        {QStringLiteral("不要：只说这个。"), QString(), QStringLiteral("不要：只说这个。")},
        {QString(), QString(), QString()},
    };
    // The window has to be shown for the visibility check below: isVisible() is false for each
    // child of a hidden window, whatever the text.
    showAndWait();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        // The arguments are the step title, the instruction text, the media path, the status line
        // and the interrupted flag.
        dialog_->setGuide(QStringLiteral("第 2 / 4 步　握拳静止"), c.text, QString(), QString(), false);
        EXPECT_EQ(w("calibGuideTitle")->text(), QStringLiteral("第 2 / 4 步　握拳静止"));
        EXPECT_EQ(w("calibGuideInstruction")->text(), c.instruction);
        EXPECT_EQ(w("calibGuideDont")->text(), c.dont);
        EXPECT_EQ(w("calibGuideDont")->isVisible(), !c.dont.isEmpty());
    }
}

TEST_F(CalibGuideDialogTest, PicturesAnimationsAndMediaThatCannotBeShown) {
    ASSERT_TRUE(scratch_.isValid());
    // An upper-case extension must still be played as an animation and not loaded as a still.
    const QString upperGif = copyAs("thumb_motion.gif", QStringLiteral("THUMB.GIF"));
    // Cut after the signature and half the screen descriptor, and inside
    // the colour table: the signature alone still looks like a GIF.
    const auto cutGif = [&](int bytes) {
        const QString path = scratch_.filePath(QStringLiteral("cut_%1.gif").arg(bytes));
        QFile whole(guideFile("repeated_fist.gif"));
        EXPECT_TRUE(whole.open(QIODevice::ReadOnly));
        QFile cut(path);
        EXPECT_TRUE(cut.open(QIODevice::WriteOnly));
        // Both files are closed when the lambda returns, so the shortened copy is complete on disk
        // before the dialog is given its path.
        cut.write(whole.read(bytes));
        return path;
    };
    const QString emptyPng = scratch_.filePath(QStringLiteral("empty.png"));
    {
        // Opening for writing is enough to create the file, and the scope closes it at zero bytes.
        QFile empty(emptyPng);
        ASSERT_TRUE(empty.open(QIODevice::WriteOnly));
    }
    // Folders named like pictures exist on disk, so a test for existence alone would let them
    // through.
    const QString folder = scratch_.filePath(QStringLiteral("folder.png"));
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString folderGif = scratch_.filePath(QStringLiteral("folder.gif"));
    ASSERT_TRUE(QDir().mkpath(folderGif));

    enum Shows { Still, Animation, Missing };
    struct Case {
        const char* name;
        QString path;
        Shows shows;
    };
    // One dialog goes through all the cases, so the order is part of the test. An empty path after
    // an animation must remove the movie, a still after a missing file must remove the text, and
    // an animation must start again after a broken one.
    const Case cases[] = {
        {"png still", guideFile("open_static.png"), Still},
        {"jpeg still", guideFile("pinch_thumb_index.jpg"), Still},
        {"gif", guideFile("repeated_fist.gif"), Animation},
        {"upper-case GIF", upperGif, Animation},
        {"empty after a picture", QString(), Missing},
        {"blank", QStringLiteral("   "), Missing},
        {"missing file", scratch_.filePath(QStringLiteral("nothing.png")), Missing},
        {"still after missing", guideFile("pinch_thumb_ring.png"), Still},
        {"folder", folder, Missing},
        {"folder named gif", folderGif, Missing},
        {"gif cut in its header", cutGif(9), Missing},
        {"gif cut in its colour table", cutGif(400), Missing},
        {"zero-byte png", emptyPng, Missing},
        {"animation after a broken one", guideFile("thumb_motion.gif"), Animation},
    };
    showAndWait();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dialog_->setGuide(QStringLiteral("第 1 / 4 步　平放静止"), QString(), c.path, QString(), false);
        const QSize label = media()->size();
        // The side of the largest square that fits the label, but not less than the minimum.
        // Reading the label's size instead of fixing a number keeps the test independent of the
        // layout.
        const int side = std::max(std::min(label.width(), label.height()), zeq::CalibGuideDialog::kMinMediaSidePx);
        switch (c.shows) {
        case Still:
            EXPECT_TRUE(media()->text().isEmpty());
            EXPECT_EQ(movie(), nullptr);
            EXPECT_EQ(media()->pixmap().size(), QSize(side, side));
            break;
        case Animation:
            EXPECT_TRUE(media()->text().isEmpty());
            // Fatal, because the lines below dereference the movie. It ends the whole test and not
            // just this case.
            ASSERT_NE(movie(), nullptr);
            EXPECT_TRUE(movie()->isValid());
            // More than one frame tells a real animation from a GIF that holds a single picture.
            EXPECT_GT(movie()->frameCount(), 1);
            EXPECT_EQ(movie()->scaledSize(), QSize(side, side));
            EXPECT_EQ(movie()->state(), QMovie::Running);
            break;
        case Missing:
            EXPECT_EQ(media()->text(), kMissing);
            EXPECT_EQ(movie(), nullptr);
            // Text alone is not enough: the picture of an earlier case must be gone as well.
            EXPECT_TRUE(media()->pixmap().isNull());
            break;
        }
        // The rest of the window goes on as usual.
        EXPECT_EQ(w("calibGuideTitle")->text(), QStringLiteral("第 1 / 4 步　平放静止"));
    }
}

TEST_F(CalibGuideDialogTest, StillsNeverGoBelowTheMinimumSquare) {
    showAndWait();
    dialog_->setGuide(QString(), QString(), guideFile("fist_static.png"), QString(), false);
    media()->setMinimumSize(0, 0);
    media()->setFixedSize(200, 150);
    // The guide is set again now that the label is 200 by 150. Its shorter side of 150 is below
    // the minimum, so the picture is scaled to 360 and not to 150.
    dialog_->setGuide(QString(), QString(), guideFile("fist_static.png"), QString(), false);
    EXPECT_EQ(media()->pixmap().size(), QSize(360, 360));
}

TEST_F(CalibGuideDialogTest, LargePicturesAreReadOnce) {
    // 4000 px decodes within the image reader's allocation limit and is
    // scaled; 8000 px lies beyond it (256 MB at 32 bits a pixel) and reads
    // as no picture. Either way the same path is never read a second time.
    struct Case {
        int sidePx;
        bool shown;
    };
    const Case cases[] = {{4000, true}, {8000, false}};
    ASSERT_TRUE(scratch_.isValid());
    showAndWait();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sidePx);
        // The previous case left the window at 1000 by 620. Without going back to the smaller
        // size, the label could not grow later and the comparison of the two sides would fail.
        dialog_->resize(920, 540);
        pumpFor(20);
        const QString path = scratch_.filePath(QStringLiteral("large_%1.png").arg(c.sidePx));
        {
            // One bit per pixel keeps the file and the writer small.
            QImage image(c.sidePx, c.sidePx, QImage::Format_Mono);
            image.fill(1);
            ASSERT_TRUE(image.save(path, "PNG"));
        }
        dialog_->setGuide(QString(), QString(), path, QString(), false);
        const int side = std::min(media()->width(), media()->height());
        // A null pixmap reports a size of 0 by 0, which is what an unreadable picture must leave
        // behind.
        EXPECT_EQ(media()->pixmap().size(), c.shown ? QSize(side, side) : QSize(0, 0));
        EXPECT_EQ(media()->text(), c.shown ? QString() : kMissing);

        // A small readable picture under the same name now: the same path
        // and a resize show what the first read gave.
        ASSERT_TRUE(QFile::remove(path));
        ASSERT_TRUE(QFile::copy(guideFile("fist_static.png"), path));
        // For the 8000 px case this also shows that the failure is remembered: a readable file is
        // now at that path, yet the missing text has to stay.
        dialog_->setGuide(QString(), QString(), path, QString(), false);
        dialog_->resize(1000, 620);
        pumpFor(50);
        const int bigger = std::min(media()->width(), media()->height());
        // Makes sure that the label really grew; otherwise the size check after it could pass with
        // the old, unscaled pixmap.
        EXPECT_GT(bigger, side);
        EXPECT_EQ(media()->pixmap().size(), c.shown ? QSize(bigger, bigger) : QSize(0, 0));
        EXPECT_EQ(media()->text(), c.shown ? QString() : kMissing);
    }
}

// Follows one movie object through the window's life: loaded but idle while hidden, running when
// shown, paused when hidden again, and resumed from the same frame.
TEST_F(CalibGuideDialogTest, AnimationRunsWhileShownPausesWhenHiddenAndGoesOn) {
    // Filled while hidden: the movie waits for the window.
    dialog_->setGuide(QString(), QString(), guideFile("repeated_fist.gif"), QString(), false);
    ASSERT_NE(movie(), nullptr);
    EXPECT_EQ(movie()->state(), QMovie::NotRunning);
    showAndWait();
    QMovie* shown = movie();
    EXPECT_EQ(shown->state(), QMovie::Running);
    const int first = shown->currentFrameNumber();
    // Waits for a change of frame instead of a fixed time, so the file's frame delays do not
    // matter.
    ASSERT_TRUE(pumpUntil([&] { return shown->currentFrameNumber() != first; }));

    dialog_->hideGuide();
    EXPECT_FALSE(dialog_->isVisible());
    // Paused and not stopped, which is what lets the animation go on from the frame it had
    // reached.
    EXPECT_EQ(shown->state(), QMovie::Paused);
    const int pausedAt = shown->currentFrameNumber();
    pumpFor(300);
    EXPECT_EQ(shown->currentFrameNumber(), pausedAt);

    // Same step again while hidden: nothing is reloaded.
    dialog_->setGuide(QString(), QString(), guideFile("repeated_fist.gif"), QString(), false);
    // The same pointer shows that the movie was kept. A reload would have created a new one and
    // lost the position.
    EXPECT_EQ(movie(), shown);
    // Called directly and not through showAndWait(), which processes events and could let the next
    // frame in before the frame number is compared with pausedAt.
    dialog_->showGuide(true);
    EXPECT_EQ(shown->state(), QMovie::Running);
    EXPECT_EQ(shown->currentFrameNumber(), pausedAt);
    ASSERT_TRUE(pumpUntil([&] { return shown->currentFrameNumber() != pausedAt; }));
}

// Goes through three ways of hiding the window: hideGuide() and the Escape key stay silent, and
// only close() emits the signal, exactly once.
TEST_F(CalibGuideDialogTest, OnlyClosingTheWindowIsTheUsersDismissal) {
    QSignalSpy dismissed(dialog_.get(), &zeq::CalibGuideDialog::dismissedByUser);
    // Becomes null if the dialog is deleted. Closing must only hide it: dialog_ owns the object
    // and would otherwise delete it a second time.
    QPointer<zeq::CalibGuideDialog> alive(dialog_.get());
    dialog_->setGuide(QString(), QString(), guideFile("thumb_motion.gif"), QString(), false);
    showAndWait();

    dialog_->hideGuide();
    EXPECT_FALSE(dialog_->isVisible());
    EXPECT_EQ(dismissed.count(), 0);

    showAndWait();
    QTest::keyClick(dialog_.get(), Qt::Key_Escape);
    EXPECT_FALSE(dialog_->isVisible());
    EXPECT_EQ(dismissed.count(), 0);

    showAndWait();
    // Confirms that the animation is running before the close, so that the paused state afterwards
    // is the work of closing.
    ASSERT_EQ(movie()->state(), QMovie::Running);
    EXPECT_TRUE(dialog_->close());
    EXPECT_FALSE(dialog_->isVisible());
    EXPECT_EQ(dismissed.count(), 1);
    EXPECT_EQ(movie()->state(), QMovie::Paused);
    // Gives queued events a chance to run, so that a late deletion or a second signal would show
    // in the two checks after it.
    pumpFor(20);
    EXPECT_FALSE(alive.isNull());
    EXPECT_EQ(dismissed.count(), 1);
}

TEST_F(CalibGuideDialogTest, Screenshot) {
    dialog_->setGuide(QStringLiteral("第 1 / 4 步　平放静止"),
                      QStringLiteral("要做：手掌贴紧水平桌面，四根手指伸直并尽量并拢。\n不要：手悬空、手指分开。"),
                      guideFile("open_static.png"), QStringLiteral("准备：平放静止 — 3 秒后开始"), false);
    showAndWait();
    pumpFor(50);
    const QImage shot = saveScreenshot(dialog_.get(), QStringLiteral("calib_guide_dialog"));
    // The figure in blue, the instruction in green, the picture's dark ground.
    EXPECT_GT(pixelsOf(shot, kBlue), 50);
    // The colour of the instruction text, which is a different green from that of the capturing
    // phase.
    EXPECT_GT(pixelsOf(shot, QColor(0x6e, 0xb8, 0x94)), 20);
    // geometry() is relative to the label's parent, so the sample below fits the screenshot only
    // while the label's parent shares the dialog's origin.
    const QRect picture = media()->geometry();
    // Centred across the label and 20 pixels below its top edge, where the picture shows its plain
    // ground and not the hand.
    EXPECT_TRUE(pixelNear(shot, picture.topLeft() + QPoint(picture.width() / 2, 20), QColor(0x20, 0x24, 0x29), 4));
}

}  // namespace
}  // namespace calib_guide_dialog_test
}  // namespace uitest
