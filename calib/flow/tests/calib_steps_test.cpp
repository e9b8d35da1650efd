// The guided step tables and the texts and sizes the controller takes from
// a step.

#include <zeq/calib_steps.h>

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using zeq::CalibStep;

// Compares both step tables with literal rows, then checks the texts, countdowns, buffer sizes and
// media path the zeq functions derive from a step. A Row pairs a pointer into a live table with
// the values expected there, and one loop compares them field by field. The later tests pick
// single steps by table index. The media path test also needs an environment variable, which it
// sets and clears around its one call.
struct Row {
    const CalibStep* step;
    int phaseId;
    const char* gesture;
    const char* title;
    const char* media;
    const char* instruction;
};

const char* const kPinchDont = "不要：用指腹捏死、对完又松开、对到别的手指。";

TEST(CalibStepTable, RowsInOrderWithExactInstructions) {
    const auto& b = zeq::baseCalibSteps();
    const auto& p = zeq::pinchCalibSteps();
    // These strings have to outlive the loop below: the pinch rows keep only their c_str()
    // pointers.
    const std::string pinchDont = kPinchDont;
    const std::string idx = "要做：拇指与食指指尖轻轻碰上，不要压紧指腹。碰上后保持不动。\n" + pinchDont;
    const std::string mid = "要做：拇指与中指指尖轻轻碰上，不要压紧指腹。碰上后保持不动。\n" + pinchDont;
    const std::string rin = "要做：拇指与无名指指尖轻轻碰上，不要压紧指腹。碰上后保持不动。\n" + pinchDont;
    const std::string pin = "要做：拇指与小指指尖轻轻碰上，不要压紧指腹。碰上后保持不动。\n" + pinchDont;
    // Rows follow phaseId order across both tables: base entries 0 to 3 are phases 1 to 4, pinch
    // entries 0 to 3 are phases 5 to 8.
    const Row rows[] = {
        {&b[0], 1, "open_static", "平放静止", "open_static.png",
         "要做：手掌贴紧水平桌面，四根手指伸直并尽量并拢，保持手掌平稳，拇指自然放松。\n"
         "不要：手悬空、手指分开、拇指竖起来、采集开始后还在动。"},
        {&b[1], 2, "fist_static", "握拳静止", "fist_static.png",
         "要做：请将手掌离开桌面，四指并拢深度卷向掌心，拇指自然放松。\n"
         "不要：手还贴在桌上、握一半、拇指抠进拳心、握完还在晃。"},
        {&b[2], 3, "repeated_fist", "重复握拳", "repeated_fist.gif",
         "要做：请持续最大程度做「握拳与张开」交替动作：每次四指尽量并拢，展开伸直、握到最深，拇指自然放松。\n"
         "不要：动作速度过快、只做一次就停、张合幅度很小、四指分开乱抓。"},
        {&b[3], 4, "thumb_motion", "拇指伸展", "thumb_motion.gif",
         "要做：请四指伸直自然放松，只反复最大活动度屈伸大拇指。\n"
         "不要：动作速度过快、大拇指活动范围不足、只动一下就停。"},
        {&p[0], 5, "pinch_thumb_index", "食指对指", "pinch_thumb_index.jpg", idx.c_str()},
        {&p[1], 6, "pinch_thumb_middle", "中指对指", "pinch_thumb_middle.png", mid.c_str()},
        {&p[2], 7, "pinch_thumb_ring", "无名指对指", "pinch_thumb_ring.png", rin.c_str()},
        {&p[3], 8, "pinch_thumb_pinky", "小拇指对指", "pinch_thumb_pinky.png", pin.c_str()},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.gesture);
        EXPECT_EQ(r.step->phaseId, r.phaseId);
        EXPECT_STREQ(r.step->gesture, r.gesture);
        EXPECT_STREQ(r.step->title, r.title);
        EXPECT_STREQ(r.step->mediaFile, r.media);
        EXPECT_EQ(zeq::calibStepInstruction(*r.step, false), QString::fromUtf8(r.instruction));
        EXPECT_EQ(r.step->prepSeconds, 3.0);
        // Only the two moving gestures, phases 3 and 4, capture for 5 seconds; held poses take 2.
        const bool longStep = r.phaseId == 3 || r.phaseId == 4;
        EXPECT_EQ(r.step->captureSeconds, longStep ? 5.0 : 2.0);
        // Both capacities fit 150 records per second plus 64: 2 * 150 + 64 = 364 and 5 * 150 + 64
        // = 814.
        EXPECT_EQ(zeq::calibStepCapacity(*r.step), longStep ? 814u : 364u);
        // The minimum does not scale with duration: 180 records in 2 seconds is 90 per second, 210
        // in 5 seconds only 42.
        EXPECT_EQ(zeq::calibStepMinRecords(*r.step), longStep ? 210u : 180u);
        EXPECT_EQ(zeq::calibStepPrepCountdown(*r.step), 3);
        EXPECT_EQ(zeq::calibStepCaptureCountdown(*r.step), longStep ? 5 : 2);
    }
}

