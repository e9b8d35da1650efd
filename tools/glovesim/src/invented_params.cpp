#include <glovesim/invented_params.h>

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <cmath>
#include <random>

namespace glovesim {

using zelora_magsensor::CalibParams;

namespace {

class Draw {
public:
    explicit Draw(std::uint32_t seed) : rng_(seed) {}
    double operator()(double halfWidth) {
        return std::uniform_real_distribution<double>(-halfWidth, halfWidth)(rng_);
    }
    Eigen::Vector3d vec(double halfWidth) {
        const double x = (*this)(halfWidth), y = (*this)(halfWidth), z = (*this)(halfWidth);
        return {x, y, z};
    }

private:
    std::mt19937 rng_;
};

// Nominal matrix with each diagonal entry off by up to diagSpread (relative)
// and each off-diagonal entry by up to crossSpread (absolute).
Eigen::Matrix3d nearIdentity(Draw& draw, double diagSpread, double crossSpread) {
    Eigen::Matrix3d M;
    for (int c = 0; c < 3; ++c) {
        for (int r = 0; r < 3; ++r) M(r, c) = r == c ? 1.0 + draw(diagSpread) : draw(crossSpread);
    }
    return M;
}

}  // namespace

CalibParams inventCalibParams(std::uint32_t seed) {
    Draw draw(seed);
    CalibParams p;
    // Moments and receiver gains share the overall coupling scale of 0.02
    // equally (about 0.14 each): with that split the range estimate from the
    // field energy, which scales with (K_avg / |m|)^(1/3), is unbiased. At
    // 0.02 an on-axis coupling at 30 mm still fits the 16-bit wire range
    // (32767 counts of 0.05).
    const double gain = std::sqrt(0.02);
    p.M_tx = gain * nearIdentity(draw, 0.04, 0.02);
    p.n_exp = Eigen::Vector3d(3.0, 3.0, 3.0);
    p.coil_centre.col(1) = draw.vec(5e-4);
    p.coil_centre.col(2) = draw.vec(5e-4);
    // Receiver coils wound side by side about 1.5 mm apart.
    p.d_ry = Eigen::Vector3d(0.0015, 0.0, 0.0) + draw.vec(2e-4);
    p.d_rz = Eigen::Vector3d(0.0030, 0.0, 0.0) + draw.vec(2e-4);
    p.bias = draw.vec(0.3);
    for (int i = 0; i < 9; ++i) p.C_elec.data()[i] = draw(0.2);
    p.K_rx = gain * nearIdentity(draw, 0.05, 0.02);
    p.K_rx_inv = p.K_rx.inverse();
    p.A_rx.setIdentity();
    // Quadrupole and octupole terms of about 1 % of the dipole at 30 mm (the
    // octupole scales with the moment, the quadrupole does not).
    const double qMax = 1e-4 * gain;
    for (auto& Q : p.Q_quad) {
        const double q1 = draw(qMax), q2 = draw(qMax), q3 = draw(qMax), q4 = draw(qMax),
                     q5 = draw(qMax);
        Q << q1, q3, q4, q3, q2, q5, q4, q5, -q1 - q2;
    }
    for (double& o : p.O3) o = draw(1e-6);

    const double yaw = draw(0.25);
    const Eigen::Matrix3d R = Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    p.T_pos_rigid.setIdentity();
    p.T_pos_rigid.topLeftCorner<3, 3>() = R;
    p.T_pos_rigid.topRightCorner<3, 1>() = Eigen::Vector3d(draw(5.0), draw(5.0), draw(3.0));
    p.R_att_rigid = R;
    p.R_ortho.setIdentity();
    p.t_coil = Eigen::Vector3d::Ones();
    p.dT_frame.setIdentity();
    p.dR_frame.setIdentity();
    p.K_avg = std::sqrt(p.K_rx.squaredNorm() / 3.0);

    p.imu_rate_hz = 120.0;
    p.imu_gyro_bias = draw.vec(0.5);
    p.imu_acc_scale = Eigen::Vector3d::Ones() + draw.vec(0.01);
    p.imu_acc_bias = draw.vec(0.01);
    p.imu_R_ic << 0, 1, 0, 1, 0, 0, 0, 0, -1;
    p.imu_R_ic_valid = 1;
    p.imu_ghat_tx = Eigen::Vector3d(0.0, 0.0, 1.0);
    p.imu_lever_mm = draw.vec(3.0);
    p.imu_ric_rms_deg = 0.8;
    p.Ric_tx.setIdentity();
    return p;
}

Eigen::Vector3d txPositionFromRigidMm(const CalibParams& params, const Eigen::Vector3d& rigidMm) {
    const Eigen::Matrix3d A = params.T_pos_rigid.topLeftCorner<3, 3>();
    const Eigen::Vector3d t = params.T_pos_rigid.topRightCorner<3, 1>();
    return A.inverse() * (rigidMm - t) / 1000.0;
}

}  // namespace glovesim
