#pragma once

// A multibody model built in code over Simbody: named bodies, ball joints
// whose three coordinates are body-fixed X-Y-Z angles, pin joints with one
// named, range-limited coordinate, and markers fixed on bodies. Lengths are
// metres, angles radians. The model describes; `buildSystem` turns the
// description into a Simbody system, and the Simbody objects live until the
// next build.

#include <simmodel/simbody.h>

#include <memory>
#include <string>
#include <vector>

namespace simmodel {

class Model;

class Body {
public:
    const std::string& name() const { return name_; }
    double mass() const { return mass_; }
    const SimTK::Vec3& massCenter() const { return massCenter_; }
    // About the mass centre, in the body frame.
    const SimTK::Inertia& inertia() const { return inertia_; }

    // Valid after Model::buildSystem.
    SimTK::MobilizedBodyIndex mobilizedBodyIndex() const { return index_; }
    const SimTK::MobilizedBody& mobilizedBody() const;
    // Needs a state realised to the position stage.
    const SimTK::Transform& transformInGround(const SimTK::State& state) const;

private:
    friend class Model;
    Body(Model& model, std::string name, double mass, const SimTK::Vec3& massCenter,
         const SimTK::Inertia& inertia)
        : model_(&model), name_(std::move(name)), mass_(mass), massCenter_(massCenter),
          inertia_(inertia) {}

    Model* model_;
    std::string name_;
    double mass_;
    SimTK::Vec3 massCenter_;
    SimTK::Inertia inertia_;
    SimTK::MobilizedBodyIndex index_;
};

class Joint;

// One generalised coordinate of a joint.
class Coordinate {
public:
    const std::string& name() const { return name_; }
    void setName(std::string name) { name_ = std::move(name); }
    double rangeMin() const { return rangeMin_; }
    double rangeMax() const { return rangeMax_; }
    // Throws std::invalid_argument when min > max.
    void setRange(double min, double max);
    // A clamped coordinate is kept inside its range by the IK solver.
    bool clamped() const { return clamped_; }
    void setClamped(bool clamped) { clamped_ = clamped; }

    const Joint& joint() const { return *joint_; }
    SimTK::MobilizerQIndex mobilizerQIndex() const { return qIndex_; }
    double value(const SimTK::State& state) const;
    // Writes the q as given; ranges are not applied here.
    void setValue(SimTK::State& state, double value) const;

private:
    friend class Joint;
    Coordinate(const Joint& joint, std::string name, int qIndex)
        : joint_(&joint), name_(std::move(name)), qIndex_(qIndex) {}

    const Joint* joint_;
    std::string name_;
    SimTK::MobilizerQIndex qIndex_;
    double rangeMin_ = -SimTK::Infinity;
    double rangeMax_ = SimTK::Infinity;
    bool clamped_ = false;
};

// A frame fixed on a body: offset location and body-fixed X-Y-Z orientation angles.
struct FrameOffset {
    SimTK::Vec3 location{0};
    SimTK::Vec3 orientation{0};
    SimTK::Transform transform() const;
};

class Joint {
public:
    enum class Kind { Ball, Pin };

    Joint(const Joint&) = delete;
    Joint& operator=(const Joint&) = delete;

    Kind kind() const { return kind_; }
    const std::string& name() const { return name_; }
    const Body& parent() const { return *parent_; }
    const Body& child() const { return *child_; }
    const FrameOffset& inParent() const { return inParent_; }
    const FrameOffset& inChild() const { return inChild_; }
    int numCoordinates() const { return int(coordinates_.size()); }
    Coordinate& coordinate(int i = 0) { return *coordinates_.at(i); }
    const Coordinate& coordinate(int i = 0) const { return *coordinates_.at(i); }

private:
    friend class Model;
    Joint(Kind kind, std::string name, Body& parent, const FrameOffset& inParent, Body& child,
          const FrameOffset& inChild);

    Kind kind_;
    std::string name_;
    Body* parent_;
    Body* child_;
    FrameOffset inParent_;
    FrameOffset inChild_;
    std::vector<std::unique_ptr<Coordinate>> coordinates_;
};

struct Marker {
    std::string name;
    const Body* body;
    SimTK::Vec3 location;  // in the body frame
};

// Per-axis length factors for one body, applied by Model::scale.
struct Scale {
    std::string segment;  // body name
    SimTK::Vec3 factors{1};
    bool apply = true;
};
using ScaleSet = std::vector<Scale>;

class Model {
public:
    explicit Model(std::string name = {});
    ~Model();
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;

