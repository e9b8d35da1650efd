// The calibration tab against the real controller, with a recording
// calibration workflow behind it: which buttons a state allows, what each
// button asks, the status line and the coloured log, and when the guide
// window opens, shows a failure, hides, and cancels.

#include "ui_test_support.h"

#include <zeq/calib_guide_dialog.h>
#include <zeq/i_calib_session_controller.h>
#include <zeq/run_page.h>

#include <QCheckBox>
#include <QLabel>
#include <QMovie>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace uitest {
namespace {

using zeq::HandId;

// The calibration workflow as the controller sees it: starts are recorded
// and accepted (or refused with a text), and a start makes the controller
// busy until the test ends the run or the page cancels it.
class RecordingCalibration : public zeq::ICalibSessionController {
public:
    // One start as the page asked for it. The equality lets a test compare the hand and the kind
    // of calibration in one go.
    struct Start {
        HandId hand;
        bool pinch;
        bool operator==(const Start&) const = default;
    };

    // Has to come before the first accepted start: start() and finish() call busyChanged without
    // checking that it is set.
    void setHooks(zeq::CalibHooks hooks) override { hooks_ = std::move(hooks); }
    // Both kinds of start meet in start() and differ there in the pinch flag alone; the text
    // between hand and error is ignored.
    bool startBaseCalibration(HandId hand, const QString&, QString* error) override {
        return start(hand, false, error);
    }
    bool startPinchCalibration(HandId hand, const QString&, QString* error) override {
        return start(hand, true, error);
    }
    // Counts calls made while idle too, so a test sees exactly how often the page asked. With a
    // run going it sends a last guide update, inactive and marked as the user's, and then ends the
    // run through finish().
    void cancel() override {
        ++cancels;
        if (!busy_) return;
        emit calibGuideChanged(QString(), QString(), QString(), QString(), QStringLiteral("已取消"), false, true);
        finish(false, QStringLiteral("标定已取消"), true);
    }
    // Ends a run the way a test wants it to end. The busy hook comes before the signal, so a slot
    // called directly by calibFinished runs after the controller has been told. The signal names
    // the right hand whichever hand was started.
    void finish(bool ok, const QString& message, bool userCancelled) {
        busy_ = false;
        hooks_.busyChanged(false);
        emit calibFinished(zeq::RightHand, ok, message, userCancelled);
    }
    // A guide update of the running step.
    void guide(const QString& title, const QString& media, const QString& status, bool active = true,
               bool userCancelled = false) {
        // Step key and instruction are the same for each title. The instruction has two lines, and
        // the guide is expected to show the second one in its own label.
        emit calibGuideChanged(QStringLiteral("fist_static"), title,
                               QStringLiteral("要做：握拳。\n不要：甩手。"), media, status, active, userCancelled);
    }

    // Refused starts are in here as well, so a size of 1 means that the request arrived, not that
    // a run began.
    std::vector<Start> starts;
    int cancels = 0;
    QString refusal;  // non-empty: starts are refused with it

private:
    // The request is recorded before the refusal is looked at. A refusal leaves the busy flag and
    // the hook untouched, so the controller stays idle and the next start needs no clean-up.
    bool start(HandId hand, bool pinch, QString* error) {
        starts.push_back({hand, pinch});
        if (!refusal.isEmpty()) {
            if (error != nullptr) *error = refusal;
            return false;
        }
        busy_ = true;
        hooks_.busyChanged(true);
        return true;
    }

