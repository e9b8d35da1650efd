// The painted status tables on a real display: what each kind formats from a
// frame, the disturbance levels, folding, and what the pixels show.

#include "ui_test_support.h"

#include <zeq/status_grid.h>

#include <QTest>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

namespace uitest {
namespace {

using zeq::StatusGrid;

// At this width the label column is 320 - 160 = 160 pixels wide, which the pixel tests below count
// from.
constexpr int kWidth = 320;

// A table shown on its own at a fixed width, as the dock lays it out.
std::unique_ptr<StatusGrid> shownGrid(StatusGrid::Kind kind) {
    // Without a parent the table is a window of its own and can be shown and clicked directly.
    auto grid = std::make_unique<StatusGrid>(nullptr, kind);
    grid->resize(kWidth, grid->gridHeight());
    grid->show();
    // An EXPECT and not an ASSERT, because fatal assertions can only be used in functions that
    // return void.
    EXPECT_TRUE(QTest::qWaitForWindowExposed(grid.get()));
    return grid;
}

// A unit quaternion (w, x, y, z) for a turn about y.
void turnAboutY(float* q, double degrees) {
    // A quaternion holds half the angle, and dividing by 360 instead of 180 does the halving: 30
    // degrees give 0.2618 rad, so w is 0.966 and y is 0.259.
    const double half = degrees * M_PI / 360.0;
    q[0] = static_cast<float>(std::cos(half));
    q[1] = 0.0f;
    q[2] = static_cast<float>(std::sin(half));
    q[3] = 0.0f;
}

// One matching pixel is enough, which suits thin text. In a negative expectation a wider tolerance
// makes the test stricter.
bool anyPixelNear(const QImage& image, const QRect& area, const QColor& colour, int tolerance = 12) {
    return countPixelsNear(image, area, colour, tolerance) > 0;
}

TEST(StatusGrid, EmptyFrameShowsDashesInEveryCell) {
    const zeq::HandFrameSnapshot empty;
    // Relies on the four kinds with cells following one another in the enum, the two coil tables
    // before the two joint tables.
    for (int kind = StatusGrid::CoilPosition; kind <= StatusGrid::JointAttitude; ++kind) {
        StatusGrid grid(nullptr, static_cast<StatusGrid::Kind>(kind));
        // The return value tells whether anything changed. A new table has no dashes yet, so the
        // first empty frame counts as a change and the second does not.
        EXPECT_TRUE(grid.updateFromSnapshot(empty)) << kind;
        // The coil tables have a row for each tip slot; the joint tables use all the cell rows,
        // the last of which is the forearm.
        const int rows = kind <= StatusGrid::CoilAttitude ? zeq::kTipSlotCount : StatusGrid::kCellRows;
        for (int row = 0; row < rows; ++row) {
            for (int column = 0; column < 3; ++column) {
                EXPECT_STREQ(grid.cellText(row, column), "---") << kind << " row " << row << " column " << column;
            }
        }
        EXPECT_FALSE(grid.updateFromSnapshot(empty)) << "the same frame again changes nothing, kind " << kind;
    }
    StatusGrid imu(nullptr, StatusGrid::FingertipImu);
    // showEmpty is called directly here, with no frame at all, and must leave the same dashes as
    // an empty frame.
    imu.showEmpty();
    StatusGrid disturbance(nullptr, StatusGrid::DisturbanceStatus);
    EXPECT_TRUE(disturbance.updateFromSnapshot(empty));
    for (int slot = 0; slot < zeq::kTipSlotCount; ++slot) {
        EXPECT_STREQ(imu.gyroText(slot), "---");
        EXPECT_STREQ(imu.accelText(slot), "---");
        EXPECT_STREQ(disturbance.statusText(slot), "无数据");
        EXPECT_STREQ(disturbance.percentText(slot), "---");
        EXPECT_EQ(disturbance.level(slot), 0);
        EXPECT_FALSE(disturbance.disturbed(slot));
    }
}

TEST(StatusGrid, FormatsEachKindInItsDisplayAxes) {
    zeq::HandFrameSnapshot snap;
    // Slot 1 gets only the pose flag and slot 2 only the IMU flag, so a table that looked at the
    // wrong flag would show numbers where dashes belong.
    snap.tipValid[1] = 1;
    snap.tipPosition[1][0] = 0.1f;
    snap.tipPosition[1][1] = -0.02f;
    snap.tipPosition[1][2] = 0.0305f;
    snap.tipEulerDeg[1][0] = 1.0f;  // roll
    snap.tipEulerDeg[1][1] = 2.0f;  // pitch
    snap.tipEulerDeg[1][2] = 3.0f;  // yaw
    snap.tipImuValid[2] = 1;
    snap.tipGyro[2][0] = 1.5f;
    snap.tipGyro[2][1] = -20.25f;
    snap.tipGyro[2][2] = 300.0f;
    snap.tipAccel[2][0] = 0.001f;
    snap.tipAccel[2][1] = -1.0f;
    snap.tipAccel[2][2] = 9.5f;
    snap.ikValid = 1;
    // Joint 1 is shown in row 0, as the joint rows start after joint 0. The forearm has its own
    // fields and its own flag and fills row 20.
    snap.jointPosition[1][0] = 0.01f;
    snap.jointPosition[1][1] = 0.02f;
    snap.jointPosition[1][2] = 0.03f;
    snap.forearmValid = 1;
    snap.forearmPosition[0] = -0.25f;
    snap.forearmPosition[1] = 0.0f;
    snap.forearmPosition[2] = 0.5f;

    StatusGrid position(nullptr, StatusGrid::CoilPosition);
    position.updateFromSnapshot(snap);
    EXPECT_STREQ(position.cellText(1, 0), "100.0");
    EXPECT_STREQ(position.cellText(1, 1), "-20.0");
    EXPECT_STREQ(position.cellText(1, 2), "30.5");
    EXPECT_STREQ(position.cellText(0, 0), "---") << "a slot without a valid pose";

    StatusGrid attitude(nullptr, StatusGrid::CoilAttitude);
    attitude.updateFromSnapshot(snap);
    // The frame stores roll, pitch, yaw and the table shows them the other way round; three
    // different values make each swap visible.
    EXPECT_STREQ(attitude.cellText(1, 0), "3.0") << "yaw first";
    EXPECT_STREQ(attitude.cellText(1, 1), "2.0");
    EXPECT_STREQ(attitude.cellText(1, 2), "1.0");

    StatusGrid imu(nullptr, StatusGrid::FingertipImu);
    imu.updateFromSnapshot(snap);
    // Each number is padded to eight characters and joined by two spaces: "    1.50", "  -20.25"
    // and "  300.00". The columns stay aligned whatever the size of the numbers.
    EXPECT_STREQ(imu.gyroText(2), "    1.50    -20.25    300.00");
    EXPECT_STREQ(imu.accelText(2), "   0.001    -1.000     9.500");
    // Slot 1 has a valid coil pose but no IMU data.
    EXPECT_STREQ(imu.gyroText(1), "---");

    StatusGrid joints(nullptr, StatusGrid::JointPosition);
    joints.updateFromSnapshot(snap);
    EXPECT_STREQ(joints.cellText(0, 0), "-10.0") << "X is the negated model x";
    EXPECT_STREQ(joints.cellText(0, 1), "30.0") << "Y is the model z";
    EXPECT_STREQ(joints.cellText(0, 2), "20.0") << "Z is the model y";
    EXPECT_STREQ(joints.cellText(1, 0), "0.0") << "the negated zero has no sign";
    // The forearm goes through the same axes as the joints: x = -0.25 m gives 250.0, z = 0.5 m
    // gives 500.0 and y = 0 gives 0.0.
    EXPECT_STREQ(joints.cellText(20, 0), "250.0");
    EXPECT_STREQ(joints.cellText(20, 1), "500.0");
    EXPECT_STREQ(joints.cellText(20, 2), "0.0");

    // The numbers stay in the frame and only the flags are cleared, so the dashes show that the
    // flags decide.
    snap.ikValid = 0;
    snap.forearmValid = 0;
    EXPECT_TRUE(joints.updateFromSnapshot(snap));
    EXPECT_STREQ(joints.cellText(0, 0), "---");
    EXPECT_STREQ(joints.cellText(20, 2), "---");
}

TEST(StatusGrid, ThumbJointsShowFlexionFromPitch) {
    zeq::HandFrameSnapshot snap;
    snap.ikValid = 1;
    snap.forearmValid = 1;
    // Every joint starts with the unit quaternion, which is no turn, so that any angle in the
    // table comes from the three turns below.
    for (int joint = 0; joint < zeq::kKeypointCount; ++joint) snap.jointQuat[joint][0] = 1.0f;
    // The same turn goes to a thumb joint, a finger joint and the forearm, so differences between
    // their rows come from the row alone.
    turnAboutY(snap.jointQuat[1], 30.0);  // thumb CMC
    turnAboutY(snap.jointQuat[5], 30.0);  // index MCP
    turnAboutY(snap.forearmQuat, 30.0);
    StatusGrid grid(nullptr, StatusGrid::JointAttitude);
    grid.updateFromSnapshot(snap);

    struct Case {
        int row;
        const char* flexion;
        const char* abduction;
        const char* twist;
    };
    // A turn about y is pitch and normally lands in the second column; the thumb rows exchange the
    // first two. Row 1 stays at zero although the thumb joint before it is turned by 30 degrees,
    // so each row shows the joint's own quaternion and not the angle between neighbours.
    const Case cases[] = {
        {0, "30.0", "0.0", "0.0"},   // thumb: pitch in the first column
        {4, "0.0", "30.0", "0.0"},   // index: roll, pitch, yaw
        {20, "0.0", "30.0", "0.0"},  // forearm: no exchange
        {1, "0.0", "0.0", "0.0"},    // thumb MCP unturned
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(grid.cellText(c.row, 0), c.flexion) << "row " << c.row;
        EXPECT_STREQ(grid.cellText(c.row, 1), c.abduction) << "row " << c.row;
        EXPECT_STREQ(grid.cellText(c.row, 2), c.twist) << "row " << c.row;
    }
}

TEST(StatusGrid, ConfidenceGivesLevelsAndPercent) {
    struct Case {
        float confidence;
        const char* percent;
        int level;
    };
    // The values sit at the edges: 0.3 and 0.7 already belong to the higher level, while 0.85
    // still belongs to level 2. A NaN fails every comparison and must end at level 0.
    const Case cases[] = {
        {0.29f, "29%", 0}, {0.3f, "30%", 1},  {0.7f, "70%", 2},
        {0.85f, "85%", 2}, {0.86f, "86%", 3}, {std::numeric_limits<float>::quiet_NaN(), "nan%", 0},
    };
    // One table is used for all the cases, so each frame has to replace the level and the text
    // left by the one before.
    StatusGrid grid(nullptr, StatusGrid::DisturbanceStatus);
    for (const Case& c : cases) {
        zeq::HandFrameSnapshot snap;
        snap.tipValid[3] = 1;
        snap.tipConfidence[3] = c.confidence;
        grid.updateFromSnapshot(snap);
        EXPECT_STREQ(grid.percentText(3), c.percent) << c.confidence;
        EXPECT_EQ(grid.level(3), c.level) << c.confidence;
        // Even the lowest confidence reads as normal; only the hold flag makes a row disturbed.
        EXPECT_STREQ(grid.statusText(3), "正常");
        EXPECT_FALSE(grid.disturbed(3));
    }
}

TEST(StatusGrid, LevelOrHoldAloneCountsAsAChange) {
    StatusGrid grid(nullptr, StatusGrid::DisturbanceStatus);
    zeq::HandFrameSnapshot snap;
    snap.tipValid[0] = 1;
    snap.tipConfidence[0] = 0.5f;
    EXPECT_TRUE(grid.updateFromSnapshot(snap));
    EXPECT_FALSE(grid.updateFromSnapshot(snap));
    // The confidence stays at 0.5, so the percentage and the level are the same as before and the
    // hold flag alone has to be noticed.
    snap.tipHeld[0] = 1;
    EXPECT_TRUE(grid.updateFromSnapshot(snap));
    EXPECT_STREQ(grid.statusText(0), "干扰");
    EXPECT_TRUE(grid.disturbed(0));
}

TEST(StatusGrid, PureMagneticModeOverridesEveryRow) {
    zeq::HandFrameSnapshot snap;
    // The frame is chosen to give every part of a row something to show without the mode: 0.95
    // means level 3, and every second slot is held.
    for (int slot = 0; slot < zeq::kTipSlotCount; ++slot) {
        snap.tipValid[slot] = 1;
        snap.tipConfidence[slot] = 0.95f;
        snap.tipHeld[slot] = slot % 2;
    }
    auto grid = shownGrid(StatusGrid::DisturbanceStatus);
    grid->setPureMagMode(true);
    EXPECT_TRUE(grid->pureMagMode());
    // The mode takes part in the formatting, so the frame is passed after the mode is set.
    EXPECT_TRUE(grid->updateFromSnapshot(snap));
    for (int slot = 0; slot < zeq::kTipSlotCount; ++slot) {
        EXPECT_STREQ(grid->statusText(slot), "纯磁模式");
        // Two hyphens here, against three in a row without data, so the two conditions can be told
        // apart.
        EXPECT_STREQ(grid->percentText(slot), "--");
        EXPECT_EQ(grid->level(slot), 0);
        EXPECT_FALSE(grid->disturbed(slot));
    }
    // update() only asks for a repaint; the event loop has to run for it to happen.
    grid->update();
    pumpFor(30);
    const QImage image = grid->grab().toImage();
    const int labelWidth = kWidth - 160;
    // This is the first bar of the first row, which would be green at level 3 if the mode did not
    // override it.
    EXPECT_TRUE(pixelNear(image, QPoint(labelWidth + 12, 26 + 15), QColor(0x3A, 0x3E, 0x42))) << "grey bars";
    // Back in normal mode the frame is given again, and the level returns from its confidence.
    grid->setPureMagMode(false);
    grid->updateFromSnapshot(snap);
    EXPECT_EQ(grid->level(0), 3);
}

TEST(StatusGrid, PaintsLevelBarsAndHeldCoilsInTheirColours) {
    zeq::HandFrameSnapshot snap;
    // One slot for each level from 0 to 3.
    const float confidences[4] = {0.1f, 0.5f, 0.8f, 0.9f};
    for (int slot = 0; slot < 4; ++slot) {
        snap.tipValid[slot] = 1;
        snap.tipConfidence[slot] = confidences[slot];
    }
    // The held slot has full confidence, which shows that a hold changes the status text and
    // leaves the green bars alone.
    snap.tipHeld[3] = 1;
    auto grid = shownGrid(StatusGrid::DisturbanceStatus);
    ASSERT_TRUE(grid->updateFromSnapshot(snap));
    grid->update();
    pumpFor(30);
    const QImage image = saveScreenshot(grid.get(), QStringLiteral("status_grid_disturbance"));
    const int labelWidth = kWidth - 160;
    const QColor grey(0x3A, 0x3E, 0x42);
    const QColor red(0xFF, 0x50, 0x50);
    const QColor amber(0xF5, 0x9E, 0x0B);
    const QColor green(0x22, 0xC5, 0x5E);
    struct Case {
        int slot;
        QColor bars[3];
    };
    // The level is the number of lit bars, and it also sets the one colour they share: red for
    // one, amber for two, green for three. The rest stay grey.
    const Case cases[] = {
        {0, {grey, grey, grey}},
        {1, {red, grey, grey}},
        {2, {amber, amber, grey}},
        {3, {green, green, green}},
    };
    for (const Case& c : cases) {
        // The header is 26 high and each row 24, so slot 3 starts at 26 + 72 = 98. The bars are
        // sampled at x = 172, 179 and 186.
        const int top = 26 + 24 * c.slot;
        for (int b = 0; b < 3; ++b) {
            EXPECT_TRUE(pixelNear(image, QPoint(labelWidth + 12 + 7 * b, top + 16), c.bars[b]))
                << "slot " << c.slot << " bar " << b;
        }
    }
    // A QRect made from two corner points includes both, so this covers 56 by 24 pixels, the
    // status text of row 3. It starts to the right of the bars, so red inside it can only come
    // from the text.
    const QRect heldStatus(QPoint(labelWidth + 42, 26 + 24 * 3), QPoint(labelWidth + 97, 26 + 24 * 3 + 23));
    const QRect calmStatus(QPoint(labelWidth + 42, 26 + 24 * 2), QPoint(labelWidth + 97, 26 + 24 * 2 + 23));
    EXPECT_TRUE(anyPixelNear(image, heldStatus, red)) << "干扰 in red";
    // The tolerance is wider here than above, so that even a reddish pixel would fail.
    EXPECT_FALSE(anyPixelNear(image, calmStatus, red, 30)) << "正常 in light text";
    EXPECT_TRUE(pixelNear(image, QPoint(kWidth / 2, grid->height() - 3), QColor(0x17, 0x17, 0x17)));
}

TEST(StatusGrid, FoldingChangesTheHeight) {
    auto joints = shownGrid(StatusGrid::JointPosition);
    int heightChanges = 0;
    // Set after the table is shown, so only height changes caused by the clicks below are counted.
    joints->onHeightChanged = [&] { ++heightChanges; };
    // The first finger starts unfolded: its four joint rows of 24 make up the 96 pixels between
    // 268 and the folded height of 172.
    EXPECT_EQ(joints->gridHeight(), 268);
    EXPECT_EQ(joints->minimumHeight(), 268);

    QTest::mouseClick(joints.get(), Qt::LeftButton, {}, QPoint(100, 10));
    EXPECT_EQ(joints->gridHeight(), 268) << "the header does not fold";
    // The same point that folds the group below, so the button is the only difference.
    QTest::mouseClick(joints.get(), Qt::RightButton, {}, QPoint(100, 26 + 12));
    EXPECT_EQ(joints->gridHeight(), 268) << "only the left button folds";
    EXPECT_EQ(heightChanges, 0);

    QTest::mouseClick(joints.get(), Qt::LeftButton, {}, QPoint(100, 26 + 12));
    EXPECT_FALSE(joints->groupUnfolded(0));
    EXPECT_EQ(joints->gridHeight(), 172);
    EXPECT_EQ(joints->minimumHeight(), 172);
    // Minimum and maximum are equal, so a layout can neither stretch nor squeeze the table.
    EXPECT_EQ(joints->maximumHeight(), 172);
    EXPECT_EQ(heightChanges, 1);

    // Every name row is now 24 high: unfold the five groups in turn from
    // the bottom so that the rows above keep their places.
    for (int group = 4; group >= 0; --group) {
        QTest::mouseClick(joints.get(), Qt::LeftButton, {}, QPoint(100, 26 + 24 * group + 5));
    }
    // Five open groups of four rows each: 172 + 5 x 96 = 652. The callback has now run once for
    // the fold and five times for these clicks.
    EXPECT_EQ(joints->gridHeight(), 652);
    EXPECT_EQ(heightChanges, 6);

    auto imu = shownGrid(StatusGrid::FingertipImu);
    EXPECT_EQ(imu->gridHeight(), 196);
    // This table has no header, so the open thumb with its name row and two lines takes y = 0 to
    // 71 and the next name row starts at 72.
    QTest::mouseClick(imu.get(), Qt::LeftButton, {}, QPoint(100, 72 + 3));  // index, below the open thumb
    EXPECT_TRUE(imu->groupUnfolded(1));
    // Unfolding a second finger leaves the first one open: 196 + 48 = 244.
    EXPECT_EQ(imu->gridHeight(), 244);

    auto coils = shownGrid(StatusGrid::CoilPosition);
    EXPECT_EQ(coils->gridHeight(), 172);
    // The point is just below the 26 pixel header, on the first row, where the joint table would
    // fold.
    QTest::mouseClick(coils.get(), Qt::LeftButton, {}, QPoint(100, 30));
    EXPECT_EQ(coils->gridHeight(), 172) << "a flat table does not fold";
}

// Cells read as printf's "%.1f" would write them: ties and near-ties round on
// the exact binary value, a negative that rounds to zero loses its sign, and
// a number too long for its cell is cut as printf cuts it.
TEST(StatusGrid, TenthsReadAsPrintfWritesThem) {
    // Floats are seldom the decimal they are written as: 0.35f is a little below 0.35 and reads
    // "0.3", while 0.05f is a little above 0.05 and reads "0.1". Rounding that works on the
    // decimal spelling would get such values wrong.
    const float values[] = {0.0f,       -0.0f,       0.25f,       0.35f,      -0.04f,     -0.05f,  0.05f,
                            1.45f,      -2.55f,      99.95f,      -179.96f,   999999.94f, 1.0e7f,  -12345678.0f,
                            123456.78f, 1.0e14f,     -1.0e14f,    1.0e-30f,   -1.0e-30f};
    for (const float value : values) {
        zeq::HandFrameSnapshot snap;
        snap.tipValid[0] = 1;
        // Yaw is shown in the first column and is not scaled, so the value reaches the formatting
        // as it is.
        snap.tipEulerDeg[0][2] = value;
        StatusGrid grid(nullptr, StatusGrid::CoilAttitude);
        grid.updateFromSnapshot(snap);
        char full[64];
        std::snprintf(full, sizeof full, "%.1f", static_cast<double>(value));
        std::string expected(full);
        // Only a text that is exactly "-0.0" loses its sign; -0.05f rounds to "-0.1" and keeps it.
        if (expected == "-0.0") expected = "0.0";
        // One character of the cell is needed for the terminating zero, so a long number keeps its
        // first kCellSize - 1 characters.
        EXPECT_EQ(std::string(grid.cellText(0, 0)), expected.substr(0, StatusGrid::kCellSize - 1)) << value;
    }
}

// Values that round to zero read as zero without a sign, at every number of
// decimals the tables use; anything else keeps its sign.
TEST(StatusGrid, ZeroHasNoSign) {
    struct Case {
        float value;
        const char* tenths;   // coil and joint tables, "%.1f"
        const char* gyro;     // "%8.2f"
        const char* accel;    // "%8.3f"
        const char* percent;  // confidence 100 x value, "%.0f%%"
    };
    // Whether a value counts as zero depends on the decimals: -0.004 is zero as "0.0" and "0.00"
    // but not as "-0.004". The float -0.0005f lies slightly beyond the half and so rounds to
    // -0.001. In the percentage the value is first multiplied by 100, so -0.006 becomes -0.6 and
    // then "-1%".
    const Case cases[] = {
        {-0.004f, "0.0", "    0.00", "  -0.004", "0%"},
        {-0.0f, "0.0", "    0.00", "   0.000", "0%"},
        {0.004f, "0.0", "    0.00", "   0.004", "0%"},
        {-0.006f, "0.0", "   -0.01", "  -0.006", "-1%"},
        {-0.0004f, "0.0", "    0.00", "   0.000", "0%"},
        {-0.0005f, "0.0", "    0.00", "  -0.001", "0%"},
        {-0.049f, "0.0", "   -0.05", "  -0.049", "-5%"},
        {-0.05f, "-0.1", "   -0.05", "  -0.050", "-5%"},
        {-1.0e-30f, "0.0", "    0.00", "   0.000", "0%"},
        {-12.0f, "-12.0", "  -12.00", " -12.000", "-1200%"},
    };
    for (const Case& c : cases) {
        zeq::HandFrameSnapshot snap;
        snap.tipValid[0] = 1;
        snap.tipImuValid[0] = 1;
        snap.tipEulerDeg[0][2] = c.value;
        // All three numbers of a line get the value, as each of them has to lose its sign
        // separately.
        snap.tipGyro[0][0] = snap.tipGyro[0][1] = snap.tipGyro[0][2] = c.value;
        snap.tipAccel[0][0] = snap.tipAccel[0][1] = snap.tipAccel[0][2] = c.value;
        snap.tipConfidence[0] = c.value;
        StatusGrid attitude(nullptr, StatusGrid::CoilAttitude);
        attitude.updateFromSnapshot(snap);
        EXPECT_STREQ(attitude.cellText(0, 0), c.tenths) << c.value;
        StatusGrid imu(nullptr, StatusGrid::FingertipImu);
        imu.updateFromSnapshot(snap);
        EXPECT_EQ(std::string(imu.gyroText(0)), std::string(c.gyro) + "  " + c.gyro + "  " + c.gyro) << c.value;
        EXPECT_EQ(std::string(imu.accelText(0)), std::string(c.accel) + "  " + c.accel + "  " + c.accel) << c.value;
        StatusGrid disturbance(nullptr, StatusGrid::DisturbanceStatus);
        disturbance.updateFromSnapshot(snap);
        // The confidence is not limited to 0 to 100 percent for the text: -12 reads "-1200%".
        EXPECT_STREQ(disturbance.percentText(0), c.percent) << c.value;
    }

    // A joint at the model's x origin is shown as the negated zero.
    zeq::HandFrameSnapshot snap;
    // All positions are zero and both flags are set, so the rows show numbers and not dashes, and
    // the first column is a negated zero in each row.
    snap.ikValid = 1;
    snap.forearmValid = 1;
    StatusGrid joints(nullptr, StatusGrid::JointPosition);
    joints.updateFromSnapshot(snap);
    for (int row = 0; row < StatusGrid::kCellRows; ++row) {
        for (int column = 0; column < 3; ++column) EXPECT_STREQ(joints.cellText(row, column), "0.0") << row;
    }
}

// Out-of-range numbers fill their cells to the brim and no further.
TEST(StatusGrid, HostileNumbersAreCutToTheirCells) {
    // 3.4e38 is just below the largest float and has 39 digits before the point. Scaling it to
    // millimetres or percent goes beyond the range of a float.
    const float hostile[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity(), 3.4e38f, -3.4e38f};
    for (float value : hostile) {
        zeq::HandFrameSnapshot snap;
        // Writes a whole array through a pointer to its first float, so the count must be the
        // total number of floats; the calls take it from the size of the field itself.
        const auto fill = [value](float* first, std::size_t count) {
            for (std::size_t i = 0; i < count; ++i) first[i] = value;
        };
        fill(&snap.tipPosition[0][0], sizeof(snap.tipPosition) / sizeof(float));
        fill(&snap.tipEulerDeg[0][0], sizeof(snap.tipEulerDeg) / sizeof(float));
        fill(&snap.tipAccel[0][0], sizeof(snap.tipAccel) / sizeof(float));
        fill(&snap.tipGyro[0][0], sizeof(snap.tipGyro) / sizeof(float));
        fill(&snap.tipConfidence[0], sizeof(snap.tipConfidence) / sizeof(float));
        fill(&snap.jointPosition[0][0], sizeof(snap.jointPosition) / sizeof(float));
        fill(&snap.jointQuat[0][0], sizeof(snap.jointQuat) / sizeof(float));
        fill(&snap.forearmPosition[0], 3);
        fill(&snap.forearmQuat[0], 4);
        snap.hand = 7;
        // The flags are set so that the numbers are really formatted; without them the tables
        // would only write dashes.
        snap.ikValid = 1;
        snap.forearmValid = 1;
        for (int slot = 0; slot < zeq::kTipSlotCount; ++slot) {
            snap.tipValid[slot] = 1;
            snap.tipImuValid[slot] = 1;
        }
        for (int kind = StatusGrid::FingertipImu; kind <= StatusGrid::DisturbanceStatus; ++kind) {
            StatusGrid grid(nullptr, static_cast<StatusGrid::Kind>(kind));
            EXPECT_TRUE(grid.updateFromSnapshot(snap));
            // Every text is read for every kind, including those the kind does not fill, so each
            // one must be a terminated string. A length below the cell size means that the
            // terminating zero lies inside the cell.
            for (int row = 0; row < StatusGrid::kCellRows; ++row) {
                for (int column = 0; column < 3; ++column) {
                    EXPECT_LT(std::strlen(grid.cellText(row, column)), std::size_t{StatusGrid::kCellSize});
                }
            }
            for (int slot = 0; slot < zeq::kTipSlotCount; ++slot) {
                EXPECT_LT(std::strlen(grid.gyroText(slot)), std::size_t{StatusGrid::kImuLineSize});
                EXPECT_LT(std::strlen(grid.accelText(slot)), std::size_t{StatusGrid::kImuLineSize});
                EXPECT_LT(std::strlen(grid.percentText(slot)), std::size_t{StatusGrid::kPercentSize});
                EXPECT_GE(grid.level(slot), 0);
                EXPECT_LE(grid.level(slot), 3);
            }
            if (kind == StatusGrid::DisturbanceStatus && std::isnan(value)) {
                EXPECT_EQ(grid.level(0), 0) << "a confidence that is no number gives no bars";
            }
            if (kind == StatusGrid::CoilAttitude) {
                // The longest text here has 42 characters, a sign, 39 digits and ".0", so this
                // buffer holds it whole and only the cell cuts it.
                char full[64];
                std::snprintf(full, sizeof full, "%.1f", static_cast<double>(value));
                EXPECT_EQ(std::string(grid.cellText(0, 0)), std::string(full).substr(0, StatusGrid::kCellSize - 1));
            }
            // The table is never shown in this test, so it gets its size by hand before it is
            // drawn into a picture.
            grid.resize(kWidth, grid.gridHeight());
            (void)grid.grab();  // paints without reading past a cell
        }
    }
}

}  // namespace
}  // namespace uitest
