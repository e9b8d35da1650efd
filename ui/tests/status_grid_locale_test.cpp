// The status tables' printf-formatted cells under a decimal-comma process
// locale spell "." as under "C", and write a zero without a sign as there.

#include "ui_test_support.h"

#include <zeq/status_grid.h>

#include <localetest/decimal_comma.h>

namespace uitest {
namespace {

using zeq::StatusGrid;

TEST(StatusGridLocale, CellsSpellAPointUnderADecimalCommaLocale) {
    // The call returns a reason when the locale could not be entered. Going on without it would
    // compare texts made under a decimal point and prove nothing.
    const std::string why = localetest::enterDecimalComma();
    ASSERT_TRUE(why.empty()) << why;
    zeq::HandFrameSnapshot snap;
    snap.tipImuValid[2] = 1;
    snap.tipGyro[2][0] = 1.5f;
    snap.tipGyro[2][1] = -20.25f;
    snap.tipGyro[2][2] = 300.0f;
    snap.tipAccel[2][0] = 0.001f;
    snap.tipAccel[2][1] = -1.0f;
    snap.tipAccel[2][2] = 9.5f;
    snap.tipImuValid[4] = 1;
    // At two decimals -0.004 rounds to zero, and so does -0.0004 at three.
    snap.tipGyro[4][0] = -0.004f;
    snap.tipAccel[4][0] = -0.0004f;
    snap.tipValid[1] = 1;
    snap.tipPosition[1][0] = 0.1f;
    snap.tipPosition[1][1] = -0.00004f;
    StatusGrid imu(nullptr, StatusGrid::FingertipImu);
    // The texts are made and stored in this call, so only the updates have to run under the comma
    // locale.
    imu.updateFromSnapshot(snap);
    StatusGrid position(nullptr, StatusGrid::CoilPosition);
    position.updateFromSnapshot(snap);
    // Back to "C" before the first expectation, so that a failing one leaves no foreign locale
    // behind.
    localetest::enterC();
    EXPECT_STREQ(imu.gyroText(2), "    1.50    -20.25    300.00");
    EXPECT_STREQ(imu.accelText(2), "   0.001    -1.000     9.500");
    EXPECT_STREQ(position.cellText(1, 0), "100.0");
    EXPECT_STREQ(position.cellText(1, 1), "0.0") << "a zero has no sign";
    EXPECT_STREQ(imu.gyroText(4), "    0.00      0.00      0.00");
    EXPECT_STREQ(imu.accelText(4), "   0.000     0.000     0.000");
}

}  // namespace
}  // namespace uitest