    zeq::CalibHooks hooks_;
    // The fake's own record of a run; it lets cancel() tell a run to be ended from a call that has
    // nothing to end.
    bool busy_ = false;
};

// Two different titles, so that a move from one step to the next shows in the guide's title label.
const QString kStep1 = QStringLiteral("第 1 / 4 步　平放静止");
const QString kStep2 = QStringLiteral("第 2 / 4 步　握拳静止");

// Puts a page in front of a controller whose calibration is the recording fake. Clicks go from
// page to controller to fake, and the fake's signals come back the same way, so a test can drive
// either end.
class RunPageCalibrationTest : public UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        // Whatever controller the base set-up left is destroyed first; assigning the new one
        // directly would have both alive while the second is built.
        controller_.reset();
        zeq::AppControllerServices services;
        // The controller calls this to get its workflow. Ownership leaves with the returned
        // pointer, and the raw pointer kept in calibration_ is valid just as long as the fake
        // lives.
        services.calibration = [this](QObject* parent) {
            auto fake = std::make_unique<RecordingCalibration>();
            fake->setParent(parent);
            calibration_ = fake.get();
            return fake;
        };
        controller_ = std::make_unique<zeq::AppController>(std::move(services));
        // Shows that the factory ran while the controller was being built; the tests use
        // calibration_ without checking it again.
        ASSERT_NE(calibration_, nullptr);
        makePage();
    }
    // The page was given a plain pointer to the controller, so it goes before the base class tears
    // anything down.
    void TearDown() override {
        page_.reset();
        UiTest::TearDown();
    }
    // The first state is applied by hand because the connection brings later changes only. The
    // page is the receiver, so the connection ends with it, and a test may reset page_ and call
    // this again for a fresh page on the same controller.
    void makePage() {
        page_ = std::make_unique<zeq::RunPage>(&controller());
        page_->applyState(controller().state());
        QObject::connect(&controller(), &zeq::AppController::stateChanged, page_.get(), &zeq::RunPage::applyState);
        page_->show();
    }
    template <typename T = QWidget>
    T* w(const char* name) {
        return findByName<T>(page_.get(), QString::fromLatin1(name));
    }
    QPushButton* button(const char* name) { return w<QPushButton>(name); }
    QLabel* status() { return w<QLabel>("calibStatus"); }
    QCheckBox* guideSwitch() { return w<QCheckBox>("showGuideCheck"); }
    // Null until the page has made a guide window, which it is not expected to do before there is
    // something to show; guideShown() therefore checks for both.
    zeq::CalibGuideDialog* guide() { return page_->findChild<zeq::CalibGuideDialog*>(); }
    bool guideShown() { return guide() != nullptr && guide()->isVisible(); }
    // Needs an existing guide, so the tests check guideShown() before the first call.
    QString guideText(const char* name) { return findByName<QLabel>(guide(), QString::fromLatin1(name))->text(); }
    // One entry per text block. An empty document still has one block, so an empty log gives one
    // empty string and back() can be called on the result.
    QStringList logLines() {
        QStringList lines;
        for (QTextBlock b = w<QPlainTextEdit>("calibLog")->document()->begin(); b.isValid(); b = b.next()) {
            lines << b.text();
        }
        return lines;
    }
    // Looks at the first fragment of the last line, which stands for the whole line where it has
    // one format. The last line must not be empty, as an empty block has no fragment.
    QTextCharFormat lastLogFormat() {
        const QTextBlock last = w<QPlainTextEdit>("calibLog")->document()->lastBlock();
        return last.begin().fragment().charFormat();
    }
    // A logged-in user with an idle one-glove session the controller does
    // not hold: the page mirrors whatever state it is given, also one older
    // than the controller's.
    zeq::AppState liveState() {
        // Logs in just once per controller; with a user already there the expression is simply
        // true.
        EXPECT_TRUE(controller().currentUser().isEmpty() ? controller().login(QStringLiteral("tester"), nullptr)
                                                          : true);
        zeq::AppState state = controller().state();
        state.sessionActive = true;
        state.calibrationBusy = false;
        return state;
    }
    // Goes through the page's own button, so it needs an idle controller and an empty refusal. The
    // assertion returns from this helper alone; the calling test goes on after a failure.
    void startRightBase() {
        zeq::AppState state = liveState();
        page_->applyState(state);
        button("calibRightButton")->click();
        ASSERT_TRUE(controller().state().calibrationBusy);
    }

    RecordingCalibration* calibration_ = nullptr;
    std::unique_ptr<zeq::RunPage> page_;
};

