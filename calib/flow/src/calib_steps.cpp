/*
 * Holds two fixed tables of guided hand calibration steps, four base gestures and four
 * thumb-to-finger pinches, and turns a step into what is shown and measured while it runs. A
 * caller takes a table by reference and passes its entries to the functions below, which work out
 * the wording, media path, countdowns and record limits from the step and their other arguments.
 * No state is kept between calls, so they can come in any order.
 */
#include <zeq/calib_steps.h>

#include <zeq/data_paths.h>

#include <algorithm>
#include <cmath>

namespace zeq {

namespace {

// A macro rather than a constant because the compiler joins it to the literal before it, which
// gives each pinch step one string with its own first line and this shared second line.
#define ZEQ_PINCH_DONT "不要：用指腹捏死、对完又松开、对到别的手指。"

// The first number is the capture time in seconds, the second the preparation time: open_static
// captures for 2 s after a 3 s countdown.
constexpr CalibStepTable kBaseSteps{{
    {1, "open_static", "平放静止", 2.0, 3.0, "open_static.png",
     "要做：手掌贴紧水平桌面，四根手指伸直并尽量并拢，保持手掌平稳，拇指自然放松。\n"
     "不要：手悬空、手指分开、拇指竖起来、采集开始后还在动。"},
    {2, "fist_static", "握拳静止", 2.0, 3.0, "fist_static.png",
     "要做：请将手掌离开桌面，四指并拢深度卷向掌心，拇指自然放松。\n"
     "不要：手还贴在桌上、握一半、拇指抠进拳心、握完还在晃。"},
    {3, "repeated_fist", "重复握拳", 5.0, 3.0, "repeated_fist.gif",
     "要做：请持续最大程度做「握拳与张开」交替动作：每次四指尽量并拢，展开伸直、握到最深，拇指自然放松。\n"
     "不要：动作速度过快、只做一次就停、张合幅度很小、四指分开乱抓。"},
    {4, "thumb_motion", "拇指伸展", 5.0, 3.0, "thumb_motion.gif",
     "要做：请四指伸直自然放松，只反复最大活动度屈伸大拇指。\n"
     "不要：动作速度过快、大拇指活动范围不足、只动一下就停。"},
}};

constexpr CalibStepTable kPinchSteps{{
    {5, "pinch_thumb_index", "食指对指", 2.0, 3.0, "pinch_thumb_index.jpg",
     "要做：拇指与食指指尖轻轻碰上，不要压紧指腹。碰上后保持不动。\n" ZEQ_PINCH_DONT},
    {6, "pinch_thumb_middle", "中指对指", 2.0, 3.0, "pinch_thumb_middle.png",
     "要做：拇指与中指指尖轻轻碰上，不要压紧指腹。碰上后保持不动。\n" ZEQ_PINCH_DONT},
    {7, "pinch_thumb_ring", "无名指对指", 2.0, 3.0, "pinch_thumb_ring.png",
     "要做：拇指与无名指指尖轻轻碰上，不要压紧指腹。碰上后保持不动。\n" ZEQ_PINCH_DONT},
    {8, "pinch_thumb_pinky", "小拇指对指", 2.0, 3.0, "pinch_thumb_pinky.png",
     "要做：拇指与小指指尖轻轻碰上，不要压紧指腹。碰上后保持不动。\n" ZEQ_PINCH_DONT},
}};

#undef ZEQ_PINCH_DONT

constexpr const char* kRepeatedFistPrepInstruction =
    "要做：请继续保持握拳动作，四指并拢，倒计时结束后开始反复张握。\n"
    "不要：倒计时没结束就张开或甩手。";

QString title(const CalibStep& step) { return QString::fromUtf8(step.title); }

}  // namespace

const CalibStepTable& baseCalibSteps() { return kBaseSteps; }
const CalibStepTable& pinchCalibSteps() { return kPinchSteps; }

// index counts from zero, so index 0 with count 4 reads as step 1 / 4.
QString calibStepTitle(const CalibStep& step, int index, int count) {
    return QStringLiteral("第 %1 / %2 步\u3000%3").arg(index + 1).arg(count).arg(title(step));
}

// The special case is found by the gesture key, not the table position; changing that key in the
// table alone would drop the separate preparation text.
QString calibStepInstruction(const CalibStep& step, bool preparing) {
    if (preparing && qstrcmp(step.gesture, "repeated_fist") == 0) {
        return QString::fromUtf8(kRepeatedFistPrepInstruction);
    }
    return QString::fromUtf8(step.instruction);
}

QString calibStepMediaPath(const CalibStep& step) {
    return calibGuideMediaPath(QString::fromUtf8(step.mediaFile));
}

int calibStepPrepCountdown(const CalibStep& step) { return static_cast<int>(std::lround(step.prepSeconds)); }

// Rounded to whole seconds but held at 1 or more: 0.3 s still counts down from 1. The preparation
// countdown has no such floor and can be 0.
int calibStepCaptureCountdown(const CalibStep& step) {
    return std::max(1, static_cast<int>(std::lround(step.captureSeconds)));
}

// Room for 150 records per second plus 64 spare: a 2 s step gets 300 + 64 = 364, a 5 s step 750 +
// 64 = 814.
std::size_t calibStepCapacity(const CalibStep& step) {
    constexpr double kMaxFrameRateHz = 150.0;
    constexpr std::size_t kMarginRecords = 64;
    return static_cast<std::size_t>(std::ceil(kMaxFrameRateHz * step.captureSeconds)) + kMarginRecords;
}

// With the present tables the 2 s steps get 180 and the 5 s steps 210, both well under the
// capacity for the same step.
std::size_t calibStepMinRecords(const CalibStep& step) { return step.captureSeconds > 2.5 ? 210 : 180; }

QString calibPrepStartStatus(const CalibStep& step, int seconds) {
    return QStringLiteral("准备：%1 \u2014 %2 秒后开始").arg(title(step)).arg(seconds);
}

QString calibPrepTickStatus(const CalibStep& step, int seconds) {
    return QStringLiteral("准备：%1 \u2014 还剩 %2 秒").arg(title(step)).arg(seconds);
}

QString calibCaptureStatus(const CalibStep& step, int seconds) {
    return QStringLiteral("采集中：%1 \u2014 还剩 %2 秒").arg(title(step)).arg(seconds);
}

QString calibCaptureStartLog(const CalibStep& step) {
    return QStringLiteral("开始采集：%1（共 %2 秒）").arg(title(step)).arg(calibStepCaptureCountdown(step));
}

QString calibSavingStatus(const CalibStep& step) { return QStringLiteral("正在保存：%1…").arg(title(step)); }

QString calibSavedLog(const CalibStep& step) { return QStringLiteral("已完成：%1").arg(title(step)); }

QString calibTooFewRecordsText(const CalibStep& step) {
    return QStringLiteral("标定中断：【%1】有效数据太少。手套信号不稳，或采集结束前动作就停了。"
                          "请信号稳定后重新点标定，按图把这一步做满。")
        .arg(title(step));
}

}  // namespace zeq
