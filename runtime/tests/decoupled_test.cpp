/*
 * Tests the merging of two calibration files, one for the transmitter and one for the receiver,
 * into a single parameter record. The table of merge cases writes both texts to disk, loads them
 * and checks the fields that the case is about. Further tests load the same texts from containers,
 * check which file an error names, and call the line helpers directly. Values pass through text on
 * their way into the record, so matrix order and the number of digits matter to the results.
 */
#include "decoupled.h"
#include "calib_test_support.h"
#include "calib_text.h"

#include <cmath>
#include <functional>

namespace decoupled_test {
namespace {

using namespace zelora_magsensor;
using calibtest::CalibFiles;
using calibtest::expectCalibError;

// Numbers run column by column, so the first column is 1, 2, 3. The last entry is 10 because 9
// would make the matrix singular; with 10 the determinant is -3.
const std::string kTxModel = "M_tx,1,2,3,4,5,6,7,8,10\n";

struct MergeCase {
    const char* name;
    std::string tx;
    std::string rx;
    // Looks only at the fields the case is about, since the two texts set few of them.
    std::function<void(const CalibParams&)> check;
};

class DecoupledMerge : public CalibFiles, public ::testing::WithParamInterface<MergeCase> {};

TEST_P(DecoupledMerge, Load) {
    const auto& c = GetParam();
    const std::string tx = writeBytes("tx.txt", c.tx);
    const std::string rx = writeBytes("rx.txt", c.rx);
    ::testing::internal::CaptureStdout();
    const CalibParams p = loadDecoupledCalibParams(tx, rx);
    const std::string log = ::testing::internal::GetCapturedStdout();
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    // The value after K_avg= is left open.
    EXPECT_EQ(
        log.rfind("[CalibParams] Loaded decoupled: gold=" + tx + "  rx=" + rx + "  K_avg=", 0), 0u)
        << log;
    c.check(p);
}

Eigen::Matrix4d translation(double x, double y, double z) {
    Eigen::Matrix4d t = Eigen::Matrix4d::Identity();
    t.col(3).head<3>() = Eigen::Vector3d(x, y, z);
    return t;
}

// A matrix line with too few numbers counts as all zeros, so the dT_frame with 15 numbers and the
// R_att_rigid with three each turn their product into zero. Coil gains are the opposite: with two
// of three given, no scaling takes place.
const MergeCase kMergeCases[] = {
    {"NoFrameCorrectionRoundsToTenDigits", kTxModel,
     "T_pos_rigid,1,0,0,0,0,1,0,0,0,0,1,0,1.23456789012345,0.333333333333333,-7,1\n",
     [](const CalibParams& p) {
         // Ten significant digits survive even where no frame correction is given:
         // 1.23456789012345 comes back as 1.23456789.
         EXPECT_EQ(p.T_pos_rigid(0, 3), 1.23456789);
         EXPECT_EQ(p.T_pos_rigid(1, 3), 0.3333333333);
         EXPECT_EQ(p.T_pos_rigid(2, 3), -7);
     }},
    {"FrameCorrectionMultipliesOnTheLeft",
     kTxModel + "dT_frame,0,1,0,0,-1,0,0,0,0,0,1,0,100,0,0,1\ndR_frame,0,1,0,-1,0,0,0,0,1\n",
     "T_pos_rigid,1,0,0,0,0,1,0,0,0,0,1,0,1,2,3,1\nR_att_rigid,1,0,0,0,0,1,0,-1,0\n",
     [](const CalibParams& p) {
         // The text gives columns, so 0,1,0 is the first column here and the matrix turns x onto
         // y. Applied from the left, it takes the position (1, 2, 3) to (-2, 1, 3) and then adds
         // 100 to x, giving (98, 1, 3). Multiplying the other way round would give (101, 2, 3).
         Eigen::Matrix4d dT = translation(100, 0, 0);
         dT.topLeftCorner<3, 3>() << 0, -1, 0, 1, 0, 0, 0, 0, 1;
         EXPECT_TRUE(p.T_pos_rigid.isApprox(dT * translation(1, 2, 3)));
         Eigen::Matrix3d dR, r;
         dR << 0, -1, 0, 1, 0, 0, 0, 0, 1;
         r << 1, 0, 0, 0, 0, -1, 0, 1, 0;
         EXPECT_EQ(p.R_att_rigid, dR * r);
     }},
    {"ShortFrameCorrectionZeroesPosition", kTxModel + "dT_frame,1,0,0,0,0,1,0,0,0,0,1,0,0,0,0\n",
     "T_pos_rigid,1,0,0,0,0,1,0,0,0,0,1,0,1,2,3,1\n",
     [](const CalibParams& p) { EXPECT_EQ(p.T_pos_rigid, Eigen::Matrix4d::Zero()); }},
    {"ShortReceiverTransformIsZeroBeforeProduct", kTxModel + "dR_frame,0,1,0,-1,0,0,0,0,1\n",
     "R_att_rigid,1,0,0\n",
     [](const CalibParams& p) { EXPECT_EQ(p.R_att_rigid, Eigen::Matrix3d::Zero()); }},
    {"CoilGainsScaleTransmitterColumns", kTxModel, "t_coil,2,1,0.5\n",
     [](const CalibParams& p) {
         // Each gain scales one column: 2 times (1, 2, 3), 1 times (4, 5, 6) and 0.5 times (7, 8,
         // 10).
         EXPECT_EQ(p.M_tx.col(0), Eigen::Vector3d(2, 4, 6));
         EXPECT_EQ(p.M_tx.col(1), Eigen::Vector3d(4, 5, 6));
         EXPECT_EQ(p.M_tx.col(2), Eigen::Vector3d(3.5, 4, 5));
     }},
    {"TwoCoilGainsLeaveModelUnscaled", kTxModel, "t_coil,2,2\n",
     [](const CalibParams& p) { EXPECT_EQ(p.M_tx.col(0), Eigen::Vector3d(1, 2, 3)); }},
    {"ReceiverModelWinsAndIgnoresGains", kTxModel, "M_tx,1,0,0,0,1,0,0,0,1\nt_coil,2,2,2\n",
     [](const CalibParams& p) { EXPECT_EQ(p.M_tx, Eigen::Matrix3d::Identity()); }},
    {"KeyInBothTakenFromReceiver", kTxModel + "K_rx,2,0,0,0,2,0,0,0,2\nn_exp,2,2,2\n",
     "K_rx,4,0,0,0,4,0,0,0,4\n",
     [](const CalibParams& p) {
         // The choice is made key by key: K_rx is in both files and comes from the receiver, while
         // n_exp is only in the transmitter's and is kept. A key counts as present even without
         // numbers, which is why the bare bias line in the next case hides 1,2,3.
         EXPECT_EQ(p.K_rx, 4 * Eigen::Matrix3d::Identity());
         EXPECT_EQ(p.n_exp, Eigen::Vector3d(2, 2, 2));
     }},
    {"NumberlessReceiverLineHidesTransmitter", kTxModel + "bias,1,2,3\n", "bias\n",
     [](const CalibParams& p) { EXPECT_EQ(p.bias, Eigen::Vector3d::Zero()); }},
    {"MergeOnlyKeysKeepDefaults",
     kTxModel +
         "t_coil,5,5,5\ndT_frame,2,0,0,0,0,2,0,0,0,0,2,0,0,0,0,1\ndR_frame,1,0,0,0,1,0,0,0,1\n",
     "t_coil,1,1,1\ndT_frame,3\ndR_frame,3\n",
     [](const CalibParams& p) {
         // The frame corrections are used up by the merge and do not reach the record's own
         // fields, which stay at identity. The transmitter's gains of 5 do not appear either.
         EXPECT_EQ(p.t_coil, Eigen::Vector3d(1, 1, 1));
         EXPECT_EQ(p.dT_frame, Eigen::Matrix4d::Identity());
         EXPECT_EQ(p.dR_frame, Eigen::Matrix3d::Identity());
     }},
    {"OnlyLastLineOfAKeyTakesPart", kTxModel + "n_exp,1,1,1\nn_exp,2\n", "c_y,1,2,3\nc_y,4\n",
     [](const CalibParams& p) {
         // The earlier line leaves no trace: the entries that n_exp,2 does not give are 3, not the
         // 1 of the line before. In the same way c_y,4 leaves zeros behind it.
         EXPECT_EQ(p.n_exp, Eigen::Vector3d(2, 3, 3));
         EXPECT_EQ(p.coil_centre.col(1), Eigen::Vector3d(4, 0, 0));
     }},
};

INSTANTIATE_TEST_SUITE_P(Calib, DecoupledMerge, ::testing::ValuesIn(kMergeCases),
                         [](const auto& info) { return std::string(info.param.name); });

class Decoupled : public CalibFiles {};

TEST_F(Decoupled, ContainersLoadLikePlainFiles) {
    const std::string txText =
        kTxModel + "n_exp,3.1,2.9,3\ndT_frame,1,0,0,0,0,1,0,0,0,0,1,0,5,5,5,1\n";
    // Drops the first line of the sample text. The last check needs M_tx to come from the
    // transmitter file unchanged.
    const std::string rxText =
        calibtest::sampleText(2).substr(calibtest::sampleText(2).find('\n') + 1);
    const CalibParams plain =
        loadDecoupledCalibParams(writeBytes("tx.txt", txText), writeBytes("rx.txt", rxText));
    const std::string txBox = writeContainer("tx.vxb", txText);
    const std::string rxBox = writeContainer("rx.vxb", rxText);
    calibtest::expectSameRecord(plain, loadDecoupledCalibParams(txBox, rxBox));
    // Mixes a container with the plain receiver file written above, so each file's format must be
    // recognised on its own.
    calibtest::expectSameRecord(plain, loadDecoupledCalibParams(txBox, path("rx.txt")));
    EXPECT_EQ(plain.M_tx, Eigen::Map<const Eigen::Matrix3d>(
                              std::array<double, 9>{1, 2, 3, 4, 5, 6, 7, 8, 10}.data()));
}

TEST_F(Decoupled, ReadErrorsNameTheReceiverFirst) {
    const std::string tx = path("tx-missing.txt");
    const std::string rx = path("rx-missing.txt");
    // With both files missing, the message shows which is read first. The transmitter is named
    // only once the receiver exists.
    expectCalibError([&] { loadDecoupledCalibParams(tx, rx); },
                     {"Cannot open calibration file: " + rx});
    const std::string rxOk = writeBytes("rx.txt", "bias,1,2,3\n");
    expectCalibError([&] { loadDecoupledCalibParams(tx, rxOk); },
                     {"Cannot open calibration file: " + tx});
}

TEST_F(Decoupled, GarbledPartsAreRefusedNamingBothFiles) {
    const std::string tx = writeBytes("tx.txt", kTxModel);
    const std::string nanRx = writeBytes("rx.txt", "imu_acc_scale,1,nan,1\n");
    // The bad value sits in the receiver's text, but the check runs on the merged record, so the
    // message names both sources.
    expectCalibError([&] { loadDecoupledCalibParams(tx, nanRx); },
                     {"imu_acc_scale holds a non-finite value", "gold=" + tx, "rx=" + nanRx});
    // A container receiver with a plain transmitter lacking a field model.
    const std::string txEmpty = writeBytes("tx-empty.txt", "n_exp,3,3,3\n");
    const std::string rxBox = writeContainer("rx.vxb", "bias,1,2,3\n");
    // One container among the two inputs is enough to make a field model compulsory.
    expectCalibError([&] { loadDecoupledCalibParams(txEmpty, rxBox); },
                     {"M_tx is missing or singular"});
    // The text inside is complete, with a field model, so the refusal comes from the key alone and
    // must name this file.
    const std::string wrongKey = writeBytes(
        "rx-wrong.vxb",
        encipherCalibText("bias,1,2,3\n" + kTxModel, makeCalibKey("not-the-right-passphrase", "")));
    expectCalibError([&] { loadDecoupledCalibParams(tx, wrongKey); }, {wrongKey});
    // Plain files keep the parser's lenience: no field model is no error.
    EXPECT_NO_THROW(loadDecoupledCalibParams(txEmpty, writeBytes("rx2.txt", "bias,1\n")));
}

TEST(DecoupledLines, FormatsTenSignificantDigitsColumnMajor) {
    Eigen::Matrix3d m;
    // Rows as typed here, columns in the output: the line starts with 1, 1e-12, -1. The large
    // entry 123456789012 keeps ten digits and loses its trailing zero, giving 1.23456789e+11.
    m << 1, 1.0 / 3.0, -2.5e-7,    //
        1e-12, 0, 123456789012.0,  //
        -1, 2, 1e21;
    EXPECT_EQ(formatMatrixLine("M_tx", m),
              "M_tx,1,1e-12,-1,0.3333333333,0,2,-2.5e-07,1.23456789e+11,1e+21");
    EXPECT_EQ(formatMatrixLine("dT_frame", Eigen::Matrix4d(Eigen::Matrix4d::Identity())),
              "dT_frame,1,0,0,0,0,1,0,0,0,0,1,0,0,0,0,1");
}

TEST(DecoupledLines, MergeOrderAndIndex) {
    // Mixes usable lines with an empty one, one with only a separator and one with an unknown key;
    // these three must vanish from the merged result.
    const std::vector<std::string> tx = {
        "Ric_tx,1,0,0,0,1,0,0,0,1", "M_tx,1", "imu_calib_marker", "", " ,", "unknown,1"};
    const std::vector<std::string> rx = {"imu_calib_marker,7", "bias,1", "bias,2"};
    // Two entries from three lines, because the second bias line replaces the first.
    const auto index = indexCalibLines(rx);
    EXPECT_EQ(index.size(), 2u);
    EXPECT_EQ(index.at("bias"), "bias,2");
    EXPECT_EQ(lookupCalibValues(index, "bias"), std::vector<double>{2});
    EXPECT_TRUE(lookupCalibValues(index, "K_rx").empty());
    // The output follows a key order of its own and not that of either input: bias from the
    // receiver comes first, and Ric_tx, first in the transmitter list, comes last.
    EXPECT_EQ(mergeDecoupledCalibLines(tx, rx),
              (std::vector<std::string>{"bias,2", "M_tx,1", "imu_calib_marker,7",
                                        "Ric_tx,1,0,0,0,1,0,0,0,1"}));
}

}  // namespace
}  // namespace decoupled_test