TEST_F(RunPageCalibrationTest, TabAtStart) {
    auto* hint = w<QLabel>("calibHint");
    EXPECT_EQ(hint->text(), QStringLiteral("对指标定要先做完该手基础标定。"));
    // Nobody is logged in and no session runs yet, so even cancel is off.
    for (const char* name : {"calibLeftButton", "calibRightButton", "pinchLeftButton", "pinchRightButton",
                             "cancelCalibButton"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(button(name)->isEnabled());
        EXPECT_GE(button(name)->minimumHeight(), 34);
    }
    EXPECT_EQ(button("pinchLeftButton")->toolTip(),
              QStringLiteral("先采齐四指对指，再写入对指微调；需已完成该手基础标定"));
    EXPECT_EQ(status()->text(), QStringLiteral("未开始"));
    EXPECT_TRUE(guideSwitch()->isChecked());
    auto* log = w<QPlainTextEdit>("calibLog");
    EXPECT_TRUE(log->isReadOnly());
    EXPECT_EQ(log->placeholderText(), QStringLiteral("标定日志"));
    EXPECT_EQ(guide(), nullptr);
}

TEST_F(RunPageCalibrationTest, ButtonsFollowTheState) {
    struct Case {
        const char* name;
        int topology, mode;
        bool identified, session, busy, loggedIn;
        bool left, right, cancel;
    };
    // With topology 0 and an identified hand, mode 0 leaves the left buttons on, mode 1 the right
    // ones and mode 2 none. An unidentified glove could be either hand, so both sides are on, as
    // they are with topology 1. No login, no session or a running calibration turns all starts
    // off, and cancel is on in the last case alone.
    const Case cases[] = {
        {"one glove identified as right", 0, 1, true, true, false, true, false, true, false},
        {"one glove identified as left", 0, 0, true, true, false, true, true, false, false},
        {"one glove not identified yet", 0, 1, false, true, false, true, true, true, false},
        {"two gloves", 1, 2, true, true, false, true, true, true, false},
        {"one glove, both hands claimed", 0, 2, true, true, false, true, false, false, false},
        {"nobody logged in", 0, 1, true, true, false, false, false, false, false},
        {"no session", 0, 1, true, false, false, true, false, false, false},
        {"calibrating", 0, 1, true, true, true, true, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The login is changed in the controller itself, before its state is copied, so the copy
        // and the controller agree on the user. The other columns are written into the copy.
        if (c.loggedIn && controller().currentUser().isEmpty()) {
            ASSERT_TRUE(controller().login(QStringLiteral("tester"), nullptr));
        } else if (!c.loggedIn && !controller().currentUser().isEmpty()) {
            controller().logout();
        }
        zeq::AppState state = controller().state();
        state.handTopology = c.topology;
        state.handMode = c.mode;
        state.handsIdentified = c.identified;
        state.sessionActive = c.session;
        state.calibrationBusy = c.busy;
        page_->applyState(state);
        EXPECT_EQ(button("calibLeftButton")->isEnabled(), c.left);
        // The pinch buttons go with the base button of the same hand. A missing base calibration
        // does not grey them out; it comes back as a refusal when the start is tried.
        EXPECT_EQ(button("pinchLeftButton")->isEnabled(), c.left);
        EXPECT_EQ(button("calibRightButton")->isEnabled(), c.right);
        EXPECT_EQ(button("pinchRightButton")->isEnabled(), c.right);
        EXPECT_EQ(button("cancelCalibButton")->isEnabled(), c.cancel);
    }
}

TEST_F(RunPageCalibrationTest, EachButtonStartsItsCalibration) {
    struct Case {
        const char* button;
        RecordingCalibration::Start start;
        QString logged;
    };
    const Case cases[] = {
        {"calibLeftButton", {zeq::LeftHand, false}, QStringLiteral("已开始左手基础标定")},
        {"calibRightButton", {zeq::RightHand, false}, QStringLiteral("已开始右手基础标定")},
        {"pinchLeftButton", {zeq::LeftHand, true}, QStringLiteral("已开始左手对指标定")},
        {"pinchRightButton", {zeq::RightHand, true}, QStringLiteral("已开始右手对指标定")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.button);
        calibration_->starts.clear();
        // Shows the page an idle session again, which turns the start buttons on for this case.
        page_->applyState(liveState());
        button(c.button)->click();
        ASSERT_EQ(calibration_->starts.size(), 1u);
        EXPECT_TRUE(calibration_->starts.front() == c.start);
        EXPECT_EQ(logLines().back(), c.logged);
        // Busy now: every start is off and cancel is on, until the run ends.
        EXPECT_FALSE(button(c.button)->isEnabled());
        EXPECT_TRUE(button("cancelCalibButton")->isEnabled());
        // Besides checking the button, this ends the run, so the next case finds the controller
        // idle.
        button("cancelCalibButton")->click();
        EXPECT_FALSE(controller().state().calibrationBusy);
        EXPECT_EQ(status()->text(), QStringLiteral("已取消"));
    }
}

TEST_F(RunPageCalibrationTest, RefusedOrBusyStartsShowAWarning) {
    struct Case {
        const char* button;
        bool busy;
        QString refusal, title, text;
    };
    const QString noBase = QStringLiteral("请先完成右手基础标定");
    const Case cases[] = {
        {"pinchRightButton", false, noBase, QStringLiteral("对指标定"), noBase},
        {"calibRightButton", false, QStringLiteral("设备未连接"), QStringLiteral("标定"), QStringLiteral("设备未连接")},
        // The page shows a state older than the controller's.
        {"calibRightButton", true, QString(), QStringLiteral("标定"), QStringLiteral("标定进行中，请等待完成或先取消")},
        {"pinchLeftButton", true, QString(), QStringLiteral("对指标定"),
         QStringLiteral("标定进行中，请等待完成或先取消")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.button);
        // The order matters here: an old refusal would stop startRightBase(), the clearing of
        // starts keeps that run out of the count, and the case's own refusal is set last.
        calibration_->refusal.clear();
        if (c.busy) startRightBase();
        calibration_->starts.clear();
        calibration_->refusal = c.refusal;
        const QStringList before = logLines();
        // The state given here says idle even in the busy cases, so the button can be clicked
        // while the controller still has a run.
        page_->applyState(liveState());
        QString text, title;
        // Set up ahead of the click, because title and text are read as soon as click() returns.
        answerNextMessageBox(QStringLiteral("OK"), &text, &title);
        button(c.button)->click();
        EXPECT_EQ(title, c.title);
        EXPECT_EQ(text, c.text);
        // A busy controller turns the start down by itself and the workflow never hears of it,
        // hence 0. A refusal comes from the workflow, so there the request was counted, hence 1.
        EXPECT_EQ(calibration_->starts.size(), c.busy ? 0u : 1u);
        // A start that failed leaves its trace in the warning, not in the log.
        EXPECT_EQ(logLines(), before);
        if (c.busy) calibration_->finish(false, QStringLiteral("标定已取消"), true);
    }
}

TEST_F(RunPageCalibrationTest, StatusLinesAreClassified) {
    struct Case {
        QString line;
        int level;
    };
    // Several lines match more than one level, and these pin down which wins. "对指标定未完成：采集失败"
    // contains "完成" and is still a failure, 4; "准备计算" begins like a countdown and is still 2,
    // calculating.
    const Case cases[] = {
        {QStringLiteral("对指标定未完成：采集失败"), 4},
        {QStringLiteral("标定中断：串口断开"), 4},
        {QStringLiteral("已取消"), 4},
        {QStringLiteral("有效帧太少"), 4},
        {QStringLiteral("缓冲溢出"), 4},
        {QStringLiteral("标定完成，参数已更新"), 3},
        {QStringLiteral("手模型已刷新"), 3},
        {QStringLiteral("已保存：握拳"), 3},
        {QStringLiteral("准备：握拳 — 3 秒后开始"), 0},
        {QStringLiteral("5 秒后开始"), 0},
        {QStringLiteral("采集中：握拳 — 还剩 2 秒"), 1},
        {QStringLiteral("开始采集：握拳（共 2 秒）"), 1},
        {QStringLiteral("正在保存：握拳…"), 2},
        {QStringLiteral("采集完成，正在收尾计算…"), 3},  // "完成" comes first
        {QStringLiteral("正在计算四指长度…"), 2},
        {QStringLiteral("准备计算"), 2},
        {QStringLiteral("收尾中"), 2},
        {QStringLiteral("连接设备"), 5},
        {QStringLiteral("Preparing：x"), 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line.toStdString());
        EXPECT_EQ(zeq::classifyStatusLine(c.line), c.level);
        // The signal is sent from the controller directly, so the log is tested without a run and
        // without the fake.
        emit controller().calibProgress(c.line);
        EXPECT_EQ(logLines().back(), c.line);
        const QTextCharFormat format = lastLogFormat();
        EXPECT_EQ(format.foreground().color(), zeq::statusLevelColour(c.level));
        // The two levels for the countdown and the capture are the bold ones; the others must stay
        // below DemiBold.
        EXPECT_EQ(format.fontWeight() >= QFont::DemiBold, c.level == 0 || c.level == 1);
    }
}

TEST_F(RunPageCalibrationTest, LogKeepsItsLast500LinesAndSkipsEmptyOnes) {
    for (int i = 1; i <= 520; ++i) {
        emit controller().calibProgress(QStringLiteral("第 %1 行").arg(i));
        emit controller().calibProgress(QString());
    }
    const QStringList lines = logLines();
    // Stops the test here if the size is wrong, before front() and back() are used on the list.
    ASSERT_EQ(lines.size(), 500);
    EXPECT_EQ(lines.front(), QStringLiteral("第 21 行"));
    EXPECT_EQ(lines.back(), QStringLiteral("第 520 行"));
}

TEST_F(RunPageCalibrationTest, RecordStatusAndTheEndOfARunSetTheStatusLine) {
    struct Case {
        const char* name;
        std::function<void(RecordingCalibration&)> send;
        QString text;
        int level;
    };
    // The end of a run sets a short text of the page's own, not the message it was sent. Its level
    // follows from how the run ended: "已取消" is 5 here, while the same text as a log line is
    // classified as 4.
    const Case cases[] = {
        {"capturing", [](RecordingCalibration& c) { emit c.calibRecordStatus(QStringLiteral("采集中：握拳 — 还剩 2 秒")); },
         QStringLiteral("采集中：握拳 — 还剩 2 秒"), 1},
        {"success", [](RecordingCalibration& c) { c.finish(true, QStringLiteral("标定完成，参数已更新"), false); },
         QStringLiteral("标定完成"), 3},
        {"cancelled", [](RecordingCalibration& c) { c.finish(false, QStringLiteral("标定已取消"), true); },
         QStringLiteral("已取消"), 5},
        {"failure", [](RecordingCalibration& c) { c.finish(false, QStringLiteral("标定中断：串口断开"), false); },
         QStringLiteral("标定失败"), 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startRightBase();
        c.send(*calibration_);
        EXPECT_EQ(status()->text(), c.text);
        // The colour is looked for by its "#rrggbb" name inside the style sheet, so other style
        // rules may change freely.
        EXPECT_TRUE(status()->styleSheet().contains(zeq::statusLevelColour(c.level).name()));
        // The capturing case sends a status and leaves the run going; without this the next start
        // would be turned down as busy.
        if (controller().state().calibrationBusy) calibration_->finish(false, QStringLiteral("标定已取消"), true);
    }
    // Failure and success messages reach the log too.
    EXPECT_TRUE(logLines().contains(QStringLiteral("标定中断：串口断开")));
    EXPECT_TRUE(logLines().contains(QStringLiteral("标定完成，参数已更新")));
    // The session's end brings the idle text back.
    page_->applyState(controller().state());
    // The controller's real state never had a session; just the copies shown to the page did.
    // Applying it is therefore the end of the session for the page.
    EXPECT_EQ(status()->text(), QStringLiteral("未开始"));
}

// The workflow reports an interruption as the status line and then ends the
// run with the same text: the log holds it once per run, also when another
// line came in between, while an end with a text of its own adds that.
TEST_F(RunPageCalibrationTest, TheReasonARunEndedIsLoggedOnce) {
    const QString lost = QStringLiteral("标定中断：该手已停流。请重新开流后再点标定。");
    const QString cancelled = QStringLiteral("已取消");
    const QString done = QStringLiteral("标定完成，参数已更新");
    const QString closing = QStringLiteral("采集完成，正在收尾计算…");
    struct Case {
        const char* name;
        std::function<void(RecordingCalibration&)> run;
        QString line;
        int times;
        // False for the one case where a progress line comes after the reason and the repeated
        // reason adds nothing behind it.
        bool last = true;  // the log ends with it
    };
    // Hides the fixture's status() inside this test; here it sends a line as the workflow would.
    const auto status = [](RecordingCalibration& c, const QString& line) { emit c.calibRecordStatus(line); };
    // In the last case the first run logs the reason once, from its status line. The second run
    // ends with the same text and no status before it, and must log it again, which makes 2: what
    // was already logged counts for one run.
    const Case cases[] = {
        {"glove lost during a step",
         [&](RecordingCalibration& c) {
             status(c, lost);
             c.finish(false, lost, false);
         },
         lost, 1},
        {"glove lost while the solve runs",
         [&](RecordingCalibration& c) {
             status(c, lost);
             emit c.calibProgress(QStringLiteral("正在计算：握拳"));
             c.finish(false, lost, false);
         },
         lost, 1, false},
        {"cancelled while the solve runs",
         [&](RecordingCalibration& c) {
             status(c, cancelled);
             c.finish(false, cancelled, true);
         },
         cancelled, 1},
        {"an end with its own text",
         [&](RecordingCalibration& c) {
             status(c, closing);
             c.finish(true, done, false);
         },
         done, 1},
        {"the same reason in the next run",
         [&](RecordingCalibration& c) {
             status(c, lost);
             c.finish(false, lost, false);
             startRightBase();
             c.finish(false, lost, false);
         },
         lost, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new page starts with an empty log, so counts do not add up across cases. The
        // controller and the fake stay the same.
        page_.reset();
        makePage();
        startRightBase();
        c.run(*calibration_);
        const QStringList lines = logLines();
        // Counts entries equal to the whole line, so the line that announces the start does not
        // disturb the number.
        EXPECT_EQ(lines.count(c.line), c.times) << lines.join(QLatin1Char('\n')).toStdString();
        if (c.last) EXPECT_EQ(lines.last().toStdString(), c.line.toStdString());
    }
}

TEST_F(RunPageCalibrationTest, GuideFollowsTheStepsAndHidesAtTheEnd) {
    // Follows one run through two steps. The countdown label is taken from the number in the
    // status line: "3 秒后开始" gives 3, "还剩 2 秒" gives 2.
    startRightBase();
    calibration_->guide(kStep1, QString(), QStringLiteral("准备：平放静止 — 3 秒后开始"));
    ASSERT_TRUE(guideShown());
    // The page is its own top-level window here, so the guide becomes its child; that is also how
    // guide() finds it.
    EXPECT_EQ(guide()->parent(), page_->window());
    EXPECT_EQ(guideText("calibGuideTitle"), kStep1);
    EXPECT_EQ(guideText("calibGuideCountdown"), QStringLiteral("3"));
    EXPECT_EQ(guideText("calibGuideDont"), QStringLiteral("不要：甩手。"));
    // Same step: only the status line moves on.
    calibration_->guide(kStep1, QString(), QStringLiteral("采集中：平放静止 — 还剩 2 秒"));
    EXPECT_EQ(guideText("calibGuideCountdown"), QStringLiteral("2"));
    calibration_->guide(kStep2, QString(), QStringLiteral("准备：握拳静止 — 2 秒后开始"));
    EXPECT_EQ(guideText("calibGuideTitle"), kStep2);

    // Escape hides the guide while the run goes on; the next update opens it again.
    QTest::keyClick(guide(), Qt::Key_Escape);
    // Hidden, yet the run goes on: the cancel count at the end of this test is still 0, unlike
    // after closing the window.
    EXPECT_FALSE(guideShown());
    calibration_->guide(kStep2, QString(), QStringLiteral("准备：握拳静止 — 1 秒后开始"));
    EXPECT_TRUE(guideShown());
    EXPECT_EQ(guideText("calibGuideCountdown"), QStringLiteral("1"));

    // The workflow stops on its own: the last line, interrupted.
    calibration_->guide(QString(), QString(), QString(), false, false);
    // An interruption keeps the guide open so that it can be read. The update carried no status
    // text, and the previous status line stays in place.
    EXPECT_TRUE(guideShown());
    EXPECT_EQ(guideText("calibGuideCountdown"), QStringLiteral("中断"));
    EXPECT_EQ(guideText("calibGuideStatus"), QStringLiteral("准备：握拳静止 — 1 秒后开始"));

    // The run's successful end is what hides the guide.
    calibration_->finish(true, QStringLiteral("标定完成，参数已更新"), false);
    EXPECT_FALSE(guideShown());
    EXPECT_EQ(calibration_->cancels, 0);
}

TEST_F(RunPageCalibrationTest, AFailureOpensTheGuideEvenWithTheSwitchOff) {
    guideSwitch()->setChecked(false);
    startRightBase();
    // Not shown because the switch is off, but still remembered: the guide opened by the failure
    // below has this step's title.
    calibration_->guide(kStep2, QString(), QStringLiteral("采集中：握拳静止 — 还剩 2 秒"));
    EXPECT_FALSE(guideShown());
    // The failure message takes the place of the last status line in the guide, while the tab
    // shows its own short text.
    calibration_->finish(false, QStringLiteral("标定中断：有效帧太少"), false);
    ASSERT_TRUE(guideShown());
    EXPECT_EQ(guideText("calibGuideTitle"), kStep2);
    EXPECT_EQ(guideText("calibGuideCountdown"), QStringLiteral("中断"));
    EXPECT_EQ(guideText("calibGuideStatus"), QStringLiteral("标定中断：有效帧太少"));
    EXPECT_EQ(status()->text(), QStringLiteral("标定失败"));
}

TEST_F(RunPageCalibrationTest, ClosingTheGuideCancelsTheRun) {
    startRightBase();
    calibration_->guide(kStep1, QString(), QStringLiteral("准备：平放静止 — 3 秒后开始"));
    ASSERT_TRUE(guideShown());
    // Closing passes through the page to the fake's cancel(), which ends the run at once. The
    // guide is hidden in the course of that, and the count of 1 shows that this hiding does not
    // cancel a second time.
    EXPECT_TRUE(guide()->close());
    EXPECT_EQ(calibration_->cancels, 1);
    EXPECT_FALSE(controller().state().calibrationBusy);
    EXPECT_FALSE(guideShown());
    EXPECT_EQ(status()->text(), QStringLiteral("已取消"));
    // A user's cancellation hides the guide without asking again.
    startRightBase();
    calibration_->guide(kStep1, QString(), QStringLiteral("准备：平放静止 — 3 秒后开始"));
    ASSERT_TRUE(guideShown());
    button("cancelCalibButton")->click();
    // The count runs on from the first half: one for the closed window and one for this button.
    EXPECT_EQ(calibration_->cancels, 2);
    EXPECT_FALSE(guideShown());
}

TEST_F(RunPageCalibrationTest, SwitchingTheGuide) {
    // Switched on while idle: nothing opens.
    guideSwitch()->setChecked(false);
    // The switch starts out checked, and checking it again would signal nothing; turning it off
    // first makes this a real change.
    guideSwitch()->setChecked(true);
    EXPECT_EQ(guide(), nullptr);

    startRightBase();
    guideSwitch()->setChecked(false);
    // Arrives while the switch is off. The page has to keep it, since no further update comes
    // before the switch goes on and the guide must show this step.
    calibration_->guide(kStep2, QString(), QStringLiteral("准备：握拳静止 — 2 秒后开始"));
    EXPECT_FALSE(guideShown());
    // On during the run: the current step at once.
    guideSwitch()->setChecked(true);
    ASSERT_TRUE(guideShown());
    EXPECT_EQ(guideText("calibGuideTitle"), kStep2);
    EXPECT_EQ(guideText("calibGuideCountdown"), QStringLiteral("2"));
    // Off again: hidden, and hiding is not the user's dismissal.
    guideSwitch()->setChecked(false);
    EXPECT_FALSE(guideShown());
    // Neither turning the switch off nor the hiding it causes may reach the workflow, so the run
    // is still busy.
    EXPECT_EQ(calibration_->cancels, 0);
    EXPECT_TRUE(controller().state().calibrationBusy);
}

TEST_F(RunPageCalibrationTest, TheGuideSwitchSurvivesARestart) {
    // Begins with false because the switch starts out checked, so each value is a change and both
    // directions are stored.
    for (const bool on : {false, true, false}) {
        SCOPED_TRACE(on);
        guideSwitch()->setChecked(on);
        // Read while the page still lives: the setting is written at the change, not when the page
        // is destroyed.
        EXPECT_EQ(QSettings().value(QStringLiteral("calib/showGuide")).toBool(), on);
        page_.reset();
        makePage();
        EXPECT_EQ(guideSwitch()->isChecked(), on);
    }
}

TEST_F(RunPageCalibrationTest, Screenshot) {
    page_->resize(380, 760);
    // The calibration tab must be the current one, for the picture and for the icon colours
    // checked below.
    page_->findChild<QTabWidget*>(QStringLiteral("runPageTabs"))->setCurrentIndex(1);
    page_->applyState(liveState());
    emit controller().calibProgress(QStringLiteral("已开始右手基础标定"));
    emit controller().calibProgress(QStringLiteral("准备：平放静止 — 3 秒后开始"));
    emit controller().calibProgress(QStringLiteral("采集中：平放静止 — 还剩 2 秒"));
    emit controller().calibProgress(QStringLiteral("标定完成，参数已更新"));
    // Gives the event loop time to lay out and paint before the picture is taken.
    pumpFor(50);
    const QImage shot = saveScreenshot(page_.get(), QStringLiteral("run_page_calibration_tab"));
    // The tab icons' pictures: the current tab's in #00c4b3, the others' grey.
    auto* tabs = page_->findChild<QTabWidget*>(QStringLiteral("runPageTabs"));
    // Counts the icon's pixels that are more than half opaque and within 3 of the colour. The
    // alpha test leaves out faint edge pixels, whose colour says little.
    const auto iconPixels = [&](int tab, const QColor& colour) {
        auto* icon = qobject_cast<QLabel*>(tabs->tabBar()->tabButton(tab, QTabBar::RightSide));
        const QImage image = icon->pixmap().toImage().convertToFormat(QImage::Format_ARGB32);
        int n = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                n += qAlpha(image.pixel(x, y)) > 128 && pixelNear(image, QPoint(x, y), colour, 3) ? 1 : 0;
            }
        }
        return n;
    };
    EXPECT_GT(iconPixels(1, QColor(0x00, 0xc4, 0xb3)), 10);
    EXPECT_EQ(iconPixels(1, QColor(0x86, 0x8d, 0x94)), 0);
    EXPECT_GT(iconPixels(0, QColor(0x86, 0x8d, 0x94)), 10);
    // The pinch hint's colour in the page's own picture.
    auto* hint = w<QLabel>("calibHint");
    // The hint's rectangle in the page's coordinates, because the picture is of the whole page.
    const QRect area(hint->mapTo(page_.get(), QPoint(0, 0)), hint->size());
    const int hintPixels = countPixelsNear(shot, area, QColor(0xd8, 0xc0, 0x7a), 4);
    EXPECT_GT(hintPixels, 20);
}

// The real workflow refuses a base calibration of a hand that does not
// stream after it has already queued its solve, and reports that solve's
// end a moment later: the warning is all there is to see of a calibration
// that never began; no guide window opens and the tab stays as it was.
class RunPageRefusedCalibrationTest : public UiTest {};

// Uses the base fixture's controller, without the recording fake, so the refusal and the late end
// of the solve come from the real workflow.
TEST_F(RunPageRefusedCalibrationTest, AStartRefusedForAHandNotStreamingOpensNoGuide) {
    zeq::RunPage page(&controller());
    QObject::connect(&controller(), &zeq::AppController::stateChanged, &page,
                     &zeq::RunPage::applyState);
    ASSERT_TRUE(controller().login(QStringLiteral("tester"), nullptr));
    // The page still shows the session its glove has just left.
    zeq::AppState state = controller().state();
    // Makes the page enable its button although no hand streams in the controller, so the click
    // gets as far as the refusal.
    state.sessionActive = true;
    page.applyState(state);
    page.show();
    auto* log = findByName<QPlainTextEdit>(&page, QStringLiteral("calibLog"));
    auto* status = findByName<QLabel>(&page, QStringLiteral("calibStatus"));
    const QString statusBefore = status->text();

    // Listens from before the click, so the end of the queued solve is caught whenever it comes.
    QSignalSpy ended(&controller(), &zeq::AppController::calibFinished);
    QString text, title;
    answerNextMessageBox(QStringLiteral("OK"), &text, &title);
    findByName<QPushButton>(&page, QStringLiteral("calibRightButton"))->click();
    EXPECT_EQ(title, QStringLiteral("标定"));
    EXPECT_EQ(text, QStringLiteral("请先开流该手，再开始标定"));
    ASSERT_TRUE(pumpUntil([&] { return !ended.isEmpty(); }));
    EXPECT_FALSE(controller().state().calibrationBusy);
    // The end has arrived by now; this leaves time for anything it might still set off, such as a
    // guide opening late.
    pumpFor(100);

    auto* dialog = page.findChild<zeq::CalibGuideDialog*>();
    EXPECT_TRUE(dialog == nullptr || !dialog->isVisible());
    // Neither the refusal nor the solve's end may leave a line, as no run began from the user's
    // point of view.
    EXPECT_TRUE(log->toPlainText().isEmpty()) << log->toPlainText().toStdString();
    EXPECT_EQ(status->text(), statusBefore);
}

}  // namespace
}  // namespace uitest