    const std::string& name() const { return name_; }
    void setName(std::string name) { name_ = std::move(name); }
    const SimTK::Vec3& gravity() const { return gravity_; }
    void setGravity(const SimTK::Vec3& gravity) { gravity_ = gravity; }

    Body& ground() { return *ground_; }
    const Body& ground() const { return *ground_; }
    // Names are unique across bodies, joints, markers and coordinates of a kind;
    // a repeated one throws std::invalid_argument.
    Body& addBody(const std::string& name, double mass, const SimTK::Vec3& massCenter,
                  const SimTK::Inertia& inertia);
    // The parent must already hang on the tree (ground or the child of an
    // earlier joint); the child gets its single joint here.
    Joint& addBallJoint(const std::string& name, Body& parent, const FrameOffset& inParent, Body& child,
                        const FrameOffset& inChild);
    // Rotates about the joint frames' common Z axis.
    Joint& addPinJoint(const std::string& name, Body& parent, const FrameOffset& inParent, Body& child,
                       const FrameOffset& inChild);
    Marker& addMarker(const std::string& name, const Body& body, const SimTK::Vec3& location);

    int numBodies() const { return int(bodies_.size()); }  // ground not counted
    int numJoints() const { return int(joints_.size()); }
    int numMarkers() const { return int(markers_.size()); }
    const Body& body(int i) const { return *bodies_.at(i); }
    const Joint& joint(int i) const { return *joints_.at(i); }
    const Marker& marker(int i) const { return *markers_.at(i); }
    // Null when absent.
    const Body* findBody(const std::string& name) const;
    const Marker* findMarker(const std::string& name) const;
    // All joints' coordinates in joint order.
    std::vector<const Coordinate*> coordinates() const;

    // (Re)creates the Simbody system from the description. Throws
    // std::logic_error when a body has no joint.
    void buildSystem();
    // The system's default state, realised to the position stage; ball joints
    // use their three angles as coordinates.
    const SimTK::State& initializeState();
    bool hasSystem() const { return system_ != nullptr; }
    const SimTK::MultibodySystem& multibodySystem() const;
    const SimTK::SimbodyMatterSubsystem& matterSubsystem() const;
    void realizePosition(const SimTK::State& state) const;

    // Stretches the listed bodies: markers, joint frames on them and mass
    // centres move by the factors, inertias follow the stretched geometry.
    // Masses stay when preserveMassDistribution is set, otherwise they scale
    // with the volume; a positive finalMass then rescales all masses to that
    // total. Rebuilds the system and replaces `state` with the new default
    // state carrying the old coordinate values. An unknown segment throws
    // std::invalid_argument before anything changes.
    void scale(SimTK::State& state, const ScaleSet& scales, bool preserveMassDistribution,
               double finalMass);

private:
    Joint& addJoint(Joint::Kind kind, const std::string& name, Body& parent, const FrameOffset& inParent,
                    Body& child, const FrameOffset& inChild);
    void scaleBody(Body& body, const SimTK::Vec3& factors, bool preserveMass);

    std::string name_;
    SimTK::Vec3 gravity_{0, -9.80665, 0};
    std::unique_ptr<Body> ground_;
    std::vector<std::unique_ptr<Body>> bodies_;
    std::vector<std::unique_ptr<Joint>> joints_;
    std::vector<std::unique_ptr<Marker>> markers_;

    std::unique_ptr<SimTK::MultibodySystem> system_;
    // Handles onto subsystems the system owns; they go before the system.
    std::unique_ptr<SimTK::SimbodyMatterSubsystem> matter_;
    std::unique_ptr<SimTK::GeneralForceSubsystem> forces_;
    SimTK::State defaultState_;
};

// One-time set-up of the layer for the process: checks that the Simbody
// libraries loaded at run time are the version this layer was built
// against (throws std::runtime_error otherwise). Callers guard it with
// their own once flag; `initializationCount` says how often it ran.
void initialize();
int initializationCount();

}  // namespace simmodel
