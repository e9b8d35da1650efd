#pragma once

// The two-arm model the arm solver works on, built in code: per arm an
// upper arm on a ball shoulder at the ground origin, an ulna on a pin elbow
// (flexion about Z) and a forearm on a pin along the arm's long axis
// (rotation), with a marker at each end of the forearm. In the reference
// pose the left arm points along +Y and the right arm along -Y; the mirror
// sign s (+1 left, -1 right) carries every side difference. Built at
// nominal lengths, then scaled to the measured ones.

#include "arm_pose_prior.h"

#include <simmodel/ik_solver.h>

#include <array>
#include <functional>
#include <memory>
#include <string>

namespace qvx::velunt {

struct ArmSegments {
    simmodel::Body* upperArm = nullptr;
    simmodel::Body* ulna = nullptr;
    simmodel::Body* forearm = nullptr;
    simmodel::Joint* shoulder = nullptr;
    simmodel::Joint* elbowFlexion = nullptr;
    simmodel::Joint* forearmRotation = nullptr;
    double mirrorSign = 1.0;
};

// The wearer's limb lengths in metres.
double measuredUpperArmLength(bool left);
double measuredForearmLength(bool left);

// Features of one arm from the solved state (realised to position).
ArmFeatures armFeatures(double mirrorSign, const simmodel::Body& upperArm, const simmodel::Body& forearm,
                        const SimTK::State& state);

// Targets the solver reads at each step; the arm solver rewrites `values`
// every frame. Names and weights are read once per goal set-up.
template <typename Value>
class LiveReference : public simmodel::Reference<Value> {
public:
    SimTK::Array_<std::string> names;
    SimTK::Array_<double> weights;
    SimTK::Array_<Value> values;

    int getNumRefs() const override { return int(names.size()); }
    SimTK::Vec2 getValidTimeRange() const override { return {-SimTK::Infinity, SimTK::Infinity}; }
    const SimTK::Array_<std::string>& getNames() const override { return names; }
    void getWeights(const SimTK::State&, SimTK::Array_<double>& out) const override { out = weights; }
    void getValues(const SimTK::State&, SimTK::Array_<Value>& out) const override { out = values; }
};
using LiveMarkersReference = LiveReference<SimTK::Vec3>;
using LiveOrientationsReference = LiveReference<SimTK::Rotation>;

// The IK solver with the orientation goal down-weighted and a hook that
// adds further goals (the pose and motion prior) at goal set-up.
class ArmIKSolver : public simmodel::InverseKinematicsSolver {
public:
    using GoalHook = std::function<void(SimTK::Assembler&)>;
    ArmIKSolver(const simmodel::Model& model, std::shared_ptr<LiveMarkersReference> markers,
                std::shared_ptr<LiveOrientationsReference> orientations, double orientationGoalWeight,
                GoalHook hook);

protected:
    // An empty hook throws std::bad_function_call.
    void setupGoals(SimTK::State& state) override;

private:
    double orientationGoalWeight_;
    GoalHook goalHook_;
};

// Adds the pose prior and both arms' motion priors to the assembler's
// objective, with its gradient by the free coordinates. The gradient is
// analytic: the assembler would otherwise difference the goal twice per
// coordinate at every optimiser step, which dominates a tracking frame.
class ArmStatePriorCondition : public SimTK::AssemblyCondition {
public:
    ArmStatePriorCondition(const simmodel::Body& leftUpperArm, const simmodel::Body& rightUpperArm,
                           const simmodel::Body& leftForearm, const simmodel::Body& rightForearm,
                           const ArmMotionPrior* motionPriors, double mixtureWeight, double motionWeight);
    int calcGoal(const SimTK::State& state, SimTK::Real& goal) const override;
    // Needs the condition adopted by an initialised assembler; `gradient`
    // gets one entry per free coordinate.
    int calcGoalGradient(const SimTK::State& state, SimTK::Vector& gradient) const override;

private:
    // Adds both arms' weighted prior cost to `goal`; with `bodyGradients`,
    // also each body's gradient of it by a small rotation of that body in
    // ground (a body torque, as Simbody's spatial-force conventions want).
    void evaluate(const SimTK::State& state, SimTK::Real& goal,
                  SimTK::Vector_<SimTK::SpatialVec>* bodyGradients) const;

    const simmodel::Body& leftUpperArm_;
    const simmodel::Body& rightUpperArm_;
    const simmodel::Body& leftForearm_;
    const simmodel::Body& rightForearm_;
    const ArmMotionPrior* motionPriors_;  // left, then right
    double mixtureWeight_;
    double motionWeight_;
    // Reused between optimiser steps so the gradient allocates nothing once warm.
    mutable SimTK::Vector_<SimTK::SpatialVec> bodyGradients_;
    mutable SimTK::Vector mobilityGradient_;
    mutable SimTK::Vector allQGradient_;
};

struct ArmModelSettings {
    double nominalUpperArmLength = 0.24;
    double nominalForearmLength = 0.24;
    std::array<double, 2> elbowFlexionRange{0.0, 2.6179938779914944};  // 0..150°
    std::array<double, 2> forearmRotationRange{-1.5707963267948966, 1.5707963267948966};
    double wristMarkerWeight = 1.0;
    double elbowAxisMarkerWeight = 100.0;
    double forearmOrientationWeight = 1.0;
    double orientationGoalWeight = 0.1;
    double accuracy = 1e-5;
};

// Everything the arm solver solves with, built on the first frame with two
// usable wrist trackers.
struct ArmModel {
    std::unique_ptr<simmodel::Model> model;
    SimTK::State state;  // the working state, carried from frame to frame
    ArmSegments left;
    ArmSegments right;
    // Left upper arm, left forearm, right upper arm, right forearm.
    std::array<double, 4> measuredLengths{};
    std::shared_ptr<LiveMarkersReference> markers;
    std::shared_ptr<LiveOrientationsReference> orientations;
    std::unique_ptr<ArmIKSolver> solver;

    // Builds model, references and solver; `fillTargets` runs once the
    // references exist and must set their values. The solver is not
    // assembled here. Throws what the model or Simbody throws.
    void initialize(const ArmModelSettings& settings, const std::function<void()>& fillTargets,
                    ArmIKSolver::GoalHook priorHook);
    // Back to nothing built; lengths stay.
    void reset();
};

// The goal hook that adds one ArmStatePriorCondition with the weights as
// they are when the goals are set up; nothing when both are 0 or less.
// `motionPriors` points at the left and then the right prior.
ArmIKSolver::GoalHook makeArmPriorHook(const ArmModel& model, const double& mixtureWeight,
                                       const double& motionWeight, const ArmMotionPrior* motionPriors);

// The model layer's one-time set-up for the process.
void registerModelTypes();

}  // namespace qvx::velunt
