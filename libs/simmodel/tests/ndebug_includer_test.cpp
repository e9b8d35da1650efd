// This file reads the Simbody headers the way a release build does, with
// NDEBUG set. Simbody's inline state code must still agree with the
// library's own build about the state's layout, or realising a changed
// state fails (or worse) only in release builds.
#ifndef NDEBUG
#define NDEBUG
#endif

#include <simmodel/ik_solver.h>

#include <gtest/gtest.h>

namespace {

TEST(SimbodyHeaders, ReleaseBuildIncludersRealiseChangedStates) {
    simmodel::Model model;
    simmodel::Body& upper = model.addBody("upper", 1.0, SimTK::Vec3(0), SimTK::Inertia(0.001));
    model.addBallJoint("shoulder", model.ground(), {}, upper, {});
    model.buildSystem();
    SimTK::State state = model.initializeState();
    const SimTK::State copy = state;
    for (int k = 1; k <= 5; ++k) {
        state.updQ()[0] = 0.1 * k;
        state.updTime() += 0.01;
        ASSERT_NO_THROW(model.realizePosition(state)) << k;
        const SimTK::Rotation expected(0.1 * k, SimTK::XAxis);
        EXPECT_LT((upper.transformInGround(state).R().asMat33() - expected.asMat33()).norm(), 1e-12) << k;
    }
    state = copy;
    EXPECT_NO_THROW(model.realizePosition(state));
}

}  // namespace
