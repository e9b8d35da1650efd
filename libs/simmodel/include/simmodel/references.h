#pragma once

// What the IK solver tracks: a list of named targets (markers by marker
// name, orientations by body name) with a weight and a current value each.
// The solver reads names and weights once when it sets up its goals and the
// values at every step, so an implementation may change values between
// steps.

#include <simmodel/simbody.h>

#include <string>

namespace simmodel {

template <typename Value>
class Reference {
public:
    virtual ~Reference() = default;
    virtual int getNumRefs() const = 0;
    // Times (seconds) at which values are available.
    virtual SimTK::Vec2 getValidTimeRange() const = 0;
    virtual const SimTK::Array_<std::string>& getNames() const = 0;
    virtual void getWeights(const SimTK::State& state, SimTK::Array_<double>& weights) const = 0;
    virtual void getValues(const SimTK::State& state, SimTK::Array_<Value>& values) const = 0;
};

// Marker positions in ground, metres.
using MarkersReference = Reference<SimTK::Vec3>;
// Body orientations in ground.
using OrientationsReference = Reference<SimTK::Rotation>;

}  // namespace simmodel