TEST(CalibStepTable, TitleUsesIdeographicSpace) {
    // The step index is zero-based and the text one-based, so index 2 of 4 reads as 3 / 4.
    EXPECT_EQ(zeq::calibStepTitle(zeq::baseCalibSteps()[2], 2, 4),
              QString::fromUtf8("第 3 / 4 步\u3000重复握拳"));
}

TEST(CalibStepTable, RepeatedFistPrepInstructionOnlyWhilePreparing) {
    const QString prep = QString::fromUtf8(
        "要做：请继续保持握拳动作，四指并拢，倒计时结束后开始反复张握。\n不要：倒计时没结束就张开或甩手。");
    const CalibStep& repeated = zeq::baseCalibSteps()[2];
    EXPECT_EQ(zeq::calibStepInstruction(repeated, true), prep);
    EXPECT_NE(zeq::calibStepInstruction(repeated, false), prep);
    // No other step has a preparation variant.
    for (const auto* table : {&zeq::baseCalibSteps(), &zeq::pinchCalibSteps()}) {
        for (const CalibStep& s : *table) {
            // Recognised by address, which works only while baseCalibSteps() returns a reference
            // to the same table on each call.
            if (&s == &repeated) continue;
            EXPECT_EQ(zeq::calibStepInstruction(s, true), zeq::calibStepInstruction(s, false)) << s.gesture;
        }
    }
}

TEST(CalibStepTable, StatusAndLogTexts) {
    const CalibStep& s = zeq::pinchCalibSteps()[2];
    EXPECT_EQ(zeq::calibPrepStartStatus(s, 3), QString::fromUtf8("准备：无名指对指 \u2014 3 秒后开始"));
    EXPECT_EQ(zeq::calibPrepTickStatus(s, 2), QString::fromUtf8("准备：无名指对指 \u2014 还剩 2 秒"));
    EXPECT_EQ(zeq::calibCaptureStatus(s, 1), QString::fromUtf8("采集中：无名指对指 \u2014 还剩 1 秒"));
    // The duration comes from the step itself: captureSeconds 5.0 is printed as a whole 5.
    EXPECT_EQ(zeq::calibCaptureStartLog(zeq::baseCalibSteps()[3]), QString::fromUtf8("开始采集：拇指伸展（共 5 秒）"));
    EXPECT_EQ(zeq::calibSavingStatus(s), QString::fromUtf8("正在保存：无名指对指…"));
    EXPECT_EQ(zeq::calibSavedLog(s), QString::fromUtf8("已完成：无名指对指"));
    EXPECT_EQ(zeq::calibTooFewRecordsText(s),
              QString::fromUtf8("标定中断：【无名指对指】有效数据太少。手套信号不稳，或采集结束前动作就停了。"
                                "请信号稳定后重新点标定，按图把这一步做满。"));
}

TEST(CalibStepTable, MediaPathUnderFactoryGuideFolder) {
    QTemporaryDir factory;
    ASSERT_TRUE(factory.isValid());
    qputenv("ZELORA_FACTORY_ROOT", factory.path().toUtf8());
    const QString path = zeq::calibStepMediaPath(zeq::pinchCalibSteps()[0]);
    // Cleared before the checks so that later tests in this process do not resolve paths into the
    // temporary folder. The image was never created there, so the path is built without needing
    // the file to exist.
    qunsetenv("ZELORA_FACTORY_ROOT");
    EXPECT_TRUE(path.endsWith(QStringLiteral("/calib_guide/pinch_thumb_index.jpg"))) << path.toStdString();
    EXPECT_TRUE(path.startsWith(factory.path())) << path.toStdString();
}

}  // namespace
