#pragma once

// How far a hand IK's solves lie from the hand that made the frames, finger
// by finger over every judged frame: the fingertip's distance from the true
// tip, the largest distance of one of the finger's joints from its true
// place and the largest error of one of its joint angles. Test code, not
// product.

#include <calibsim/calibsim.h>
#include <calibsim/hand_fk.h>

#include <Eigen/Core>

#include <array>
#include <string>
#include <vector>

namespace calibsim {

// What the hand IK recovers, per finger, of the seed hand it was made for
// through the runtime's decoding (as landed: tips within 5.4 mm median,
// joints within 3.7 mm median and 12 mm worst, joint angles within 6 degrees
// median). A model whose proximal and middle bones trade lengths puts the
// long fingers' joints 9.5 mm and more from their true places.
struct IkTruthBounds {
    static constexpr double kTipMedianMm = 7.0;
    static constexpr double kTipWorstMm = 15.0;
    static constexpr double kJointMedianMm = 5.0;
    static constexpr double kJointWorstMm = 15.0;
    static constexpr double kAngleMedianDeg = 8.0;
    static constexpr double kAngleWorstDeg = 40.0;
};

class IkTruthTally {
public:
    // One solved finger: its tip error and the largest joint position error
    // (millimetres) and the largest joint angle error (degrees).
    void add(int f, double tipMm, double jointMm, double angleDeg);
    // The largest angle error of each finger's joints, a solved joint vector
    // against the true one (both in the joint order of `fk`).
    static std::array<double, kFingers> worstAngleDeg(const HandFk& fk, const Eigen::VectorXd& solved,
                                                      const Eigen::VectorXd& truth);
    // The largest distance of a finger's three joint keypoints (proximal,
    // middle, distal; HandFk's keypoint order) from the true ones, mm.
    static double worstJointMm(int f, const std::array<Eigen::Vector3d, HandFk::kKeypointCount>& solved,
                               const HandFk::Posed& truth);

    // Frames judged of finger f.
    int frames(int f = 0) const { return static_cast<int>(tipMm_[f].size()); }
    static double median(std::vector<double> v);
    static double worst(const std::vector<double>& v);

    struct Figures {
        double tipMedianMm, tipWorstMm, jointMedianMm, jointWorstMm, angleMedianDeg, angleWorstDeg;
    };
    Figures figures(int f) const;
    // The same over every finger's frames together.
    Figures pooled() const;

    // One line per finger with its figures.
    std::string report() const;
    // Each of finger f's figures that is not below its IkTruthBounds, named
    // with its value and bound; empty when all are.
    std::string beyondBounds(int f) const;

private:
    std::array<std::vector<double>, kFingers> tipMm_, jointMm_, angleDeg_;
};

}  // namespace calibsim
