// The pinch diagnostics line under a decimal-comma process locale spells "."
// as under "C", and the seed calibration reads the same.

#include "ik_trace.h"

#include <zq_ik/zq_ik.h>

#include <localetest/decimal_comma.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <regex>
#include <string>

namespace pinch_diag_locale_test {
namespace {

struct ContextDeleter {
    void operator()(zq_ik_context* c) const { zq_ik_destroy(c); }
};
using ContextPtr = std::unique_ptr<zq_ik_context, ContextDeleter>;

// The diagnostics of a pinch held at its closest, under the process locale.
std::string pinchLines() {
    zq_ik_test::GloveSynth synth(ZQ_IK_HAND_RIGHT);
    setenv("ZQ_IK_PINCH_DIAG", "1", 1);
    ContextPtr ctx(zq_ik_create(zq_ik::kSeedCalibrationRightToml, 1));
    unsetenv("ZQ_IK_PINCH_DIAG");
    EXPECT_TRUE(ctx);
    if (!ctx) return {};
    testing::internal::CaptureStderr();
    zq_ik_solve_result r{};
    const Eigen::VectorXd q =
        zq_ik_test::trajectory(synth.model(), zq_ik_test::Motion::PinchApproach, 1.25);
    for (int i = 1; i <= 3; ++i) {
        const zq_ik_frame frame = synth.frameAt(q, i);
        zq_ik_solve(ctx.get(), &frame, &r);
    }
    return testing::internal::GetCapturedStderr();
}

TEST(PinchDiagnosticsLocale, DecimalCommaLocalePrintsTheCLocaleLine) {
    localetest::enterC();
    const std::string c = pinchLines();
    const std::string why = localetest::enterDecimalComma();
    ASSERT_TRUE(why.empty()) << why;
    const std::string comma = pinchLines();
    localetest::enterC();
    EXPECT_THAT(c, testing::HasSubstr("[PinchStop] thumb-"));
    EXPECT_TRUE(std::regex_search(c, std::regex(R"(d0=-?[0-9]+\.[0-9] )"))) << c;
    EXPECT_EQ(comma, c);
}

}  // namespace
}  // namespace pinch_diag_locale_test
