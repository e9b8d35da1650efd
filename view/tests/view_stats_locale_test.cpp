// The timing line under a decimal-comma process locale spells "." as under "C".

#include <zeq/view_stats.h>

#include <localetest/decimal_comma.h>

#include <gtest/gtest.h>

namespace {

TEST(ViewStatsLocaleTest, TimingLineSpellsAPointUnderADecimalCommaLocale) {
    const std::string why = localetest::enterDecimalComma();
    ASSERT_TRUE(why.empty()) << why;
    zeq::HandTimingAverages a;
    a.valid = true;
    a.ikValid = true;
    a.totalMs = 1.25;
    a.poseRuntimeMs = 0.06;
    a.ikMs = 12.75;
    a.udpMs = 0.0;
    const std::string line = zeq::formatTimingLine(true, true, a);
    localetest::enterC();
    EXPECT_EQ(line, "总耗时1.2ms · Vornex 0.1ms · IK 12.8ms · UDP 0ms");
}

}  // namespace
