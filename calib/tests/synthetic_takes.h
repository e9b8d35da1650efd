/*
 * Supplies takes in two ways. makeTake has the generator write a capture into a temporary folder
 * and loads it back, so the file format and the axis map are exercised too. stillTake fills the
 * arrays directly, and setCoil and setAhrs then overwrite one quantity in all its frames. The file
 * helpers report trouble through EXPECT, so a failed write or load marks the test as failed but
 * still returns.
 */
#pragma once

// Takes for the stage tests: synthetic captures written by the generator
// and read back through the capture loader, and small hand-built takes.

#include <calibsim/calibsim.h>

#include <zq_calib/axis_map.h>
#include <zq_calib/calib_session.h>

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <string>

namespace synthetic {

// The folder stays the caller's: the returned path is good only while dir exists, because
// QTemporaryDir deletes its contents when destroyed.
inline QString writeTake(const QTemporaryDir& dir, const calibsim::HandTruth& truth, calibsim::Gesture gesture,
                         const calibsim::GestureOptions& options, const QString& name) {
    const QString path = dir.filePath(name + QStringLiteral(".npz"));
    QString error;
    EXPECT_TRUE(calibsim::writeCapture(path, truth, gesture, options, &error)) << error.toStdString();
    return path;
}

inline zq_calib::CalibSession loadTake(const QString& path) {
    zq_calib::CalibSession take;
    std::string error;
    EXPECT_TRUE(zq_calib::load_calib_session(path.toStdString(), zq_calib::kDefaultAxisMapJson, &take, &error))
        << error;
    return take;
}

inline zq_calib::CalibSession makeTake(const calibsim::HandTruth& truth, calibsim::Gesture gesture,
                                       const calibsim::GestureOptions& options = {}) {
    QTemporaryDir dir;
    EXPECT_TRUE(dir.isValid());
    // The take is read into memory before dir goes out of scope and removes the file.
    return loadTake(writeTake(dir, truth, gesture, options, QStringLiteral("take")));
}

// n still frames 1/120 s apart with every array filled: coils at the
// origin, identity orientations, gravity up, AHRS at identity.
inline zq_calib::CalibSession stillTake(int n) {
    zq_calib::CalibSession t;
    t.frame_count = n;
    t.schema_version = 2;
    t.hand = "right";
    for (int i = 0; i < n; ++i) {
        t.seq.push_back(i);
        // 1/120 s cut to whole nanoseconds; n frames span n - 1 of these steps, so 240 frames
        // cover just under 2 s.
        t.monotonic_ns.push_back(static_cast<std::int64_t>(i) * 8'333'333);
        t.phase_id.push_back(0);
        t.tx_ahrs_quat_wxyz.insert(t.tx_ahrs_quat_wxyz.end(), {1, 0, 0, 0});
        t.tx_ahrs_valid.push_back(1);
        for (int f = 0; f < 5; ++f) {
            t.coil_pos_m.insert(t.coil_pos_m.end(), {0, 0, 0});
            t.coil_quat_wxyz.insert(t.coil_quat_wxyz.end(), {1, 0, 0, 0});
            t.coil_valid.push_back(1);
            t.imu_valid.push_back(1);
            t.imu_acc_g.insert(t.imu_acc_g.end(), {0, 0, 1});
            t.imu_gyro_dps.insert(t.imu_gyro_dps.end(), {0, 0, 0});
        }
    }
    return t;
}

// Moves one coil to a fixed point in all frames, so the take remains still. coil must be 0 to 4,
// thumb to little.
inline void setCoil(zq_calib::CalibSession& t, int coil, double x, double y, double z) {
    for (int i = 0; i < t.frame_count; ++i) {
        // Frames hold five coils of three doubles: frame 1, coil 2 starts at (1 * 5 + 2) * 3 = 21.
        double* p = &t.coil_pos_m[(static_cast<std::size_t>(i) * 5 + coil) * 3];
        p[0] = x, p[1] = y, p[2] = z;
    }
}

// The four numbers are stored as given, w first and not normalised, so pass a unit quaternion.
inline void setAhrs(zq_calib::CalibSession& t, double w, double x, double y, double z) {
    for (int i = 0; i < t.frame_count; ++i) {
        double* q = &t.tx_ahrs_quat_wxyz[static_cast<std::size_t>(i) * 4];
        q[0] = w, q[1] = x, q[2] = y, q[3] = z;
    }
}

}  // namespace synthetic
