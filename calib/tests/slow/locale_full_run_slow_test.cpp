// A whole base calibration of synthetic captures of both hands under the "C"
// locale and again under a decimal-comma process locale (as a Qt program
// started with LANG=de_DE.UTF-8 runs it): the same estimates to the bit and
// the same calibration and report files byte for byte.

#include <zq_calib/zq_calib.h>

#include "calib_context.h"
#include "full_run_takes.h"

#include <localetest/decimal_comma.h>

#include <gtest/gtest.h>

#include <QFile>

#include <cstring>
#include <string>
#include <vector>

namespace locale_full_run_slow_test {
namespace {

using fullrun::Captures;
using fullrun::Ctx;

// Everything a base calibration produces.
struct Outcome {
    std::vector<double> numbers;
    std::vector<int> rounds;
    std::string tomlFile, reportFile;
};

void append(std::vector<double>& v, const zq_calib::StagedCalib& s) {
    const auto add = [&v](const double* p, std::size_t n) { v.insert(v.end(), p, p + n); };
    add(&s.base_rot[0][0], 9);
    add(s.base_pos, 3);
    add(&s.bone_lengths[0][0], 15);
    add(&s.coil_offset_rot_rpy[0][0], 15);
    add(&s.coil_offset_pos[0][0], 15);
    add(&s.coil_tx_bias[0][0], 15);
    add(&s.gyro_bias_dps[0][0], 15);
    v.push_back(s.stage1_angle);
}

QByteArray fileBytes(const std::string& path) {
    QFile f(QString::fromStdString(path));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(unreadable)");
}

// The calibration as the solve worker runs it, Stages 3 and 4 side by side,
// each run writing its files into a folder of its own.
Outcome calibrate(const char* hand, const Captures& caps, const QString& outDir) {
    Outcome out;
    const std::string tomlPath = (outDir + QStringLiteral("/calibration.toml")).toStdString();
    const std::string reportPath = (outDir + QStringLiteral("/report.json")).toStdString();
    Ctx ctx(zq_calib_create(hand, zq_calib_default_seed_toml(hand),
                            zq_calib_default_axis_map_json(), tomlPath.c_str()));
    EXPECT_NE(ctx, nullptr);
    if (!ctx) return out;
    EXPECT_TRUE(fullrun::feedUpToCoilRotations(ctx.get(), caps));
    const auto [code3, code4] = fullrun::stagesThreeAndFour(ctx.get(), caps);
    EXPECT_EQ(code3, 0) << zq_calib_last_error(ctx.get());
    EXPECT_EQ(code4, 0) << zq_calib_last_error(ctx.get());
    EXPECT_EQ(zq_calib_finalize(ctx.get(), reportPath.c_str()), 0)
        << zq_calib_last_error(ctx.get());

    for (const zq_calib::StagedCalib* s :
         {&ctx->after_coil_rot, &ctx->after_stage3, &ctx->after_stage4})
        append(out.numbers, *s);
    out.numbers.insert(out.numbers.end(),
                       {ctx->stage3_pos_rmse_m, ctx->stage3_ori_rmse_rad, ctx->stage4_pos_rmse_m,
                        ctx->stage4_ori_rmse_rad, ctx->thumb_s, ctx->thumb_ratio_pp});
    out.rounds = {ctx->stage3_rounds, ctx->stage4_rounds};
    out.tomlFile = fileBytes(tomlPath).toStdString();
    out.reportFile = fileBytes(reportPath).toStdString();
    return out;
}

class LocaleFullRun : public ::testing::TestWithParam<const char*> {
protected:
    void TearDown() override { localetest::enterC(); }
};

TEST_P(LocaleFullRun, DecimalCommaLocaleGivesTheSameCalibration) {
    const char* hand = GetParam();
    const Captures caps(hand, false);
    ASSERT_TRUE(caps.dir.isValid());
    QTemporaryDir cDir, commaDir;
    ASSERT_TRUE(cDir.isValid() && commaDir.isValid());

    localetest::enterC();
    const Outcome c = calibrate(hand, caps, cDir.path());
    ASSERT_NE(c.tomlFile.find("[base_calibration]"), std::string::npos) << c.tomlFile;
    ASSERT_NE(c.reportFile.find("\"stage4\""), std::string::npos) << c.reportFile;

    const std::string why = localetest::enterDecimalComma();
    ASSERT_TRUE(why.empty()) << why;
    const Outcome comma = calibrate(hand, caps, commaDir.path());
    localetest::enterC();

    ASSERT_EQ(comma.numbers.size(), c.numbers.size());
    // Bit for bit: the same doubles, NaNs included.
    std::size_t differing = 0;
    for (std::size_t i = 0; i < c.numbers.size(); ++i) {
        if (std::memcmp(&comma.numbers[i], &c.numbers[i], sizeof(double)) == 0) continue;
        if (differing++ == 0)
            ADD_FAILURE() << "number " << i << ": " << comma.numbers[i] << " vs " << c.numbers[i];
    }
    EXPECT_EQ(differing, 0u);
    EXPECT_EQ(comma.rounds, c.rounds);
    EXPECT_EQ(comma.tomlFile, c.tomlFile);
    EXPECT_EQ(comma.reportFile, c.reportFile);
}

INSTANTIATE_TEST_SUITE_P(BothHands, LocaleFullRun, ::testing::Values("right", "left"));

}  // namespace
}  // namespace locale_full_run_slow_test
