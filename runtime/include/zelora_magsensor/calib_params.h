#pragma once

#include <Eigen/Core>

#include <array>
#include <cstdint>

namespace zelora_magsensor {

// Calibration constants of one receiver channel, as a calibration parameter
// file describes them. Matrices are column-major like the files store them.
// Lengths are metres unless the name says otherwise.
struct CalibParams {
    Eigen::Matrix3d M_tx = Eigen::Matrix3d::Zero();   // column i: moment of transmitter coil i
    Eigen::Vector3d n_exp{3.0, 3.0, 3.0};             // field fall-off exponent per transmitter coil
    Eigen::Matrix3d coil_centre = Eigen::Matrix3d::Zero();  // columns: x (origin), y, z coil centres
    Eigen::Vector3d d_ry = Eigen::Vector3d::Zero();   // receiver y coil centre relative to x coil
    Eigen::Vector3d d_rz = Eigen::Vector3d::Zero();   // receiver z coil centre relative to x coil
    Eigen::Vector3d bias = Eigen::Vector3d::Zero();   // per receiver axis coupling offset
    Eigen::Matrix3d C_elec = Eigen::Matrix3d::Zero(); // per (tx axis, rx axis) coupling offset
    Eigen::Matrix3d K_rx = Eigen::Matrix3d::Identity();
    Eigen::Matrix3d K_rx_inv = Eigen::Matrix3d::Identity();
    Eigen::Matrix3d A_rx = Eigen::Matrix3d::Identity();
    std::array<Eigen::Matrix3d, 3> Q_quad{Eigen::Matrix3d::Zero(), Eigen::Matrix3d::Zero(),
                                          Eigen::Matrix3d::Zero()};  // per tx axis, traceless
    std::array<double, 21> O3{};                      // seven octupole coefficients per tx axis
    Eigen::Matrix4d T_pos_rigid = Eigen::Matrix4d::Identity();  // solver metres*1000 -> output mm
    Eigen::Matrix3d R_att_rigid = Eigen::Matrix3d::Identity();
    Eigen::Matrix3d R_ortho = Eigen::Matrix3d::Identity();
    Eigen::Vector3d t_coil{1.0, 1.0, 1.0};            // transmitter coil gains (decoupled loading)
    Eigen::Matrix4d dT_frame = Eigen::Matrix4d::Identity();
    Eigen::Matrix3d dR_frame = Eigen::Matrix3d::Identity();
    double K_avg = 0.05;                              // field scale; 0.05 until a text is parsed
    double imu_rate_hz = 0.0;
    Eigen::Vector3d imu_gyro_bias = Eigen::Vector3d::Zero();  // deg/s
    Eigen::Vector3d imu_acc_scale{1.0, 1.0, 1.0};
    Eigen::Vector3d imu_acc_bias = Eigen::Vector3d::Zero();
    Eigen::Matrix3d imu_R_ic = Eigen::Matrix3d::Zero();
    Eigen::Vector3d imu_ghat_tx = Eigen::Vector3d::Zero();
    Eigen::Vector3d imu_lever_mm = Eigen::Vector3d::Zero();
    double imu_ric_rms_deg = 0.0;
    Eigen::Matrix3d Ric_tx = Eigen::Matrix3d::Identity();
    std::uint8_t imu_R_ic_valid = 0;
};

}  // namespace zelora_magsensor
